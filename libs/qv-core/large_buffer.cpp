#include "qv-core/large_buffer.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace qv {

#if defined(__linux__)

namespace {

// Mappings are whole huge pages, so every page of a buffer can be one.
constexpr size_t kHugePage = size_t{2} << 20;
constexpr uintptr_t kPage = 4096;

size_t mapped_length(size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

}  // namespace

void* detail::allocate_large_buffer(size_t bytes) {
  if (bytes < kLargeBufferMapped) return ::operator new(bytes);
  if (bytes > SIZE_MAX - 2 * kHugePage) throw std::bad_alloc();
  const size_t length = mapped_length(bytes);
  // One huge page more than needed, trimmed to a huge-page-aligned start.
  void* raw = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
  if (aligned > start) ::munmap(raw, aligned - start);
  if (const size_t tail = start + kHugePage - aligned; tail > 0) ::munmap(reinterpret_cast<void*>(aligned + length), tail);
  void* p = reinterpret_cast<void*>(aligned);
  // Advice only: where huge pages are off or short the mapping stays usable.
  (void)::madvise(p, length, MADV_HUGEPAGE);
  return p;
}

void detail::free_large_buffer(void* p, size_t bytes) noexcept {
  if (bytes < kLargeBufferMapped) return ::operator delete(p);
  ::munmap(p, mapped_length(bytes));
}

void prefault(std::span<uint8_t> range) noexcept {
#if defined(MADV_POPULATE_WRITE)
  if (range.empty()) return;
  const uintptr_t start = reinterpret_cast<uintptr_t>(range.data()) & ~(kPage - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(range.data()) + range.size();
  (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
#else
  (void)range;
#endif
}

#else

void* detail::allocate_large_buffer(size_t bytes) { return ::operator new(bytes); }
void detail::free_large_buffer(void* p, size_t) noexcept { ::operator delete(p); }
void prefault(std::span<uint8_t>) noexcept {}

#endif

}  // namespace qv
