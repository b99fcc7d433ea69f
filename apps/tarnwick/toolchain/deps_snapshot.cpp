// The dependency snapshot: the latest finished check, kept for the process.
// Apart from the checks so that a ThreadSanitizer build can take it alone.

#include <mutex>

#include "qv-platform/thread.h"
#include "tarnwick/toolchain/deps.h"
#include "tarnwick/toolchain/facts.h"

namespace tarnwick {

namespace {

// Never destroyed: a detached re-check may still finish while the process exits.
struct Shared {
  SnapshotSlot<std::vector<DependencyCheck>> slot;
  std::mutex checker_mutex;
  std::function<std::vector<DependencyCheck>()> checker;
};
Shared& shared() {
  static Shared* const state = new Shared();
  return *state;
}

}  // namespace

void set_dependency_checker(std::function<std::vector<DependencyCheck>()> replacement) {
  std::lock_guard lock(shared().checker_mutex);
  shared().checker = std::move(replacement);
}

std::vector<DependencyCheck> run_dependency_check() {
  // A re-check follows an install or a changed PATH: what was learned before may be stale.
  forget_toolchain_facts();
  std::function<std::vector<DependencyCheck>()> run;
  {
    std::lock_guard lock(shared().checker_mutex);
    run = shared().checker;
  }
  auto checks = run ? run() : check_dependencies();
  shared().slot.write(checks);
  return checks;
}

std::optional<std::vector<DependencyCheck>> dependency_snapshot() { return shared().slot.read(); }

void forget_dependency_snapshot() { shared().slot.clear(); }

void recheck_deps_thread() { (void)run_dependency_check(); }

void start_recheck_deps_thread() {
  // A failed start leaves the snapshot as it was; the next re-check tries again.
  (void)qv::platform::start_thread("deps-recheck", qv::platform::kWorkerStackSize, recheck_deps_thread);
}

}  // namespace tarnwick
