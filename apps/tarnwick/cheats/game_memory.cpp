/*
 * Finds and opens the game, then moves bytes to and from it under two write checks: the guest
 * window, where asked for, and a cached list of writable regions. Each thread keeps its own opened
 * process, while the finder is shared under a mutex. Direct access goes to the process at once;
 * batched access serves reads from cached pages and queues checked writes until the commit. Held
 * writes are laid over whatever is read from the process, so a batch sees its own changes before
 * the game does.
 */
#include "tarnwick/cheats/game_memory.h"

#include <algorithm>
#include <atomic>
#include <cstring>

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
    // The finder is copied under the lock and called after it is released, so a slow search blocks
    // no one and a finder may itself call set_game_finder.
    std::lock_guard lock(finder_mutex);
    finder = finder_slot();
  }
  return finder ? finder() : find_game_process();
}

}  // namespace

bool in_guest_window(uint64_t address, uint64_t size) {
  // Subtracting from the end avoids the overflow that address + size could have. At 0x7BFFFFFFFC
  // four bytes remain, so size 4 passes and size 8 does not.
  return address >= kGuestWindowStart && address <= kGuestWindowEnd && size <= kGuestWindowEnd - address;
}

WritableRegionCache::WritableRegionCache(Walk walk, RegionListPolicy policy)
    : walk_(std::move(walk)), policy_(std::move(policy)) {
  if (!policy_.clock) policy_.clock = [] { return std::chrono::steady_clock::now(); };
}

bool WritableRegionCache::in_list(uint64_t address, size_t size) const {
  // Ascending and disjoint: the last region starting at or below the address.
  auto after = std::ranges::upper_bound(regions_, address, {}, &MemoryRegion::start);
  if (after == regions_.begin()) return false;
  --after;
  // A range running from one region into the next is refused even where the two touch, since only
  // one region is compared.
  return address + size <= after->end;
}

void WritableRegionCache::walk(std::chrono::steady_clock::time_point now) {
  regions_ = walk_();
  at_ = now;
  ++walks_;
}

// A miss is not final at once: if the list is older than miss_gap it is walked again, so newly
// mapped memory is found before max_age has passed. Repeated misses within miss_gap cost no
// further walk. The lock is held during a walk, so other threads wait for the new list.
bool WritableRegionCache::covers(uint64_t address, size_t size) {
  if (address + size < address) return false;
  const auto now = policy_.clock();
  std::lock_guard lock(mutex_);
  // A clock that went back counts as old: the list is walked again.
  const auto age = [&] { return at_ && now >= *at_ ? now - *at_ : std::chrono::steady_clock::duration::max(); };
  if (!at_ || age() > policy_.max_age) walk(now);
  if (in_list(address, size)) return true;
  if (age() <= policy_.miss_gap) return false;
  walk(now);
  return in_list(address, size);
}

uint64_t WritableRegionCache::walks() const {
  std::lock_guard lock(mutex_);
  return walks_;
}

// The walk keeps a raw pointer to the object `memory_` owns, so `memory_` must be initialised
// before the region cache and outlive it.
GameProcess::GameProcess(std::unique_ptr<qv::platform::ProcessMemory> memory, RegionListPolicy regions)
    : memory_(std::move(memory)),
      regions_([m = memory_.get()] { return m->writable_regions(0, UINT64_MAX); }, std::move(regions)) {
  static std::atomic<uint64_t> next{1};
  serial_ = next.fetch_add(1);
}

bool GameProcess::writable_at(uint64_t address, size_t size) const { return regions_.covers(address, size); }

void set_game_finder(GameFinder finder) {
  std::lock_guard lock(finder_mutex);
  finder_slot() = std::move(finder);
}

GameProcessRef game_process_alive() {
  thread_local GameProcessRef cached;
  if (cached) {
    if (cached->memory().alive()) return cached;
    // Only this thread's reference is dropped; other holders keep the ended process open. If the
    // look or the open then fails, the cache stays empty and the next call tries again.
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
  if (!process.writable_at(address, size)) return false;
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
  return size == 0 || process_.writable_at(address, size);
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
  // Pieces refused here and those the system fails add up: of five, two refused and one failed
  // give 3.
  return (pieces.size() - kept.size()) + process_.memory().write_pieces(kept);
}

// ---------------------------------------------------------------- batched

const BatchedGameMemory::Page& BatchedGameMemory::page_at(uint64_t page_address) {
  // Unreadable pages are remembered as well, so a failing page is tried once per batch.
  for (const Page& p : pages_)
    if (p.address == page_address) return p;
  Page page{page_address, false, std::vector<uint8_t>(kPageSize)};
  page.readable = read_process_memory(checks_.process_, page_address, page.bytes.data(), kPageSize);
  if (!page.readable) page.bytes.clear();
  else overlay(page_address, page.bytes.data(), kPageSize);
  pages_.push_back(std::move(page));
  // The reference points into `pages_` and is good only until the next page is added.
  return pages_.back();
}

// Held-back writes meeting [address, address + size), in the order made.
void BatchedGameMemory::overlay(uint64_t address, uint8_t* buffer, size_t size) const {
  for (const Held& h : held_) {
    // For a held write of 4 bytes at 0x1006 and a buffer for 0x1008 to 0x1010, lo is 0x1008 and hi
    // 0x100A: its last two bytes are copied to the buffer's start.
    const uint64_t lo = std::max(address, h.address), hi = std::min(address + size, h.address + h.size);
    if (lo < hi) std::memcpy(buffer + (lo - address), held_bytes_.data() + h.offset + (lo - h.address), hi - lo);
  }
}

bool BatchedGameMemory::read(uint64_t address, void* buffer, size_t size) {
  if (size == 0) return true;
  if (address + size < address) return false;
  auto* out = static_cast<uint8_t*>(buffer);
  // `last` is the page of the final byte, so a read ending on a page boundary does not touch the
  // next page. Four bytes at 0xFFE give pages 0 and 0x1000, two bytes from each.
  const uint64_t first = address & ~(kPageSize - 1), last = (address + size - 1) & ~(kPageSize - 1);
  bool whole = last - first <= kPageSize;  // at most two pages come through the cache
  for (uint64_t page = first; whole; page += kPageSize) {
    const Page& p = page_at(page);
    if (!p.readable) {
      whole = false;
      break;
    }
    const uint64_t lo = std::max(address, page), hi = std::min(address + size, page + kPageSize);
    std::memcpy(out + (lo - address), p.bytes.data() + (lo - page), hi - lo);
    if (page == last) return true;
  }
  // Long reads, and reads meeting a page that is not readable as a whole
  // (the range may still be, at a region's edge that is not page aligned).
  if (!read_process_memory(checks_.process_, address, out, size)) return false;
  overlay(address, out, size);
  return true;
}

bool BatchedGameMemory::write(uint64_t address, const void* bytes, size_t size) {
  if (size == 0) return true;
  if (!checks_.allowed(address, size)) return false;
  // An offset is stored because `held_bytes_` may move as it grows. The bytes are copied, so the
  // caller's buffer need not last until the commit.
  held_.push_back({address, held_bytes_.size(), size});
  const auto* in = static_cast<const uint8_t*>(bytes);
  held_bytes_.insert(held_bytes_.end(), in, in + size);
  // Pages already cached are patched now; pages read later get this write through `overlay`.
  for (Page& p : pages_) {
    if (!p.readable) continue;
    const uint64_t lo = std::max(address, p.address), hi = std::min(address + size, p.address + kPageSize);
    if (lo < hi) std::memcpy(p.bytes.data() + (lo - p.address), in + (lo - address), hi - lo);
  }
  return true;
}

size_t BatchedGameMemory::write_pieces(std::span<const WritePiece> pieces) {
  size_t refused = 0;
  for (const WritePiece& p : pieces)
    if (!write(p.address, p.bytes, p.size)) ++refused;
  return refused;
}

size_t BatchedGameMemory::commit() {
  std::vector<WritePiece> pieces;
  pieces.reserve(held_.size());
  // Pointers are taken only here, once `held_bytes_` has stopped growing, and it must stay
  // untouched until the pieces are written.
  for (const Held& h : held_) pieces.push_back({h.address, held_bytes_.data() + h.offset, h.size});
  const size_t failed = pieces.empty() ? 0 : checks_.process_.memory().write_pieces(pieces);
  held_.clear();
  held_bytes_.clear();
  pages_.clear();  // the next batch reads the game afresh
  return failed;
}

}  // namespace tarnwick
