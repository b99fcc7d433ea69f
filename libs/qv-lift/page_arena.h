#pragma once
// The bump allocator from which handlers take guest memory of their own
// (thread stacks, thread-local regions, host objects). It only moves upward.

#include <cstdint>

#include "qv-core/error.h"

namespace qv::lift {

struct PageArena {
  uint64_t cursor = 0;  // next free guest address; 0 means no arena was reserved
  uint64_t limit = 0;   // first address past the arena
  uint64_t pages = 0;   // 4 KiB pages handed out so far

  static constexpr uint64_t kPageBytes = 4096;
  static constexpr uint64_t kMinAlign = 16;

  void reserve(uint64_t start, uint64_t end) {
    cursor = start;
    limit = end;
  }
  bool reserved() const { return cursor != 0; }
  uint64_t remaining() const { return cursor < limit ? limit - cursor : 0; }

  // Guest address of `size` fresh bytes aligned to at least max(align, 16).
  // A failed request leaves the arena unchanged.
  Result<uint64_t> alloc(uint64_t size, uint64_t align);
};

}  // namespace qv::lift
