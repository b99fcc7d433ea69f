#pragma once
// The launcher window's own frame times: a ring of the latest intervals
// between two frame updates, and the figures the Diagnostics page shows.
// Single precision throughout, as the page's figures are defined.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace tarnwick {

inline constexpr size_t kFrameRingSize = 900;
inline constexpr uint8_t kFrameWarmupUpdates = 30;

struct FrameStats {
  uint64_t frames = 0;
  float average_ms = 0;
  float worst_ms = 0;
  float average_fps = 0;
  float p99_ms = 0;  // scales the graph only
  float low_1_fps = 0;
  float low_01_fps = 0;
};

// Once per frame update: the interval since the last update less `idle`, the
// time the window sat waiting for input or a timed repaint in between, so the
// figures are those of drawn frames. A launcher at rest draws a frame now and
// then; its waits are no frame time. The first 30 updates give no sample, and
// a drawn time of zero, of a second or more, or of a clock that went back is
// left out.
void record_frame_time(std::deque<float>& ring, std::optional<std::chrono::steady_clock::time_point>& last_frame_at,
                       uint8_t& warmup, std::chrono::steady_clock::time_point now,
                       std::chrono::steady_clock::duration idle = {});

FrameStats frame_stats(const std::deque<float>& ring);
// The frame rate of the k-th slowest interval, k = ceil((1 - p) * n) in single
// precision and at least 1; 0 for an empty ring.
float frame_time_percentile(const std::deque<float>& ring, float p);

}  // namespace tarnwick
