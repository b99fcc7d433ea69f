// The UTC file time of both backends agrees with the C++ library's system
// clock, which counts from 1970 on every platform.

#include "qv-platform/wall_clock.h"

#include <chrono>

#include <gtest/gtest.h>

namespace {

TEST(WallClock, FileTimeIsTheSystemClockSince1601InHundredNanoseconds) {
  using std::chrono::duration_cast;
  using std::chrono::system_clock;
  using Intervals = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;
  const int64_t before = duration_cast<Intervals>(system_clock::now().time_since_epoch()).count();
  const uint64_t file_time = qv::platform::utc_file_time();
  const int64_t after = duration_cast<Intervals>(system_clock::now().time_since_epoch()).count();
  ASSERT_GT(file_time, qv::platform::kUnixEpochFileTime);
  const auto since_1970 = static_cast<int64_t>(file_time - qv::platform::kUnixEpochFileTime);
  // Both read the same clock; a second either way allows for a coarser system clock.
  EXPECT_GE(since_1970, before - 10'000'000);
  EXPECT_LE(since_1970, after + 10'000'000);
}

}  // namespace
