#pragma once
// SpanHeap: first-fit allocation of guest address ranges (or numbers) held
// wholly on the host; the guest's bytes are never touched. It serves the
// StandardAllocator heaps (granule 16) and the number lines (granule 1).
//
// The free spans sit in address order in blocks of a few dozen, each block
// and each group of blocks knowing its longest span, so the first span that
// can hold a request is found by skipping whole groups and blocks too short
// for it, in memory that is read in order.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace qv::boot {

class SpanHeap {
 public:
  struct Allocation {
    uint64_t size = 0;   // as asked for
    uint64_t start = 0;  // the block's first address
    uint64_t end = 0;    // one past its last, the end rounded up to the granule

    bool operator==(const Allocation&) const = default;
  };

  // A granule of 0 counts as 1.
  explicit SpanHeap(uint64_t granule = 1);

  // The first span, by address, that holds `size` bytes at a multiple of
  // `align` (0 counts as 1; any value, not only powers of two); nothing when
  // none does. A size of 0 counts as 1. The alignment gap below the block
  // stays a free span of its own.
  std::optional<uint64_t> allocate(uint64_t size, uint64_t align);
  // Returns the block at `start` to the free spans, merged with a free span
  // ending at its start and one starting at its end; false when no block starts there.
  bool free(uint64_t start);
  // Adds [first, first + count) as a free span of its own (touching spans are
  // not merged); false when count is 0, the end passes 2^64 - 1, or it
  // overlaps a free span or an allocated block.
  bool add_range(uint64_t first, uint64_t count);

  uint64_t largest_free() const;
  uint64_t total_free() const { return total_free_; }
  // Host bytes the bookkeeping may hold now, and with one more block (the
  // block table doubles when half full, a span block may split): an upper
  // bound, so a budget checked against it is never passed.
  uint64_t host_bytes() const;
  uint64_t host_bytes_with_one_more() const;
  uint64_t granule() const { return granule_; }

  const Allocation* allocation(uint64_t start) const;
  // Every allocated block, ascending by start.
  std::vector<Allocation> allocations() const;
  // Every free span as (start, length), ascending.
  std::vector<std::pair<uint64_t, uint64_t>> free_spans() const;

 private:
  struct Span {
    uint64_t start = 0;
    uint64_t length = 0;
  };
  struct Place {
    size_t block = 0, index = 0;
  };

  // Where a span starting at `start` is or would go: the first span at or above it.
  Place lower_place(uint64_t start) const;
  // The last span starting below `key`; nothing when there is none.
  std::optional<Place> place_below(uint64_t key) const;
  std::optional<Place> next_place(Place p) const;
  Span& at(Place p) { return blocks_[p.block][p.index]; }
  const Span& at(Place p) const { return blocks_[p.block][p.index]; }
  void insert_span(uint64_t start, uint64_t length);
  void erase_span(Place p);
  // After a span of block `b` changed: the block's first start and its and its group's longest,
  // in full, or after a span grew to `length`, or after one of `old_length` shrank or went.
  void refresh(size_t b);
  void grew(size_t b, uint64_t length);
  void shrank(size_t b, uint64_t old_length);
  // After blocks were added or removed from `b` on: every group from b's on.
  void regroup(size_t b);
  std::optional<Place> first_fit(uint64_t size, uint64_t align) const;

  // The blocks, ascending and never empty, and beside them what the searches read: each
  // block's first start and longest span, and each group's longest.
  std::vector<std::vector<Span>> blocks_;
  std::vector<uint64_t> block_first_;
  std::vector<uint64_t> block_longest_;
  std::vector<uint64_t> group_longest_;  // of blocks [g * kGroupBlocks, (g + 1) * kGroupBlocks)
  // The allocated blocks by start: open addressing with linear probing, the
  // blocks held in the table itself, so a free costs one or two cache lines.
  // add_range asks whether a block overlaps a new range of the ranges added
  // so far instead, which hold every block.
  class BlockTable {
   public:
    Allocation* find(uint64_t start);
    const Allocation* find(uint64_t start) const;
    void insert(const Allocation& block);  // its start must not be in the table
    void erase(Allocation* block);         // a pointer find gave
    size_t size() const { return count_; }
    size_t slots() const { return slots_.size(); }
    template <typename Visit>
    void for_each(Visit&& visit) const {
      for (const Allocation& s : slots_)
        if (s.start != kEmpty) visit(s);
    }

   private:
    // No block starts at 2^64 - 1: it would end past the address space.
    static constexpr uint64_t kEmpty = UINT64_MAX;
    size_t home(uint64_t start) const;
    void grow();
    std::vector<Allocation> slots_;
    size_t count_ = 0;
  };
  BlockTable allocations_;
  std::map<uint64_t, uint64_t> ranges_;  // the ranges added, start -> end, touching ones merged
  uint64_t granule_ = 1;
  uint64_t total_free_ = 0;
};

}  // namespace qv::boot
