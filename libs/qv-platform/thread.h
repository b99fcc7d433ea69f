#pragma once
// Threads: detached, named, with a stack size of our choosing; a worker its
// starter waits for, built on the same start; and the stop request an owner
// makes of the detached workers it started.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "qv-core/error.h"

namespace qv::platform {

// The stack of a launcher task's thread.
inline constexpr std::size_t kTaskStackSize = 64u << 20;
// The stack of a short-lived worker that decodes or hashes for its starter.
inline constexpr std::size_t kWorkerStackSize = 2u << 20;

// Starts `body` on a new detached thread named `name` (cut to what the system
// keeps: 15 bytes on Linux) with a stack of at least `stack_size` bytes.
// The thread ends when `body` returns; nothing waits for it. On POSIX it has
// a signal stack of its own, so a fatal-signal handler runs on it even when
// the fault is an overflow of its stack.
Result<void> start_thread(std::string name, std::size_t stack_size, std::function<void()> body);

// A thread started through start_thread that its starter joins: `join` (and
// the destructor) returns once `body` has returned and been destroyed, so
// what it captured by reference may go right after.
class JoinableThread {
 public:
  JoinableThread() = default;
  JoinableThread(JoinableThread&&) noexcept = default;
  JoinableThread& operator=(JoinableThread&& other) noexcept;
  ~JoinableThread() { join(); }

  static Result<JoinableThread> start(std::string name, std::size_t stack_size, std::function<void()> body);

  bool joinable() const { return finished_ != nullptr; }
  void join();
  // Waits at most `limit`; true (and joined) once the body has returned.
  bool join_for(std::chrono::milliseconds limit);
  // Lets the thread end by itself: nothing waits for it any more.
  void detach() { finished_.reset(); }

 private:
  struct Finished;
  std::shared_ptr<Finished> finished_;
};

// A stop request shared by an owner and its detached workers. Each worker
// holds a copy, so the request outlives the owner: a worker looks at it
// between units of work and never needs the owner's memory to see it.
// A moved-from token is never stopped.
class StopToken {
 public:
  StopToken();

  bool stop_requested() const;
  // Sleeps `limit`, woken early by the stop; false once stopped.
  bool sleep_for(std::chrono::milliseconds limit) const;
  // Tells every holder to stop and wakes their sleeps; a second call does nothing.
  void request_stop() const;
  // Waits at most `limit` for every worker started with this token
  // (start_worker) to have returned; true once none runs.
  bool wait_workers_done(std::chrono::milliseconds limit) const;

 private:
  friend Result<void> start_worker(std::string, std::size_t, StopToken, std::function<void(const StopToken&)>);
  struct State;
  std::shared_ptr<State> state_;
};

// Held by what owns detached workers: tells them to stop when it goes. It
// does not wait for them; a worker may still be finishing its current unit.
class WorkerOwner {
 public:
  WorkerOwner() = default;
  WorkerOwner(WorkerOwner&&) noexcept = default;
  WorkerOwner& operator=(WorkerOwner&& other) noexcept;
  ~WorkerOwner() { token_.request_stop(); }

  const StopToken& token() const { return token_; }

 private:
  StopToken token_;
};

// start_thread for a worker its owner may stop: `body` is handed `stop`, and
// the token counts the worker as running until `body` has returned and been
// destroyed. A thread that cannot start runs nothing.
Result<void> start_worker(std::string name, std::size_t stack_size, StopToken stop,
                          std::function<void(const StopToken&)> body);

// For tests: runs on every worker's thread before its body, given the
// worker's name and token (a test holds a worker there to stop it mid-run).
// Empty: none.
void set_worker_start_hook(std::function<void(std::string_view name, const StopToken&)> hook);

}  // namespace qv::platform
