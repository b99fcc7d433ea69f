#pragma once
// Typed host state of the handler families, one object per state type,
// shared by reference with every copy of the interpreter's handle.

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace qv::lift {

class ExtensionSlots {
 public:
  // Runs `work(T&)` on this interpreter's one T, made with T{} on first use,
  // holding the lock for the whole call. `work` must not reach back into
  // the slots (the lock is not recursive) nor keep the reference.
  template <typename T, typename Work>
  decltype(auto) with(Work&& work) {
    std::lock_guard lock(mutex_);
    auto& slot = slots_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_unique<Holder<T>>();
    auto* holder = dynamic_cast<Holder<T>*>(slot.get());
    if (!holder) mismatch();
    return std::forward<Work>(work)(holder->value);
  }

  // Whether a state of type T was made already.
  template <typename T>
  bool contains() {
    std::lock_guard lock(mutex_);
    return slots_.contains(std::type_index(typeid(T)));
  }

 private:
  struct Slot {
    virtual ~Slot() = default;
  };
  template <typename T>
  struct Holder final : Slot {
    T value{};
  };

  [[noreturn]] static void mismatch();

  std::mutex mutex_;
  std::unordered_map<std::type_index, std::unique_ptr<Slot>> slots_;
};

}  // namespace qv::lift
