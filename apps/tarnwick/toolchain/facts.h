#pragma once
// The toolchain's facts (the tool PATH override, the build tools scan, Visual
// Studio's environment, the toolchain itself) are costly to learn, so each is
// learned once and kept until something may have changed them: an install, a
// re-check, a test that builds another machine. forget_toolchain_facts drops
// them all; the next reader learns them again.

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tarnwick {

template <class T>
class RememberedFact {
 public:
  explicit RememberedFact(std::function<T()> learn) : learn_(std::move(learn)) {}

  // The kept value, learned first when there is none; concurrent first
  // readers wait for the one that learns it.
  const T& get() {
    std::lock_guard lock(mutex_);
    if (!value_) value_ = learned_.emplace_back(std::make_unique<const T>(learn_())).get();
    return *value_;
  }
  // A value handed out stays valid for the process (every value learned is
  // kept): a detached re-check may still read it while the next one is learned.
  void forget() {
    std::lock_guard lock(mutex_);
    value_ = nullptr;
  }

 private:
  std::mutex mutex_;
  std::function<T()> learn_;
  std::vector<std::unique_ptr<const T>> learned_;
  const T* value_ = nullptr;
};

void forget_toolchain_facts();

}  // namespace tarnwick
