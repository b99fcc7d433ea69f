#pragma once
// The part of a child process's state that both backends share: turning the
// bytes of a stream into lines, and handing lines and the exit status from the
// reader thread to the owner. Not for use outside qv-platform.

#include <condition_variable>
#include <deque>
#include <mutex>

#include "qv-platform/process.h"

namespace qv::platform::detail {

// Cuts a stream's bytes into lines at "\n" (dropping a "\r" before it); a line
// longer than kMaxLineBytes is given out in pieces of that size.
class LineSplitter {
 public:
  template <typename Emit>
  void feed(std::string_view bytes, Emit&& emit) {
    while (!bytes.empty()) {
      const auto nl = bytes.find('\n');
      const auto piece = bytes.substr(0, nl);
      const auto room = kMaxLineBytes - partial_.size();
      if (piece.size() >= room && (nl == std::string_view::npos || piece.size() > room)) {
        partial_.append(piece.substr(0, room));
        emit(take());
        bytes.remove_prefix(room);
        continue;
      }
      partial_.append(piece);
      if (nl == std::string_view::npos) return;
      if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
      emit(take());
      bytes.remove_prefix(nl + 1);
    }
  }
  // Gives out an unfinished last line, if any.
  template <typename Emit>
  void flush(Emit&& emit) {
    if (!partial_.empty()) emit(take());
  }

 private:
  std::string take() {
    std::string out;
    out.swap(partial_);
    return out;
  }
  std::string partial_;
};

class ProcessShared {
 public:
  ProcessShared(std::function<void(const OutputLine&)> on_line, bool queue_lines)
      : on_line_(std::move(on_line)), queue_lines_(queue_lines) {}

  // What the queue may hold before the reader waits for the owner to take
  // lines: each line counts its text plus kLineCost for its keeping, so a
  // flood of empty lines is bounded too.
  static constexpr size_t kMaxQueuedBytes = 16u << 20;
  static constexpr size_t kLineCost = 64;

  // Reader side. Waits while the queue is full (so the child's pipe fills and
  // the child waits in turn) until the owner takes lines or goes away.
  void deliver(OutputLine line);
  void finish(ExitStatus status);  // the child exited and its own output is delivered
  void close_streams();            // no more lines will come

  // Owner side.
  std::optional<ExitStatus> poll();
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  ExitStatus wait();
  std::vector<OutputLine> take_lines();
  std::optional<OutputLine> next_line(std::chrono::milliseconds timeout);
  // The owner is going away: a waiting reader drops its line and stops waiting.
  void abandon();

 private:
  std::function<void(const OutputLine&)> on_line_;
  const bool queue_lines_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::condition_variable room_;
  std::deque<OutputLine> queue_;
  size_t queued_bytes_ = 0;
  bool abandoned_ = false;
  std::optional<ExitStatus> status_;
  bool streams_closed_ = false;
};

// The shared part of a backend's Process::State, for the forwarders in process.cpp.
ProcessShared& shared_of(Process::State& state);

// The environment block of a child: `base` ("NAME=value" entries) with `edits`
// applied in order. Names compare exactly on POSIX and without case on Windows.
std::vector<std::string> edited_environment(std::vector<std::string> base, const std::vector<EnvEdit>& edits,
                                            bool names_ignore_case);
// The value of `name` in an environment block, if set.
std::optional<std::string> environment_value(const std::vector<std::string>& env, std::string_view name,
                                             bool names_ignore_case);

// Checks the options that do not depend on the system: a program is named.
Result<void> check_options(const ProcessOptions& options);

// What a start settles before it touches the system: the options checked, the
// child's environment (`our_env` with the edits), the program found through
// that environment's PATH, and the working folder present.
struct StartPlan {
  std::string shown;  // argv[0], as error texts name the program
  std::vector<std::string> env;
  std::filesystem::path program;
};
Result<StartPlan> plan_start(const ProcessOptions& options, std::vector<std::string> our_env, bool names_ignore_case);

}  // namespace qv::platform::detail
