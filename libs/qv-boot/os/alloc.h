#pragma once
// nn::mem's StandardAllocator and NumberLineAllocator served on the host: the
// guest objects are only keys, their heaps and number lines are SpanHeaps.

#include <cstdint>
#include <map>

#include "qv-boot/os/span_heap.h"

namespace qv::boot {

// What the allocators' bookkeeping may hold on the host in one run: this, or
// the size of guest memory when that is less, so no heap can cost the host
// more than the guest's own memory however small its blocks.
inline constexpr uint64_t kHeapBookkeepingBudget = uint64_t{256} << 20;
// Host bytes counted for each allocator object and each arena block kept by address.
inline constexpr uint64_t kHeapRecordBytes = 96;

// The StandardAllocator family's state: a heap per initialised allocator
// object, and the sizes of blocks taken from the page arena for objects
// without one (the static allocator nnSdk would have initialised itself).
struct StandardAllocatorHeaps {
  std::map<uint64_t, SpanHeap> heaps;            // by allocator object
  std::map<uint64_t, uint64_t> reserved_blocks;  // arena block -> size asked for
  uint64_t held_bytes = 0;  // the heaps' host_bytes and kHeapRecordBytes per record
};

// The NumberLineAllocator family's state: one line (granule 1) per object.
struct NumberLines {
  std::map<uint64_t, SpanHeap> lines;
  uint64_t held_bytes = 0;  // as above, per line
};

}  // namespace qv::boot
