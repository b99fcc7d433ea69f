#pragma once
// SpanHeap: first-fit allocation of guest address ranges (or numbers) held
// wholly on the host; the guest's bytes are never touched. It serves the
// StandardAllocator heaps (granule 16) and the number lines (granule 1).
//
// The free spans sit in a tree ordered by start in which every subtree knows
// its longest span, so the first span that can hold a request is found
// without walking every smaller span below it.

#include <cstdint>
#include <unordered_map>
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
  uint64_t granule() const { return granule_; }

  const Allocation* allocation(uint64_t start) const;
  // Every allocated block, ascending by start.
  std::vector<Allocation> allocations() const;
  // Every free span as (start, length), ascending.
  std::vector<std::pair<uint64_t, uint64_t>> free_spans() const;

 private:
  // A treap in one node pool; index 0 is the empty tree. A node's heap
  // priority is a hash of its index, so it needs no field of its own.
  struct Node {
    uint64_t start = 0;
    uint64_t length = 0;
    uint64_t longest = 0;  // of the subtree
    uint32_t left = 0;
    uint32_t right = 0;
  };
  using Path = std::vector<uint32_t>;

  uint32_t make_node(uint64_t start, uint64_t length);
  void pull(uint32_t t);
  void pull_path(const Path& path);
  void split(uint32_t t, uint64_t key, uint32_t& below, uint32_t& rest);
  uint32_t merge(uint32_t a, uint32_t b);
  uint32_t insert(uint32_t t, uint32_t item);
  uint32_t erase(uint32_t t, uint64_t key);
  void insert_span(uint64_t start, uint64_t length);
  void erase_span(uint64_t start);
  bool first_fit(uint32_t t, uint64_t size, uint64_t align, Path& path) const;
  // The path to the span with the greatest start below `key`; empty when there is none.
  Path path_below(uint64_t key) const;

  std::vector<Node> nodes_{Node{}};
  std::vector<uint32_t> unused_;
  uint32_t root_ = 0;
  Path scratch_;  // the path of the operation under way, kept to save allocations
  // By start. Frees look blocks up by start alone; only add_range needs them
  // in order, and it is rare (a number line's ranges), so it walks them.
  std::unordered_map<uint64_t, Allocation> allocations_;
  uint64_t granule_ = 1;
  uint64_t total_free_ = 0;
};

}  // namespace qv::boot
