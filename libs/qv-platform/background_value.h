#pragma once
// Values worked out on a worker for the UI thread: a frame asks for a fresh
// look and draws at once with the latest value known, so no folder walk or
// file decoding costs a frame. The launcher turns waiting off at start; tests
// keep the default, where the asking thread waits for the look it asked for
// (the work still runs on the worker), so a frame after a change shows it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "qv-platform/folder_watch.h"
#include "qv-platform/thread.h"

namespace qv::platform {

// Whether `BackgroundValue::request` waits for the work it asked for.
void set_background_values_awaited(bool awaited);
bool background_values_awaited();
// Called from a worker whenever a new value is there (the launcher wakes its
// window for a frame). Empty: nothing is called.
void set_background_value_wake(std::function<void()> wake);
void wake_for_background_value();

// A value computed on a worker, one computation at a time, in the order
// asked; while one runs, only the latest request waits behind it. The worker
// stays a moment for the next request, then ends; it holds what it shares
// with its owner, so the owner may go while it runs.
template <class T>
class BackgroundValue {
 public:
  using Compute = std::function<std::shared_ptr<const T>()>;

  BackgroundValue() : shared_(std::make_shared<Shared>()) {}
  BackgroundValue(BackgroundValue&&) noexcept = default;
  BackgroundValue& operator=(BackgroundValue&& other) noexcept {
    close();
    shared_ = std::move(other.shared_);
    return *this;
  }
  // Its worker ends once its computation is done, without waiting for more.
  ~BackgroundValue() { close(); }

  // `compute` gives the new value, or null to keep the one there (nothing
  // changed); then the wake is called.
  void request(Compute compute) {
    std::unique_lock lock(shared_->m);
    shared_->pending = std::move(compute);
    const uint64_t ticket = ++shared_->asked;
    if (!shared_->running) {
      shared_->running = true;
      if (!start_thread("qv-background", kWorkerStackSize, [s = shared_] { run(*s, true); })) {
        // No thread to be had: the asking thread does the work.
        lock.unlock();
        run(*shared_, false);
        return;
      }
    }
    shared_->cv.notify_all();
    if (background_values_awaited()) shared_->cv.wait(lock, [&] { return shared_->done >= ticket; });
  }

  std::shared_ptr<const T> latest() const {
    std::lock_guard lock(shared_->m);
    return shared_->value;
  }

  // Whether a request has not been worked out yet.
  bool pending() const {
    std::lock_guard lock(shared_->m);
    return shared_->done < shared_->asked;
  }

 private:
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    Compute pending;
    bool running = false;
    bool closed = false;  // the owner went: no request comes any more
    uint64_t asked = 0, done = 0;
    std::shared_ptr<const T> value;
  };

  // A lingering worker waits a while for the next request (a page asks for a
  // look every frame, and a thread for each would cost more than the look),
  // but not once its owner is gone.
  static void run(Shared& s, bool linger) {
    std::unique_lock lock(s.m);
    for (;;) {
      if (!s.pending && linger) s.cv.wait_for(lock, std::chrono::seconds(2), [&] { return s.pending || s.closed; });
      if (!s.pending) break;
      Compute compute = std::exchange(s.pending, nullptr);
      const uint64_t ticket = s.asked;
      lock.unlock();
      std::shared_ptr<const T> value = compute();
      const bool news = value != nullptr;
      lock.lock();
      if (news) s.value = std::move(value);
      s.done = ticket;
      s.cv.notify_all();
      if (news) {
        lock.unlock();
        wake_for_background_value();
        lock.lock();
      }
    }
    s.running = false;
  }

  void close() {
    if (!shared_) return;
    std::lock_guard lock(shared_->m);
    shared_->closed = true;
    shared_->cv.notify_all();
  }

  std::shared_ptr<Shared> shared_;
};

// WatchedFolderValue on a worker: `get` asks the worker to look whether the
// folder changed (its watch, its signature) and read it again if so, and
// gives the latest value read, null before the first read ends.
template <class T>
class BackgroundFolderValue {
 public:
  using Read = std::function<T(const std::filesystem::path&)>;
  using Sign = std::function<uint64_t(const std::filesystem::path&)>;

  BackgroundFolderValue() : cache_(std::make_shared<Cache>()) {}

  std::shared_ptr<const T> get(const std::filesystem::path& folder, Read read, Sign sign = nullptr) {
    if (!sign) sign = [](const std::filesystem::path& f) { return tree_signature(f); };
    value_.request([cache = cache_, folder, read = std::move(read), sign = std::move(sign)] {
      if (cache->drop.exchange(false)) cache->kept.invalidate();
      const uint64_t reads = cache->reads;
      const std::shared_ptr<const T>& now = cache->kept.get(
          folder,
          [&](const std::filesystem::path& f) {
            ++cache->reads;
            return std::make_shared<const T>(read(f));
          },
          sign);
      return cache->reads != reads ? now : nullptr;
    });
    return value_.latest();
  }
  // The next look reads the folder again.
  void invalidate() { cache_->drop = true; }
  bool pending() const { return value_.pending(); }

 private:
  struct Cache {
    std::atomic<bool> drop{false};
    uint64_t reads = 0;  // the worker's alone, as `kept`
    WatchedFolderValue<std::shared_ptr<const T>> kept;
  };
  std::shared_ptr<Cache> cache_;
  BackgroundValue<T> value_;
};

// A BackgroundFolderValue for a caller that holds a reference: `get` gives
// the latest value known (an empty T until the first read ends), valid until
// the second `get` after, so a frame that asks twice still holds what its
// first ask gave.
template <class T>
class ShownFolderValue {
 public:
  const T& get(const std::filesystem::path& folder, typename BackgroundFolderValue<T>::Read read) {
    auto latest = value_.get(folder, std::move(read));
    if (latest != shown_) earlier_ = std::exchange(shown_, std::move(latest));
    return shown_ ? *shown_ : none_;
  }
  // The next `get` has the folder read again.
  void invalidate() { value_.invalidate(); }

 private:
  BackgroundFolderValue<T> value_;
  std::shared_ptr<const T> shown_, earlier_;
  T none_;
};

}  // namespace qv::platform
