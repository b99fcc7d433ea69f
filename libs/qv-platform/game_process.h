#pragma once
// The running game, looked up by its executable rather than by a handle:
// the launcher keeps none once the run-and-watch thread owns the child, and
// the game may have been started by hand. Find it, pause or resume all of its
// threads, pick its largest visible window, bring that to the front, and stop
// it so that its watcher reads the end as a clean exit.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace qv::platform {

inline constexpr std::string_view kGameProcessName = "ravk.exe";

// Whether a process's executable file name is `name`: the whole name, ASCII
// letters compared without case, nothing else folded.
bool is_game_process_name(std::string_view file_name, std::string_view name = kGameProcessName);

// The first process, in the system's snapshot order, whose executable is named
// ravk.exe (ASCII case ignored) and lies in `game_folder` (both resolved): a
// copy of the game elsewhere on the machine is not ours to pause or stop.
// Ended processes (zombies) are skipped. None when the snapshot fails.
std::optional<uint32_t> find_game_process(const std::filesystem::path& game_folder);

// Suspends (true) or resumes (false) every thread of the process; the number
// of threads acted on, 0 when the process is gone or nothing could be opened.
// Windows keeps a suspend count per thread; here the process is stopped with
// SIGSTOP and continued with SIGCONT, counted over /proc/PID/task.
uint32_t suspend_process(uint32_t pid, bool suspend);

// A top-level window: HWND on Windows, an X window id here.
using WindowId = uint64_t;

struct WindowFacts {
  WindowId id = 0;
  uint32_t pid = 0;  // the owning process
  bool visible = false;
  int64_t left = 0, top = 0, right = 0, bottom = 0;  // the outer rectangle, in pixels
};

struct WindowSearch {
  std::optional<WindowId> best;  // none at the start
  int64_t area = 0;
  uint32_t pid = 0;  // whose windows are searched
};

// One enumeration step: a visible window of the searched process with a
// larger area than the best so far becomes the best. Equal areas keep the
// earlier window; an area of 0 or less is never chosen.
void pick_largest_window(const WindowFacts& window, WindowSearch& search);

// Enumerates the top-level windows (EnumWindows; here the X root's children
// that carry _NET_WM_PID) through pick_largest_window. None without a display.
std::optional<WindowId> find_game_window(uint32_t pid);

// Raises the window and gives it the input focus; false when that failed.
bool raise_window(WindowId window);

// Ends the process at once (TerminateProcess with exit code 0; SIGKILL here,
// with the pid remembered so that its watcher reads the end as code 0).
// False when the process could not be opened or ended.
bool stop_game_process(uint32_t pid);

// Whether the launcher stopped this pid on purpose; the watcher asks once,
// which forgets it (a later process may get the same id).
bool take_stopped_on_purpose(uint32_t pid);

}  // namespace qv::platform
