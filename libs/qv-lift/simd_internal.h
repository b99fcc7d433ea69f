#pragma once
// Shared pieces of the executor's translation units.

#include <cstdint>

namespace qv::lift {

inline uint64_t lane_mask(unsigned esize) { return esize >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * esize)) - 1; }

inline int64_t sext(uint64_t v, unsigned esize) {
  const unsigned shift = 64 - 8 * esize;
  return static_cast<int64_t>(v << shift) >> shift;
}

// A record outside the decoder's invariants: an internal error, never a guest fault.
[[noreturn]] void simd_unreachable(const char* message);

}  // namespace qv::lift
