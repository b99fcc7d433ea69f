/*
 * Hands out guest memory by rounding the cursor up to the requested alignment and moving it past
 * the block; the new cursor is stored only after every check has passed.
 */
#include "qv-lift/page_arena.h"

#include <algorithm>
#include <bit>

namespace qv::lift {

Result<uint64_t> PageArena::alloc(uint64_t size, uint64_t align) {
  // An arena filled to its limit was reserved: that is exhaustion, told as such.
  if (cursor == 0) return fail("no guest page arena was reserved for this run");
  uint64_t wanted = std::max(align, kMinAlign);
  // bit_ceil below has no result above 2^63, so larger values must be turned away first.
  if (wanted > (uint64_t{1} << 63)) return fail("page arena alignment {:#x} is larger than any guest address allows", align);
  uint64_t alignment = std::bit_ceil(wanted);
  uint64_t length = size == 0 ? 1 : size;
  uint64_t start = 0;
  uint64_t end = 0;
  // Adding alignment - 1 and clearing the low bits rounds up: cursor 0x1008 with alignment 16
  // becomes 0x1010.
  bool overflow = __builtin_add_overflow(cursor, alignment - 1, &start);
  start &= ~(alignment - 1);
  overflow = overflow || __builtin_add_overflow(start, length, &end);
  if (overflow || cursor >= limit || end > limit)
    return fail("page arena is exhausted: {:#x} bytes requested, {:#x} left", size, remaining());
  cursor = end;
  pages += length / kPageBytes + (length % kPageBytes != 0);
  return start;
}

}  // namespace qv::lift
