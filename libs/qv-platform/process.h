#pragma once
// Child processes: started from an argv list (never a shell line), in a process
// group (POSIX) or job object (Windows) of their own so that the whole tree can
// be stopped, and ended with the launcher unless asked otherwise, with stdout
// and stderr read as lines while the child runs.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/error.h"

namespace qv::platform {

enum class Stream : uint8_t { Stdout, Stderr };

struct OutputLine {
  Stream stream = Stream::Stdout;
  std::string text{};  // without the line break (a trailing "\r" is dropped too)
  bool operator==(const OutputLine&) const = default;
};

// One change to the inherited environment: set `name` to `value`, or remove it.
struct EnvEdit {
  std::string name;
  std::optional<std::string> value;
  static EnvEdit set(std::string name, std::string value) { return {std::move(name), std::move(value)}; }
  static EnvEdit remove(std::string name) { return {std::move(name), std::nullopt}; }
};

enum class OutputMode : uint8_t {
  Capture,  // stdout and stderr are read as lines
  Inherit,  // the child writes to our own stdout and stderr
};

enum class InputMode : uint8_t {
  Null,     // stdin reads nothing
  Inherit,  // the child reads our own stdin (from a terminal: only if it is in the foreground group)
  Text,     // `ProcessOptions::input` is written to the child, then stdin is closed
};

// A longer line is delivered in pieces of this size, so that a child writing
// without line breaks cannot grow our memory without end.
inline constexpr std::size_t kMaxLineBytes = 1 << 20;

struct ProcessOptions {
  // argv[0] names the program: a path, or a bare name looked up with find_program
  // in the child's PATH (after `env` edits).
  std::vector<std::string> argv{};
  std::filesystem::path working_dir{};  // empty: ours
  std::vector<EnvEdit> env{};         // applied in order over our environment
  OutputMode output = OutputMode::Capture;
  InputMode input_mode = InputMode::Null;
  std::string input{};
  // Called for every captured line on the process's reader thread, in the order
  // the lines arrived. Keep it short; it must not destroy the Process.
  std::function<void(const OutputLine&)> on_line{};
  // Also keep the lines for take_lines() / next_line(). The queue is bounded:
  // once it is full the child's output waits in its pipe (and the child with
  // it) until lines are taken, so take them while the child runs; no line is
  // dropped.
  bool queue_lines = true;
  // When set, standard output is not split into lines: its bytes go here as
  // they arrive, on the reader thread (binary output a caller counts or
  // stores itself). Standard error stays lines.
  std::function<void(std::string_view)> on_stdout_bytes{};
  // Off (the default), the child ends when the launcher ends, however it
  // ends: a job object that kills on close on Windows, a parent-death SIGKILL
  // on Linux (sent when the thread that started the child ends, so start it
  // from a thread that outlives it). On for a child meant to go on alone (the
  // game, a browser), which is then released.
  bool outlives_launcher = false;
};

struct ExitStatus {
  int code = 0;    // the exit code (POSIX: 0-255; Windows: the 32-bit code as int)
  int signal = 0;  // POSIX: the signal that ended the child, 0 when it exited
  bool success() const { return code == 0 && signal == 0; }
  // "exit code 3", "signal 9 (Killed)"
  std::string describe() const;
  bool operator==(const ExitStatus&) const = default;
};

// A running (or finished) child. The child counts as finished once it has
// exited and the output it wrote before exiting has been delivered; output
// from grandchildren that still hold the streams keeps arriving until they
// close them. Destroying the Process stops what is left of its tree.
class Process {
 public:
  static Result<Process> start(ProcessOptions options);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  int64_t pid() const;

  // The exit status once finished; never blocks.
  std::optional<ExitStatus> poll();
  // Waits up to `timeout`; nullopt means still running. A child whose queued
  // lines are not taken does not finish while the queue is full.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  ExitStatus wait();

  // Kills the child and everything it started (SIGKILL to its process group;
  // the job object on Windows). The child then finishes with signal 9 (POSIX)
  // or exit code 1 (Windows). A grandchild that left the group with setsid()
  // is beyond reach on POSIX.
  void stop();

  // Lets the child outlive this handle: destroying it no longer stops the
  // tree, and an ended child is still reaped. poll and wait work as before.
  void release();

  // Queued lines, oldest first, removed from the queue.
  std::vector<OutputLine> take_lines();
  // The oldest queued line, waiting up to `timeout` for one; nullopt when none
  // came, or when the streams are closed and the queue is empty.
  std::optional<OutputLine> next_line(std::chrono::milliseconds timeout);

  struct State;

 private:
  explicit Process(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Runs a program to the end and collects its lines (a convenience over Process).
struct Completed {
  ExitStatus status;
  std::vector<OutputLine> lines;
  // The lines of one stream joined with "\n".
  std::string text(Stream stream) const;
};
Result<Completed> run(ProcessOptions options);

#if !defined(_WIN32)
// For tests: runs on each started process's waiter thread before it waits
// (a test makes it fault there). Empty: none.
void set_process_waiter_hook(std::function<void()> hook);
#endif

// The full path of `name`: a name with a folder part is checked as it is, a
// bare name is looked up in the folders of PATH (Windows: also with PATHEXT's
// extensions). Fails with a text that names the program.
Result<std::filesystem::path> find_program(std::string_view name);
// As above, searching the folders of `path_list` (PATH's syntax) instead.
Result<std::filesystem::path> find_program(std::string_view name, std::string_view path_list);

// The folders of a search path (PATH's syntax, kSearchPathSeparator between
// them), in order. Empty, blank and relative pieces are dropped: each would
// mean a folder below whatever the working folder is. Windows: double quotes
// in a piece are removed. Every lookup by bare name goes through this.
std::vector<std::filesystem::path> search_path_folders(std::string_view path_list);

// Starts argv (the program first, each argument passed as it is) in a
// console window of its own and does not wait for it: CREATE_NEW_CONSOLE on
// Windows; elsewhere detached in a session of its own with its standard
// streams on the null device. A bare program name is looked up in PATH.
Result<void> start_in_new_console(const std::vector<std::string>& argv);

// The processes of this machine (this one left out) whose working folder or
// an open file lies in `folder` or below it: what a launcher killed before it
// could end its children leaves writing there. Linux reads /proc; elsewhere
// none are found (on Windows the job object ended them with the launcher).
std::vector<int64_t> processes_within(const std::filesystem::path& folder);
// Kills those processes (SIGKILL) and waits, a few seconds at most, until
// they are gone; how many were killed.
size_t end_processes_within(const std::filesystem::path& folder);

// Whether a process with this id exists and has not ended (a zombie has
// ended). Ids of 0 and below name no process.
bool process_alive(int64_t pid);

}  // namespace qv::platform
