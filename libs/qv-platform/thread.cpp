/*
 * Runs work on detached threads and lets others wait for it or ask it to stop, through small
 * states that pair a mutex and a condition variable with what they guard. The thread and those who
 * wait share a state by shared_ptr, so either side may go first. A joinable thread sets a flag at
 * its end; a stoppable worker is counted in its token's state, runs the start hook, then its body,
 * and is counted out. Stopping is cooperative: nothing here interrupts a body.
 */
#include "qv-platform/thread.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace qv::platform {

struct JoinableThread::Finished {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
};

Result<JoinableThread> JoinableThread::start(std::string name, std::size_t stack_size, std::function<void()> body) {
  auto finished = std::make_shared<Finished>();
  QV_TRY(start_thread(std::move(name), stack_size, [finished, body = std::move(body)]() mutable {
    body();
    body = nullptr;  // its captures go before the joiner is told
    {
      std::lock_guard lock(finished->mutex);
      finished->done = true;
    }
    finished->changed.notify_all();
  }));
  JoinableThread thread;
  thread.finished_ = std::move(finished);
  return thread;
}

JoinableThread& JoinableThread::operator=(JoinableThread&& other) noexcept {
  if (this != &other) {
    // Blocks until the thread held so far has finished; only then is its state replaced.
    join();
    finished_ = std::move(other.finished_);
  }
  return *this;
}

void JoinableThread::join() {
  if (!finished_) return;
  std::unique_lock lock(finished_->mutex);
  finished_->changed.wait(lock, [&] { return finished_->done; });
  // Unlocked first, because reset may drop the last reference and destroy the mutex, which must
  // not be held then.
  lock.unlock();
  finished_.reset();
}

bool JoinableThread::join_for(std::chrono::milliseconds limit) {
  if (!finished_) return true;
  std::unique_lock lock(finished_->mutex);
  // On a timeout finished_ is kept, so the thread can still be joined later.
  if (!finished_->changed.wait_for(lock, limit, [&] { return finished_->done; })) return false;
  lock.unlock();
  finished_.reset();
  return true;
}

// ---------------------------------------------------------------- stop requests

struct StopToken::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool stop = false;
  uint32_t running = 0;  // workers started with this token whose body has not returned
};

StopToken::StopToken() : state_(std::make_shared<State>()) {}

bool StopToken::stop_requested() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->stop;
}

bool StopToken::sleep_for(std::chrono::milliseconds limit) const {
  if (!state_) {
    std::this_thread::sleep_for(limit);
    return true;
  }
  std::unique_lock lock(state_->mutex);
  // wait_for returns the predicate's value, so a stop gives false. Workers counting out notify the
  // same variable; the predicate sends such a wake back to sleep for the rest of the limit.
  return !state_->changed.wait_for(lock, limit, [&] { return state_->stop; });
}

void StopToken::request_stop() const {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
  }
  state_->changed.notify_all();
}

bool StopToken::wait_workers_done(std::chrono::milliseconds limit) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->running == 0; });
}

WorkerOwner& WorkerOwner::operator=(WorkerOwner&& other) noexcept {
  if (this != &other) {
    // Asked before the token is overwritten: afterwards this owner could no longer reach the old
    // state.
    token_.request_stop();  // the workers of the one replaced lose their owner
    token_ = std::move(other.token_);
  }
  return *this;
}

namespace {

// Never destroyed: a detached worker may start while the process exits.
struct StartHook {
  std::mutex mutex;
  std::function<void(std::string_view, const StopToken&)> hook;
};
StartHook& start_hook() {
  static StartHook* const h = new StartHook();
  return *h;
}

}  // namespace

void set_worker_start_hook(std::function<void(std::string_view name, const StopToken&)> hook) {
  std::lock_guard lock(start_hook().mutex);
  start_hook().hook = std::move(hook);
}

Result<void> start_worker(std::string name, std::size_t stack_size, StopToken stop,
                          std::function<void(const StopToken&)> body) {
  const std::shared_ptr<StopToken::State> state = stop.state_;
  if (state) {
    std::lock_guard lock(state->mutex);
    // Counted before the thread exists, so wait_workers_done cannot see zero while a started
    // worker has yet to run.
    ++state->running;
  }
  // Counted out only once the body and what it captured are gone: a waiter
  // may then free what they used.
  const auto count_out = [state] {
    if (!state) return;
    {
      std::lock_guard lock(state->mutex);
      --state->running;
    }
    state->changed.notify_all();
  };
  auto started = start_thread(name, stack_size, [name, stop, body = std::move(body), count_out]() mutable {
    std::function<void(std::string_view, const StopToken&)> hook;
    {
      std::lock_guard lock(start_hook().mutex);
      // Copied out and called without the lock, so a hook that blocks holds up neither other
      // workers nor set_worker_start_hook.
      hook = start_hook().hook;
    }
    if (hook) hook(name, stop);
    body(stop);
    body = nullptr;
    count_out();
  });
  // The lambda never ran, so the count taken above is given back here.
  if (!started) count_out();
  return started;
}

}  // namespace qv::platform
