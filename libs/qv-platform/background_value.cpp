#include "qv-platform/background_value.h"

namespace qv::platform {

namespace {

std::atomic<bool> g_awaited{true};
std::mutex g_wake_mutex;
// Never destroyed: a worker may still wake after the process's exit began.
std::function<void()>& wake_hook() {
  static auto* hook = new std::function<void()>;
  return *hook;
}

}  // namespace

void set_background_values_awaited(bool awaited) { g_awaited = awaited; }
bool background_values_awaited() { return g_awaited; }

void set_background_value_wake(std::function<void()> wake) {
  std::lock_guard lock(g_wake_mutex);
  wake_hook() = std::move(wake);
}

void wake_for_background_value() {
  std::lock_guard lock(g_wake_mutex);
  if (wake_hook()) wake_hook()();
}

}  // namespace qv::platform
