#pragma once
// The Game Log viewer: follows the game's ravk.log (or the previous run's
// ravk.log.prev) in the run folder as it grows, sorts its lines into plain,
// warnings and errors, and draws the same view on the page card and in the
// pop-out window.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwick/widgets/palette.h"

namespace tarnwick {

struct LauncherApp;

inline constexpr size_t kLogLinesKept = 50'000;
inline constexpr uint64_t kLogReadLimit = 8ull << 20;  // bytes per refresh

enum class LogLevel : uint8_t { Plain = 0, Warning = 1, Error = 2 };

struct LogLine {
  std::string text;  // without its line ending
  LogLevel level = LogLevel::Plain;
};

// The viewer's state, one per application, UI thread only; nothing of it is saved.
struct LogView {
  // --- what was read
  std::deque<LogLine> lines;  // oldest first, at most kLogLinesKept after a read
  std::string pending;        // decoded text after the last complete line
  std::string undecoded;      // a UTF-8 sequence cut by the read's end, finished by the next read
  uint64_t offset = 0;        // bytes of the file consumed; the next read starts here
  // Five seconds back, so the first frame that draws the viewer reads at once.
  std::chrono::steady_clock::time_point last_read = std::chrono::steady_clock::now() - std::chrono::seconds(5);
  // --- the user's choices
  std::string search;
  bool previous_run = false;  // ravk.log.prev instead of ravk.log
  bool popped_out = false;    // the viewer is in its own window
  bool show_info = true;
  bool show_warnings = true;
  bool show_errors = true;
  bool follow = true;
};

// {data}/play/ravk.log, or ravk.log.prev with `previous`; none without a data folder.
std::optional<std::filesystem::path> log_view_path(const std::optional<std::filesystem::path>& data_dir,
                                                   bool previous);
// Appends the complete lines the chosen file gained since `offset` (at most
// kLogReadLimit bytes a call); a shorter file than `offset` starts over.
void read_log_tail(LogView& view, const std::optional<std::filesystem::path>& data_dir);
// Drops the lines and the pending text and reads the file again from its start.
void clear_log_view(LogView& view);
// Plain, or a warning or error by the line's second word being "W", or "E"/"F".
LogLevel log_line_level(std::string_view text);
// The kept line passes the level switches and the search box.
bool log_line_shown(const LogView& view, const LogLine& line, std::string_view search_lower);

// The viewer for the application's log view in the current window, refreshed
// first when due; `popped_out` is true inside the pop-out window.
void log_page(LauncherApp& app, const Palette& p, bool popped_out);
// "Popped out", "The log is in its own window." and "Bring it back", which clears the flag.
void log_popped_out_notice(const Palette& p, bool& popped_out);

}  // namespace tarnwick
