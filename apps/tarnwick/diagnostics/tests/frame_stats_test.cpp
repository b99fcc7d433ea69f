// Frame-time statistics: what the ring keeps, the percentile ranks for every
// ring size, and the figures of the page's examples.

#include <cmath>

#include <gtest/gtest.h>

#include "tarnwick/diagnostics/frame_stats.h"

namespace {

using namespace tarnwick;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

struct Recorder {
  std::deque<float> ring;
  std::optional<TimePoint> last;
  uint8_t warmup = 0;
  TimePoint t{};
  void update(nanoseconds after, nanoseconds idle = {}) {
    t += after;
    record_frame_time(ring, last, warmup, t, idle);
  }
};

TEST(FrameTimes, RecordingSkipsTheWarmupAndOddIntervals) {
  Recorder r;
  for (int i = 0; i < 30; ++i) r.update(milliseconds(16));
  EXPECT_TRUE(r.ring.empty()) << "the first 30 updates give no sample";
  const struct {
    nanoseconds after;
    bool kept;
  } steps[] = {
      {milliseconds(20), true},         {nanoseconds(0), false},        {std::chrono::seconds(1), false},
      {milliseconds(5), true},          {nanoseconds(999'999'940), true}, {std::chrono::seconds(3), false},
      {nanoseconds(999'999'999), false},  // 1.0 once in single precision
      {nanoseconds(1), true},
  };
  size_t expected = 0;
  for (const auto& s : steps) {
    r.update(s.after);
    expected += s.kept;
    EXPECT_EQ(r.ring.size(), expected) << s.after.count();
  }
  EXPECT_EQ(r.ring[0], 0.02f);
  EXPECT_EQ(r.ring[2], 0.99999994f);
  // A clock that went back gives nothing, and the next interval starts there.
  r.t -= milliseconds(10);
  record_frame_time(r.ring, r.last, r.warmup, r.t);
  EXPECT_EQ(r.ring.size(), expected);
  r.update(milliseconds(7));
  EXPECT_EQ(r.ring.back(), 0.007f);
  // The ring keeps the latest 900.
  for (int i = 0; i < 1000; ++i) r.update(milliseconds(1 + i % 30));
  EXPECT_EQ(r.ring.size(), kFrameRingSize);
  EXPECT_FLOAT_EQ(r.ring.back(), 0.010f);
}

// A launcher at rest: the clock's frame each second and, now and then, one
// more 0.1 s later, each drawn in a few milliseconds. Counting the waits
// gave "Average 5.6 fps (180.0 ms) ... Worst frame 999.9 ms".
TEST(FrameTimes, IdleWaitsAreNoFrameTime) {
  Recorder r;
  for (int i = 0; i < 30; ++i) r.update(milliseconds(16));
  const struct {
    nanoseconds after, idle;
    float kept;  // seconds; 0 for no sample
  } steps[] = {
      {milliseconds(1000), milliseconds(996), 0.004f},
      {milliseconds(100), milliseconds(94), 0.006f},
      {milliseconds(3000), milliseconds(2995), 0.005f},  // a long rest, a short frame
      {milliseconds(1500), milliseconds(200), 0.0f},     // 1.3 s drawing: past the limit as before
      {milliseconds(20), milliseconds(25), 0.0f},        // more idle than time: nothing drawn to count
      {milliseconds(16), nanoseconds(0), 0.016f},        // drawing on and on: the interval itself
  };
  std::deque<float> expected;
  for (const auto& s : steps) {
    r.update(s.after, s.idle);
    if (s.kept > 0) expected.push_back(s.kept);
    ASSERT_EQ(r.ring.size(), expected.size()) << s.after.count();
    if (s.kept > 0) EXPECT_NEAR(r.ring.back(), s.kept, 1e-6f) << s.after.count();
  }
  const FrameStats stats = frame_stats(r.ring);
  EXPECT_EQ(stats.frames, 4u);
  EXPECT_NEAR(stats.worst_ms, 16.0f, 1e-3f);
  EXPECT_NEAR(stats.average_ms, 7.75f, 1e-3f);
  EXPECT_NEAR(stats.average_fps, 1000.0f / 7.75f, 0.01f);
}

TEST(FrameTimes, PercentileRanksForEveryRingSize) {
  // Distinct samples 1..n ms: the k-th slowest is (n - k + 1) ms.
  for (size_t n = 1; n <= kFrameRingSize; ++n) {
    std::deque<float> ring;
    for (size_t i = n; i >= 1; --i) ring.push_back(float(i) / 1000.0f);
    const size_t k1 = (n + 99) / 100, k01 = (n + 999) / 1000;
    EXPECT_EQ(frame_time_percentile(ring, 0.99f), 1.0f / ring[k1 - 1]) << n;
    EXPECT_EQ(frame_time_percentile(ring, 0.999f), 1.0f / ring[k01 - 1]) << n;
  }
  EXPECT_EQ(frame_time_percentile({}, 0.99f), 0.0f);
}

TEST(FrameTimes, FiguresOfTheExamples) {
  const FrameStats none = frame_stats({});
  EXPECT_EQ(none.frames, 0u);
  EXPECT_EQ(none.average_fps, 0.0f);

  const FrameStats one = frame_stats({0.02f});
  EXPECT_EQ(one.frames, 1u);
  EXPECT_FLOAT_EQ(one.average_fps, 50.0f);
  EXPECT_FLOAT_EQ(one.average_ms, 20.0f);
  EXPECT_FLOAT_EQ(one.low_1_fps, 50.0f);
  EXPECT_FLOAT_EQ(one.low_01_fps, 50.0f);
  EXPECT_FLOAT_EQ(one.worst_ms, 20.0f);
  EXPECT_FLOAT_EQ(one.p99_ms, 20.0f);

  // 900 samples with one of 50 ms: the 0.1 % low is the slowest.
  std::deque<float> full(899, 0.016f);
  full.insert(full.begin() + 400, 0.05f);
  const FrameStats s = frame_stats(full);
  EXPECT_FLOAT_EQ(s.low_01_fps, 20.0f);
  EXPECT_FLOAT_EQ(s.worst_ms, 50.0f);
  EXPECT_FLOAT_EQ(s.low_1_fps, 1.0f / 0.016f) << "the 9th slowest";
  // 100 samples: the 1 % low is the slowest; 101: the second slowest.
  std::deque<float> hundred(99, 0.01f);
  hundred.push_back(0.04f);
  EXPECT_FLOAT_EQ(frame_stats(hundred).low_1_fps, 25.0f);
  hundred.push_back(0.03f);
  EXPECT_FLOAT_EQ(frame_stats(hundred).low_1_fps, 1.0f / 0.03f);
}

}  // namespace
