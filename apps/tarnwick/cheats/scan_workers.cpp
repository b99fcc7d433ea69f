/*
 * Runs one scan body on several threads at once and returns only after each started worker has
 * been joined, so the body may safely capture the caller's locals by reference.
 */
#include "tarnwick/cheats/scan_workers.h"

namespace tarnwick {

void run_scan_workers(const ScanOptions& options, const std::function<void()>& body) {
  const unsigned count =
      scan_worker_count(options.reported_processors.value_or(qv::platform::reported_processor_count()));
  const WorkerStarter start = options.starter ? options.starter : [](std::function<void()> b) {
    return qv::platform::JoinableThread::start("cheat scan", qv::platform::kWorkerStackSize, std::move(b));
  };
  std::vector<qv::platform::JoinableThread> workers;
  // Counting starts at 1 because the calling thread fills the remaining place.
  for (unsigned i = 1; i < count; ++i)
    if (auto w = start(body)) workers.push_back(std::move(*w));  // one that cannot start leaves its share to the rest
  body();
  for (auto& w : workers) w.join();
}

}  // namespace tarnwick
