// The dependency snapshot: the latest finished check, kept for the process.
// Apart from the checks so that a ThreadSanitizer build can take it alone.

#include <mutex>

#include "qv-platform/thread.h"
#include "tarnwick/toolchain/deps.h"

namespace tarnwick {

namespace {

SnapshotSlot<std::vector<DependencyCheck>>& snapshot_slot() {
  static SnapshotSlot<std::vector<DependencyCheck>> slot;
  return slot;
}

std::mutex checker_mutex;
std::function<std::vector<DependencyCheck>()> checker;

}  // namespace

void set_dependency_checker(std::function<std::vector<DependencyCheck>()> replacement) {
  std::lock_guard lock(checker_mutex);
  checker = std::move(replacement);
}

std::vector<DependencyCheck> run_dependency_check() {
  std::function<std::vector<DependencyCheck>()> run;
  {
    std::lock_guard lock(checker_mutex);
    run = checker;
  }
  auto checks = run ? run() : check_dependencies();
  snapshot_slot().write(checks);
  return checks;
}

std::optional<std::vector<DependencyCheck>> dependency_snapshot() { return snapshot_slot().read(); }

void recheck_deps_thread() { (void)run_dependency_check(); }

void start_recheck_deps_thread() {
  // A failed start leaves the snapshot as it was; the next re-check tries again.
  (void)qv::platform::start_thread("deps-recheck", qv::platform::kWorkerStackSize, recheck_deps_thread);
}

}  // namespace tarnwick
