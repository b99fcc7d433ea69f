#include "tarnwick/cheats/unit_scan.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "qv-core/large_buffer.h"

#include "tarnwick/cheats/unit_record.h"

namespace tarnwick {

namespace {

struct Chunk {
  uint64_t start, end;
};

}  // namespace

std::vector<uint64_t> find_unit_records(ScanMemory& memory, uint64_t start, uint64_t end,
                                        const ScanOptions& options) {
  std::vector<Chunk> chunks;
  // Chunks of a region overlap by a record, so one across a boundary lies whole in one.
  for (const MemoryRegion& r : memory.regions(start, end))
    for (uint64_t o = r.start; o < r.end; o += kScanChunk)
      chunks.push_back({o, std::min(o + kScanChunk + kUnitRecordSize, r.end)});
  std::atomic<size_t> next{0};
  std::mutex found_mutex;
  std::vector<uint64_t> found;
  run_scan_workers(options, [&] {
    // Not zeroed first, and backed by huge pages where the system has them:
    // a chunk is up to 64 MiB, read whole.
    qv::LargeBytes buffer;
    std::vector<uint64_t> mine;
    for (size_t i; (i = next.fetch_add(1)) < chunks.size();) {
      const Chunk& c = chunks[i];
      const size_t n = size_t(c.end - c.start);
      buffer.resize(n);
      if (!memory.read(c.start, buffer.data(), n)) continue;  // freed or protected meanwhile
      mine.clear();
      const uint8_t* data = buffer.data();
      for (size_t p = 0; p + kUnitRecordSize <= n; p += 4)
        if (may_be_unit_record(data + p) && is_unit_record(data + p)) mine.push_back(c.start + p);
      if (mine.empty()) continue;
      std::lock_guard lock(found_mutex);
      found.insert(found.end(), mine.begin(), mine.end());
    }
  });
  std::ranges::sort(found);
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

std::vector<uint64_t> find_unit_records(const GameProcess& process, uint64_t start, uint64_t end,
                                        const ScanOptions& options) {
  ProcessScanMemory memory(process);
  return find_unit_records(memory, start, end, options);
}

std::vector<uint64_t> find_units(ScanMemory& memory, const ScanOptions& options) {
  auto found = find_unit_records(memory, kGuestWindowStart, kGuestWindowEnd, options);
  if (found.empty()) found = find_unit_records(memory, kWholeUserStart, kWholeUserEnd, options);
  return found;
}

void find_units_thread(GameProcessRef process, qv::SharedSlot<std::vector<uint64_t>> slot,
                       ScanOptions options) {
  std::vector<uint64_t> found;
  if (process) {
    ProcessScanMemory memory(*process);
    found = find_units(memory, options);
  }
  slot.set(std::move(found));
}

}  // namespace tarnwick
