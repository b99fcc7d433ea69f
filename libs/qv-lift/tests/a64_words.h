#pragma once
// A few A64 encodings for building texts in tests, with branch targets given as addresses.
// The encodings follow the Arm A64 encoding index (checked against llvm-mc-14).

#include <cstdint>
#include <vector>

#include "qv-core/bytes.h"

namespace qv::lift::testing::a64 {

inline uint32_t rel(uint64_t from, uint64_t to, unsigned bits) {
  return static_cast<uint32_t>((static_cast<int64_t>(to - from) / 4) & ((int64_t{1} << bits) - 1));
}

inline constexpr uint32_t kNop = 0xD503201F;
inline constexpr uint32_t kRet = 0xD65F03C0;
inline constexpr uint32_t kFramePush = 0xA9BF7BFD;  // stp x29, x30, [sp, #-16]!
inline constexpr uint32_t kGarbage = 0xFFFFFFFF;     // not an instruction the decoder takes

enum : uint32_t { kEq = 0, kNe = 1, kHs = 2, kLo = 3, kHi = 8, kLs = 9 };

inline uint32_t b(uint64_t at, uint64_t to) { return 0x14000000 | rel(at, to, 26); }
inline uint32_t bl(uint64_t at, uint64_t to) { return 0x94000000 | rel(at, to, 26); }
inline uint32_t bcond(uint64_t at, uint64_t to, uint32_t cond) { return 0x54000000 | rel(at, to, 19) << 5 | cond; }
inline uint32_t cbz(uint64_t at, uint64_t to, uint32_t rt) { return 0xB4000000 | rel(at, to, 19) << 5 | rt; }
inline uint32_t br(uint32_t rn) { return 0xD61F0000 | rn << 5; }
inline uint32_t blr(uint32_t rn) { return 0xD63F0000 | rn << 5; }
inline uint32_t sub_sp(uint32_t imm) { return 0xD10003FF | imm << 10; }
inline uint32_t add_imm(uint32_t rd, uint32_t rn, uint32_t imm) { return 0x91000000 | imm << 10 | rn << 5 | rd; }
inline uint32_t cmp_w(uint32_t rn, uint32_t imm) { return 0x7100001F | imm << 10 | rn << 5; }
inline uint32_t movz(uint32_t rd, uint32_t imm16, uint32_t hw = 0) { return 0xD2800000 | hw << 21 | imm16 << 5 | rd; }
inline uint32_t movk(uint32_t rd, uint32_t imm16, uint32_t hw = 0) { return 0xF2800000 | hw << 21 | imm16 << 5 | rd; }
inline uint32_t mov_w(uint32_t rd, uint32_t rm) { return 0x2A0003E0 | rm << 16 | rd; }  // orr wd, wzr, wm
inline uint32_t str_x(uint32_t rt, uint32_t rn) { return 0xF9000000 | rn << 5 | rt; }   // str xt, [xn]
inline uint32_t adr(uint64_t at, uint32_t rd, uint64_t to) {
  const uint32_t imm = static_cast<uint32_t>(to - at) & 0x1FFFFF;
  return 0x10000000 | (imm & 3) << 29 | (imm >> 2) << 5 | rd;
}
inline uint32_t adrp(uint64_t at, uint32_t rd, uint64_t to) {
  const uint32_t imm = static_cast<uint32_t>((to >> 12) - (at >> 12)) & 0x1FFFFF;
  return 0x90000000 | (imm & 3) << 29 | (imm >> 2) << 5 | rd;
}
// ldr{b,h,,x} wt, [xn, wm, uxtw] without scaling; size in bytes.
inline uint32_t ldr_index(uint32_t size, uint32_t rt, uint32_t rn, uint32_t rm) {
  const uint32_t sz = size == 1 ? 0 : size == 2 ? 1 : size == 4 ? 2 : 3;
  return 0x38604800 | sz << 30 | rm << 16 | rn << 5 | rt;
}
// add xd, xn, wm, {uxtw,sxtb,sxth,sxtw} #amount (option 2 UXTW, 4 SXTB, 5 SXTH, 6 SXTW).
inline uint32_t add_ext(uint32_t rd, uint32_t rn, uint32_t rm, uint32_t option, uint32_t amount) {
  return 0x8B200000 | rm << 16 | option << 13 | amount << 10 | rn << 5 | rd;
}
// add xd, xn, xm, lsl #amount
inline uint32_t add_lsl(uint32_t rd, uint32_t rn, uint32_t rm, uint32_t amount) {
  return 0x8B000000 | rm << 16 | amount << 10 | rn << 5 | rd;
}

// A text under construction: words at byte offsets, zero-filled.
struct Text {
  std::vector<uint8_t> bytes;
  explicit Text(size_t size) : bytes(size, 0) {}
  void put(uint64_t at, uint32_t word) { store_le<uint32_t>(bytes.data() + at, word); }
  void fill(uint64_t from, uint64_t to, uint32_t word) {
    for (uint64_t a = from; a < to; a += 4) put(a, word);
  }
  void put_entry(uint64_t at, uint32_t size, uint64_t value) {
    for (uint32_t i = 0; i < size; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
  }
};

}  // namespace qv::lift::testing::a64
