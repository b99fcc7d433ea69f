// Reserved address space, committed on first access. Committing the whole
// range up front would charge its full size against the system's commit limit
// (gigabytes for guest memory); instead a vectored exception handler commits
// the chunk around an access that hits a reserved page of a live range, and
// the access is retried.
#include "qv-platform/virtual_memory.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "qv-core/checked.h"
#include "qv-platform/win32/win32_util.h"

namespace qv::platform {
namespace {

// Bytes committed per fault: the charge grows a little faster than the pages
// touched, in return for far fewer faults (physical pages still come only on touch).
constexpr uint64_t kCommitChunk = 1u << 20;

struct Range {
  uintptr_t base;
  uintptr_t usable_end;  // accesses at or past this fault as usual
};

// Read by the handler under the shared lock; the handler never runs while its
// own thread holds the exclusive one, since nothing here touches a range then.
SRWLOCK ranges_lock = SRWLOCK_INIT;
std::vector<Range> ranges;

bool is_reserved_page(uintptr_t address) {
  MEMORY_BASIC_INFORMATION info{};
  return VirtualQuery(reinterpret_cast<void*>(address), &info, sizeof info) == sizeof info &&
         info.State == MEM_RESERVE;
}

LONG CALLBACK commit_on_access(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD* record = info->ExceptionRecord;
  if (record->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || record->NumberParameters < 2)
    return EXCEPTION_CONTINUE_SEARCH;
  const uintptr_t address = record->ExceptionInformation[1];
  LONG verdict = EXCEPTION_CONTINUE_SEARCH;
  AcquireSRWLockShared(&ranges_lock);
  for (const Range& r : ranges) {
    if (address < r.base || address >= r.usable_end) continue;
    // A fault on a committed page (say, executing data) is not ours to mend.
    if (!is_reserved_page(address)) break;
    const uintptr_t start = r.base + ((address - r.base) & ~(kCommitChunk - 1));
    const uintptr_t end = std::min<uintptr_t>(start + kCommitChunk, r.usable_end);
    if (VirtualAlloc(reinterpret_cast<void*>(start), end - start, MEM_COMMIT, PAGE_READWRITE))
      verdict = EXCEPTION_CONTINUE_EXECUTION;
    break;
  }
  ReleaseSRWLockShared(&ranges_lock);
  return verdict;
}

Result<void> install_handler() {
  static const void* handler = AddVectoredExceptionHandler(1, commit_on_access);
  if (!handler) return fail(win32::last_error().context("installing the memory fault handler"));
  return {};
}

// Changes the usable end of the range at `base`, adds it (old_base 0) or drops it (new_base 0).
void update_range(uintptr_t old_base, uintptr_t new_base, uintptr_t usable_end) {
  AcquireSRWLockExclusive(&ranges_lock);
  std::erase_if(ranges, [&](const Range& r) { return old_base != 0 && r.base == old_base; });
  if (new_base != 0) ranges.push_back(Range{new_base, usable_end});
  ReleaseSRWLockExclusive(&ranges_lock);
}

uint64_t allocation_granularity() {
  static const uint64_t size = [] {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return static_cast<uint64_t>(info.dwAllocationGranularity);
  }();
  return size;
}

std::optional<uint64_t> whole_pages(uint64_t bytes) { return align_up(bytes == 0 ? 1 : bytes, page_size()); }

Result<uint8_t*> reserve_range(uint64_t bytes) {
  if (bytes > static_cast<uint64_t>(SIZE_MAX)) return fail(Error::os(ERROR_NOT_ENOUGH_MEMORY));
  void* p = VirtualAlloc(nullptr, static_cast<SIZE_T>(bytes), MEM_RESERVE, PAGE_NOACCESS);
  if (!p) return fail(win32::last_error());
  return static_cast<uint8_t*>(p);
}

// Commits in `to` the pages committed in the first `bytes` of `from`, and copies them.
Result<void> copy_committed(const uint8_t* from, uint8_t* to, uint64_t bytes) {
  uint64_t offset = 0;
  while (offset < bytes) {
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(from + offset, &info, sizeof info) != sizeof info)
      return fail(win32::last_error());
    const uint64_t run = std::min<uint64_t>(info.RegionSize - (from + offset - static_cast<const uint8_t*>(info.BaseAddress)),
                                            bytes - offset);
    if (info.State == MEM_COMMIT) {
      if (!VirtualAlloc(to + offset, static_cast<SIZE_T>(run), MEM_COMMIT, PAGE_READWRITE))
        return fail(win32::last_error());
      std::memcpy(to + offset, from + offset, static_cast<size_t>(run));
    }
    offset += run;
  }
  return {};
}

}  // namespace

uint64_t page_size() {
  static const uint64_t size = [] {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return static_cast<uint64_t>(info.dwPageSize);
  }();
  return size;
}

Result<VirtualMemory> VirtualMemory::reserve(uint64_t bytes) {
  const auto size = whole_pages(bytes);
  const auto reserved = size ? align_up(*size, allocation_granularity()) : std::nullopt;
  if (!reserved) return fail(Error::os(ERROR_NOT_ENOUGH_MEMORY));
  QV_TRY(install_handler());
  VirtualMemory m;
  m.data_ = QV_TRY(reserve_range(*reserved));
  m.size_ = *size;
  m.reserved_ = *reserved;
  const auto base = reinterpret_cast<uintptr_t>(m.data_);
  update_range(0, base, base + m.size_);
  return m;
}

Result<void> VirtualMemory::resize(uint64_t bytes) {
  if (!data_) {
    *this = QV_TRY(reserve(bytes));
    return {};
  }
  const auto size = whole_pages(bytes);
  if (!size) return fail(Error::os(ERROR_NOT_ENOUGH_MEMORY));
  const auto base = reinterpret_cast<uintptr_t>(data_);
  if (*size <= reserved_) {
    update_range(base, base, base + *size);
    // Pages past the end go back, so that a later growth reads zeros there.
    if (*size < size_) VirtualFree(data_ + *size, static_cast<SIZE_T>(size_ - *size), MEM_DECOMMIT);
    size_ = *size;
    return {};
  }
  // A range cannot grow in place: move what has been committed to a larger one.
  VirtualMemory moved = QV_TRY(reserve(bytes));
  QV_TRY(copy_committed(data_, moved.data_, size_));
  *this = std::move(moved);
  return {};
}

Result<void> VirtualMemory::commit(uint64_t offset, uint64_t length) {
  offset = std::min(offset, size_);
  length = std::min(length, size_ - offset);
  if (length == 0) return {};
  if (!VirtualAlloc(data_ + offset, static_cast<SIZE_T>(length), MEM_COMMIT, PAGE_READWRITE))
    return fail(win32::last_error());
  return {};
}

void VirtualMemory::return_pages(uint64_t offset, uint64_t length) {
  VirtualFree(data_ + offset, static_cast<SIZE_T>(length), MEM_DECOMMIT);  // recommitted pages are zero
}

void VirtualMemory::release() {
  if (data_) {
    update_range(reinterpret_cast<uintptr_t>(data_), 0, 0);
    VirtualFree(data_, 0, MEM_RELEASE);
  }
  data_ = nullptr;
  size_ = reserved_ = 0;
}

}  // namespace qv::platform
