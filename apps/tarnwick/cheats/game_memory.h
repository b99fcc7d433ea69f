#pragma once
// The running game's memory as the cheat tools reach it: the opened game
// process (one per thread, renewed when the game ends), all-or-nothing reads
// and writes, its writable ranges, and the reader/writer pair the scans and
// the cheat interpreter work through.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "qv-platform/process_memory.h"
#include "tarnwick/gamedata/guest_layout.h"  // kMainBase

namespace tarnwick {

using qv::platform::MemoryRegion;
using qv::platform::WritePiece;

// The console program's memory in the game process.
inline constexpr uint64_t kAliasBase = 0x6000000000;
inline constexpr uint64_t kHeapBase = 0x7800000000;
inline constexpr uint64_t kGuestWindowStart = 0x6000000000;
inline constexpr uint64_t kGuestWindowEnd = 0x7C00000000;

// Whether [address, address + size) lies inside the guest window.
bool in_guest_window(uint64_t address, uint64_t size);

// The opened game process, shared by reference count: the system's handle
// (here its pidfd and /proc folder) closes with the last holder.
class GameProcess {
 public:
  explicit GameProcess(std::unique_ptr<qv::platform::ProcessMemory> memory);
  uint32_t pid() const { return memory_->pid(); }
  // Distinct for every record made: a restarted game may get its old pid back.
  uint64_t serial() const { return serial_; }
  const qv::platform::ProcessMemory& memory() const { return *memory_; }

  // Whether [address, address + size) lies in one writable region of a
  // list at most `max_age` old (queried again when older).
  bool writable_at(uint64_t address, size_t size, std::chrono::steady_clock::duration max_age) const;

 private:
  std::unique_ptr<qv::platform::ProcessMemory> memory_;
  uint64_t serial_ = 0;
  mutable std::mutex regions_mutex_;
  mutable std::optional<std::chrono::steady_clock::time_point> regions_at_;
  mutable std::vector<MemoryRegion> regions_;
};

using GameProcessRef = std::shared_ptr<const GameProcess>;

// How the game is looked for: the pid of the running ravk.exe of the engine
// folder in use. Tests put their own in place.
using GameFinder = std::function<std::optional<uint32_t>()>;
void set_game_finder(GameFinder finder);  // none: the engine folder's built game

// The calling thread's game process: the cached one while it still runs,
// else a fresh look and open; none without a game.
GameProcessRef game_process_alive();

// True only when every byte moved.
bool read_process_memory(const GameProcess& process, uint64_t address, void* buffer, size_t size);
// True only when every byte moved, and only inside one writable region of a
// list at most one tick old: the system would lift a read-only page's
// protection for the write otherwise.
bool write_process_memory(const GameProcess& process, uint64_t address, const void* bytes, size_t size);
std::vector<MemoryRegion> writable_regions(const GameProcess& process, uint64_t start, uint64_t end);

// The writer's region list is queried again when older than this.
inline constexpr std::chrono::milliseconds kRegionListMaxAge{16};

// Workers of a scan: the processors the system reports, at most 16, and 4
// when it reports none.
unsigned scan_worker_count(unsigned reported);

// What the interpreter and the scans read and write through.
class GameMemory {
 public:
  virtual ~GameMemory() = default;
  virtual bool read(uint64_t address, void* buffer, size_t size) = 0;
  virtual bool write(uint64_t address, const void* bytes, size_t size) = 0;
  // Each piece as `write` would make it, in order; the number that failed.
  virtual size_t write_pieces(std::span<const WritePiece> pieces) {
    size_t failed = 0;
    for (const WritePiece& p : pieces)
      if (!write(p.address, p.bytes, p.size)) ++failed;
    return failed;
  }
  // Writes held back so far go out; the number that failed. Memories that
  // write at once have none.
  virtual size_t commit() { return 0; }
};

// The game process as a GameMemory; `guest_only` refuses writes outside the
// guest window (codes, freezes and table values never write elsewhere).
class ProcessGameMemory final : public GameMemory {
 public:
  ProcessGameMemory(const GameProcess& process, bool guest_only) : process_(process), guest_only_(guest_only) {}
  bool read(uint64_t address, void* buffer, size_t size) override;
  bool write(uint64_t address, const void* bytes, size_t size) override;
  size_t write_pieces(std::span<const WritePiece> pieces) override;

 private:
  friend class BatchedGameMemory;
  bool allowed(uint64_t address, size_t size) const;
  const GameProcess& process_;
  bool guest_only_;
};

// The game process as the live thread's tick sees it: reads come from whole
// pages read once per batch, writes are held back and go out together in
// `commit`, which starts the next batch. One identity check per page read
// and per write batch instead of one per access: a tick of codes makes
// hundreds of small reads and writes on a few pages. The rules of
// ProcessGameMemory hold for every write when it is made; one refused later
// by the system (its page changed within the tick) counts in `commit`. Reads
// after a held-back write see it.
class BatchedGameMemory final : public GameMemory {
 public:
  BatchedGameMemory(const GameProcess& process, bool guest_only) : checks_(process, guest_only) {}
  ~BatchedGameMemory() override { (void)commit(); }
  bool read(uint64_t address, void* buffer, size_t size) override;
  bool write(uint64_t address, const void* bytes, size_t size) override;
  size_t write_pieces(std::span<const WritePiece> pieces) override;
  size_t commit() override;

  static constexpr uint64_t kPageSize = 4096;  // a read unit, not the system's page size

 private:
  struct Page {
    uint64_t address = 0;
    bool readable = false;
    std::vector<uint8_t> bytes;  // kPageSize when readable
  };
  struct Held {
    uint64_t address = 0;
    size_t offset = 0;  // into held_bytes_
    size_t size = 0;
  };
  const Page& page_at(uint64_t page_address);
  void overlay(uint64_t address, uint8_t* buffer, size_t size) const;
  ProcessGameMemory checks_;
  std::vector<Page> pages_;
  std::vector<Held> held_;
  std::vector<uint8_t> held_bytes_;
};

}  // namespace tarnwick
