#pragma once
// Random inputs for the oracle sweeps: floating-point bit patterns in which the special cases
// (zeros, subnormals, infinities, NaNs, values near integer and overflow limits) come up often.

#include <bit>
#include <cstdint>
#include <iterator>
#include <random>

#include "qv-lift/interpreter.h"

namespace qv::oracle {

// Floating-point lanes drawn so that the special cases come up often.
inline uint32_t single_value(std::mt19937_64& rng) {
  static const uint32_t special[] = {
      0x00000000, 0x80000000, 0x00000001, 0x807fffff, 0x00400000, 0x00800000, 0x80800000, 0x7f800000,
      0xff800000, 0x7fc00000, 0xffc00001, 0x7f800001, 0xff8abcde, 0x3f800000, 0xbf800000, 0x40200000,
      0x3f000000, 0xbf000000, 0x4f000000, 0xcf000000, 0x4f800000, 0x5f000000, 0x7f7fffff, 0x00100000,
      0x3fc00000, 0x40400000, 0xc0000000, 0x3effffff, 0x7e800000, 0x00c00000, 0x5f800000, 0x4b000001,
  };
  switch (rng() % 4) {
    case 0: return special[rng() % std::size(special)];
    case 1: return static_cast<uint32_t>(rng());
    case 2: {  // an ordinary number of moderate size, sometimes integral
      float f = static_cast<float>(static_cast<int64_t>(rng() % 2001) - 1000) / static_cast<float>(1 << (rng() % 8));
      return std::bit_cast<uint32_t>(f);
    }
    default: return static_cast<uint32_t>(rng()) & 0x807fffff;  // subnormal or zero
  }
}

inline uint64_t double_value(std::mt19937_64& rng) {
  static const uint64_t special[] = {
      0x0000000000000000, 0x8000000000000000, 0x0000000000000001, 0x800fffffffffffff, 0x0008000000000000,
      0x0010000000000000, 0x7ff0000000000000, 0xfff0000000000000, 0x7ff8000000000000, 0xfff8000000000123,
      0x7ff0000000000001, 0xfff4000000abcdef, 0x3ff0000000000000, 0xbff0000000000000, 0x4004000000000000,
      0x3fe0000000000000, 0x43e0000000000000, 0xc3e0000000000000, 0x43f0000000000000, 0x41e0000000000000,
      0x7fefffffffffffff, 0x0002000000000000, 0x3ff8000000000000, 0x4008000000000000, 0xc000000000000000,
      0x47efffffe0000000, 0x36a0000000000000, 0x7fd0000000000000, 0x0018000000000000, 0x3810000000000000,
  };
  switch (rng() % 4) {
    case 0: return special[rng() % std::size(special)];
    case 1: return rng();
    case 2: {
      double d = static_cast<double>(static_cast<int64_t>(rng() % 2001) - 1000) / static_cast<double>(1 << (rng() % 8));
      return std::bit_cast<uint64_t>(d);
    }
    default: return rng() & 0x800fffffffffffff;
  }
}

inline lift::VReg random_vector(std::mt19937_64& rng) {
  lift::VReg v;
  for (auto& half : v) {
    switch (rng() % 4) {
      case 0: half = double_value(rng); break;
      case 1: half = single_value(rng) | uint64_t{single_value(rng)} << 32; break;
      case 2: half = rng(); break;
      default: {  // small lanes for shifts, counts and table indices
        half = rng() & 0x1f1f1f1f1f1f1f1f;
        break;
      }
    }
  }
  return v;
}

// FPCR with a random rounding mode, FZ and DN; case 0 of a run keeps the default.
inline uint64_t random_fpcr(std::mt19937_64& rng, int index) {
  if (index == 0) return 0;
  uint64_t rmode = rng() % 4, fz = rng() % 2, dn = rng() % 2;
  return rmode << 22 | fz << 24 | dn << 25;
}

}  // namespace qv::oracle
