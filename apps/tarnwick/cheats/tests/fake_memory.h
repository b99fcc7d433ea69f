/*
 * Backs the game and scan memory interfaces with one ordered map from start address to bytes, so
 * writes made through one show in reads through the other. Reads and writes pass one bounds check
 * and must fit inside a single range; a refused one copies nothing and leaves the counters as they
 * were.
 */
#pragma once
// A game's memory as a few byte ranges: what the interpreter, the live loop
// and the scans see when no process is needed to show a rule.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "tarnwick/cheats/game_memory.h"
#include "tarnwick/cheats/scan_workers.h"

namespace tarnwick::test {

class FakeMemory final : public GameMemory, public ScanMemory {
 public:
  // A zeroed range of `size` bytes at `start`.
  std::vector<uint8_t>& map(uint64_t start, size_t size) { return ranges_[start] = std::vector<uint8_t>(size); }
  void unmap(uint64_t start) { ranges_.erase(start); }

  bool read(uint64_t address, void* buffer, size_t size) override {
    uint8_t* at = find(address, size);
    if (!at) return false;
    std::memcpy(buffer, at, size);
    ++reads;
    return true;
  }
  bool write(uint64_t address, const void* bytes, size_t size) override {
    uint8_t* at = find(address, size);
    if (!at) return false;
    std::memcpy(at, bytes, size);
    ++writes;
    return true;
  }
  std::vector<MemoryRegion> regions(uint64_t start, uint64_t end) override {
    std::vector<MemoryRegion> out;
    for (const auto& [s, bytes] : ranges_) {
      const uint64_t e = s + bytes.size();
      if (e > start && s < end) out.push_back({std::max(s, start), std::min(e, end)});
    }
    return out;
  }

  // Little-endian value of `size` bytes, at most 8. A failed read gives all ones, so a test
  // expecting a small number fails instead of seeing 0.
  uint64_t u64(uint64_t address, size_t size = 8) {
    uint8_t b[8] = {};
    if (!read(address, b, size)) return ~uint64_t(0);
    uint64_t v = 0;
    for (size_t i = 0; i < size; ++i) v |= uint64_t(b[i]) << (8 * i);
    return v;
  }
  void put(uint64_t address, uint64_t value, size_t size) {
    uint8_t b[8];
    for (size_t i = 0; i < size; ++i) b[i] = uint8_t(value >> (8 * i));
    (void)write(address, b, size);
  }

  size_t reads = 0, writes = 0;

 private:
  // The range before upper_bound is the one candidate. With 0x1000 bytes mapped at 0x1000, 8 bytes
  // at 0x1FFC end at 0x2004, past 0x2000, and are refused; the first comparison catches an end
  // that wraps round.
  uint8_t* find(uint64_t address, size_t size) {
    auto it = ranges_.upper_bound(address);
    if (it == ranges_.begin()) return nullptr;
    --it;
    if (address + size < address || address + size > it->first + it->second.size()) return nullptr;
    return it->second.data() + (address - it->first);
  }
  std::map<uint64_t, std::vector<uint8_t>> ranges_;
};

}  // namespace tarnwick::test
