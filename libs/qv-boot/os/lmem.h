#pragma once
// nn::lmem frame heaps, kept wholly in guest memory: the handle is the guest
// address of a 48-byte head (tag, region start and end, head and tail
// cursors, creation options) that every call reads, checks and writes back.

#include <cstdint>

#include "qv-boot/hle/registry.h"

namespace qv::boot::lmem {

// The head's first word, the bytes "FFRMPAEH" in memory order.
inline constexpr uint64_t kFrameHeapTag = 0x484541504D524646;
inline constexpr uint64_t kHeadBytes = 48;

}  // namespace qv::boot::lmem
