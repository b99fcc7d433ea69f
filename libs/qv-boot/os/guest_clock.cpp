#include "qv-boot/os/guest_clock.h"

#include <chrono>

namespace qv::boot {

uint64_t system_tick() {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  // The first reading in the process is the base, so it reads exactly one
  // second's worth; later runs continue from it.
  static const Clock::time_point base = now;
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - base).count();
  return tick_after(elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0);
}

}  // namespace qv::boot
