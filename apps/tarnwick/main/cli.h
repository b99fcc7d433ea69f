#pragma once
// The launcher's command-line switches: each does its work, prints its result
// and gives the process's exit code; --size only shapes the window.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

struct WindowSize {
  float width = 1440, height = 900;
};
inline constexpr WindowSize kMinWindowSize{1120, 720};
inline constexpr float kMaxWindowSide = 16384;  // beyond any display: larger values are clamped

// Runs the first switch of the table found in `args` (the program's path
// first). Gives the exit code when a switch ends the process, none when the
// window should open. Output goes to `out` and `err`.
std::optional<int> run_switches(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

// The window's inner size: 1440 x 900, or the first --size WxH, at least 1120 x 720.
WindowSize window_size_from_args(const std::vector<std::string>& args);

// Progress printers of the switches.
void print_fetch_progress(std::string& last_message, float fraction, std::string_view message, std::FILE* out);
void print_unpack_progress(std::string message, std::FILE* out);
std::string default_romfs_dest();

}  // namespace tarnwick
