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

constexpr uint64_t kUnitBlock = 0x400000;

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
    // A chunk is read in 4 MiB blocks that overlap by a record less 4 bytes:
    // sixteen workers holding whole 64 MiB chunks would take a gigabyte of
    // fresh memory per scan. A block that cannot be read drops the whole
    // chunk, as one read of the chunk would have failed.
    qv::LargeBytes block;
    std::vector<uint64_t> mine;
    for (size_t i; (i = next.fetch_add(1)) < chunks.size();) {
      const Chunk& c = chunks[i];
      mine.clear();
      bool readable = true;
      for (uint64_t q = c.start; q < c.end && readable; q += kUnitBlock) {
        const size_t n = size_t(std::min<uint64_t>(c.end - q, kUnitBlock + kUnitRecordSize - 4));
        block.resize(n);
        readable = memory.read(q, block.data(), n);
        const uint8_t* data = block.data();
        for (size_t p = 0; readable && p < kUnitBlock && p + kUnitRecordSize <= n; p += 4)
          if (may_be_unit_record(data + p) && is_unit_record(data + p)) mine.push_back(q + p);
      }
      if (!readable || mine.empty()) continue;  // freed or protected meanwhile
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
