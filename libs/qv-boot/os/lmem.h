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

void create_frame_heap_in_head(HleResult& result, lift::Interpreter& interp);  // (address, size, option, head)
void create_frame_heap(HleResult& result, lift::Interpreter& interp);          // (address, size, option)
void destroy_frame_heap(HleResult& result, lift::Interpreter& interp);
void allocate_from_frame_heap(HleResult& result, lift::Interpreter& interp);
void free_to_frame_heap(HleResult& result, lift::Interpreter& interp);

}  // namespace qv::boot::lmem
