/*
 * Moves hand the address range over and leave the source empty, and discard trims a request to
 * whole pages inside the range before return_pages gets it.
 */
#include "qv-platform/virtual_memory.h"

#include <algorithm>
#include <utility>

namespace qv::platform {

VirtualMemory::VirtualMemory(VirtualMemory&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      reserved_(std::exchange(other.reserved_, 0)) {}

VirtualMemory& VirtualMemory::operator=(VirtualMemory&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    reserved_ = std::exchange(other.reserved_, 0);
  }
  return *this;
}

VirtualMemory::~VirtualMemory() { release(); }

void VirtualMemory::discard(uint64_t offset, uint64_t length) {
  offset = std::min(offset, size_);
  const uint64_t end = offset + std::min(length, size_ - offset);
  const uint64_t mask = page_size() - 1;
  // With 4096-byte pages, offset 100 and length 10000 give first 4096 and last 8192: one page goes
  // back, the partly covered ones keep their bytes.
  const uint64_t first = (offset + mask) & ~mask;  // size_ is whole pages: no overflow
  const uint64_t last = end & ~mask;
  if (last > first) return_pages(first, last - first);
}

}  // namespace qv::platform
