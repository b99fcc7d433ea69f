#include "tarnwick/cheats/game_memory.h"

#include <algorithm>
#include <atomic>

#include "qv-platform/game_process.h"
#include "tarnwick/engine/play.h"

namespace tarnwick {

namespace {

std::mutex finder_mutex;
GameFinder& finder_slot() {
  static GameFinder finder;
  return finder;
}

std::optional<uint32_t> look_for_game() {
  GameFinder finder;
  {
    std::lock_guard lock(finder_mutex);
    finder = finder_slot();
  }
  return finder ? finder() : find_game_process();
}

}  // namespace

bool in_guest_window(uint64_t address, uint64_t size) {
  return address >= kGuestWindowStart && address <= kGuestWindowEnd && size <= kGuestWindowEnd - address;
}

GameProcess::GameProcess(std::unique_ptr<qv::platform::ProcessMemory> memory) : memory_(std::move(memory)) {
  static std::atomic<uint64_t> next{1};
  serial_ = next.fetch_add(1);
}

bool GameProcess::writable_at(uint64_t address, size_t size, std::chrono::steady_clock::duration max_age) const {
  if (address + size < address) return false;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(regions_mutex_);
  if (!regions_at_ || now - *regions_at_ > max_age) {
    regions_ = memory_->writable_regions(0, UINT64_MAX);
    regions_at_ = now;
  }
  // Ascending and disjoint: the last region starting at or below the address.
  auto after = std::ranges::upper_bound(regions_, address, {}, &MemoryRegion::start);
  if (after == regions_.begin()) return false;
  --after;
  return address + size <= after->end;
}

void set_game_finder(GameFinder finder) {
  std::lock_guard lock(finder_mutex);
  finder_slot() = std::move(finder);
}

GameProcessRef game_process_alive() {
  thread_local GameProcessRef cached;
  if (cached) {
    if (cached->memory().alive()) return cached;
    cached.reset();
  }
  const auto pid = look_for_game();
  if (!pid) return nullptr;
  auto memory = qv::platform::ProcessMemory::open(*pid, qv::platform::kGameProcessName);
  if (!memory) return nullptr;
  cached = std::make_shared<const GameProcess>(std::move(memory));
  return cached;
}

bool read_process_memory(const GameProcess& process, uint64_t address, void* buffer, size_t size) {
  return process.memory().read(address, buffer, size);
}

bool write_process_memory(const GameProcess& process, uint64_t address, const void* bytes, size_t size) {
  if (size == 0) return true;
  if (!process.writable_at(address, size, kRegionListMaxAge)) return false;
  return process.memory().write(address, bytes, size);
}

std::vector<MemoryRegion> writable_regions(const GameProcess& process, uint64_t start, uint64_t end) {
  return process.memory().writable_regions(start, end);
}

unsigned scan_worker_count(unsigned reported) { return reported == 0 ? 4u : std::min(reported, 16u); }

bool ProcessGameMemory::read(uint64_t address, void* buffer, size_t size) {
  return read_process_memory(process_, address, buffer, size);
}

bool ProcessGameMemory::allowed(uint64_t address, size_t size) const {
  if (guest_only_ && !in_guest_window(address, size)) return false;
  return size == 0 || process_.writable_at(address, size, kRegionListMaxAge);
}

bool ProcessGameMemory::write(uint64_t address, const void* bytes, size_t size) {
  if (guest_only_ && !in_guest_window(address, size)) return false;
  return write_process_memory(process_, address, bytes, size);
}

size_t ProcessGameMemory::write_pieces(std::span<const WritePiece> pieces) {
  std::vector<WritePiece> kept;
  kept.reserve(pieces.size());
  for (const WritePiece& p : pieces)
    if (allowed(p.address, p.size)) kept.push_back(p);
  return (pieces.size() - kept.size()) + process_.memory().write_pieces(kept);
}

}  // namespace tarnwick
