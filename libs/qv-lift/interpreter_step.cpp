// Interpreter::step and the two runners over it.
//
//   integer helpers ....... shifts, extends, flags, bit fields, CRC
//   execute ............... one record, by kind (loads and stores, system, branches inline)
//   pre-decoded loop ...... run_text's handlers over LoopOps, `execute` for the rest
//   step, runners ......... the public entry points
//   describe .............. an outcome's text
//
// step, run_function and a traced run_text share one inlined `execute`; an untraced run_text
// runs the pre-decoded loop, whose handlers fall back to `execute` for what they do not cover.
#include <array>
#include <bit>
#include <cstddef>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "qv-lift/decoded_text.h"
#include "qv-lift/interpreter.h"
#include "qv-lift/scalar_fp.h"
#include "qv-lift/simd.h"
#include "qv-lift/simd_memory.h"

namespace qv::lift {
namespace {

// ---- integer helpers ---------------------------------------------------------------------------

inline uint64_t cut(bool is64, uint64_t v) { return is64 ? v : static_cast<uint32_t>(v); }

inline uint64_t sign_extend(uint64_t v, unsigned bits) {
  const unsigned shift = 64 - bits;
  return static_cast<uint64_t>(static_cast<int64_t>(v << shift) >> shift);
}

inline uint64_t ones(unsigned n) { return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

// shift(value, type, amount) of the shifted-register forms: LSL, LSR, ASR, ROR.
inline uint64_t shifted(uint64_t v, unsigned type, unsigned amount, bool is64) {
  if (is64) {
    amount &= 63;
    switch (type & 3) {
      case 0: return v << amount;
      case 1: return v >> amount;
      case 2: return static_cast<uint64_t>(static_cast<int64_t>(v) >> amount);
      default: return std::rotr(v, static_cast<int>(amount));
    }
  }
  const uint32_t w = static_cast<uint32_t>(v);
  amount &= 31;
  switch (type & 3) {
    case 0: return static_cast<uint32_t>(w << amount);
    case 1: return w >> amount;
    case 2: return static_cast<uint32_t>(static_cast<int32_t>(w) >> amount);
    default: return std::rotr(w, static_cast<int>(amount));
  }
}

inline uint64_t extended(uint64_t v, unsigned option) {
  switch (option & 7) {
    case 0: return static_cast<uint8_t>(v);
    case 1: return static_cast<uint16_t>(v);
    case 2: return static_cast<uint32_t>(v);
    case 4: return sign_extend(v, 8);
    case 5: return sign_extend(v, 16);
    case 6: return sign_extend(v, 32);
    default: return v;
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
// NZCV of a + b and a - b from the x86 flags of the same operation, which hold all four: LAHF
// gives SF, ZF and CF in AH, SETO gives OF, and a table places the first three as N, Z and C,
// where C of a subtraction is NOT borrow.
constexpr auto kNzcOfLahf = [] {
  std::array<std::array<uint8_t, 256>, 2> t{};  // [subtraction][AH]
  for (unsigned ah = 0; ah < 256; ++ah)
    for (unsigned sub = 0; sub < 2; ++sub)
      t[sub][ah] = static_cast<uint8_t>((ah >> 7) << 3 | ((ah >> 6) & 1) << 2 | ((ah & 1) ^ sub) << 1);
  return t;
}();

template <bool kSub>
[[gnu::always_inline]] inline uint32_t host_flags(uint64_t a, uint64_t b, bool is64) {
  uint64_t f;  // AH: the flags, AL: OF
  if (is64) {
    if constexpr (kSub) asm("cmpq %2, %1\n\tlahf\n\tseto %%al" : "=a"(f) : "r"(a), "r"(b) : "cc");
    else asm("addq %2, %1\n\tlahf\n\tseto %%al" : "=a"(f), "+r"(a) : "r"(b) : "cc");
  } else {
    if constexpr (kSub) asm("cmpl %k2, %k1\n\tlahf\n\tseto %%al" : "=a"(f) : "r"(a), "r"(b) : "cc");
    else asm("addl %k2, %k1\n\tlahf\n\tseto %%al" : "=a"(f), "+r"(a) : "r"(b) : "cc");
  }
  return kNzcOfLahf[kSub][(f >> 8) & 0xff] | static_cast<uint32_t>(f & 1);
}

inline uint32_t add_flags(uint64_t a, uint64_t b, uint64_t, bool is64) { return host_flags<false>(a, b, is64); }
inline uint32_t sub_flags(uint64_t a, uint64_t b, uint64_t, bool is64) { return host_flags<true>(a, b, is64); }

// N and Z of r (TEST clears CF and OF).
inline uint32_t nz_bits(uint64_t r, bool is64) {
  uint64_t f;
  if (is64) asm("testq %1, %1\n\tlahf" : "=a"(f) : "r"(r) : "cc");
  else asm("testl %k1, %k1\n\tlahf" : "=a"(f) : "r"(r) : "cc");
  return kNzcOfLahf[0][(f >> 8) & 0xff];
}
#else
inline uint32_t nz_bits(uint64_t r, bool is64) {
  const uint64_t n = is64 ? r >> 63 : (r >> 31) & 1;
  const bool z = is64 ? r == 0 : static_cast<uint32_t>(r) == 0;
  return static_cast<uint32_t>(n << 3) | (z ? 4u : 0u);
}
#endif

#if !(defined(__x86_64__) && defined(__GNUC__))
// The flags of a + b and a - b as the host's own arithmetic reports them: V from the signed
// overflow of the same operation, C from the unsigned carry or the absence of a borrow.
inline uint32_t add_flags(uint64_t a, uint64_t b, uint64_t r, bool is64) {
  if (!is64) {
    int32_t s;
    const bool v = __builtin_add_overflow(static_cast<int32_t>(a), static_cast<int32_t>(b), &s);
    return nz_bits(r, false) | (static_cast<uint32_t>(r) < static_cast<uint32_t>(a) ? 2u : 0u) | (v ? 1u : 0u);
  }
  int64_t s;
  const bool v = __builtin_add_overflow(static_cast<int64_t>(a), static_cast<int64_t>(b), &s);
  return nz_bits(r, true) | (r < a ? 2u : 0u) | (v ? 1u : 0u);
}

inline uint32_t sub_flags(uint64_t a, uint64_t b, uint64_t r, bool is64) {
  if (!is64) {
    int32_t s;
    const bool v = __builtin_sub_overflow(static_cast<int32_t>(a), static_cast<int32_t>(b), &s);
    return nz_bits(r, false) | (static_cast<uint32_t>(a) >= static_cast<uint32_t>(b) ? 2u : 0u) | (v ? 1u : 0u);
  }
  int64_t s;
  const bool v = __builtin_sub_overflow(static_cast<int64_t>(a), static_cast<int64_t>(b), &s);
  return nz_bits(r, true) | (a >= b ? 2u : 0u) | (v ? 1u : 0u);
}
#endif

// ADC, ADCS, SBC, SBCS: a + b + C, where SBC passes NOT b.
inline uint64_t add_with_carry(Interpreter& m, uint64_t a, uint64_t b, bool set_flags, bool is64) {
  const uint64_t carry = (m.cpu.nzcv >> 1) & 1;
  if (!is64) {
    a = static_cast<uint32_t>(a), b = static_cast<uint32_t>(b);
    const uint64_t full = a + b + carry;
    const uint64_t r = static_cast<uint32_t>(full);
    if (set_flags) m.cpu.nzcv = nz_bits(r, false) | static_cast<uint32_t>((full >> 32) << 1) |
                            static_cast<uint32_t>((((a ^ r) & (b ^ r)) >> 31) & 1);
    return r;
  }
  uint64_t r;
  const bool c1 = __builtin_add_overflow(a, b, &r);
  const bool c2 = __builtin_add_overflow(r, carry, &r);
  if (set_flags) m.cpu.nzcv = nz_bits(r, true) | ((c1 || c2) ? 2u : 0u) | static_cast<uint32_t>(((a ^ r) & (b ^ r)) >> 63);
  return r;
}

// SBFM, BFM, UBFM (op 0, 1 or 3, 2) of width 64 or 32.
inline uint64_t bitfield_move(uint64_t src, uint64_t dst, unsigned immr, unsigned imms, unsigned op, bool is64) {
  const unsigned width = is64 ? 64 : 32, r = immr % width, s = imms % width;
  unsigned length, position;
  uint64_t field;
  if (s >= r) {
    length = s - r + 1;
    field = (src >> r) & ones(length);
    position = 0;
  } else {
    length = s + 1;
    field = src & ones(length);
    position = width - r;
  }
  const uint64_t placed = field << position;
  uint64_t result;
  if (op == 0) result = sign_extend(placed, position + length);
  else if (op == 2) result = placed;
  else result = (dst & ~(ones(length) << position)) | placed;
  return cut(is64, result);
}

inline uint64_t reverse_bytes_within(uint64_t v, unsigned group) {
  const uint64_t swapped = std::byteswap(v);  // reverses all eight bytes; undo the group order
  if (group == 8) return swapped;
  if (group == 4) return std::rotl(swapped, 32);
  // Bytes of every 16-bit unit.
  return ((v & 0x00ff00ff00ff00ffull) << 8) | ((v >> 8) & 0x00ff00ff00ff00ffull);
}

inline uint64_t bit_reverse(uint64_t v) {
  v = ((v >> 1) & 0x5555555555555555ull) | ((v & 0x5555555555555555ull) << 1);
  v = ((v >> 2) & 0x3333333333333333ull) | ((v & 0x3333333333333333ull) << 2);
  v = ((v >> 4) & 0x0f0f0f0f0f0f0f0full) | ((v & 0x0f0f0f0f0f0f0f0full) << 4);
  return std::byteswap(v);
}

// RBIT, REV16, REV32, REV, CLZ, CLS.
inline uint64_t data_proc1(unsigned op, uint64_t v, bool is64) {
  if (!is64) v = static_cast<uint32_t>(v);
  switch (op) {
    case 0: return is64 ? bit_reverse(v) : bit_reverse(v) >> 32;
    case 1: return reverse_bytes_within(v, 2);
    case 2: return is64 ? reverse_bytes_within(v, 4) : std::byteswap(static_cast<uint32_t>(v));
    case 3: return is64 ? std::byteswap(v) : std::byteswap(static_cast<uint32_t>(v));
    case 4: return is64 ? std::countl_zero(v) : std::countl_zero(static_cast<uint32_t>(v));
    default: {
      if (is64) return std::countl_zero(v ^ static_cast<uint64_t>(static_cast<int64_t>(v) >> 1)) - 1;
      const uint32_t w = static_cast<uint32_t>(v);
      return std::countl_zero(w ^ static_cast<uint32_t>(static_cast<int32_t>(w) >> 1)) - 1;
    }
  }
}

// UDIV, SDIV, LSLV, LSRV, ASRV, RORV.
inline uint64_t data_proc2(unsigned op, uint64_t a, uint64_t b, bool is64) {
  a = cut(is64, a), b = cut(is64, b);
  switch (op) {
    case 0: return b == 0 ? 0 : a / b;
    case 1: {
      if (b == 0) return 0;
      if (is64) {
        const int64_t x = static_cast<int64_t>(a), y = static_cast<int64_t>(b);
        if (x == INT64_MIN && y == -1) return a;
        return static_cast<uint64_t>(x / y);
      }
      const int32_t x = static_cast<int32_t>(a), y = static_cast<int32_t>(b);
      if (x == INT32_MIN && y == -1) return a;
      return static_cast<uint32_t>(x / y);
    }
    default: return shifted(a, op - 2, static_cast<unsigned>(b), is64);
  }
}

inline uint64_t crc32_update(uint64_t crc_in, uint64_t data, unsigned bytes, bool castagnoli) {
  const uint32_t poly = castagnoli ? 0x82F63B78u : 0xEDB88320u;
  uint32_t crc = static_cast<uint32_t>(crc_in);
  for (unsigned i = 0; i < bytes; ++i) {
    crc ^= static_cast<uint8_t>(data >> (8 * i));
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
  }
  return crc;
}

inline uint64_t atomic_value(unsigned op, uint64_t old, uint64_t s, unsigned size) {
  const unsigned bits = size * 8;
  const uint64_t mask = ones(bits);
  old &= mask, s &= mask;
  const int64_t so = static_cast<int64_t>(sign_extend(old, bits)), ss = static_cast<int64_t>(sign_extend(s, bits));
  switch (op) {
    case 0: return (old + s) & mask;
    case 1: return old & ~s;
    case 2: return old ^ s;
    case 3: return old | s;
    case 4: return so > ss ? old : s;
    case 5: return so < ss ? old : s;
    case 6: return old > s ? old : s;
    case 7: return old < s ? old : s;
    default: return s;
  }
}

// ---- execute -----------------------------------------------------------------------------------

// What ended an instruction early, packed to come back in two registers: the hot loop tests one
// byte per step and only a stop builds a RunOutcome.
struct Trap {
  enum Kind : uint8_t { kNone, kSvc, kUnsupported, kRead, kWrite, kMrs, kMsr };
  uint64_t value = 0;  // the faulting address, or the system register
  Kind kind = kNone;
  uint8_t width = 0;  // of the faulting access

  explicit operator bool() const { return kind != kNone; }
};
static_assert(sizeof(Trap) == 16);

#define QV_TRAP(expr)                   \
  do {                                  \
    if (const Trap trap_ = (expr)) [[unlikely]] \
      return trap_;                     \
  } while (0)

inline Trap load(const Interpreter& m, uint64_t address, unsigned width, uint64_t& value) {
  const GuestMemory& memory = m.machine.memory;
  if (width > 8 || !memory.fits(address, width)) [[unlikely]]
    return {address, Trap::kRead, static_cast<uint8_t>(width)};
  value = 0;
  std::memcpy(&value, memory.data() + address, width);
  return {};
}

// write_guest's store with the step's trap: the same journal, and a failed write changes nothing.
inline Trap store(Interpreter& m, uint64_t address, uint64_t value, unsigned width) {
  GuestMachine& machine = m.machine;
  if (width > 8 || !machine.memory.fits(address, width)) [[unlikely]]
    return {address, Trap::kWrite, static_cast<uint8_t>(width)};
  if (machine.journal && width != 0) [[unlikely]]
    detail::journal_bytes(machine, address, width);
  std::memcpy(machine.memory.data() + address, &value, width);
  return {};
}

// A vector register of `size` bytes (1 to 16) loaded at `address`; the rest of it cleared.
inline Trap load_vector(const Interpreter& m, uint64_t address, unsigned size, VReg& out) {
  if (size == 16) {
    uint64_t lo, hi;
    QV_TRAP(load(m, address, 8, lo));
    QV_TRAP(load(m, address + 8, 8, hi));
    out = {lo, hi};
    return {};
  }
  uint64_t v;
  QV_TRAP(load(m, address, size, v));
  out = {v, 0};
  return {};
}

inline Trap store_vector(Interpreter& m, uint64_t address, const VReg& v, unsigned size) {
  if (size == 16) {
    QV_TRAP(store(m, address, v[0], 8));
    return store(m, address + 8, v[1], 8);
  }
  return store(m, address, v[0], size);
}

// The effective address of the immediate forms, and the base written back after the access.
struct Address {
  uint64_t access;
  uint64_t writeback;
};
inline Address immediate_address(const Interpreter& m, const Instruction& i) {
  const uint64_t base = m.cpu.xsp(i.rn);
  const uint64_t moved = base + static_cast<uint64_t>(i.offset);
  return {i.mode == 2 ? base : moved, moved};
}
inline void write_back(Interpreter& m, const Instruction& i, const Address& a) {
  if (i.mode == 1 || i.mode == 2) m.cpu.set_xsp(i.rn, a.writeback);
}
inline uint64_t register_address(const Interpreter& m, const Instruction& i) {
  return m.cpu.xsp(i.rn) + (extended(m.cpu.xzr(i.rm), i.option) << i.amount);
}

inline Trap load_store_integer(Interpreter& m, const Instruction& i, uint64_t address) {
  if (i.load) {
    uint64_t value;
    QV_TRAP(load(m, address, i.size, value));
    if (i.signed_) value = sign_extend(value, i.size * 8u);
    m.cpu.set_xzr(i.rt, cut(i.is64, value));
    return {};
  }
  return store(m, address, m.cpu.xzr(i.rt), i.size);
}

inline Trap load_store_vector(Interpreter& m, const Instruction& i, uint64_t address) {
  if (i.load) {
    VReg v;
    QV_TRAP(load_vector(m, address, i.size, v));
    m.cpu.v[i.rt & 31] = v;
    return {};
  }
  return store_vector(m, address, m.cpu.v[i.rt & 31], i.size);
}

Trap load_store_pair(Interpreter& m, const Instruction& i) {
  const Address a = immediate_address(m, i);
  const unsigned size = i.is64 ? 8 : 4;
  if (i.load) {
    uint64_t first, second;
    QV_TRAP(load(m, a.access, size, first));
    QV_TRAP(load(m, a.access + size, size, second));
    m.cpu.set_xzr(i.rt, first);
    m.cpu.set_xzr(i.rt2, second);
  } else {
    const uint64_t first = m.cpu.xzr(i.rt), second = m.cpu.xzr(i.rt2);
    QV_TRAP(store(m, a.access, first, size));
    QV_TRAP(store(m, a.access + size, second, size));
  }
  write_back(m, i, a);
  return {};
}

Trap load_pair_signed_word(Interpreter& m, const Instruction& i) {
  const Address a = immediate_address(m, i);
  uint64_t first, second;
  QV_TRAP(load(m, a.access, 4, first));
  QV_TRAP(load(m, a.access + 4, 4, second));
  m.cpu.set_xzr(i.rt, sign_extend(first, 32));
  m.cpu.set_xzr(i.rt2, sign_extend(second, 32));
  write_back(m, i, a);
  return {};
}

Trap fp_load_store_pair(Interpreter& m, const Instruction& i) {
  const Address a = immediate_address(m, i);
  if (i.load) {
    QV_TRAP(load_vector(m, a.access, i.size, m.cpu.v[i.rt & 31]));
    QV_TRAP(load_vector(m, a.access + i.size, i.size, m.cpu.v[i.rt2 & 31]));
  } else {
    const VReg first = m.cpu.v[i.rt & 31], second = m.cpu.v[i.rt2 & 31];
    QV_TRAP(store_vector(m, a.access, first, i.size));
    QV_TRAP(store_vector(m, a.access + i.size, second, i.size));
  }
  write_back(m, i, a);
  return {};
}

Trap exclusive(Interpreter& m, const Instruction& i) {
  const uint64_t base = m.cpu.xsp(i.rn);
  if (i.load) {
    uint64_t first;
    QV_TRAP(load(m, base, i.size, first));
    m.cpu.set_xzr(i.rt, first);
    if (i.pair) {
      uint64_t second;
      QV_TRAP(load(m, base + i.size, i.size, second));
      m.cpu.set_xzr(i.rt2, second);
    }
    m.execution.exclusive_valid = true;
    m.execution.exclusive_address = base;
    return {};
  }
  const bool success = m.execution.exclusive_valid && m.execution.exclusive_address == base;
  m.execution.exclusive_valid = false;
  if (success) {
    QV_TRAP(store(m, base, m.cpu.xzr(i.rt), i.size));
    if (i.pair) QV_TRAP(store(m, base + i.size, m.cpu.xzr(i.rt2), i.size));
  }
  m.cpu.set_xzr(i.rs, success ? 0 : 1);
  return {};
}

Trap atomic(Interpreter& m, const Instruction& i) {
  const uint64_t base = m.cpu.xsp(i.rn);
  uint64_t old;
  QV_TRAP(load(m, base, i.size, old));
  const uint64_t next = atomic_value(i.op, old, m.cpu.xzr(i.rs), i.size);
  QV_TRAP(store(m, base, next, i.size));
  m.cpu.set_xzr(i.rt, old);
  return {};
}

Trap compare_and_swap(Interpreter& m, const Instruction& i) {
  const uint64_t base = m.cpu.xsp(i.rn), mask = ones(i.size * 8u);
  uint64_t old;
  QV_TRAP(load(m, base, i.size, old));
  if (!i.pair) {
    if (old == (m.cpu.xzr(i.rs) & mask)) QV_TRAP(store(m, base, m.cpu.xzr(i.rt) & mask, i.size));
    m.cpu.set_xzr(i.rs, old);
    return {};
  }
  uint64_t old2;
  QV_TRAP(load(m, base + i.size, i.size, old2));
  if (old == (m.cpu.xzr(i.rs) & mask) && old2 == (m.cpu.xzr(i.rs + 1u) & mask)) {
    QV_TRAP(store(m, base, m.cpu.xzr(i.rt) & mask, i.size));
    QV_TRAP(store(m, base + i.size, m.cpu.xzr(i.rt + 1u) & mask, i.size));
  }
  m.cpu.set_xzr(i.rs, old);
  if (i.rs + 1u < 31) m.cpu.set_xzr(i.rs + 1u, old2);
  return {};
}

Trap simd_structure(Interpreter& m, const Instruction& i) {
  if (const auto fault = simd_memory(m, i.simd_mem)) [[unlikely]]
    return {fault->address, fault->write ? Trap::kWrite : Trap::kRead, fault->width};
  return {};
}

Trap system_register_read(Interpreter& m, const Instruction& i) {
  const auto value = read_sysreg(m, i.sysreg);
  if (!value) [[unlikely]]
    return {i.sysreg, Trap::kMrs};
  m.cpu.set_xzr(i.rt, *value);
  return {};
}

Trap system_register_write(Interpreter& m, const Instruction& i) {
  const uint64_t value = m.cpu.xzr(i.rt);
  switch (i.sysreg) {
    case 0x5E82: m.cpu.tpidr = value; return {};
    case 0x5A20: m.cpu.fpcr = value; return {};
    case 0x5A21: m.cpu.fpsr = value; return {};
    case 0x5A10: m.cpu.nzcv = static_cast<uint32_t>((value >> 28) & 0xF); return {};
    default: return {i.sysreg, Trap::kMsr};
  }
}

// The outcome of a trap of `i` at pc, off the hot path.
[[gnu::noinline, gnu::cold]] RunOutcome trap_outcome(const Instruction& i, uint64_t pc, Trap trap) {
  switch (trap.kind) {
    case Trap::kSvc: return SupervisorCall{pc, static_cast<uint16_t>(i.imm)};
    case Trap::kRead:
    case Trap::kWrite: return MemoryFault{pc, trap.value, trap.width, trap.kind == Trap::kWrite};
    case Trap::kMrs:
    case Trap::kMsr: return UnmodelledRegister{pc, static_cast<uint16_t>(trap.value), trap.kind == Trap::kMsr};
    default: return Unsupported{pc, i.word};
  }
}

// Executes `i` at m.cpu.pc (the step count already counted) and moves pc on success.
[[gnu::always_inline]] inline Trap execute(Interpreter& m, const Instruction& i) {
  const uint64_t pc = m.cpu.pc;
  uint64_t next = pc + 4;
  switch (i.kind) {
    case Kind::Nop: break;
    case Kind::B: next = i.target; break;
    case Kind::Bl:
      m.cpu.x[30] = pc + 4;
      next = i.target;
      break;
    case Kind::BCond:
      if (condition_holds(m.cpu.nzcv, i.cond)) next = i.target;
      break;
    case Kind::Cbz:
      if ((cut(i.sf, m.cpu.xzr(i.rt)) == 0) != i.nonzero) next = i.target;
      break;
    case Kind::Tbz:
      if (((m.cpu.xzr(i.rt) >> i.bit) & 1) == static_cast<uint64_t>(i.nonzero)) next = i.target;
      break;
    case Kind::Br:
    case Kind::Ret: next = m.cpu.xzr(i.rn); break;
    case Kind::Blr:
      next = m.cpu.xzr(i.rn);
      m.cpu.x[30] = pc + 4;
      break;

    case Kind::Adr: m.cpu.set_xzr(i.rd, i.address); break;
    case Kind::MovWide: {
      const uint64_t part = uint64_t{i.imm16} << (i.shift & 63);
      uint64_t r;
      if (i.op == 0) r = part;
      else if (i.op == 1) r = ~part;
      else r = (m.cpu.xzr(i.rd) & ~(uint64_t{0xFFFF} << (i.shift & 63))) | part;
      m.cpu.set_xzr(i.rd, cut(i.sf, r));
      break;
    }
    case Kind::AddSubImm: {
      const uint64_t a = m.cpu.xsp(i.rn);
      const uint64_t r = cut(i.sf, i.sub ? a - i.imm : a + i.imm);
      if (i.set_flags) {
        m.cpu.nzcv = i.sub ? sub_flags(a, i.imm, r, i.sf) : add_flags(a, i.imm, r, i.sf);
        m.cpu.set_xzr(i.rd, r);
      } else {
        m.cpu.set_xsp(i.rd, r);
      }
      break;
    }
    case Kind::AddSubShifted: {
      const uint64_t a = m.cpu.xzr(i.rn), b = shifted(m.cpu.xzr(i.rm), i.shift, i.amount, i.sf);
      const uint64_t r = cut(i.sf, i.sub ? a - b : a + b);
      if (i.set_flags) m.cpu.nzcv = i.sub ? sub_flags(a, b, r, i.sf) : add_flags(a, b, r, i.sf);
      m.cpu.set_xzr(i.rd, r);
      break;
    }
    case Kind::AddSubExtended: {
      const uint64_t a = m.cpu.xsp(i.rn), b = extended(m.cpu.xzr(i.rm), i.option) << i.amount;
      const uint64_t r = cut(i.sf, i.sub ? a - b : a + b);
      if (i.set_flags) {
        m.cpu.nzcv = i.sub ? sub_flags(a, b, r, i.sf) : add_flags(a, b, r, i.sf);
        m.cpu.set_xzr(i.rd, r);
      } else {
        m.cpu.set_xsp(i.rd, r);
      }
      break;
    }
    case Kind::AddSubCarry: {
      const uint64_t b = m.cpu.xzr(i.rm);
      m.cpu.set_xzr(i.rd, add_with_carry(m, m.cpu.xzr(i.rn), i.sub ? ~b : b, i.set_flags, i.sf));
      break;
    }
    case Kind::LogicalImm: {
      const uint64_t a = m.cpu.xzr(i.rn);
      uint64_t r;
      switch (i.op & 3) {
        case 0: r = a & i.imm; break;
        case 1: r = a | i.imm; break;
        case 2: r = a ^ i.imm; break;
        default: r = a & i.imm; break;
      }
      r = cut(i.sf, r);
      if ((i.op & 3) == 3) {
        m.cpu.nzcv = nz_bits(r, i.sf);
        m.cpu.set_xzr(i.rd, r);
      } else {
        m.cpu.set_xsp(i.rd, r);
      }
      break;
    }
    case Kind::LogicalShifted: {
      const uint64_t a = m.cpu.xzr(i.rn);
      uint64_t b = shifted(m.cpu.xzr(i.rm), i.shift, i.amount, i.sf);
      if (i.invert) b = ~b;
      uint64_t r;
      switch (i.op & 3) {
        case 1: r = a | b; break;
        case 2: r = a ^ b; break;
        default: r = a & b; break;
      }
      r = cut(i.sf, r);
      if ((i.op & 3) == 3) m.cpu.nzcv = nz_bits(r, i.sf);
      m.cpu.set_xzr(i.rd, r);
      break;
    }
    case Kind::MulAdd: {
      const uint64_t p = m.cpu.xzr(i.rn) * m.cpu.xzr(i.rm), acc = m.cpu.xzr(i.ra);
      m.cpu.set_xzr(i.rd, cut(i.sf, i.sub ? acc - p : acc + p));
      break;
    }
    case Kind::MulAddLong: {
      const uint64_t a = m.cpu.xzr(i.rn), b = m.cpu.xzr(i.rm);
      const uint64_t p = i.unsigned_ ? uint64_t{static_cast<uint32_t>(a)} * static_cast<uint32_t>(b)
                                     : sign_extend(a, 32) * sign_extend(b, 32);
      const uint64_t acc = m.cpu.xzr(i.ra);
      m.cpu.set_xzr(i.rd, i.sub ? acc - p : acc + p);
      break;
    }
    case Kind::MulHigh: {
      const uint64_t a = m.cpu.xzr(i.rn), b = m.cpu.xzr(i.rm);
      uint64_t r;
      if (i.unsigned_) r = static_cast<uint64_t>((static_cast<unsigned __int128>(a) * b) >> 64);
      else r = static_cast<uint64_t>((static_cast<__int128>(static_cast<int64_t>(a)) * static_cast<int64_t>(b)) >> 64);
      m.cpu.set_xzr(i.rd, r);
      break;
    }
    case Kind::CondSelect: {
      uint64_t r;
      if (condition_holds(m.cpu.nzcv, i.cond)) {
        r = m.cpu.xzr(i.rn);
      } else {
        const uint64_t b = m.cpu.xzr(i.rm);
        switch (i.op & 3) {
          case 0: r = b; break;
          case 1: r = b + 1; break;
          case 2: r = ~b; break;
          default: r = 0 - b; break;
        }
      }
      m.cpu.set_xzr(i.rd, cut(i.sf, r));
      break;
    }
    case Kind::CondCompare:
      if (condition_holds(m.cpu.nzcv, i.cond)) {
        const uint64_t a = m.cpu.xzr(i.rn), b = i.is_imm ? uint64_t{i.imm5} : m.cpu.xzr(i.rm);
        const uint64_t r = cut(i.sf, i.sub ? a - b : a + b);
        m.cpu.nzcv = i.sub ? sub_flags(a, b, r, i.sf) : add_flags(a, b, r, i.sf);
      } else {
        m.cpu.nzcv = i.nzcv & 15;
      }
      break;
    case Kind::Bitfield:
      m.cpu.set_xzr(i.rd, bitfield_move(m.cpu.xzr(i.rn), m.cpu.xzr(i.rd), i.immr, i.imms, i.op, i.sf));
      break;
    case Kind::Extr: {
      const uint64_t n = m.cpu.xzr(i.rn), mm = m.cpu.xzr(i.rm);
      uint64_t r;
      if (!i.sf) r = ((static_cast<uint64_t>(static_cast<uint32_t>(n)) << 32) | static_cast<uint32_t>(mm)) >> (i.lsb & 31);
      else r = i.lsb == 0 ? mm : (mm >> (i.lsb & 63)) | (n << (64 - (i.lsb & 63)));
      m.cpu.set_xzr(i.rd, cut(i.sf, r));
      break;
    }
    case Kind::DataProc2: m.cpu.set_xzr(i.rd, data_proc2(i.op, m.cpu.xzr(i.rn), m.cpu.xzr(i.rm), i.sf)); break;
    case Kind::DataProc1: m.cpu.set_xzr(i.rd, data_proc1(i.op, m.cpu.xzr(i.rn), i.sf)); break;
    case Kind::Crc32: m.cpu.set_xzr(i.rd, crc32_update(m.cpu.xzr(i.rn), m.cpu.xzr(i.rm), i.size, i.castagnoli)); break;

    case Kind::LoadStore: {
      const Address a = immediate_address(m, i);
      QV_TRAP(load_store_integer(m, i, a.access));
      write_back(m, i, a);
      break;
    }
    case Kind::LoadStoreReg: QV_TRAP(load_store_integer(m, i, register_address(m, i))); break;
    case Kind::LoadStorePair: QV_TRAP(load_store_pair(m, i)); break;
    case Kind::LoadLiteral: {
      uint64_t v;
      QV_TRAP(load(m, i.address, i.is64 ? 8 : 4, v));
      m.cpu.set_xzr(i.rt, v);
      break;
    }
    case Kind::Ldpsw: QV_TRAP(load_pair_signed_word(m, i)); break;
    case Kind::FpLoadStore: {
      const Address a = immediate_address(m, i);
      QV_TRAP(load_store_vector(m, i, a.access));
      write_back(m, i, a);
      break;
    }
    case Kind::FpLoadStoreReg: QV_TRAP(load_store_vector(m, i, register_address(m, i))); break;
    case Kind::FpLoadStorePair: QV_TRAP(fp_load_store_pair(m, i)); break;
    case Kind::Exclusive: QV_TRAP(exclusive(m, i)); break;
    case Kind::AtomicOp: QV_TRAP(atomic(m, i)); break;
    case Kind::Cas: QV_TRAP(compare_and_swap(m, i)); break;

    case Kind::MoviZero: m.cpu.v[i.rd & 31] = {0, 0}; break;
    case Kind::FmovGeneral:
    case Kind::FmovReg:
    case Kind::FpUnary:
    case Kind::FpBinary:
    case Kind::Fcmp:
    case Kind::FcmpZero:
    case Kind::Fccmp:
    case Kind::Fcsel:
    case Kind::FcvtToInt:
    case Kind::IntToFp:
    case Kind::FixedToFp:
    case Kind::FpToFixed:
    case Kind::FcvtToIntSimd:
    case Kind::FmovImm:
    case Kind::FpMulAdd: execute_scalar_fp(m, i); break;
    case Kind::Simd: simd_execute(m, i.simd); break;
    case Kind::SimdMem: QV_TRAP(simd_structure(m, i)); break;

    case Kind::Mrs: QV_TRAP(system_register_read(m, i)); break;
    case Kind::Msr: QV_TRAP(system_register_write(m, i)); break;
    case Kind::Svc: return {0, Trap::kSvc};
    case Kind::Unallocated:
    case Kind::Unsupported:
    case Kind::None:
    default: return {0, Trap::kUnsupported};
  }
  m.cpu.pc = next;
  return {};
}

// ---- pre-decoded loop --------------------------------------------------------------------------
//
// run_text's hot path. Each record carries a LoopOp (decoded_text.h) naming one handler below
// with its operands already extracted and its variants (width, register 31, sub as a negated
// immediate) decided; a text's RunOps carry the handler's address, so a step is straight-line
// work and one indirect jump through the next op. pc lives in the op pointer, the step count in
// the budget left and the op's place in its run (run_loop); both are written back at every exit
// and before a record runs through `execute`. Anything without a handler of its own runs its
// record through `execute` (handler 0), so every kind keeps one meaning.

// The handlers, in label-table order.
#define QV_LOOP_HANDLERS(X) \
  X(Generic) X(Nop) X(B) X(Bl) X(BCond) X(Cbz32) X(Cbz64) X(Cbnz32) X(Cbnz64) X(Tbz) X(Tbnz)  \
  X(Br) X(Blr)                                                                                 \
  X(MovImm) X(Movk32) X(Movk64) X(AddImm32) X(AddImm64) X(AddsImm32) X(AddsImm64)             \
  X(SubsImm32) X(SubsImm64) X(AndsShifted32) X(AndsShifted64)                                \
  X(AndImm32) X(AndImm64) X(OrrImm32) X(OrrImm64) X(EorImm32) X(EorImm64) X(AndsImm32) X(AndsImm64)                        \
  X(Mul32) X(Mul64) X(Madd32) X(Madd64) X(CondSelect32) X(CondSelect64)                        \
  X(Ubfx) X(Ubfiz32) X(Ubfiz64) X(Sbfx32) X(Sbfx64)                                            \
  X(Ldr1) X(Ldr2) X(Ldr4) X(Ldr8) X(Str1) X(Str2) X(Str4) X(Str8)                             \
  X(LdrWb1) X(LdrWb2) X(LdrWb4) X(LdrWb8) X(StrWb1) X(StrWb2) X(StrWb4) X(StrWb8)             \
  X(LdrReg1) X(LdrReg2) X(LdrReg4) X(LdrReg8) X(StrReg1) X(StrReg2) X(StrReg4) X(StrReg8)     \
  X(LdrRegU1) X(LdrRegU2) X(LdrRegU4) X(LdrRegU8) X(StrRegU1) X(StrRegU2) X(StrRegU4) X(StrRegU8) \
  X(LdrRegS1) X(LdrRegS2) X(LdrRegS4) X(LdrRegS8) X(StrRegS1) X(StrRegS2) X(StrRegS4) X(StrRegS8) \
  X(LdrRegL1) X(LdrRegL2) X(LdrRegL4) X(LdrRegL8) X(StrRegL1) X(StrRegL2) X(StrRegL4) X(StrRegL8) \
  X(LdrRegUL1) X(LdrRegUL2) X(LdrRegUL4) X(LdrRegUL8) X(StrRegUL1) X(StrRegUL2) X(StrRegUL4) X(StrRegUL8) \
  X(LdrRegSL1) X(LdrRegSL2) X(LdrRegSL4) X(LdrRegSL8) X(StrRegSL1) X(StrRegSL2) X(StrRegSL4) X(StrRegSL8) \
  X(AddR32) X(AddR64) X(SubR32) X(SubR64) X(AddsR32) X(AddsR64) X(SubsR32) X(SubsR64)         \
  X(AndR32) X(AndR64) X(OrrR32) X(OrrR64) X(EorR32) X(EorR64) X(MovR32) X(MovR64)             \
  X(Ldp4) X(Ldp8) X(Stp4) X(Stp8)                                                              \
  X(VAdd) X(VSub) X(VAnd) X(VBic) X(VOrr) X(VOrn) X(VEor) X(VUshr) X(VShl)                     \
  X(VThree) X(VTwo) X(VShift) X(VElem) X(VFpThree) X(Exit)

// The shifted-register forms, one handler per operation, shift type and width, so that none
// decides its shift at run time: Y(operation, shift type, width).
#define QV_EACH_WIDTH(Y, op, sh) Y(op, sh, 32) Y(op, sh, 64)
#define QV_EACH_ARITH_SHIFT(Y, op) QV_EACH_WIDTH(Y, op, 0) QV_EACH_WIDTH(Y, op, 1) QV_EACH_WIDTH(Y, op, 2)
#define QV_EACH_SHIFT(Y, op) QV_EACH_ARITH_SHIFT(Y, op) QV_EACH_WIDTH(Y, op, 3)
#define QV_SHIFTED_HANDLERS(Y)                                                                   \
  QV_EACH_ARITH_SHIFT(Y, Add) QV_EACH_ARITH_SHIFT(Y, Sub) QV_EACH_ARITH_SHIFT(Y, Adds)            \
  QV_EACH_ARITH_SHIFT(Y, Subs) QV_EACH_SHIFT(Y, And) QV_EACH_SHIFT(Y, Orr) QV_EACH_SHIFT(Y, Eor) \
  QV_EACH_SHIFT(Y, Mov)

enum LoopHandler : uint16_t {
#define QV_ENUM(name) k##name,
#define QV_ENUM_SHIFTED(op, sh, w) k##op##Sh##sh##W##w,
  QV_LOOP_HANDLERS(QV_ENUM) QV_SHIFTED_HANDLERS(QV_ENUM_SHIFTED) kHandlerCount
#undef QV_ENUM_SHIFTED
#undef QV_ENUM
};

// The handlers that set the flags, each with variants that discard the result, run a B.cond
// behind it, or both.
#define QV_FLAG_HANDLERS(X, Y)                                                                  \
  X(AddsImm32) X(AddsImm64) X(SubsImm32) X(SubsImm64) X(AddsR32) X(AddsR64) X(SubsR32) X(SubsR64) \
  X(AndsImm32) X(AndsImm64) X(AndsShifted32) X(AndsShifted64)                                    \
  QV_EACH_ARITH_SHIFT(Y, Adds) QV_EACH_ARITH_SHIFT(Y, Subs)

// A flag handler's variants: discarding the result, running the B.cond behind, both.
using FlagVariants = std::array<const void*, 3>;

// run_loop's label addresses: every handler's by number, and the variants of the flag handlers.
struct LoopLabels {
  const void* const* handlers = nullptr;
  const std::pair<uint16_t, FlagVariants>* variants = nullptr;
  size_t variant_count = 0;
};
// Register 31 of the operands that read it as sp (load and store bases, ADD and SUB immediate):
// sp's place in CpuState counted in words from x0, so one indexed access serves x0..x30 and sp.
constexpr uint8_t kSpSlot = offsetof(CpuState, sp) / 8;
static_assert(std::is_standard_layout_v<CpuState> && offsetof(CpuState, x) == 0 && offsetof(CpuState, sp) % 8 == 0 &&
              offsetof(CpuState, sp) / 8 < 256);
constexpr uint8_t sp_slot(unsigned n) { return n >= 31 ? kSpSlot : static_cast<uint8_t>(n); }

// A direct branch's target in instruction slots from the branch, carried in `imm`: the loop
// reaches the target's op by pointer arithmetic when it lies in the running stretch.
inline uint64_t branch_delta(const Instruction& i, uint64_t address) {
  return static_cast<uint64_t>(static_cast<int64_t>(i.target - address) / 4);
}

// The shifted handler of an operation's first (LSL, 32-bit) form, for shift type `sh` and width.
constexpr uint16_t shifted_handler(LoopHandler first, unsigned sh, bool w) {
  return static_cast<uint16_t>(first + 2 * sh + (w ? 1 : 0));
}

// Every lane's top bit, for lanes of `esize` bytes.
constexpr uint64_t lane_tops(unsigned esize) {
  switch (esize) {
    case 1: return 0x8080808080808080ull;
    case 2: return 0x8000800080008000ull;
    case 4: return 0x8000000080000000ull;
    default: return 0x8000000000000000ull;
  }
}
// `lane` repeated in every lane of `esize` bytes.
constexpr uint64_t repeat_lane(uint64_t lane, unsigned esize) {
  uint64_t r = 0;
  for (unsigned i = 0; i < 8; i += esize) r |= lane << (8 * i);
  return r;
}

// A record of at most eight bytes carried in the op's immediate.
template <typename Alternative>
LoopOp packed_simd(LoopHandler handler, const Alternative& record) {
  static_assert(sizeof(Alternative) <= sizeof(uint64_t) && std::is_trivially_copyable_v<Alternative>);
  LoopOp o;
  o.handler = handler;
  std::memcpy(&o.imm, &record, sizeof record);
  return o;
}
template <typename Alternative>
Alternative unpacked_simd(const uint64_t& imm) {
  Alternative record;
  std::memcpy(&record, &imm, sizeof record);
  return record;
}

LoopOp simd_loop_op(const SimdOp& simd) {
  LoopOp o;
  if (const auto* t = std::get_if<simd::Three>(&simd)) {
    if (t->scalar) return packed_simd(kVThree, *t);
    if ((t->esize == 4 || t->esize == 8) && simd_fp::has_three_vector(t->op)) {
      o.handler = kVFpThree;
      o.d = t->rd & 31, o.n = t->rn & 31, o.m = t->rm & 31, o.a = static_cast<uint8_t>(t->op), o.s = t->esize, o.t = t->q;
      return o;
    }
    switch (t->op) {
      case ThreeOp::Add: o.handler = kVAdd; break;
      case ThreeOp::Sub: o.handler = kVSub; break;
      case ThreeOp::And: o.handler = kVAnd; break;
      case ThreeOp::Bic: o.handler = kVBic; break;
      case ThreeOp::Orr: o.handler = kVOrr; break;
      case ThreeOp::Orn: o.handler = kVOrn; break;
      case ThreeOp::Eor: o.handler = kVEor; break;
      default: return packed_simd(kVThree, *t);
    }
    if (t->esize != 1 && t->esize != 2 && t->esize != 4 && t->esize != 8) return packed_simd(kVThree, *t);
    o.d = t->rd & 31, o.n = t->rn & 31, o.m = t->rm & 31, o.t = t->q;
    o.imm = lane_tops(t->esize);
    return o;
  }
  if (const auto* s = std::get_if<simd::Shift>(&simd)) {
    if (s->scalar || (s->op != ShiftOp::UShr && s->op != ShiftOp::Shl)) return packed_simd(kVShift, *s);
    const unsigned es = s->esize, bits = 8 * es;
    if (es != 1 && es != 2 && es != 4 && es != 8) return packed_simd(kVShift, *s);
    const uint64_t lane = ones(bits);
    o.handler = s->op == ShiftOp::UShr ? kVUshr : kVShl;
    o.d = s->rd & 31, o.n = s->rn & 31, o.t = s->q;
    // A shift by the whole lane or more clears it: mask 0.
    o.s = s->shift < bits ? s->shift : 0;
    o.imm = s->shift >= bits ? 0 : repeat_lane(s->op == ShiftOp::UShr ? lane >> s->shift : (lane << s->shift) & lane, es);
    return o;
  }
  if (const auto* t = std::get_if<simd::Two>(&simd)) return packed_simd(kVTwo, *t);
  if (const auto* e = std::get_if<simd::Elem>(&simd)) return packed_simd(kVElem, *e);
  return o;
}

}  // namespace

LoopOp loop_op(const Instruction& i, uint64_t address) {
  LoopOp o;  // handler 0: the record runs through execute
  const auto with = [&](LoopHandler h) {
    o.handler = h;
    return o;
  };
  const bool w = i.sf;
  switch (i.kind) {
    case Kind::Nop: return with(kNop);
    case Kind::B: o.imm = branch_delta(i, address); return with(kB);
    case Kind::Bl: o.imm = branch_delta(i, address); return with(kBl);
    case Kind::BCond: o.imm = branch_delta(i, address), o.s = static_cast<uint8_t>(i.cond); return with(kBCond);
    case Kind::Cbz:
      if (i.rt >= 31) break;
      o.n = i.rt, o.imm = branch_delta(i, address);
      return with(i.nonzero ? (w ? kCbnz64 : kCbnz32) : (w ? kCbz64 : kCbz32));
    case Kind::Tbz:
      if (i.rt >= 31) break;
      o.n = i.rt, o.s = i.bit & 63, o.imm = branch_delta(i, address);
      return with(i.nonzero ? kTbnz : kTbz);
    case Kind::Br:
    case Kind::Ret:
      if (i.rn >= 31) break;
      o.n = i.rn;
      return with(kBr);
    case Kind::Blr:
      if (i.rn >= 31) break;
      o.n = i.rn;
      return with(kBlr);
    case Kind::Adr:
      if (i.rd >= 31) return with(kNop);
      o.d = i.rd, o.imm = i.address;
      return with(kMovImm);
    case Kind::MovWide: {
      if (i.rd >= 31) return with(kNop);
      const uint64_t part = uint64_t{i.imm16} << (i.shift & 63);
      o.d = i.rd;
      if (i.op == 2) {
        o.s = i.shift & 63, o.imm = part;
        return with(w ? kMovk64 : kMovk32);
      }
      o.imm = cut(w, i.op == 1 ? ~part : part);
      return with(kMovImm);
    }
    case Kind::AddSubImm:
      // rn is sp for 31; so is rd without flags, while the flag forms discard it.
      o.n = sp_slot(i.rn), o.d = i.rd;
      if (!i.set_flags) {
        o.d = sp_slot(i.rd);
        o.imm = i.sub ? 0 - i.imm : i.imm;
        return with(w ? kAddImm64 : kAddImm32);
      }
      o.imm = i.imm;
      return with(i.sub ? (w ? kSubsImm64 : kSubsImm32) : (w ? kAddsImm64 : kAddsImm32));
    case Kind::AddSubShifted:
      if (i.rn >= 31 || i.rm >= 31) break;
      if (!i.set_flags && i.rd >= 31) return with(kNop);
      if ((i.shift & 3) == 3) break;  // reserved
      o.n = i.rn, o.m = i.rm, o.d = i.rd, o.s = i.amount & (w ? 63 : 31);
      if (o.s == 0) {  // register to register, the commonest form
        static constexpr LoopHandler kPlain[2][2] = {{kAddR32, kSubR32}, {kAddsR32, kSubsR32}};
        o.handler = static_cast<uint16_t>(kPlain[i.set_flags][i.sub] + (w ? 1 : 0));
        return o;
      }
      o.handler = shifted_handler(i.set_flags ? (i.sub ? kSubsSh0W32 : kAddsSh0W32) : (i.sub ? kSubSh0W32 : kAddSh0W32),
                                  i.shift & 3, w);
      return o;
    case Kind::LogicalShifted: {
      if (i.rm >= 31) break;
      const unsigned op = i.op & 3;
      if (op != 3 && i.rd >= 31) return with(kNop);
      if (i.rn >= 31 && op != 1) break;  // only ORR (MOV, MVN) reads the zero register here
      o.n = i.rn, o.m = i.rm, o.d = i.rd, o.s = i.amount, o.t = i.shift & 3;
      o.imm = i.invert ? ~uint64_t{0} : 0;
      if (op == 3) return with(w ? kAndsShifted64 : kAndsShifted32);
      o.s = i.amount & (w ? 63 : 31);
      if (o.s == 0 && !i.invert) {  // register to register: AND, ORR, EOR and MOV
        static constexpr LoopHandler kPlain[3] = {kAndR32, kOrrR32, kEorR32};
        o.handler = static_cast<uint16_t>((i.rn >= 31 ? kMovR32 : kPlain[op]) + (w ? 1 : 0));
        return o;
      }
      // ORR of the zero register is a move of the (shifted, inverted) operand.
      static constexpr LoopHandler kFirst[3] = {kAndSh0W32, kOrrSh0W32, kEorSh0W32};
      o.handler = shifted_handler(i.rn >= 31 ? kMovSh0W32 : kFirst[op], i.shift & 3, w);
      return o;
    }
    case Kind::LogicalImm: {
      const unsigned op = i.op & 3;
      if (i.rn >= 31) break;
      o.n = i.rn, o.d = i.rd, o.imm = i.imm;
      if (op == 3) return with(w ? kAndsImm64 : kAndsImm32);
      if (i.rd >= 31) break;  // writes sp
      if (op == 0) return with(w ? kAndImm64 : kAndImm32);
      if (op == 1) return with(w ? kOrrImm64 : kOrrImm32);
      return with(w ? kEorImm64 : kEorImm32);
    }
    case Kind::MulAdd:
      if (i.rn >= 31 || i.rm >= 31 || i.sub) break;
      if (i.rd >= 31) return with(kNop);
      o.n = i.rn, o.m = i.rm, o.d = i.rd, o.a = i.ra;
      if (i.ra >= 31) return with(w ? kMul64 : kMul32);
      return with(w ? kMadd64 : kMadd32);
    case Kind::CondSelect:
      if (i.rd >= 31) return with(kNop);
      o.n = i.rn, o.m = i.rm, o.d = i.rd, o.s = static_cast<uint8_t>(i.cond), o.t = i.op & 3;
      return with(w ? kCondSelect64 : kCondSelect32);
    case Kind::Bitfield: {
      if (i.rn >= 31) break;
      if (i.rd >= 31) return with(kNop);
      const unsigned width = w ? 64 : 32, r = i.immr % width, s = i.imms % width;
      o.n = i.rn, o.d = i.rd;
      if (i.op == 2 && s >= r) {
        o.s = static_cast<uint8_t>(r), o.imm = ones(s - r + 1);
        return with(kUbfx);
      }
      if (i.op == 2) {
        o.s = static_cast<uint8_t>(width - r), o.imm = ones(s + 1);
        return with(w ? kUbfiz64 : kUbfiz32);
      }
      if (i.op == 0 && s >= r) {
        o.s = static_cast<uint8_t>(r), o.t = static_cast<uint8_t>(s - r + 1);
        return with(w ? kSbfx64 : kSbfx32);
      }
      break;
    }
    case Kind::LoadStore: {
      // The unsigned forms that fit their register; a load into the zero register stays generic.
      if (i.mode > 2 || i.signed_) break;
      if (i.size != 1 && i.size != 2 && i.size != 4 && i.size != 8) break;
      if (i.load && (i.rt >= 31 || (i.size == 8 && !i.is64))) break;
      o.n = sp_slot(i.rn), o.d = i.rt, o.s = i.mode, o.imm = static_cast<uint64_t>(i.offset);
      static constexpr LoopHandler kLoads[9] = {kGeneric, kLdr1, kLdr2, kGeneric, kLdr4, kGeneric, kGeneric, kGeneric, kLdr8};
      static constexpr LoopHandler kStores[9] = {kGeneric, kStr1, kStr2, kGeneric, kStr4, kGeneric, kGeneric, kGeneric, kStr8};
      // Pre- and post-index forms: the same accesses, each with its base written back.
      const unsigned writeback = i.mode != 0 ? kLdrWb1 - kLdr1 : 0;
      return with(static_cast<LoopHandler>((i.load ? kLoads[i.size] : kStores[i.size]) + writeback));
    }
    case Kind::LoadStoreReg: {
      // Unsigned forms whose index is a whole X register or a W register extended; a store of
      // the zero register stays generic, so that the handlers read their data register directly.
      if (i.signed_ || i.rm >= 31 || i.rt >= 31) break;
      if (i.size != 1 && i.size != 2 && i.size != 4 && i.size != 8) break;
      if (i.load && i.size == 8 && !i.is64) break;
      const unsigned option = i.option & 7;
      if (option != 2 && option != 3 && option != 6 && option != 7) break;
      o.n = sp_slot(i.rn), o.m = i.rm, o.d = i.rt, o.s = i.amount & 63;
      static constexpr LoopHandler kLoads[9] = {kGeneric, kLdrReg1, kLdrReg2, kGeneric, kLdrReg4, kGeneric, kGeneric, kGeneric, kLdrReg8};
      static constexpr LoopHandler kStores[9] = {kGeneric, kStrReg1, kStrReg2, kGeneric, kStrReg4, kGeneric, kGeneric, kGeneric, kStrReg8};
      // One handler family per index: the whole register, then UXTW, then SXTW; each again with
      // the index scaled by the access size, the commonest shift, fixed in the handler.
      unsigned index = option == 2 ? kLdrRegU1 - kLdrReg1 : option == 6 ? kLdrRegS1 - kLdrReg1 : 0;
      if (o.s != 0 && o.s == std::countr_zero(i.size)) index += kLdrRegL1 - kLdrReg1;
      return with(static_cast<LoopHandler>((i.load ? kLoads[i.size] : kStores[i.size]) + index));
    }
    case Kind::LoadStorePair:
      if (i.load && (i.rt >= 31 || i.rt2 >= 31)) break;
      o.n = sp_slot(i.rn), o.d = i.rt, o.m = i.rt2, o.s = i.mode, o.imm = static_cast<uint64_t>(i.offset);
      return with(i.load ? (i.is64 ? kLdp8 : kLdp4) : (i.is64 ? kStp8 : kStp4));
    case Kind::Simd: return simd_loop_op(i.simd);
    default: break;
  }
  return LoopOp{};
}

namespace {

// A register that reads 0 as number 31.
[[gnu::always_inline]] inline uint64_t zr(const uint64_t* x, unsigned n) { return n < 31 ? x[n] : 0; }

// shift(value, type, amount) with the type and width fixed; `amount` already below the width.
template <unsigned Type, bool W64>
[[gnu::always_inline]] inline uint64_t shifted_fixed(uint64_t v, unsigned amount) {
  if constexpr (W64) {
    if constexpr (Type == 0) return v << amount;
    else if constexpr (Type == 1) return v >> amount;
    else if constexpr (Type == 2) return static_cast<uint64_t>(static_cast<int64_t>(v) >> amount);
    else return std::rotr(v, static_cast<int>(amount));
  } else {
    const uint32_t w = static_cast<uint32_t>(v);
    if constexpr (Type == 0) return static_cast<uint32_t>(w << amount);
    else if constexpr (Type == 1) return w >> amount;
    else if constexpr (Type == 2) return static_cast<uint32_t>(static_cast<int32_t>(w) >> amount);
    else return std::rotr(w, static_cast<int>(amount));
  }
}

template <bool W64>
[[gnu::always_inline]] inline uint64_t shifted_by(uint64_t v, unsigned type, unsigned amount) {
  return shifted(v, type, amount, W64);
}

// The index of the register-offset forms: 0 the whole register, 1 UXTW, 2 SXTW.
[[gnu::always_inline]] inline uint64_t index_of(uint64_t v, unsigned kind) {
  if (kind == 1) return static_cast<uint32_t>(v);
  if (kind == 2) return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v)));
  return v;
}

// `W` little-endian bytes at `p`, zero-extended, and the low `W` bytes of `value` stored there.
template <unsigned W>
[[gnu::always_inline]] inline uint64_t load_bytes(const uint8_t* p) {
  if constexpr (W == 1) return *p;
  else if constexpr (W == 2) { uint16_t v; std::memcpy(&v, p, 2); return v; }
  else if constexpr (W == 4) { uint32_t v; std::memcpy(&v, p, 4); return v; }
  else { uint64_t v; std::memcpy(&v, p, 8); return v; }
}
template <unsigned W>
[[gnu::always_inline]] inline void store_bytes(uint8_t* p, uint64_t value) {
  if constexpr (W == 1) *p = static_cast<uint8_t>(value);
  else if constexpr (W == 2) { const auto v = static_cast<uint16_t>(value); std::memcpy(p, &v, 2); }
  else if constexpr (W == 4) { const auto v = static_cast<uint32_t>(value); std::memcpy(p, &v, 4); }
  else std::memcpy(p, &value, 8);
}


// ---- runners -----------------------------------------------------------------------------------

// The loop both runners share, from `record` at m.cpu.pc with `left` steps (at least one) to go.
// `Stretch::find(pc)` gives the record at pc or nullptr.
template <typename Stretch>
RunOutcome step_on(Interpreter& m, Stretch& stretch, const Instruction* record, uint64_t entry, uint64_t max_steps,
                   uint64_t left) {
  for (;;) {
    const uint64_t executed = m.cpu.pc;
    ++m.execution.steps;
    if (const Trap trap = execute(m, *record)) [[unlikely]]
      return trap_outcome(*record, executed, trap);
    if (m.execution.trace) [[unlikely]]
      m.record_trace(executed);
    if constexpr (Stretch::kCallsLeave) {
      const Kind kind = record->kind;
      if (kind == Kind::Bl || kind == Kind::Blr) return LeftText{executed, m.cpu.pc};
    }
    record = stretch.find(m.cpu.pc);
    if (!record) return LeftText{executed, m.cpu.pc};
    if (--left == 0) return BudgetExhausted{m.cpu.pc, entry, max_steps};
  }
}

template <typename Stretch>
RunOutcome run_stretch(Interpreter& m, Stretch& stretch, uint64_t start, uint64_t max_steps) {
  m.cpu.pc = start;
  if (max_steps == 0) return BudgetExhausted{start, start, 0};
  const Instruction* record = stretch.find(start);
  if (!record) return LeftText{start, start};
  return step_on(m, stretch, record, start, max_steps, max_steps);
}

// A DecodedText seen through the run that held the last pc: loops stay in one run.
struct TextStretch {
  static constexpr bool kCallsLeave = false;
  const DecodedText& text;
  const DecodedText::Run* run = nullptr;

  [[gnu::always_inline]] const Instruction* find(uint64_t pc) {
    if (run) {
      const uint64_t offset = pc - run->start;
      if (offset < run->end - run->start && (offset & 3) == 0) [[likely]]
        return run->records + offset / 4;
    }
    if (pc & 3) return nullptr;
    run = text.run_of(pc);
    return run ? run->records + (pc - run->start) / 4 : nullptr;
  }
};

// run_text's loop over the pre-decoded ops; falls back to step_on when the trace is on.
//
// Budget and run end are checked once per segment, not per step: a segment starts where control
// enters (the entry, a jump target, a new run), and a step that falls through looks at neither.
// The run's end is an exit op behind its last, as is every branch out of it (thread_run). The
// budget is kept as the address the op pointer would reach when the budget runs out, less the
// address of the run's end (`slack`), so a jump moves it by the jump's distance and the segment
// it enters runs checked when it is negative. Steps are settled from it at every exit. NZCV and
// guest memory's base and bounds live in locals across the loop and are refreshed after anything
// that could change them.
//
// Called without a machine, it only hands out its labels through `labels_out`: the code
// addresses that DecodedText's RunOps carry (thread_run). It is never inlined or cloned, so that
// there is one copy of every label.
[[gnu::noinline, gnu::noclone]] RunOutcome run_loop(Interpreter* machine, const DecodedText* first, uint64_t max_steps,
                                                   const TextChain* chain, LoopLabels* labels_out) {
  static constexpr const void* kLabels[] = {
#define QV_LABEL(name) &&L_##name,
#define QV_LABEL_SHIFTED(op, sh, w) &&L_##op##Sh##sh##W##w,
      QV_LOOP_HANDLERS(QV_LABEL) QV_SHIFTED_HANDLERS(QV_LABEL_SHIFTED)
#undef QV_LABEL_SHIFTED
#undef QV_LABEL
  };
  static_assert(std::size(kLabels) == kHandlerCount);
  static constexpr std::pair<uint16_t, FlagVariants> kVariants[] = {
#define QV_VARIANTS(name) {k##name, {&&L_##name##Z, &&L_##name##F, &&L_##name##ZF}},
#define QV_VARIANTS_SHIFTED(op, sh, w) QV_VARIANTS(op##Sh##sh##W##w)
      QV_FLAG_HANDLERS(QV_VARIANTS, QV_VARIANTS_SHIFTED)
#undef QV_VARIANTS_SHIFTED
#undef QV_VARIANTS
  };
  if (!machine) {
    *labels_out = {kLabels, kVariants, std::size(kVariants)};
    return LeftText{};
  }
  Interpreter& m = *machine;
  using Addr = uintptr_t;  // op addresses compared and moved as integers; never dereferenced so
  // The budget is granted in chunks small enough that `slack` cannot wrap; a chunk lasts
  // hours, so the refill never shows in a real run.
  static constexpr uint64_t kChunk = uint64_t{1} << 40;
  static constexpr uint64_t kOpBytes = sizeof(RunOp);
  // The fast memory paths test `address <= size - width` for widths up to 16.
  static constexpr uint64_t kLeastMemory = 16;
  const DecodedText* text = first;
  uint64_t* const x = m.cpu.x.data();  // x0..x30, and sp at kSpSlot
  VReg* const v = m.cpu.v.data();
  const DecodedText::Run* run;
  uint8_t* mem;
  // An access of at most kLeastMemory bytes that starts below `load_end` (`store_end`) fits; the
  // others take a closer look. While the journal is on, every store does.
  uint64_t load_end, store_end;
  uint64_t entry, steps0;
  uint64_t granted;  // steps of the budget handed out so far
  uint64_t left;     // while control moves between runs
  uint64_t run_start, run_bytes;
  const RunOp* ops;
  Addr end;  // the run's first exit op, where falling through its last op arrives
  const Instruction* records;
  const RunOp* op;
  int64_t slack;  // where the budget runs out, as an op address, less `end`
  uint32_t nzcv;
  uint64_t from = 0, to = 0;
  Trap trap;

restart:
  // A text from its entry: the first, or the one the chain went on with.
  entry = text->entry();
  if (m.execution.trace) [[unlikely]] {
    TextStretch stretch{*text};
    return run_stretch(m, stretch, entry, max_steps);
  }
  m.cpu.pc = entry;
  if (max_steps == 0) return BudgetExhausted{entry, entry, 0};
  run = text->entry_run();
  if (!run) {
    from = to = entry;
    goto left_text;
  }
  if (m.machine.memory.size() < kLeastMemory) [[unlikely]] {
    TextStretch stretch{*text, run};
    return step_on(m, stretch, run->records + (entry - run->start) / 4, entry, max_steps, max_steps);
  }
  mem = m.machine.memory.data();
  load_end = m.machine.memory.size() - kLeastMemory + 1;
  store_end = m.machine.journal ? 0 : load_end;
  steps0 = m.execution.steps;
  granted = max_steps < kChunk ? max_steps : kChunk;
  left = granted;
  run_start = run->start, run_bytes = run->end - run->start;
  ops = run->ops;
  end = reinterpret_cast<Addr>(ops + run_bytes / 4);
  records = run->records;
  op = ops + (entry - run_start) / 4;
  slack = static_cast<int64_t>(reinterpret_cast<Addr>(op) + left * kOpBytes - end);
  nzcv = m.cpu.nzcv;

#define QV_PC() (run_start + static_cast<uint64_t>(op - ops) * 4)
// The budget left before the current op runs.
#define QV_LEFT() ((static_cast<uint64_t>(slack) - (reinterpret_cast<Addr>(op) - end)) / kOpBytes)
// Steps counted up to and including the current op.
#define QV_STEPS() (steps0 + granted - QV_LEFT() + 1)
#define QV_DISPATCH() goto* op->code
// A segment from `op` (which has not run). When the budget reaches past the run's last op, no op
// of the segment needs to look at it: the segment ends at a jump, which enters anew, or at the
// run's exit op. Otherwise the ops run one at a time, each checked (`checked`).
#define QV_ENTER()                                 \
  do {                                             \
    if (slack < 0) [[unlikely]]                    \
      goto checked;                                \
    QV_DISPATCH();                                 \
  } while (0)
#define QV_NEXT() \
  do {            \
    ++op;         \
    QV_DISPATCH(); \
  } while (0)
// Control goes to `target_op` (an address inside the run) after the current op.
#define QV_MOVE_TO(target_op)                                                 \
  do {                                                                        \
    slack += static_cast<int64_t>((target_op) - reinterpret_cast<Addr>(op) - kOpBytes); \
    op = reinterpret_cast<const RunOp*>(target_op);                                     \
    QV_ENTER();                                                                         \
  } while (0)
// Control leaves the run for `target` after the current op.
#define QV_LEAVE_RUN(target)   \
  do {                         \
    to = (target);             \
    from = QV_PC();            \
    left = QV_LEFT() - 1;      \
    goto relookup;             \
  } while (0)
// Control goes to guest address `target` after the current op.
#define QV_JUMP(target)                                                       \
  do {                                                                        \
    const uint64_t target_ = (target), offset_ = target_ - run_start;         \
    if (offset_ < run_bytes && (offset_ & 3) == 0) [[likely]]                 \
      QV_MOVE_TO(reinterpret_cast<Addr>(ops + offset_ / 4));                  \
    QV_LEAVE_RUN(target_);                                                    \
  } while (0)
// A direct branch: `imm` holds the distance in bytes from the op behind it to the target's op or
// to an exit op, which is also how far the budget's end moves against the op pointer.
#define QV_BRANCH()                                                                       \
  do {                                                                                    \
    const uint64_t delta_ = op->imm;                                                      \
    op = reinterpret_cast<const RunOp*>(reinterpret_cast<Addr>(op) + (delta_ + kOpBytes)); \
    slack += static_cast<int64_t>(delta_);                                                \
    QV_ENTER();                                                                           \
  } while (0)
#define QV_FAULT(address, kind, width)                                         \
  do {                                                                         \
    trap = Trap{(address), Trap::kind, static_cast<uint8_t>(width)};           \
    goto trapped;                                                              \
  } while (0)
// A B.cond's condition on the flags: its `aux` has bit `nzcv` set for the flags it holds on.
#define QV_HOLDS() ((op->aux >> nzcv) & 1)
// A handler that sets the flags, `name`, and its variants: `name`Z discards the result (register
// 31, as CMP, CMN and TST do), `name`F and `name`ZF also run the B.cond right behind it, without
// a dispatch of its own (it counts as its own step all the same). thread_run picks the variant.
#define QV_FLAG_VARIANT(label, keep, fused, ...) \
  label : {                                      \
    constexpr bool kKeep = keep;                 \
    __VA_ARGS__                                  \
    if constexpr (fused) {                       \
      ++op;                                      \
      if (QV_HOLDS()) QV_BRANCH();               \
    }                                            \
    QV_NEXT();                                   \
  }
#define QV_FLAG_HANDLER(name, ...)                              \
  QV_FLAG_VARIANT(L_##name, true, false, __VA_ARGS__)           \
  QV_FLAG_VARIANT(L_##name##Z, false, false, __VA_ARGS__)       \
  QV_FLAG_VARIANT(L_##name##F, true, true, __VA_ARGS__)         \
  QV_FLAG_VARIANT(L_##name##ZF, false, true, __VA_ARGS__)

  QV_ENTER();

checked:
  // The budget ends before the run does: every op runs through its record after a look at the
  // budget, until a jump enters a segment that the budget covers. The exit ops are not steps.
  if (reinterpret_cast<Addr>(op) >= end) goto L_Exit;
  if (static_cast<int64_t>(reinterpret_cast<Addr>(op) - end) == slack) goto budget;
  goto L_Generic;

L_Exit:
  // Control leaves the run: `imm` is where it goes, `aux` the instruction that took it there.
  to = op->imm;
  from = run_start + uint64_t{op->aux} * 4;
  left = QV_LEFT();
  if (op->s) goto outside;
  goto relookup;

L_Generic : {
  const uint64_t pc = QV_PC();
  m.cpu.pc = pc;
  m.cpu.nzcv = nzcv;
  m.execution.steps = QV_STEPS();
  const Instruction& record = records[op - ops];
  if (const Trap t = execute(m, record)) [[unlikely]] {
    trap = t;
    goto trapped;
  }
  nzcv = m.cpu.nzcv;
  // A counter callback may have done anything to the machine.
  mem = m.machine.memory.data();
  load_end = m.machine.memory.size() - kLeastMemory + 1;
  store_end = m.machine.journal ? 0 : load_end;
  const uint64_t next = m.cpu.pc;
  if (m.execution.trace || m.machine.memory.size() < kLeastMemory) [[unlikely]] {
    // Only a counter callback can switch the trace on mid-run; go on in the tracing loop.
    const uint64_t rest = QV_LEFT() - 1 + (max_steps - granted);
    if (m.execution.trace) m.record_trace(pc);
    TextStretch stretch{*text};
    const Instruction* following = stretch.find(next);
    if (!following) return LeftText{pc, next};
    if (rest == 0) return BudgetExhausted{next, entry, max_steps};
    return step_on(m, stretch, following, entry, max_steps, rest);
  }
  if (next == pc + 4) {
    ++op;
    QV_ENTER();
  }
  QV_JUMP(next);
}
L_Nop:
  QV_NEXT();
L_B:
  QV_BRANCH();
L_Bl:
  x[30] = QV_PC() + 4;
  QV_BRANCH();
L_BCond:
  if (QV_HOLDS()) QV_BRANCH();
  QV_NEXT();
L_Cbz32:
  if (static_cast<uint32_t>(x[op->n]) == 0) QV_BRANCH();
  QV_NEXT();
L_Cbz64:
  if (x[op->n] == 0) QV_BRANCH();
  QV_NEXT();
L_Cbnz32:
  if (static_cast<uint32_t>(x[op->n]) != 0) QV_BRANCH();
  QV_NEXT();
L_Cbnz64:
  if (x[op->n] != 0) QV_BRANCH();
  QV_NEXT();
L_Tbz:
  if (((x[op->n] >> op->s) & 1) == 0) QV_BRANCH();
  QV_NEXT();
L_Tbnz:
  if ((x[op->n] >> op->s) & 1) QV_BRANCH();
  QV_NEXT();
L_Br:
  QV_JUMP(x[op->n]);
L_Blr : {
  const uint64_t target = x[op->n];
  x[30] = QV_PC() + 4;
  QV_JUMP(target);
}
L_MovImm:
  x[op->d] = op->imm;
  QV_NEXT();
L_Movk32:
  x[op->d] = static_cast<uint32_t>((x[op->d] & ~(uint64_t{0xFFFF} << op->s)) | op->imm);
  QV_NEXT();
L_Movk64:
  x[op->d] = (x[op->d] & ~(uint64_t{0xFFFF} << op->s)) | op->imm;
  QV_NEXT();
L_AddImm32:
  x[op->d] = static_cast<uint32_t>(x[op->n] + op->imm);
  QV_NEXT();
L_AddImm64:
  x[op->d] = x[op->n] + op->imm;
  QV_NEXT();

  // ADDS and SUBS, immediate (`imm`) or register (`m`), and the flag-setting ANDs.
#define QV_ARITH_FLAGS(W64, compute, is_sub)                                      \
  const uint64_t a = x[op->n], b = (compute);                                     \
  const uint64_t r = cut(W64, is_sub ? a - b : a + b);                            \
  nzcv = is_sub ? sub_flags(a, b, r, W64) : add_flags(a, b, r, W64);              \
  if (kKeep) x[op->d] = r;
#define QV_AND_FLAGS(W64, compute)                                                \
  const uint64_t r = cut(W64, x[op->n] & (compute));                              \
  nzcv = nz_bits(r, W64);                                                         \
  if (kKeep) x[op->d] = r;
  QV_FLAG_HANDLER(AddsImm32, QV_ARITH_FLAGS(false, op->imm, false))
  QV_FLAG_HANDLER(AddsImm64, QV_ARITH_FLAGS(true, op->imm, false))
  QV_FLAG_HANDLER(SubsImm32, QV_ARITH_FLAGS(false, op->imm, true))
  QV_FLAG_HANDLER(SubsImm64, QV_ARITH_FLAGS(true, op->imm, true))
  QV_FLAG_HANDLER(AddsR32, QV_ARITH_FLAGS(false, x[op->m], false))
  QV_FLAG_HANDLER(AddsR64, QV_ARITH_FLAGS(true, x[op->m], false))
  QV_FLAG_HANDLER(SubsR32, QV_ARITH_FLAGS(false, x[op->m], true))
  QV_FLAG_HANDLER(SubsR64, QV_ARITH_FLAGS(true, x[op->m], true))
  QV_FLAG_HANDLER(AndsImm32, QV_AND_FLAGS(false, op->imm))
  QV_FLAG_HANDLER(AndsImm64, QV_AND_FLAGS(true, op->imm))
  QV_FLAG_HANDLER(AndsShifted32, QV_AND_FLAGS(false, shifted_by<false>(x[op->m], op->t, op->s) ^ op->imm))
  QV_FLAG_HANDLER(AndsShifted64, QV_AND_FLAGS(true, shifted_by<true>(x[op->m], op->t, op->s) ^ op->imm))
#undef QV_ARITH_FLAGS
#undef QV_AND_FLAGS

  // The shifted-register forms; `s` is the amount, `imm` the inversion mask of BIC, ORN, EON.
#define QV_SHIFTED_OPERATION(op_, sh, w)                                                 \
  constexpr bool kW64 = w == 64;                                                         \
  const uint64_t b = shifted_fixed<sh, kW64>(x[op->m], op->s);                           \
  QV_SHIFTED_##op_(kW64);
#define QV_SHIFTED_BODY(op_, sh, w)                                                      \
  L_##op_##Sh##sh##W##w : {                                                              \
    QV_SHIFTED_OPERATION(op_, sh, w)                                                     \
    QV_NEXT();                                                                           \
  }
#define QV_SHIFTED_FLAG_BODY(op_, sh, w) QV_FLAG_HANDLER(op_##Sh##sh##W##w, QV_SHIFTED_OPERATION(op_, sh, w))
#define QV_SHIFTED_Add(W64) x[op->d] = cut(W64, x[op->n] + b)
#define QV_SHIFTED_Sub(W64) x[op->d] = cut(W64, x[op->n] - b)
#define QV_SHIFTED_Adds(W64)                      \
  const uint64_t a = x[op->n], r = cut(W64, a + b); \
  nzcv = add_flags(a, b, r, W64);                 \
  if (kKeep) x[op->d] = r
#define QV_SHIFTED_Subs(W64)                      \
  const uint64_t a = x[op->n], r = cut(W64, a - b); \
  nzcv = sub_flags(a, b, r, W64);                 \
  if (kKeep) x[op->d] = r
#define QV_SHIFTED_And(W64) x[op->d] = cut(W64, x[op->n] & (b ^ op->imm))
#define QV_SHIFTED_Orr(W64) x[op->d] = cut(W64, x[op->n] | (b ^ op->imm))
#define QV_SHIFTED_Eor(W64) x[op->d] = cut(W64, x[op->n] ^ (b ^ op->imm))
#define QV_SHIFTED_Mov(W64) x[op->d] = cut(W64, b ^ op->imm)
  QV_EACH_ARITH_SHIFT(QV_SHIFTED_BODY, Add) QV_EACH_ARITH_SHIFT(QV_SHIFTED_BODY, Sub)
  QV_EACH_ARITH_SHIFT(QV_SHIFTED_FLAG_BODY, Adds) QV_EACH_ARITH_SHIFT(QV_SHIFTED_FLAG_BODY, Subs)
  QV_EACH_SHIFT(QV_SHIFTED_BODY, And) QV_EACH_SHIFT(QV_SHIFTED_BODY, Orr) QV_EACH_SHIFT(QV_SHIFTED_BODY, Eor)
  QV_EACH_SHIFT(QV_SHIFTED_BODY, Mov)
#undef QV_SHIFTED_Add
#undef QV_SHIFTED_Sub
#undef QV_SHIFTED_Adds
#undef QV_SHIFTED_Subs
#undef QV_SHIFTED_And
#undef QV_SHIFTED_Orr
#undef QV_SHIFTED_Eor
#undef QV_SHIFTED_Mov
#undef QV_SHIFTED_OPERATION
#undef QV_SHIFTED_BODY
#undef QV_SHIFTED_FLAG_BODY

  // Register to register (no shift, no inversion).
#define QV_PLAIN_OP(label, W64, expr)          \
  label : {                                    \
    const uint64_t a = x[op->n], b = x[op->m]; \
    (void)a;                                   \
    x[op->d] = cut(W64, expr);                 \
    QV_NEXT();                                 \
  }
  QV_PLAIN_OP(L_AddR32, false, a + b)
  QV_PLAIN_OP(L_AddR64, true, a + b)
  QV_PLAIN_OP(L_SubR32, false, a - b)
  QV_PLAIN_OP(L_SubR64, true, a - b)
  QV_PLAIN_OP(L_AndR32, false, a & b)
  QV_PLAIN_OP(L_AndR64, true, a & b)
  QV_PLAIN_OP(L_OrrR32, false, a | b)
  QV_PLAIN_OP(L_OrrR64, true, a | b)
  QV_PLAIN_OP(L_EorR32, false, a ^ b)
  QV_PLAIN_OP(L_EorR64, true, a ^ b)
#undef QV_PLAIN_OP
L_MovR32:
  x[op->d] = static_cast<uint32_t>(x[op->m]);
  QV_NEXT();
L_MovR64:
  x[op->d] = x[op->m];
  QV_NEXT();
L_AndImm32:
  x[op->d] = static_cast<uint32_t>(x[op->n] & op->imm);
  QV_NEXT();
L_AndImm64:
  x[op->d] = x[op->n] & op->imm;
  QV_NEXT();
L_OrrImm32:
  x[op->d] = static_cast<uint32_t>(x[op->n] | op->imm);
  QV_NEXT();
L_OrrImm64:
  x[op->d] = x[op->n] | op->imm;
  QV_NEXT();
L_EorImm32:
  x[op->d] = static_cast<uint32_t>(x[op->n] ^ op->imm);
  QV_NEXT();
L_EorImm64:
  x[op->d] = x[op->n] ^ op->imm;
  QV_NEXT();
L_Mul32:
  x[op->d] = static_cast<uint32_t>(x[op->n] * x[op->m]);
  QV_NEXT();
L_Mul64:
  x[op->d] = x[op->n] * x[op->m];
  QV_NEXT();
L_Madd32:
  x[op->d] = static_cast<uint32_t>(x[op->a] + x[op->n] * x[op->m]);
  QV_NEXT();
L_Madd64:
  x[op->d] = x[op->a] + x[op->n] * x[op->m];
  QV_NEXT();

#define QV_SELECT_OP(label, W64)                                        \
  label : {                                                             \
    uint64_t r;                                                         \
    if (condition_holds(nzcv, static_cast<Cond>(op->s))) {              \
      r = zr(x, op->n);                                                 \
    } else {                                                            \
      const uint64_t b = zr(x, op->m);                                  \
      switch (op->t) {                                                  \
        case 0: r = b; break;                                           \
        case 1: r = b + 1; break;                                       \
        case 2: r = ~b; break;                                          \
        default: r = 0 - b; break;                                      \
      }                                                                 \
    }                                                                   \
    x[op->d] = cut(W64, r);                                             \
    QV_NEXT();                                                          \
  }
  QV_SELECT_OP(L_CondSelect32, false)
  QV_SELECT_OP(L_CondSelect64, true)
#undef QV_SELECT_OP

L_Ubfx:
  x[op->d] = (x[op->n] >> op->s) & op->imm;
  QV_NEXT();
L_Ubfiz32:
  x[op->d] = static_cast<uint32_t>((x[op->n] & op->imm) << op->s);
  QV_NEXT();
L_Ubfiz64:
  x[op->d] = (x[op->n] & op->imm) << (op->s & 63);
  QV_NEXT();
L_Sbfx32:
  x[op->d] = static_cast<uint32_t>(sign_extend((x[op->n] >> op->s) & ones(op->t), op->t));
  QV_NEXT();
L_Sbfx64:
  x[op->d] = sign_extend((x[op->n] >> op->s) & ones(op->t), op->t);
  QV_NEXT();

  // Guest memory on the fast path: one compare with a local; the exact range check near the end
  // of memory and the store's journal come after it. `address <= size - W` cannot wrap: the loop
  // runs only on memory of at least kLeastMemory bytes.
#define QV_LOAD_AT(address, W, value)                                          \
  do {                                                                         \
    if ((address) >= load_end && (address) > m.machine.memory.size() - (W)) [[unlikely]] \
      QV_FAULT(address, kRead, W);                                             \
    value = load_bytes<W>(mem + (address));                                    \
  } while (0)
#define QV_STORE_AT(address, W, value)                                         \
  do {                                                                         \
    if ((address) >= store_end) [[unlikely]] {                                 \
      if ((address) > m.machine.memory.size() - (W)) QV_FAULT(address, kWrite, W); \
      if (m.machine.journal) detail::journal_bytes(m.machine, address, W);     \
    }                                                                          \
    store_bytes<W>(mem + (address), value);                                    \
  } while (0)
#define QV_LOAD_OP(label, W)                                         \
  label : {                                                          \
    const uint64_t address = x[op->n] + op->imm;                     \
    uint64_t value;                                                  \
    QV_LOAD_AT(address, W, value);                                   \
    x[op->d] = value;                                                \
    QV_NEXT();                                                       \
  }
#define QV_STORE_OP(label, W)                                        \
  label : {                                                          \
    const uint64_t address = x[op->n] + op->imm;                     \
    QV_STORE_AT(address, W, zr(x, op->d));                           \
    QV_NEXT();                                                       \
  }
  QV_LOAD_OP(L_Ldr1, 1)
  QV_LOAD_OP(L_Ldr2, 2)
  QV_LOAD_OP(L_Ldr4, 4)
  QV_LOAD_OP(L_Ldr8, 8)
  QV_STORE_OP(L_Str1, 1)
  QV_STORE_OP(L_Str2, 2)
  QV_STORE_OP(L_Str4, 4)
  QV_STORE_OP(L_Str8, 8)
  // Pre-index (mode 1) and post-index (mode 2): the base written back after the access, so a
  // load into the base register itself ends with the written-back base.
#define QV_LOAD_WB_OP(label, W)                                      \
  label : {                                                          \
    const uint64_t base = x[op->n], moved = base + op->imm;          \
    const uint64_t address = op->s == 2 ? base : moved;              \
    uint64_t value;                                                  \
    QV_LOAD_AT(address, W, value);                                   \
    x[op->d] = value;                                                \
    x[op->n] = moved;                                                \
    QV_NEXT();                                                       \
  }
#define QV_STORE_WB_OP(label, W)                                     \
  label : {                                                          \
    const uint64_t base = x[op->n], moved = base + op->imm;          \
    const uint64_t address = op->s == 2 ? base : moved;              \
    QV_STORE_AT(address, W, zr(x, op->d));                           \
    x[op->n] = moved;                                                \
    QV_NEXT();                                                       \
  }
  QV_LOAD_WB_OP(L_LdrWb1, 1)
  QV_LOAD_WB_OP(L_LdrWb2, 2)
  QV_LOAD_WB_OP(L_LdrWb4, 4)
  QV_LOAD_WB_OP(L_LdrWb8, 8)
  QV_STORE_WB_OP(L_StrWb1, 1)
  QV_STORE_WB_OP(L_StrWb2, 2)
  QV_STORE_WB_OP(L_StrWb4, 4)
  QV_STORE_WB_OP(L_StrWb8, 8)
  // Register offsets: base + index << `s`, the index the whole register (X), UXTW or SXTW.
#define QV_INDEX_X(r) (r)
#define QV_INDEX_U(r) static_cast<uint64_t>(static_cast<uint32_t>(r))
#define QV_INDEX_S(r) static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(r)))
#define QV_LOAD_REG_OP(label, W, index, shift)                       \
  label : {                                                          \
    const uint64_t address = x[op->n] + (index(x[op->m]) << (shift)); \
    uint64_t value;                                                  \
    QV_LOAD_AT(address, W, value);                                   \
    x[op->d] = value;                                                \
    QV_NEXT();                                                       \
  }
#define QV_STORE_REG_OP(label, W, index, shift)                      \
  label : {                                                          \
    const uint64_t address = x[op->n] + (index(x[op->m]) << (shift)); \
    QV_STORE_AT(address, W, x[op->d]);                               \
    QV_NEXT();                                                       \
  }
// `scaled` 0: shifted by `s`; 1: by the access size.
#define QV_REG_OPS(suffix, index, scaled)                           \
  QV_LOAD_REG_OP(L_LdrReg##suffix##1, 1, index, scaled ? 0 : op->s)  \
  QV_LOAD_REG_OP(L_LdrReg##suffix##2, 2, index, scaled ? 1 : op->s)  \
  QV_LOAD_REG_OP(L_LdrReg##suffix##4, 4, index, scaled ? 2 : op->s)  \
  QV_LOAD_REG_OP(L_LdrReg##suffix##8, 8, index, scaled ? 3 : op->s)  \
  QV_STORE_REG_OP(L_StrReg##suffix##1, 1, index, scaled ? 0 : op->s) \
  QV_STORE_REG_OP(L_StrReg##suffix##2, 2, index, scaled ? 1 : op->s) \
  QV_STORE_REG_OP(L_StrReg##suffix##4, 4, index, scaled ? 2 : op->s) \
  QV_STORE_REG_OP(L_StrReg##suffix##8, 8, index, scaled ? 3 : op->s)
  QV_REG_OPS(, QV_INDEX_X, 0)
  QV_REG_OPS(U, QV_INDEX_U, 0)
  QV_REG_OPS(S, QV_INDEX_S, 0)
  QV_REG_OPS(L, QV_INDEX_X, 1)
  QV_REG_OPS(UL, QV_INDEX_U, 1)
  QV_REG_OPS(SL, QV_INDEX_S, 1)
#undef QV_REG_OPS
#undef QV_INDEX_X
#undef QV_INDEX_U
#undef QV_INDEX_S
#undef QV_LOAD_REG_OP
#undef QV_STORE_REG_OP
#undef QV_LOAD_WB_OP
#undef QV_STORE_WB_OP
#undef QV_LOAD_OP
#undef QV_STORE_OP

  // Pairs: mode 0 offset, 1 pre-index, 2 post-index; the base is written back after both.
#define QV_PAIR_OP(label, W, is_load)                                              \
  label : {                                                                        \
    const uint64_t base = x[op->n], moved = base + op->imm;                        \
    const uint64_t address = op->s == 2 ? base : moved;                            \
    if constexpr (is_load) {                                                       \
      uint64_t first, second;                                                      \
      QV_LOAD_AT(address, W, first);                                               \
      QV_LOAD_AT(address + W, W, second);                                          \
      x[op->d] = first;                                                            \
      x[op->m] = second;                                                           \
    } else {                                                                       \
      const uint64_t first = zr(x, op->d), second = zr(x, op->m);                  \
      QV_STORE_AT(address, W, first);                                              \
      QV_STORE_AT(address + W, W, second);                                         \
    }                                                                              \
    if (op->s != 0) x[op->n] = moved;                                              \
    QV_NEXT();                                                                     \
  }
  QV_PAIR_OP(L_Ldp4, 4, true)
  QV_PAIR_OP(L_Ldp8, 8, true)
  QV_PAIR_OP(L_Stp4, 4, false)
  QV_PAIR_OP(L_Stp8, 8, false)
#undef QV_PAIR_OP
#undef QV_LOAD_AT
#undef QV_STORE_AT

  // Vector lanes as 64-bit words: carries and shifts are kept inside each lane by the masks
  // loop_op computed (`imm`); a 64-bit form (t clear) clears the high half.
#define QV_VECTOR_OP(label, expr)                          \
  label : {                                                \
    const VReg va = v[op->n], vb = v[op->m];               \
    const uint64_t h = op->imm;                            \
    (void)h;                                               \
    const auto f = [h](uint64_t a, uint64_t b) {           \
      (void)h, (void)b;                                    \
      return expr;                                         \
    };                                                     \
    v[op->d] = VReg{f(va[0], vb[0]), op->t ? f(va[1], vb[1]) : 0}; \
    QV_NEXT();                                             \
  }
  QV_VECTOR_OP(L_VAdd, ((a & ~h) + (b & ~h)) ^ ((a ^ b) & h))
  QV_VECTOR_OP(L_VSub, ((a | h) - (b & ~h)) ^ ((a ^ ~b) & h))
  QV_VECTOR_OP(L_VAnd, a & b)
  QV_VECTOR_OP(L_VBic, a & ~b)
  QV_VECTOR_OP(L_VOrr, a | b)
  QV_VECTOR_OP(L_VOrn, a | ~b)
  QV_VECTOR_OP(L_VEor, a ^ b)
#undef QV_VECTOR_OP
L_VUshr : {
  const VReg a = v[op->n];
  v[op->d] = VReg{(a[0] >> op->s) & op->imm, op->t ? (a[1] >> op->s) & op->imm : 0};
  QV_NEXT();
}
L_VShl : {
  const VReg a = v[op->n];
  v[op->d] = VReg{(a[0] << op->s) & op->imm, op->t ? (a[1] << op->s) & op->imm : 0};
  QV_NEXT();
}

  // AdvSIMD records run by the executor straight from their packed form.
L_VThree:
  simd_execute_one(m, unpacked_simd<simd::Three>(op->imm));
  QV_NEXT();
L_VFpThree:
  simd_execute_fp_three(m, static_cast<ThreeOp>(op->a), op->s, op->t, op->d, op->n, op->m);
  QV_NEXT();
L_VTwo:
  simd_execute_one(m, unpacked_simd<simd::Two>(op->imm));
  QV_NEXT();
L_VShift:
  simd_execute_one(m, unpacked_simd<simd::Shift>(op->imm));
  QV_NEXT();
L_VElem:
  simd_execute_one(m, unpacked_simd<simd::Elem>(op->imm));
  QV_NEXT();

relookup:
  // Control left the current run with `left` steps of the granted budget: another run of the
  // text, or out of it.
  run = (to & 3) ? nullptr : text->run_of(to);
  if (!run) goto outside;
  run_start = run->start, run_bytes = run->end - run->start;
  ops = run->ops, records = run->records;
  end = reinterpret_cast<Addr>(ops + run_bytes / 4);
  op = ops + (to - run_start) / 4;
  slack = static_cast<int64_t>(reinterpret_cast<Addr>(op) + left * kOpBytes - end);
  QV_ENTER();

outside:
  // Control left the text for `to` with `left` steps of the granted budget.
  m.cpu.pc = to;
  m.cpu.nzcv = nzcv;
  m.execution.steps = steps0 + (granted - left);
  goto left_text;

budget:
  // The granted budget is spent; `op` is the next instruction.
  if (granted < max_steps) {
    const uint64_t chunk = max_steps - granted < kChunk ? max_steps - granted : kChunk;
    granted += chunk;
    slack = static_cast<int64_t>(reinterpret_cast<Addr>(op) + chunk * kOpBytes - end);
    QV_ENTER();
  }
  m.cpu.pc = QV_PC();
  m.cpu.nzcv = nzcv;
  m.execution.steps = steps0 + max_steps;
  return BudgetExhausted{m.cpu.pc, entry, max_steps};

left_text:
  // The machine is settled at `to`; the chain may go on with another text.
  if (chain) {
    if (const DecodedText* next = chain->next(chain->context, LeftText{from, to}, max_steps)) {
      text = next;
      goto restart;
    }
  }
  return LeftText{from, to};

trapped:
  m.cpu.pc = QV_PC();
  m.cpu.nzcv = nzcv;
  m.execution.steps = QV_STEPS();
  return trap_outcome(records[op - ops], m.cpu.pc, trap);

#undef QV_PC
#undef QV_LEFT
#undef QV_STEPS
#undef QV_ENTER
#undef QV_DISPATCH
#undef QV_NEXT
#undef QV_MOVE_TO
#undef QV_LEAVE_RUN
#undef QV_JUMP
#undef QV_BRANCH
#undef QV_FLAG_HANDLER
#undef QV_FLAG_VARIANT
#undef QV_FLAG_HANDLERS
#undef QV_HOLDS
#undef QV_FAULT
}

// A function ends at every call, also one to itself, as its lifted C does (a call returns to
// the dispatcher): a recursive function would otherwise run on where the C has stopped.
struct FunctionStretch {
  static constexpr bool kCallsLeave = true;
  const FunctionView& function;

  const Instruction* find(uint64_t pc) const {
    const auto it = function.instructions.find(pc);
    return it == function.instructions.end() ? nullptr : &it->second;
  }
};

// Every handler's code address, and the variants of each flag handler (none for the others).
struct LoopCode {
  const void* const* handlers;
  std::array<FlagVariants, kHandlerCount> variants{};
};

const LoopCode& loop_code() {
  static const LoopCode code = [] {
    LoopLabels labels;
    run_loop(nullptr, nullptr, 0, nullptr, &labels);
    LoopCode c{labels.handlers};
    for (size_t i = 0; i < labels.variant_count; ++i) c.variants[labels.variants[i].first] = labels.variants[i].second;
    return c;
  }();
  return code;
}

constexpr bool is_direct_branch(uint16_t handler) {
  return handler == kB || handler == kBl || handler == kBCond || handler == kCbz32 || handler == kCbz64 ||
         handler == kCbnz32 || handler == kCbnz64 || handler == kTbz || handler == kTbnz;
}


}  // namespace

void thread_run(const LoopOp* ops, size_t count, uint64_t start, std::vector<RunOp>& out) {
  const LoopCode& code = loop_code();
  const void* const* labels = code.handlers;
  const size_t first = out.size();
  // The exit op of falling through the last instruction comes first behind it.
  out.resize(first + count + 1);
  out[first + count] = RunOp{.code = labels[kExit], .aux = static_cast<uint16_t>(count - 1), .imm = start + count * 4};
  for (size_t i = 0; i < count; ++i) {
    const LoopOp& o = ops[i];
    RunOp r{.code = labels[o.handler], .d = o.d, .n = o.n, .m = o.m, .a = o.a, .s = o.s, .t = o.t, .imm = o.imm};
    if (is_direct_branch(o.handler)) {
      const uint64_t target = i + o.imm;  // in instructions from the run's start, wrapping below it
      size_t at = first + target;
      if (target >= count) {
        at = out.size();
        out.push_back(RunOp{.code = labels[kExit], .aux = static_cast<uint16_t>(i), .imm = start + target * 4});
      }
      r.imm = (at - (first + i + 1)) * sizeof(RunOp);
    }
    if (const FlagVariants& variants = code.variants[o.handler]; variants[0]) {
      const bool keep = o.d < 31, fused = i + 1 < count && ops[i + 1].handler == kBCond;
      if (!keep || fused) r.code = !fused ? variants[0] : keep ? variants[1] : variants[2];
    }
    if (o.handler == kBCond)
      for (uint32_t nzcv = 0; nzcv < 16; ++nzcv) r.aux |= static_cast<uint16_t>(condition_holds(nzcv, static_cast<Cond>(o.s)) << nzcv);
    out[first + i] = r;
  }
}

void flags_add(Interpreter& interp, uint64_t a, uint64_t b, uint64_t result, bool is64) {
  interp.cpu.nzcv = add_flags(a, b, result, is64);
}

void flags_sub(Interpreter& interp, uint64_t a, uint64_t b, uint64_t result, bool is64) {
  interp.cpu.nzcv = sub_flags(a, b, result, is64);
}

std::optional<uint64_t> read_sysreg(Interpreter& interp, uint16_t number) {
  switch (number) {
    case 0x5801: return 0x8444C004;  // CTR_EL0
    case 0x5807: return 4;           // DCZID_EL0
    case 0x5A10: return uint64_t{interp.cpu.nzcv} << 28;
    case 0x5A20: return interp.cpu.fpcr;
    case 0x5A21: return interp.cpu.fpsr;
    case 0x5E82: return interp.cpu.tpidr;
    case 0x5E83: return interp.cpu.tpidrro;
    case 0x5F00: return 19200000;  // CNTFRQ_EL0
    case 0x5F01:                   // CNTPCT_EL0
    case 0x5F02:                   // CNTVCT_EL0
      if (interp.execution.counter) return interp.execution.counter(interp, number == 0x5F01 ? 0u : 1u);
      return interp.execution.steps;
    default: return std::nullopt;
  }
}

RunOutcome Interpreter::step(const Instruction& instruction) {
  ++execution.steps;
  const uint64_t pc = cpu.pc;
  if (const Trap trap = execute(*this, instruction)) return trap_outcome(instruction, pc, trap);
  return LeftText{pc, cpu.pc};
}

RunOutcome Interpreter::run_text(const DecodedText& text, uint64_t max_steps, const TextChain* chain) {
  return run_loop(this, &text, max_steps, chain, nullptr);  // which runs a traced text in the tracing loop
}

RunOutcome Interpreter::run_function(const FunctionView& function, uint64_t max_steps) {
  FunctionStretch stretch{function};
  return run_stretch(*this, stretch, function.entry, max_steps);
}

std::string describe(const RunOutcome& outcome) {
  struct Text {
    std::string operator()(const LeftText& o) const { return fmt::format("left for {:#x}", o.pc); }
    std::string operator()(const SupervisorCall& o) const { return fmt::format("svc 0x{:x}", o.imm); }
    std::string operator()(const BudgetExhausted& o) const {
      return fmt::format("step budget {} exhausted in function 0x{:x}", o.steps, o.entry);
    }
    std::string operator()(const Unsupported& o) const { return fmt::format("unsupported instruction 0x{:08x}", o.word); }
    std::string operator()(const MemoryFault& o) const {
      return fmt::format("guest {} of {} byte(s) at {:#x} is outside guest memory", o.write ? "write" : "read",
                         o.width, o.address);
    }
    std::string operator()(const UnmodelledRegister& o) const {
      return fmt::format("{} system register 0x{:x} is not modelled", o.write ? "msr to" : "mrs from", o.number);
    }
  };
  return std::visit(Text{}, outcome);
}

}  // namespace qv::lift
