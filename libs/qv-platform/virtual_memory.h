#pragma once
// Large zero-filled memory that costs only the pages in use. The address range
// is reserved in one piece and its pages are backed once they are touched:
// on Linux an anonymous MAP_NORESERVE mapping; on Windows a MEM_RESERVE range
// whose pages an exception handler commits, a chunk at a time, on first access
// (so neither system charges the whole size up front).

#include <cstdint>

#include "qv-core/error.h"

namespace qv::platform {

// The host's page size.
uint64_t page_size();

class VirtualMemory {
 public:
  VirtualMemory() = default;
  // At least `bytes` zero-filled read/write bytes (whole pages; one page for 0).
  static Result<VirtualMemory> reserve(uint64_t bytes);

  VirtualMemory(VirtualMemory&& other) noexcept;
  VirtualMemory& operator=(VirtualMemory&& other) noexcept;
  VirtualMemory(const VirtualMemory&) = delete;
  VirtualMemory& operator=(const VirtualMemory&) = delete;
  ~VirtualMemory();

  uint8_t* data() const { return data_; }
  // The usable bytes, a whole number of pages.
  uint64_t size() const { return size_; }

  // Makes the usable length `bytes` (rounded up to pages, one page for 0),
  // keeping what the common part holds; bytes added read as zero. The memory
  // may move. On failure nothing changes.
  Result<void> resize(uint64_t bytes);
  // Backs the pages of [offset, offset + length) now. Needed only before a
  // system call fills memory not yet touched: Windows fails such a call
  // instead of faulting the pages in. Does nothing on Linux.
  Result<void> commit(uint64_t offset, uint64_t length);
  // Gives the whole pages inside [offset, offset + length) back to the system;
  // they read as zero afterwards.
  void discard(uint64_t offset, uint64_t length);

 private:
  void release();
  void return_pages(uint64_t offset, uint64_t length);  // whole pages inside size_

  uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
  uint64_t reserved_ = 0;  // the address range held (Windows may hold more than `size_`)
};

}  // namespace qv::platform
