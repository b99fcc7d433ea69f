// The guest clock's arithmetic at injected elapsed times, against exact
// integer results (python3: e * 19200000 // 10**9 and so on).

#include <gtest/gtest.h>

#include <cstdint>

#include "qv-boot/os/guest_clock.h"

namespace qv::boot {
namespace {

TEST(GuestClock, TickAndConversionsAtElapsedTimes) {
  struct Case {
    const char* what;
    uint64_t ns;
    uint64_t tick;   // tick_after(ns)
    uint64_t ticks;  // ns_to_ticks(ns), ConvertToTick
    uint64_t back;   // ticks_to_ns(ns), ConvertToTimeSpan of ns as ticks
  } cases[] = {
      {"base", 0, 19'200'000, 0, 0},
      {"1 s", 1'000'000'000, 38'400'000, 19'200'000, 52'083'333'333},
      // 959 s and 961 s sit either side of 2^64 / 19,200,000 ns, where a 64-bit product overflows.
      {"959 s", 959'000'000'000, 18'432'000'000, 18'412'800'000, 49'947'916'666'666},
      {"961 s", 961'000'000'000, 18'470'400'000, 18'451'200'000, 50'052'083'333'333},
      {"a year", 31'536'000'000'000'000, 605'491'219'200'000, 605'491'200'000'000, 1'642'500'000'000'000'000},
      {"2^63", uint64_t{1} << 63, 177'088'743'126'811'695, 177'088'743'107'611'695, UINT64_MAX},
      {"2^64 - 1", UINT64_MAX, 354'177'486'234'423'391, 354'177'486'215'223'391, UINT64_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tick_after(c.ns), c.tick) << c.what;
    EXPECT_EQ(ns_to_ticks(c.ns), c.ticks) << c.what;
    EXPECT_EQ(ticks_to_ns(c.ns), c.back) << c.what;
  }
  EXPECT_EQ(ticks_to_ns(19'200'000), 1'000'000'000u);
  EXPECT_EQ(ns_to_ticks(1'000'000), 19'200u);  // one millisecond
}

TEST(GuestClock, NeverGoesBack) {
  uint64_t last = system_tick();
  EXPECT_GE(last, kTicksPerSecond);
  for (int i = 0; i < 1000; ++i) {
    const uint64_t now = system_tick();
    EXPECT_GE(now, last);
    last = now;
  }
}

}  // namespace
}  // namespace qv::boot
