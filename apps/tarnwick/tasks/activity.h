#pragma once
// What the launcher tells the player: activity lines (at most 200, with their
// UTC time of day), toasts that float over the window, the process-wide queue
// of notices that background threads post for the next frame, and the last
// 40 activity lines that a crash report prints.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qv-core/error.h"
#include "tarnwick/settings/page.h"

namespace tarnwick {

struct ActivityEntry {
  std::string time;  // "HH:MM:SS UTC"
  std::string text;
  Tone tone = Tone::Plain;
};
inline constexpr size_t kActivityLimit = 200;

// What a toast's button does: build the game again, or install the update.
enum class ToastAction : uint8_t { BuildAgain = 0, UpdateNow = 1 };

struct Toast {
  std::string text;
  std::chrono::steady_clock::time_point expires_at;
  std::optional<ToastAction> action;
  Tone tone = Tone::Plain;
};
inline constexpr auto kToastLife = std::chrono::seconds(5);
inline constexpr auto kActionToastLife = std::chrono::seconds(60);

// The UTC time of day of `unix_seconds` (0 for any time before 1970) as "HH:MM:SS UTC".
std::string activity_time_of(int64_t unix_seconds);
std::string activity_time_now();

// Appends one entry stamped now, dropping the oldest beyond 200, and hands
// the text to the crash report's recent lines.
void append_activity(std::vector<ActivityEntry>& activity, std::string text, Tone tone);

// --- game notices (any thread) ---
void post_game_notice(std::string text, bool success);

// The file manager on a folder, the text editor on a file, a folder shown with
// a file in it; when the system has nothing to open them with (or it cannot
// start), the next frame says so in a toast instead of nothing happening.
void open_folder_or_say(const std::filesystem::path& folder);
void open_file_or_say(const std::filesystem::path& file);
void reveal_file_or_say(const std::filesystem::path& file);
// The toast's text: "Could not open {path}: {why}".
std::string opener_failure_text(const std::filesystem::path& path, const qv::Error& error);
// The oldest queued notice, taken under the queue's lock alone.
std::optional<std::pair<std::string, bool>> take_game_notice();

// --- recent lines for crash reports (any thread) ---
inline constexpr size_t kRecentActivityLimit = 40;
void note_recent_activity(std::string_view text);
std::vector<std::string> recent_activity();

// The recent lines as the crash report prints them ("  {line}\n" each, the
// oldest dropped first when they pass the buffer), formatted whenever a line
// is noted so that a fatal-signal handler can write them without allocating
// or locking. The text stays valid for the life of the process.
std::string_view prepared_recent_activity();

}  // namespace tarnwick
