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
#include <vector>

#include "tarnwick/widgets/palette.h"
#include "tarnwick/app/page_states.h"

namespace tarnwick {

struct LauncherApp;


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
// The kept lines that pass, in order, and their texts joined by "\n" ("Copy shown").
std::vector<const LogLine*> shown_log_lines(const LogView& view);
std::string shown_log_text(const LogView& view);

// The viewer for the application's log view in the current window, refreshed
// first when due; `popped_out` is true inside the pop-out window.
void log_page(LauncherApp& app, const Palette& p, bool popped_out);
// "Popped out", "The log is in its own window." and "Bring it back", which clears the flag.
void log_popped_out_notice(const Palette& p, bool& popped_out);

}  // namespace tarnwick
