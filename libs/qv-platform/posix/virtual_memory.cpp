// An anonymous private mapping without swap reservation (MAP_NORESERVE): the
// kernel backs a page on first touch, with zeros.
#include "qv-platform/virtual_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "qv-core/checked.h"

namespace qv::platform {
namespace {

// Zero counts as one byte, because mmap refuses an empty length. With pages of 4096 bytes, 0 and 1
// give 4096 and 4097 gives 8192. Empty when the rounded size cannot be represented.
std::optional<uint64_t> whole_pages(uint64_t bytes) {
  auto rounded = align_up(bytes == 0 ? 1 : bytes, page_size());
  if (!rounded || *rounded > static_cast<uint64_t>(SIZE_MAX)) return std::nullopt;
  return rounded;
}

}  // namespace

uint64_t page_size() {
  static const uint64_t size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return size;
}

Result<VirtualMemory> VirtualMemory::reserve(uint64_t bytes) {
  const auto size = whole_pages(bytes);
  if (!size) return fail(Error::os(ENOMEM));
  void* p = mmap(nullptr, *size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return fail(Error::os(errno));
  VirtualMemory m;
  m.data_ = static_cast<uint8_t*>(p);
  m.size_ = m.reserved_ = *size;
  return m;
}

Result<void> VirtualMemory::resize(uint64_t bytes) {
  if (!data_) {
    *this = QV_TRY(reserve(bytes));
    return {};
  }
  const auto size = whole_pages(bytes);
  if (!size) return fail(Error::os(ENOMEM));
  if (*size == size_) return {};
  // The mapping may move, so pointers into the old range are void after a success. On failure the
  // old mapping stays, and the members still describe it.
  void* p = mremap(data_, size_, *size, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) return fail(Error::os(errno));
  data_ = static_cast<uint8_t*>(p);
  size_ = reserved_ = *size;
  return {};
}

Result<void> VirtualMemory::commit(uint64_t, uint64_t) { return {}; }

// The start must lie on a page boundary, which madvise demands. The range stays mapped and usable.
void VirtualMemory::return_pages(uint64_t offset, uint64_t length) {
  madvise(data_ + offset, length, MADV_DONTNEED);  // private anonymous pages read back as zero
}

// Clearing the members makes a second call do nothing and lets a later resize reserve anew.
void VirtualMemory::release() {
  if (data_) munmap(data_, size_);
  data_ = nullptr;
  size_ = reserved_ = 0;
}

}  // namespace qv::platform
