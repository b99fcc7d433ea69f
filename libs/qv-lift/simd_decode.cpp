// AdvSIMD decoder. Filled in class by class; words of a class not yet handled
// answer "no instruction".

#include "qv-lift/simd_decode.h"

namespace qv::lift {

std::uint64_t expand_byte_mask(std::uint8_t imm8) {
  std::uint64_t out = 0;
  for (unsigned i = 0; i < 8; ++i)
    if (imm8 & (1u << i)) out |= std::uint64_t{0xFF} << (8 * i);
  return out;
}

std::uint64_t advsimd_expand_imm(unsigned op, unsigned cmode, std::uint8_t imm8) {
  const std::uint64_t b = imm8;
  auto rep32 = [](std::uint64_t v) { return v | (v << 32); };
  auto rep16 = [](std::uint64_t v) { return v * 0x0001000100010001ULL; };
  switch (cmode >> 1) {
    case 0: return rep32(b);
    case 1: return rep32(b << 8);
    case 2: return rep32(b << 16);
    case 3: return rep32(b << 24);
    case 4: return rep16(b);
    case 5: return rep16(b << 8);
    case 6:
      return (cmode & 1) ? rep32((b << 16) | 0xFFFF) : rep32((b << 8) | 0xFF);
    default:
      break;
  }
  // cmode 111x
  if ((cmode & 1) == 0) return op ? expand_byte_mask(imm8) : b * 0x0101010101010101ULL;
  const std::uint64_t a = (b >> 7) & 1, bit6 = (b >> 6) & 1, low6 = b & 0x3F;
  if (op == 0) {
    // Single precision a:NOT(b):bbbbb:cdefgh:Zeros(19), replicated.
    std::uint64_t f = (a << 31) | ((bit6 ^ 1) << 30) | ((bit6 ? 0x1FULL : 0) << 25) | (low6 << 19);
    return rep32(f);
  }
  // Double precision a:NOT(b):bbbbbbbb:cdefgh:Zeros(48).
  return (a << 63) | ((bit6 ^ 1) << 62) | ((bit6 ? 0xFFULL : 0) << 54) | (low6 << 48);
}

SimdDecode decode_simd(std::uint32_t /*word*/) { return {}; }

}  // namespace qv::lift
