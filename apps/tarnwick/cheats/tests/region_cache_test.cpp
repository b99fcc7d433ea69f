// The writer's list of the game's writable regions: kept between writes,
// walked again on a write outside it and when it grows old.

#include <gtest/gtest.h>

#include <chrono>

#include "tarnwick/cheats/game_memory.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Walked {
  std::vector<MemoryRegion> regions{{0x7800000000, 0x7800100000}};
  uint64_t walks = 0;
  Clock::time_point now{};
  WritableRegionCache cache{[this] {
                              ++walks;
                              return regions;
                            },
                            {.max_age = 2s, .miss_gap = 250ms, .clock = [this] { return now; }}};
};

TEST(WritableRegions, ATickOfWritesWalksTheAddressSpaceOnceAWhileNotEachTick) {
  Walked w;
  // Sixty ticks a second for two seconds, 50 writes each: one walk.
  for (int tick = 0; tick < 120; ++tick, w.now += 16ms)
    for (uint64_t i = 0; i < 50; ++i) ASSERT_TRUE(w.cache.covers(0x7800000000 + i * 16, 4));
  EXPECT_EQ(w.walks, 1u);
  // Past two seconds the list is walked again, and a region the game gave up is gone.
  w.regions = {{0x7800000000, 0x7800001000}};
  w.now += 100ms;
  EXPECT_FALSE(w.cache.covers(0x7800002000, 4));
  EXPECT_EQ(w.walks, 2u);
}

TEST(WritableRegions, AWriteOutsideTheListWalksAgainAtMostOncePerGap) {
  Walked w;
  EXPECT_TRUE(w.cache.covers(0x7800000000, 8));
  // Memory the game mapped since: found by the walk a miss makes once the gap passed.
  w.regions.push_back({0x7900000000, 0x7900001000});
  EXPECT_FALSE(w.cache.covers(0x7900000000, 8));  // within the gap: the list stands
  w.now += 300ms;
  EXPECT_TRUE(w.cache.covers(0x7900000000, 8));
  EXPECT_EQ(w.walks, 2u);
  // A code aimed at memory the game does not have: one walk per gap, not per write.
  for (int tick = 0; tick < 60; ++tick, w.now += 16ms) EXPECT_FALSE(w.cache.covers(0x7A00000000, 4));
  EXPECT_EQ(w.walks, 2u + 3u);  // 960 ms of misses: a walk every 250 ms
  // Edges: a range running past its region, an overflowing range.
  EXPECT_FALSE(w.cache.covers(0x7800100000 - 4, 8));
  EXPECT_FALSE(w.cache.covers(UINT64_MAX - 2, 8));
}

TEST(WritableRegions, AClockThatWentBackWalksAgain) {
  Walked w;
  w.now += 10s;
  EXPECT_TRUE(w.cache.covers(0x7800000000, 8));
  w.now -= 5s;
  EXPECT_TRUE(w.cache.covers(0x7800000000, 8));
  EXPECT_EQ(w.walks, 2u);
}

}  // namespace
}  // namespace tarnwick
