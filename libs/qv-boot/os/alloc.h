#pragma once
// nn::mem's StandardAllocator and NumberLineAllocator served on the host: the
// guest objects are only keys, their heaps and number lines are SpanHeaps.

#include <cstdint>
#include <map>

#include "qv-boot/os/span_heap.h"

namespace qv::boot {

// The StandardAllocator family's state: a heap per initialised allocator
// object, and the sizes of blocks taken from the page arena for objects
// without one (the static allocator nnSdk would have initialised itself).
struct StandardAllocatorHeaps {
  std::map<uint64_t, SpanHeap> heaps;            // by allocator object
  std::map<uint64_t, uint64_t> reserved_blocks;  // arena block -> size asked for
};

// The NumberLineAllocator family's state: one line (granule 1) per object.
struct NumberLines {
  std::map<uint64_t, SpanHeap> lines;
};

}  // namespace qv::boot
