#pragma once
// A result a worker thread hands to the UI: the worker fills it once, the UI
// polls it each frame and takes the value. Both sides hold a copy; the state
// lives until the last copy goes, so a worker that outlives its page writes
// into a slot nobody reads instead of freed memory.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qv {

template <typename T>
class SharedSlot {
 public:
  SharedSlot() : state_(std::make_shared<State>()) {}

  // The worker's side. A later set replaces a value not yet taken.
  void set(T value) const {
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
  }

  // The UI's side: the value once it is there, then none until the next set.
  std::optional<T> take() const {
    std::lock_guard lock(state_->mutex);
    std::optional<T> out = std::move(state_->value);
    state_->value.reset();
    return out;
  }

  bool ready() const {
    std::lock_guard lock(state_->mutex);
    return state_->value.has_value();
  }

  // Whether a worker still holds a copy: the UI's own is one of the count.
  bool shared() const { return state_.use_count() > 1; }

 private:
  struct State {
    std::mutex mutex;
    std::optional<T> value;
  };
  std::shared_ptr<State> state_;
};

}  // namespace qv
