#pragma once
// The run-and-watch thread: one per successful Play. It reads what the game
// appends to ravk.log every poll and posts a notice (first frame, a black
// window after the no-frame limit, or a failed exit); after the first two it
// only waits for the game's end, and a failed exit then gets its notice too.
// Told to stop (the launcher goes), it ends at its next poll and leaves the
// game running.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qv-platform/process.h"
#include "qv-platform/thread.h"

namespace tarnwick {

// Live watchers; above 0 the shell repaints every 500 ms.
extern std::atomic<uint32_t> running_game_watchers;
// Watchers past their first notice that wait for the game's exit; above 0 the
// shell repaints too, so that a late exit notice shows unprompted.
extern std::atomic<uint32_t> watchers_awaiting_exit;

struct WatchTiming {
  std::chrono::milliseconds poll{500};
  std::chrono::milliseconds no_frame_limit{90'000};
};

struct GameWatchJob {
  qv::platform::Process child;  // released: it outlives this handle
  std::filesystem::path log;
  uint64_t start_offset = 0;  // the log's size when the game started
  WatchTiming timing{};
  qv::platform::StopToken stop{};  // its owner's
};

// Counts the watcher in, then runs run_game_thread on a detached thread.
void spawn_game_watcher(qv::platform::Process child, std::filesystem::path log, uint64_t start_offset,
                        WatchTiming timing = {}, qv::platform::StopToken stop = {});
void run_game_thread(GameWatchJob job);

// --- the pieces of one poll and of the notices

inline constexpr uint64_t kLogPieceBytes = 1 << 20;

// Reads at most 1 MiB of the log from `offset` (from 0 when the log has become
// shorter), advancing it by the bytes read; none when nothing could be read.
std::optional<std::string> read_new_log_text(const std::filesystem::path& log, uint64_t& offset);

// The fps figure of a "present pass" line, or none.
std::optional<float> present_pass_fps(std::string_view line);
// The card's name in a "using GPU " line, or none.
std::optional<std::string> gpu_name_in(std::string_view line);

// Whole-log answers in 1 MiB pieces: the first line naming the card (forwards)
// and the last line with "error", "ERR", "failed" or "vulkan" (backwards), trimmed.
std::optional<std::string> first_gpu_name(const std::filesystem::path& log);
std::optional<std::string> last_error_line(const std::filesystem::path& log);

// The exit code as the notice prints it: a signal N as -N; a stop by the
// launcher (stop_game_process) as 0.
int32_t notice_exit_code(const qv::platform::ExitStatus& status, bool stopped_on_purpose);

std::string first_frame_notice(uint64_t secs, float fps);
std::string black_window_notice(std::string_view gpu_name);
std::string exit_notice(uint64_t secs, int32_t code, const std::optional<std::string>& last_line);

}  // namespace tarnwick
