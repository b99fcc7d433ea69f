/*
 * Collects intervals between frame updates in a bounded ring and derives averages, worst times and
 * low frame rates from it. The caller owns the ring, the last update time and the warmup counter
 * and passes the same three to record_frame_time on each update. The figures are computed afresh
 * from sorted copies, so the ring keeps its order of arrival.
 */
#include "tarnwick/diagnostics/frame_stats.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tarnwick {

void record_frame_time(std::deque<float>& ring, std::optional<std::chrono::steady_clock::time_point>& last_frame_at,
                       uint8_t& warmup, std::chrono::steady_clock::time_point now,
                       std::chrono::steady_clock::duration idle) {
  if (warmup < kFrameWarmupUpdates) {
    ++warmup;
    last_frame_at = now;
    return;
  }
  const auto previous = last_frame_at;
  // Moved forward even when the sample is rejected below, so that one bad interval doesn't leak
  // into the next.
  last_frame_at = now;
  if (!previous || now < *previous) return;
  // An update 20 ms after the last with 4 ms idle counts as 16 ms; a negative idle is taken as
  // zero and can't lengthen the sample.
  const auto elapsed = now - *previous - std::max(idle, std::chrono::steady_clock::duration::zero());
  if (elapsed <= std::chrono::steady_clock::duration::zero()) return;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
  const float seconds = float(whole.count()) + float(nanos.count()) / 1e9f;
  if (!(seconds > 0.0f && seconds < 1.0f)) return;
  if (ring.size() >= kFrameRingSize) ring.pop_front();
  ring.push_back(seconds);
}

namespace {

std::vector<float> sorted_copy(const std::deque<float>& ring) {
  std::vector<float> v(ring.begin(), ring.end());
  std::sort(v.begin(), v.end());
  return v;
}

// A float to an unsigned count as a saturating cast does: below 0 is 0.
size_t to_count(float f) {
  if (!(f > 0.0f)) return 0;
  if (f >= 18446744073709551616.0f) return SIZE_MAX;
  return size_t(f);
}

}  // namespace

float frame_time_percentile(const std::deque<float>& ring, float p) {
  if (ring.empty()) return 0.0f;
  const std::vector<float> sorted = sorted_copy(ring);
  const float n = float(sorted.size());
  // With 900 samples and p = 0.99, k is 9 and the index 891, the ninth slowest in ascending order;
  // with p = 0.999, k is 1, the slowest.
  const size_t k = std::max<size_t>(to_count(std::ceil((1.0f - p) * n)), 1);
  const size_t i = k >= sorted.size() ? 0 : sorted.size() - k;
  return 1.0f / sorted[i];
}

FrameStats frame_stats(const std::deque<float>& ring) {
  FrameStats s;
  if (ring.empty()) return s;
  const size_t n = ring.size();
  float sum = 0.0f, worst = 0.0f;
  for (float x : ring) {
    sum += x;
    worst = std::max(worst, x);
  }
  const float mean = sum / float(n);
  s.frames = n;
  s.average_ms = mean * 1000.0f;
  s.average_fps = 1.0f / mean;
  s.worst_ms = worst * 1000.0f;
  const std::vector<float> sorted = sorted_copy(ring);
  // Ranks count from 1 and indexes from 0: 900 samples give rank 891 and index 890.
  const size_t rank = to_count(std::ceil(float(n) * 0.99f));
  s.p99_ms = sorted[rank == 0 ? 0 : std::min(rank - 1, n - 1)] * 1000.0f;
  s.low_1_fps = frame_time_percentile(ring, 0.99f);
  s.low_01_fps = frame_time_percentile(ring, 0.999f);
  return s;
}

}  // namespace tarnwick
