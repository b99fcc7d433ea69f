#pragma once
// What the pattern and unit scans share: the memory they search (the game
// process, or a stand-in in tests), their chunking, and the scoped workers
// that run one body each.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "qv-core/error.h"
#include "qv-platform/thread.h"
#include "tarnwick/cheats/game_memory.h"

namespace tarnwick {

class ScanMemory {
 public:
  virtual ~ScanMemory() = default;
  virtual std::vector<MemoryRegion> regions(uint64_t start, uint64_t end) = 0;
  virtual bool read(uint64_t address, void* buffer, size_t size) = 0;
};

class ProcessScanMemory final : public ScanMemory {
 public:
  explicit ProcessScanMemory(const GameProcess& process) : process_(process) {}
  std::vector<MemoryRegion> regions(uint64_t start, uint64_t end) override {
    return writable_regions(process_, start, end);
  }
  bool read(uint64_t address, void* buffer, size_t size) override {
    return read_process_memory(process_, address, buffer, size);
  }

 private:
  const GameProcess& process_;
};

// Starts one scoped worker (JoinableThread::start by default).
using WorkerStarter = std::function<qv::Result<qv::platform::JoinableThread>(std::function<void()>)>;

struct ScanOptions {
  std::optional<unsigned> reported_processors;  // the system's count when none
  WorkerStarter starter;
};

// Runs `body` on scan_worker_count workers: the calling thread is one of them,
// so a scan goes on with the workers that started, however few.
void run_scan_workers(const ScanOptions& options, const std::function<void()>& body);

inline constexpr uint64_t kScanChunk = 0x4000000;  // 64 MiB

// Scans search the console program's memory first.
inline constexpr uint64_t kWholeUserStart = 0x10000;
inline constexpr uint64_t kWholeUserEnd = 0x7FFFFFFFFFFF;

}  // namespace tarnwick
