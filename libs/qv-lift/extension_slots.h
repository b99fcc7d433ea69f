#pragma once
// Typed host state of the handler families, one object per state type,
// shared by reference with every copy of the interpreter's handle.

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace qv::lift {

class ExtensionSlots {
 public:
  // Runs `work(T&)` on this interpreter's one T, made with T{} on first use,
  // holding the lock for the whole call. `work` must not reach back into
  // the slots (the lock is not recursive) nor keep the reference.
  template <typename T, typename Work>
  decltype(auto) with(Work&& work) {
    const size_t id = slot_id<T>();
    std::lock_guard lock(mutex_);
    if (id >= slots_.size()) slots_.resize(id + 1);
    auto& slot = slots_[id];
    if (!slot) slot = std::make_unique<Holder<T>>();
    // The slot of T's id only ever holds a T.
    return std::forward<Work>(work)(static_cast<Holder<T>*>(slot.get())->value);
  }

  // Whether a state of type T was made already.
  template <typename T>
  bool contains() {
    const size_t id = slot_id<T>();
    std::lock_guard lock(mutex_);
    return id < slots_.size() && slots_[id] != nullptr;
  }

 private:
  struct Slot {
    virtual ~Slot() = default;
  };
  template <typename T>
  struct Holder final : Slot {
    T value{};
  };

  // Every handler reaches its family state here, so a state type is found by
  // a small number fixed for the process, not by hashing its type's name.
  static size_t next_slot_id();
  template <typename T>
  static size_t slot_id() {
    static const size_t id = next_slot_id();
    return id;
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<Slot>> slots_;
};

}  // namespace qv::lift
