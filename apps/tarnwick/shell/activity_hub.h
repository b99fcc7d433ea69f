#pragma once
// The activity hub: the 24-point strip along the bottom (status or the first
// running task, clock, LOG, stage counter, ACTIVITY toggle) and the floating
// panel of running tasks and recent activity that the toggle previews or pins.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwick/app/app.h"
#include "tarnwick/widgets/ui.h"

namespace tarnwick {

inline constexpr float kStripHeight = 24;
inline constexpr auto kPreviewFor = std::chrono::milliseconds(450);

// The first `limit` characters (code points) of `text` and "…" when it is longer.
std::string cut_chars(std::string_view text, size_t limit);
// The strip's line: `current` before its first "[", trimmed, cut to 30, 46
// or 72 characters by window width (below 1000, below 1300, otherwise).
std::string strip_current_line(std::string_view current, float window_width);
// Steps Done, Skipped or Failed over all steps; else the byte counters; else none.
std::optional<float> strip_progress(const TaskState& state);
// "HH:MM:SS UTC" of a system-clock instant; 00:00:00 before 1970.
std::string strip_clock_text(std::chrono::system_clock::time_point at);

// The widths each item of the strip's right-hand group needs.
struct StripRoom {
  bool clock, log, stages;
};
StripRoom strip_room(float room, float log_width, bool any_running);

// Inside the bottom panel's row.
void activity_strip(LauncherApp& app, const Palette& p, float window_width);
// After the page: the open rules and the panel's area.
void show_activity_panel(LauncherApp& app, const Palette& p);
// The panel's toolkit window: the toast stack finds it to stand above it.
inline constexpr const char* kActivityPanelId = "##activity-panel";
// Whether the panel counts as open at `now`.
bool activity_open(const LauncherApp& app, Clock::time_point now);
// The game-log action of LOG and "Open game log".
void open_game_log(LauncherApp& app);

}  // namespace tarnwick
