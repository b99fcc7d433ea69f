// The base instant belongs to the process: a fresh process reads one second's
// worth of ticks first. The check runs in a re-executed child of its own.

#include <gtest/gtest.h>

#include <cstdlib>

#include "qv-boot/os/guest_clock.h"

namespace qv::boot {
namespace {

TEST(GuestClockProcess, FreshProcessStartsAtOneSecond) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a new process, not a fork of this one
  EXPECT_EXIT(std::exit(system_tick() == 19'200'000 ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qv::boot
