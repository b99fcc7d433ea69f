// pthread_cond_clockwait's deadlines as a case table: the monotonic clock
// converted to ticks, the realtime clock offset from the host's UTC time, and
// deadlines far enough away to overflow saturating instead of wrapping round
// to one already past. The waits themselves run under guest code in
// tests/posix/pthread_guest_test.cpp.

#include <gtest/gtest.h>

#include "qv-boot/os/pthread.h"

namespace qv::boot {
namespace {

TEST(ClockDeadline, MonotonicRealtimeAndSaturation) {
  constexpr uint64_t kTick = 50'000'000;                       // the tick now
  constexpr uint64_t kUtc = 1'700'000'000ull * 1'000'000'000;  // UTC now, ns since 1970
  constexpr uint64_t kMax = UINT64_MAX;
  struct Case {
    const char* what;
    int32_t clock;
    uint64_t tv_sec, tv_nsec;
    std::optional<uint64_t> tick;
  } cases[] = {
      {"monotonic zero", kClockMonotonic, 0, 0, 0},
      {"monotonic one second", kClockMonotonic, 1, 0, 19'200'000},
      {"monotonic floors", kClockMonotonic, 0, 52, 0},
      {"monotonic 1 tick", kClockMonotonic, 0, 53, 1},
      {"monotonic far saturates", kClockMonotonic, 0x7fffffffffffffff, 0, kMax},
      {"monotonic just fits", kClockMonotonic, 960'767'920'505, 0, 18'446'744'073'696'000'000ull},
      {"monotonic just past", kClockMonotonic, 960'767'921'000, 0, kMax},
      {"realtime past", kClockRealtime, 1, 0, kTick},
      {"realtime now", kClockRealtime, kUtc / 1'000'000'000, 0, kTick},
      {"realtime in 1 s", kClockRealtime, kUtc / 1'000'000'000 + 1, 0, kTick + 19'200'000},
      {"realtime nanoseconds", kClockRealtime, kUtc / 1'000'000'000, 500'000'000, kTick + 9'600'000},
      {"realtime far saturates", kClockRealtime, kMax, 999'999'999, kMax},
      {"other clock", 2, 0, 0, std::nullopt},
      {"negative clock", -1, 0, 0, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(clock_deadline_tick(c.clock, c.tv_sec, c.tv_nsec, kTick, kUtc), c.tick) << c.what;
}

}  // namespace
}  // namespace qv::boot
