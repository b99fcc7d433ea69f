#pragma once
// Byte buffers for large results that are written in full before anyone reads
// them (a decoded file of hundreds of MiB). Growing one leaves the new bytes
// uninitialised instead of zero-filling them, and large ones get memory of
// their own that the kernel may back with huge pages, so a fresh buffer costs
// few page faults. Everything else keeps qv::Bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <utility>
#include <vector>

namespace qv {

namespace detail {
// Buffers from this size on are mapped apart; smaller ones come from the heap.
inline constexpr size_t kLargeBufferMapped = size_t{4} << 20;
void* allocate_large_buffer(size_t bytes);  // throws std::bad_alloc
void free_large_buffer(void* p, size_t bytes) noexcept;
}  // namespace detail

template <typename T>
class LargeBufferAllocator {
 public:
  using value_type = T;
  LargeBufferAllocator() noexcept = default;
  template <typename U>
  LargeBufferAllocator(const LargeBufferAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(detail::allocate_large_buffer(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { detail::free_large_buffer(p, n * sizeof(T)); }

  // Default-initialisation: a resize leaves bytes as the memory has them.
  template <typename U>
  void construct(U* p) noexcept(noexcept(::new(static_cast<void*>(p)) U)) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <typename U>
  bool operator==(const LargeBufferAllocator<U>&) const noexcept { return true; }
};

// Backs `range` with memory now, so later writes to it take no page faults;
// does nothing where the system offers no way to. Leaves the bytes as they are.
void prefault(std::span<uint8_t> range) noexcept;

using LargeBytes = std::vector<uint8_t, LargeBufferAllocator<uint8_t>>;

// The same bytes, whichever kind of buffer holds them.
inline bool operator==(const LargeBytes& a, const std::vector<uint8_t>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace qv
