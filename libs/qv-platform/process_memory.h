#pragma once
// Another process's memory, reached from outside it: an opened process that
// keeps its identity (a pid alone may be reused by the time it is read), reads
// and writes that move every byte or report failure, and the list of its
// readable and writable ranges.
//
// Windows: OpenProcess with query, read, write and operation rights, its
// handle the identity. Here: a pidfd and a /proc/PID folder descriptor with
// the start time from stat, memory moved by process_vm_readv/writev, which
// honour the target's page protection (a write through /proc/PID/mem would
// not: it writes a read-only page).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qv::platform {

struct MemoryRegion {
  uint64_t start = 0;  // inclusive
  uint64_t end = 0;    // exclusive
  bool operator==(const MemoryRegion&) const = default;
};

// One write of several made at once.
struct WritePiece {
  uint64_t address = 0;
  const void* bytes = nullptr;
  size_t size = 0;
};

class ProcessMemory {
 public:
  // Opens the process `pid`; none when it is gone or refused. Here its name
  // (comm) must be `name` when one is given, so a pid that changed hands
  // between the look-up and the open is not taken.
  static std::unique_ptr<ProcessMemory> open(uint32_t pid, std::string_view name = {});
  ~ProcessMemory();
  ProcessMemory(const ProcessMemory&) = delete;
  ProcessMemory& operator=(const ProcessMemory&) = delete;

  uint32_t pid() const { return pid_; }
  // Still the process that was opened: not ended, and (here) the pid not
  // handed to another process since.
  bool alive() const;
  // True only when all `size` bytes moved, and only while the opened
  // process runs.
  bool read(uint64_t address, void* buffer, size_t size) const;
  bool write(uint64_t address, const void* bytes, size_t size) const;
  // Each piece as `write` would make it, in order; the number that failed.
  // Here a run of pieces takes one system call.
  size_t write_pieces(std::span<const WritePiece> pieces) const;
  // The committed, readable and writable ranges meeting [start, end), in
  // ascending order, clipped to it. Guard, copy-on-write, read-only and
  // no-access pages are left out. Empty when start >= end.
  std::vector<MemoryRegion> writable_regions(uint64_t start, uint64_t end) const;

  struct Native;

 private:
  ProcessMemory(uint32_t pid, std::unique_ptr<Native> native);
  uint32_t pid_ = 0;
  std::unique_ptr<Native> native_;
};

// The processor count as the system reports it (GetSystemInfo here
// sysconf), which may be 0; callers apply their own floor.
unsigned reported_processor_count();

}  // namespace qv::platform
