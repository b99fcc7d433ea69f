// SpanHeap against a byte-map model of first fit: every byte of a small region
// carries the label of the free span it belongs to (0: not free), so spans are
// runs of one label and the merge rules are relabellings. Random traces of
// allocations, frees and added ranges must give the same addresses, totals,
// spans and blocks after every step.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "qv-boot/os/span_heap.h"

namespace qv::boot {
namespace {

using Spans = std::vector<std::pair<uint64_t, uint64_t>>;

// Labels, not gaps, tell spans apart: two touching runs with different labels are two spans, and
// only free() joins them by relabelling. A byte with label 0 is either inside a block in blocks_
// or was never added, so code that must know which has to search blocks_.
class ByteMapHeap {
 public:
  // A granule of 0 becomes 1, which keeps the rounding division in allocate defined.
  ByteMapHeap(uint64_t base, uint64_t bytes, uint64_t granule)
      : base_(base), label_(bytes, 0), granule_(std::max<uint64_t>(granule, 1)) {}

  // First fit: spans() runs in address order, so the lowest span that can hold the aligned request
  // wins. A block never crosses from one span into a touching one.
  std::optional<uint64_t> allocate(uint64_t size, uint64_t align) {
    // The traces pass 0 for both size and alignment; each then counts as 1.
    size = std::max<uint64_t>(size, 1);
    align = std::max<uint64_t>(align, 1);
    for (const auto& [s, n] : spans()) {
      // Division instead of a bit mask lets the alignment be any number: a span at 8 with
      // alignment 6 gives 13 / 6 * 6 = 12.
      const uint64_t a = (s + align - 1) / align * align;
      if (a + size > s + n) continue;
      // The end address is rounded, not the size: with granule 16, one byte at 0x1008 ends at
      // 0x1010, so the block takes 8 bytes. The clamp gives the block a tail that stops short of
      // the next granule boundary.
      const uint64_t e = std::min((a + size + granule_ - 1) / granule_ * granule_, s + n);
      // Bytes before the aligned start keep their label, so an alignment gap stays allocatable.
      for (uint64_t i = a; i < e; ++i) at(i) = 0;
      blocks_[a] = SpanHeap::Allocation{size, a, e};
      return a;
    }
    return std::nullopt;
  }

  // Only the exact start of a live block is accepted; an address inside a block, or one already
  // freed, returns false and changes nothing.
  bool free(uint64_t start) {
    const auto found = blocks_.find(start);
    if (found == blocks_.end()) return false;
    // Both ends are copied out because the erase below invalidates the iterator.
    const uint64_t b = found->second.start, e = found->second.end;
    blocks_.erase(found);
    // The bounds test comes first, since at() on the byte before the region would index outside
    // label_.
    const bool left = b > base_ && at(b - 1) != 0;
    // The freed bytes take the left neighbour's label and so extend its span; without a free left
    // neighbour they start a new span.
    const uint32_t label = left ? at(b - 1) : ++labels_;
    for (uint64_t i = b; i < e; ++i) at(i) = label;
    if (e < end() && at(e) != 0) {
      const uint32_t right = at(e);
      // The whole right-hand run is relabelled, not just its first byte, or the rest would remain
      // a separate span.
      for (uint64_t i = e; i < end() && at(i) == right; ++i) at(i) = label;
    }
    return true;
  }

  // The range must lie inside the region, as at() does no bounds check; the traces clamp the count
  // for this. All bytes are tested before any is labelled, so a refused range leaves the model
  // unchanged.
  bool add_range(uint64_t first, uint64_t count) {
    if (count == 0) return false;
    for (uint64_t i = first; i < first + count; ++i) {
      if (at(i) != 0) return false;
      for (const auto& [b, block] : blocks_)
        if (block.start <= i && i < block.end) return false;
    }
    // A fresh label keeps the new range a span of its own even when it touches free bytes on
    // either side.
    const uint32_t label = ++labels_;
    for (uint64_t i = first; i < first + count; ++i) at(i) = label;
    return true;
  }

  // Rebuilds the list from the labels on each call, so it cannot drift from them; the cost is one
  // pass over the region.
  Spans spans() const {
    Spans out;
    for (uint64_t i = base_; i < end();) {
      const uint32_t label = at(i);
      uint64_t j = i + 1;
      while (j < end() && at(j) == label) ++j;
      if (label != 0) out.emplace_back(i, j - i);
      i = j;
    }
    return out;
  }
  const std::map<uint64_t, SpanHeap::Allocation>& blocks() const { return blocks_; }
  uint64_t end() const { return base_ + label_.size(); }

 private:
  // The address must be in [base_, end()).
  uint32_t& at(uint64_t address) { return label_[address - base_]; }
  uint32_t at(uint64_t address) const { return label_[address - base_]; }

  uint64_t base_;
  std::vector<uint32_t> label_;
  uint64_t granule_;
  // The last label given out. It is incremented before use, so the first label is 1 and 0 keeps
  // meaning not free.
  uint32_t labels_ = 0;
  // Ordered by start address, which is also the order expect_same demands of heap.allocations().
  std::map<uint64_t, SpanHeap::Allocation> blocks_;
};

// With no free span at all, both sums stay 0 and the heap must report 0 for each. A failed ASSERT
// leaves this helper only, not the calling test.
void expect_same(const SpanHeap& heap, const ByteMapHeap& model, int step) {
  const Spans spans = model.spans();
  uint64_t total = 0, longest = 0;
  for (const auto& [s, n] : spans) {
    total += n;
    longest = std::max(longest, n);
  }
  ASSERT_EQ(heap.free_spans(), spans) << "step " << step;
  ASSERT_EQ(heap.total_free(), total) << "step " << step;
  ASSERT_EQ(heap.largest_free(), longest) << "step " << step;
  std::vector<SpanHeap::Allocation> blocks;
  for (const auto& [start, block] : model.blocks()) blocks.push_back(block);
  ASSERT_EQ(heap.allocations(), blocks) << "step " << step;
}

TEST(SpanHeap, MatchesTheByteMapModelOnRandomTraces) {
  struct Trace {
    const char* what;
    uint64_t granule, base, bytes;
    std::vector<uint64_t> aligns;
    bool add_ranges;  // number lines grow by ranges; heaps start with their one region
  } traces[] = {
      {"allocator heap", 16, 0x1008, 4096, {0, 16, 32, 64, 256}, false},
      {"number line", 1, 0, 1024, {0, 1, 2, 3, 6, 7, 64}, true},
      {"odd granule", 24, 5, 2048, {1, 4, 5, 48}, true},
  };
  for (const auto& t : traces) {
    SCOPED_TRACE(t.what);
    for (uint32_t seed = 1; seed <= 12; ++seed) {
      SCOPED_TRACE(seed);
      std::mt19937_64 rng(seed);
      // Draws from 0 to below - 1. The argument must be at least 1, because 0 - 1 would wrap to
      // the full 64-bit range.
      auto pick = [&](uint64_t below) { return std::uniform_int_distribution<uint64_t>(0, below - 1)(rng); };
      SpanHeap heap(t.granule);
      ByteMapHeap model(t.base, t.bytes, t.granule);
      // Without this first range a number line starts empty, so early allocations must fail on
      // both sides.
      if (!t.add_ranges) {
        ASSERT_TRUE(heap.add_range(t.base, t.bytes));
        ASSERT_TRUE(model.add_range(t.base, t.bytes));
      }
      for (int step = 0; step < 600; ++step) {
        // Half the steps allocate, three in ten free and two in ten add a range; where ranges are
        // off, those two free as well.
        const uint64_t op = pick(10);
        if (op < 5) {
          // One size in four may reach almost half the region, which provokes failures; the rest
          // stay below 96. Both draws can give 0.
          const uint64_t size = pick(4) == 0 ? pick(t.bytes / 2) : pick(96);
          const uint64_t align = t.aligns[pick(t.aligns.size())];
          ASSERT_EQ(heap.allocate(size, align), model.allocate(size, align)) << "step " << step;
        } else if (op < 8 || !t.add_ranges) {
          // Mostly a live block, sometimes an address that starts none.
          uint64_t start = t.base + pick(t.bytes);
          if (!model.blocks().empty() && pick(5) != 0) {
            auto it = model.blocks().begin();
            std::advance(it, pick(model.blocks().size()));
            start = it->first;
          }
          ASSERT_EQ(heap.free(start), model.free(start)) << "step " << step;
        } else {
          const uint64_t first = t.base + pick(t.bytes);
          // Clamped to the model's region. A count of 0 can be drawn, and both sides must refuse
          // it.
          const uint64_t count = std::min(pick(200), t.base + t.bytes - first);
          ASSERT_EQ(heap.add_range(first, count), model.add_range(first, count)) << "step " << step;
        }
        expect_same(heap, model, step);
      }
    }
  }
}

// Thousands of free spans at once: the span index splits, empties and regroups its blocks.
TEST(SpanHeap, MatchesTheModelWithThousandsOfSpans) {
  constexpr uint64_t kBytes = 48'000;
  for (uint32_t seed = 1; seed <= 2; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    auto pick = [&](uint64_t below) { return std::uniform_int_distribution<uint64_t>(0, below - 1)(rng); };
    SpanHeap heap(1);
    ByteMapHeap model(0, kBytes, 1);
    ASSERT_TRUE(heap.add_range(0, kBytes));
    ASSERT_TRUE(model.add_range(0, kBytes));
    std::vector<uint64_t> starts;
    // Fills the region until a request fails. Sizes run from 3 to 8 with granule 1, so the blocks
    // lie back to back and at most 7 bytes remain at the end.
    for (;;) {
      const uint64_t size = 3 + pick(6);
      const auto a = heap.allocate(size, 1);
      ASSERT_EQ(a, model.allocate(size, 1));
      if (!a) break;
      starts.push_back(*a);
    }
    // Freeing every second block leaves a live block between the holes, so they cannot merge with
    // one another.
    for (size_t i = 0; i < starts.size(); i += 2) ASSERT_EQ(heap.free(starts[i]), model.free(starts[i]));
    ASSERT_GT(heap.free_spans().size(), 3000u);
    expect_same(heap, model, 0);
    for (int step = 1; step <= 4000; ++step) {
      if (pick(2) == 0) {
        // Most requests are 1 to 6 bytes, small enough for many of the 3 to 8 byte holes.
        const uint64_t size = pick(8) == 0 ? pick(64) : 1 + pick(6);
        const uint64_t align = pick(3) == 0 ? 4 : 1;
        ASSERT_EQ(heap.allocate(size, align), model.allocate(size, align)) << "step " << step;
      } else if (!model.blocks().empty()) {
        auto it = model.blocks().begin();
        std::advance(it, pick(model.blocks().size()));
        const uint64_t start = it->first;
        ASSERT_EQ(heap.free(start), model.free(start)) << "step " << step;
      }
      // The full comparison scans all 48,000 bytes, so it runs every 250 steps; the results of the
      // calls are still compared at each step.
      if (step % 250 == 0) expect_same(heap, model, step);
    }
    // Everything back: one span again.
    while (!model.blocks().empty()) {
      const uint64_t start = model.blocks().begin()->first;
      ASSERT_EQ(heap.free(start), model.free(start));
    }
    expect_same(heap, model, -1);
    EXPECT_EQ(heap.free_spans().size(), 1u);
  }
}

// Ranges are refused when they overlap a block handed out from any range
// before, however the ranges touched; ranges touching on either side join.
TEST(SpanHeap, AddedRangesRefuseEveryBlockInsideThem) {
  SpanHeap line(1);
  // Added out of address order, yet the allocations below must come back as 0 to 29 in order.
  for (const uint64_t first : {10u, 0u, 20u}) ASSERT_TRUE(line.add_range(first, 10));
  for (uint64_t i = 0; i < 30; ++i) ASSERT_EQ(line.allocate(1, 1), i);
  ASSERT_TRUE(line.free(12));
  // The cases run in order and build on each other: {35, 1} fits exactly between [30, 35) and [36,
  // 40), and {34, 2} then fails on the free number 34.
  const struct Case {
    uint64_t first, count;
    bool added;
  } cases[] = {
      {0, 1, false},    {29, 1, false}, {5, 2, false},  {12, 1, false},  // blocks, and the free number 12
      {25, 100, false}, {30, 5, true},  {40, 2, true},  {36, 4, true},   // touching [30, 35) is no overlap
      {35, 1, true},    {34, 2, false}, {41, 1, false}, {42, 1, true},
  };
  for (const Case& c : cases) EXPECT_EQ(line.add_range(c.first, c.count), c.added) << c.first << "+" << c.count;
  // Touching ranges stay separate spans, each as it was added.
  EXPECT_EQ(line.free_spans(), (Spans{{12, 1}, {30, 5}, {35, 1}, {36, 4}, {40, 2}, {42, 1}}));
  // Thirteen allocations take 12 first, then 30 to 41, which leaves only 42 free.
  for (uint64_t i = 30; i < 43; ++i) EXPECT_EQ(line.allocate(1, 1), i == 30 ? 12 : i - 1);
  EXPECT_FALSE(line.add_range(0, 43));
  EXPECT_TRUE(line.add_range(43, 1));
}

TEST(SpanHeap, EndsAndAlignmentsNearTheTopOfTheAddressSpace) {
  // The expected values are written out here, because the model's own rounding sum would wrap at
  // these addresses.
  SpanHeap heap(16);
  EXPECT_FALSE(heap.add_range(UINT64_MAX - 15, 17));  // would pass 2^64 - 1
  ASSERT_TRUE(heap.add_range(UINT64_MAX - 31, 31));   // [2^64 - 32, 2^64 - 1)
  // No multiple of 2^63 lies inside.
  EXPECT_EQ(heap.allocate(1, uint64_t{1} << 63), std::nullopt);
  EXPECT_EQ(heap.allocate(20, 16), UINT64_MAX - 31);
  EXPECT_EQ(heap.free_spans(), (Spans{}));  // rounding the end up to 16 would wrap: the block takes the span
  EXPECT_EQ(heap.allocation(UINT64_MAX - 31)->end, UINT64_MAX);
  EXPECT_TRUE(heap.free(UINT64_MAX - 31));
  EXPECT_EQ(heap.free_spans(), (Spans{{UINT64_MAX - 31, 31}}));
  EXPECT_FALSE(heap.free(UINT64_MAX - 31));  // a second free
}

}  // namespace
}  // namespace qv::boot
