#pragma once
// The one guest clock of every run in this process: the console's system tick,
// 19.2 MHz on the host's monotonic clock, counted from a base instant taken at
// the first reading in the process. Deadlines, timers, GetSystemTick and the
// guest's CNTVCT_EL0 all read it, so they never disagree.
//
// Every product goes through a 128-bit intermediate: a 64-bit one overflows
// once 2^64 / 19,200,000 ns (about 16 minutes) have passed.

#include <cstdint>

namespace qv::boot {

inline constexpr uint64_t kTicksPerSecond = 19'200'000;
inline constexpr uint64_t kNanosecondsPerSecond = 1'000'000'000;

// The tick `elapsed_ns` nanoseconds after the base instant: one second's worth
// of ticks at the base, so the first reading is 19,200,000.
constexpr uint64_t tick_after(uint64_t elapsed_ns) {
  // At most (2^64 - 1) x 0.0192 + 19,200,000, which fits 64 bits.
  return static_cast<uint64_t>(static_cast<unsigned __int128>(elapsed_ns) * kTicksPerSecond / kNanosecondsPerSecond) +
         kTicksPerSecond;
}

// floor(ns x 19,200,000 / 10^9); never overflows.
constexpr uint64_t ns_to_ticks(uint64_t ns) {
  return static_cast<uint64_t>(static_cast<unsigned __int128>(ns) * kTicksPerSecond / kNanosecondsPerSecond);
}

// floor(ticks x 10^9 / 19,200,000), 2^64 - 1 when that does not fit 64 bits.
constexpr uint64_t ticks_to_ns(uint64_t ticks) {
  const unsigned __int128 ns = static_cast<unsigned __int128>(ticks) * kNanosecondsPerSecond / kTicksPerSecond;
  return ns > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(ns);
}

// The guest's system tick now; never goes back, also across runs.
uint64_t system_tick();

}  // namespace qv::boot
