#include "qv-platform/thread.h"

#include <condition_variable>
#include <mutex>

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
    join();
    finished_ = std::move(other.finished_);
  }
  return *this;
}

void JoinableThread::join() {
  if (!finished_) return;
  std::unique_lock lock(finished_->mutex);
  finished_->changed.wait(lock, [&] { return finished_->done; });
  lock.unlock();
  finished_.reset();
}

bool JoinableThread::join_for(std::chrono::milliseconds limit) {
  if (!finished_) return true;
  std::unique_lock lock(finished_->mutex);
  if (!finished_->changed.wait_for(lock, limit, [&] { return finished_->done; })) return false;
  lock.unlock();
  finished_.reset();
  return true;
}

}  // namespace qv::platform
