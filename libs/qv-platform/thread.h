#pragma once
// Threads: detached, named, with a stack size of our choosing; and a worker
// its starter waits for, built on the same start.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "qv-core/error.h"

namespace qv::platform {

// The stack of a launcher task's thread.
inline constexpr std::size_t kTaskStackSize = 64u << 20;
// The stack of a short-lived worker that decodes or hashes for its starter.
inline constexpr std::size_t kWorkerStackSize = 2u << 20;

// Starts `body` on a new detached thread named `name` (cut to what the system
// keeps: 15 bytes on Linux) with a stack of at least `stack_size` bytes.
// The thread ends when `body` returns; nothing waits for it.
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

}  // namespace qv::platform
