#pragma once
// Shared pieces of the executor's translation units.

#include <cstdint>

namespace qv::lift {

inline uint64_t lane_mask(unsigned esize) { return esize >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * esize)) - 1; }

// Sign-extends a lane of `esize` bytes.
inline int64_t sign_extend_lane(uint64_t v, unsigned esize) {
  const unsigned shift = 64 - 8 * esize;
  return static_cast<int64_t>(v << shift) >> shift;
}

// The operation numbers run 0 to 63 for the integer operations, 64 and up for floating point.
template <typename Op>
constexpr bool is_fp_op(Op op) {
  return static_cast<unsigned>(op) >= 64;
}

// A record outside the decoder's invariants: an internal error, never a guest fault.
[[noreturn]] void simd_unreachable(const char* message);

}  // namespace qv::lift
