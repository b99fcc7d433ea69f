#pragma once
// Reading A64 instruction words: bit fields, register numbers, sign extension and the
// {mask, value, decode} class rows both decoders walk.

#include <cstdint>

namespace qv::lift::a64 {

// Bits hi..lo of `word`, right-aligned (hi - lo below 31).
constexpr uint32_t field(uint32_t word, unsigned hi, unsigned lo) { return (word >> lo) & ((1u << (hi - lo + 1)) - 1u); }
constexpr bool bit(uint32_t word, unsigned n) { return (word >> n) & 1u; }
// The 5-bit register number in bits lo+4..lo.
constexpr uint8_t reg_at(uint32_t word, unsigned lo) { return static_cast<uint8_t>((word >> lo) & 31u); }

// The low `width` bits of `v` (an immediate field), sign-extended to 64 bits.
constexpr int64_t sign_extend(uint64_t v, unsigned width) {
  const unsigned s = 64 - width;
  return static_cast<int64_t>(v << s) >> s;
}

// One encoding class: the words with (word & mask) == value go to `decode`.
template <typename Decode>
struct ClassRow {
  uint32_t mask, value;
  Decode decode;
  constexpr bool matches(uint32_t word) const { return (word & mask) == value; }
};

}  // namespace qv::lift::a64
