#include "qv-boot/os/span_heap.h"

#include <algorithm>
#include <utility>

namespace qv::boot {
namespace {

// A block splits in two when it passes kBlockSpans spans; groups have a fixed number of blocks.
constexpr size_t kBlockSpans = 64;
constexpr size_t kGroupBlocks = 32;

// The least multiple of `align` at or above `value`; nothing past 2^64 - 1.
std::optional<uint64_t> round_up(uint64_t value, uint64_t align) {
  const uint64_t over = (align & (align - 1)) == 0 ? value & (align - 1) : value % align;
  if (over == 0) return value;
  uint64_t up = 0;
  if (__builtin_add_overflow(value, align - over, &up)) return std::nullopt;
  return up;
}

}  // namespace

SpanHeap::SpanHeap(uint64_t granule) : granule_(granule == 0 ? 1 : granule) {}

// ---- The span index -----------------------------------------------------------

SpanHeap::Place SpanHeap::lower_place(uint64_t start) const {
  // The last block whose first span starts at or below `start`, else the first block.
  auto it = std::upper_bound(block_first_.begin(), block_first_.end(), start);
  const size_t b = it == block_first_.begin() ? 0 : static_cast<size_t>(it - block_first_.begin()) - 1;
  if (blocks_.empty()) return {0, 0};
  const auto& spans = blocks_[b];
  const auto at = std::lower_bound(spans.begin(), spans.end(), start,
                                   [](const Span& s, uint64_t key) { return s.start < key; });
  return {b, static_cast<size_t>(at - spans.begin())};
}

std::optional<SpanHeap::Place> SpanHeap::place_below(uint64_t key) const {
  if (blocks_.empty()) return std::nullopt;
  Place p = lower_place(key);
  if (p.index > 0) return Place{p.block, p.index - 1};
  if (p.block == 0) return std::nullopt;
  return Place{p.block - 1, blocks_[p.block - 1].size() - 1};
}

std::optional<SpanHeap::Place> SpanHeap::next_place(Place p) const {
  if (p.index + 1 < blocks_[p.block].size()) return Place{p.block, p.index + 1};
  if (p.block + 1 < blocks_.size()) return Place{p.block + 1, 0};
  return std::nullopt;
}

void SpanHeap::refresh(size_t b) {
  uint64_t longest = 0;
  for (const Span& s : blocks_[b]) longest = std::max(longest, s.length);
  block_longest_[b] = longest;
  block_first_[b] = blocks_[b].front().start;
  const size_t g = b / kGroupBlocks;
  const size_t end = std::min(blocks_.size(), (g + 1) * kGroupBlocks);
  group_longest_[g] = *std::max_element(block_longest_.begin() + static_cast<ptrdiff_t>(g * kGroupBlocks),
                                        block_longest_.begin() + static_cast<ptrdiff_t>(end));
}

void SpanHeap::grew(size_t b, uint64_t length) {
  block_first_[b] = blocks_[b].front().start;
  if (length <= block_longest_[b]) return;
  block_longest_[b] = length;
  uint64_t& group = group_longest_[b / kGroupBlocks];
  group = std::max(group, length);
}

void SpanHeap::shrank(size_t b, uint64_t old_length) {
  // Only the loss of the block's longest span needs a scan.
  if (old_length == block_longest_[b]) refresh(b);
  else block_first_[b] = blocks_[b].front().start;
}

void SpanHeap::regroup(size_t b) {
  group_longest_.resize((blocks_.size() + kGroupBlocks - 1) / kGroupBlocks);
  for (size_t g = b / kGroupBlocks; g < group_longest_.size(); ++g) {
    const size_t end = std::min(blocks_.size(), (g + 1) * kGroupBlocks);
    group_longest_[g] = *std::max_element(block_longest_.begin() + static_cast<ptrdiff_t>(g * kGroupBlocks),
                                          block_longest_.begin() + static_cast<ptrdiff_t>(end));
  }
}

void SpanHeap::insert_span(uint64_t start, uint64_t length) {
  if (blocks_.empty()) {
    blocks_.push_back({Span{start, length}});
    block_first_.push_back(start);
    block_longest_.push_back(length);
    regroup(0);
    return;
  }
  const Place p = lower_place(start);
  auto& spans = blocks_[p.block];
  spans.insert(spans.begin() + static_cast<ptrdiff_t>(p.index), Span{start, length});
  if (spans.size() <= kBlockSpans) {
    grew(p.block, length);
    return;
  }
  // Split in two halves; the upper half becomes the next block.
  std::vector<Span> upper(spans.begin() + static_cast<ptrdiff_t>(spans.size() / 2), spans.end());
  spans.resize(spans.size() / 2);
  const auto at = static_cast<ptrdiff_t>(p.block + 1);
  blocks_.insert(blocks_.begin() + at, std::move(upper));
  block_first_.insert(block_first_.begin() + at, 0);
  block_longest_.insert(block_longest_.begin() + at, 0);
  for (size_t b : {p.block, p.block + 1}) {
    uint64_t longest = 0;
    for (const Span& s : blocks_[b]) longest = std::max(longest, s.length);
    block_longest_[b] = longest;
    block_first_[b] = blocks_[b].front().start;
  }
  regroup(p.block);
}

void SpanHeap::erase_span(Place p) {
  auto& spans = blocks_[p.block];
  const uint64_t length = spans[p.index].length;
  spans.erase(spans.begin() + static_cast<ptrdiff_t>(p.index));
  if (!spans.empty()) {
    shrank(p.block, length);
    return;
  }
  const auto at = static_cast<ptrdiff_t>(p.block);
  blocks_.erase(blocks_.begin() + at);
  block_first_.erase(block_first_.begin() + at);
  block_longest_.erase(block_longest_.begin() + at);
  regroup(p.block);
}

std::optional<SpanHeap::Place> SpanHeap::first_fit(uint64_t size, uint64_t align) const {
  // A group or block whose longest span is shorter than the request holds no fit at any alignment.
  for (size_t g = 0; g < group_longest_.size(); ++g) {
    if (group_longest_[g] < size) continue;
    const size_t end = std::min(blocks_.size(), (g + 1) * kGroupBlocks);
    for (size_t b = g * kGroupBlocks; b < end; ++b) {
      if (block_longest_[b] < size) continue;
      const auto& spans = blocks_[b];
      for (size_t i = 0; i < spans.size(); ++i) {
        const Span& n = spans[i];
        if (n.length < size) continue;
        const auto a = round_up(n.start, align);
        if (a && *a - n.start <= n.length && size <= n.length - (*a - n.start)) return Place{b, i};
      }
    }
  }
  return std::nullopt;
}

// ---- The block table ----------------------------------------------------------

size_t SpanHeap::BlockTable::home(uint64_t start) const {
  // Fibonacci hashing: starts share their low bits (the granule), the product's top bits do not.
  return static_cast<size_t>((start * 0x9E3779B97F4A7C15ull) >> 32) & (slots_.size() - 1);
}

const SpanHeap::Allocation* SpanHeap::BlockTable::find(uint64_t start) const {
  if (slots_.empty() || start == kEmpty) return nullptr;
  for (size_t i = home(start);; i = (i + 1) & (slots_.size() - 1)) {
    const Allocation& s = slots_[i];
    if (s.start == start) return &s;
    if (s.start == kEmpty) return nullptr;
  }
}

SpanHeap::Allocation* SpanHeap::BlockTable::find(uint64_t start) {
  return const_cast<Allocation*>(std::as_const(*this).find(start));
}

void SpanHeap::BlockTable::grow() {
  std::vector<Allocation> old = std::move(slots_);
  slots_.assign(old.empty() ? 64 : old.size() * 2, Allocation{0, kEmpty, 0});
  count_ = 0;
  for (const Allocation& s : old)
    if (s.start != kEmpty) insert(s);
}

void SpanHeap::BlockTable::insert(const Allocation& block) {
  if (2 * (count_ + 1) > slots_.size()) grow();  // at most half full
  size_t i = home(block.start);
  while (slots_[i].start != kEmpty) i = (i + 1) & (slots_.size() - 1);
  slots_[i] = block;
  ++count_;
}

void SpanHeap::BlockTable::erase(Allocation* block) {
  // Backward-shift deletion: later slots of the same probe run move up, so no tombstones.
  const size_t mask = slots_.size() - 1;
  size_t hole = static_cast<size_t>(block - slots_.data());
  for (size_t i = (hole + 1) & mask; slots_[i].start != kEmpty; i = (i + 1) & mask) {
    const size_t want = home(slots_[i].start);
    // Slot i stays when its home lies in (hole, i], cyclically; otherwise it fills the hole.
    const bool stays = hole <= i ? (hole < want && want <= i) : (hole < want || want <= i);
    if (stays) continue;
    slots_[hole] = slots_[i];
    hole = i;
  }
  slots_[hole].start = kEmpty;
  --count_;
}

// ---- The heap -----------------------------------------------------------------

std::optional<uint64_t> SpanHeap::allocate(uint64_t size, uint64_t align) {
  size = std::max<uint64_t>(size, 1);
  align = std::max<uint64_t>(align, 1);
  const auto found = first_fit(size, align);
  if (!found) return std::nullopt;
  Span& span = at(*found);
  const uint64_t s = span.start;
  const uint64_t end = s + span.length;
  const uint64_t a = *round_up(s, align);
  // The end goes up to the granule, but never past the span.
  const auto rounded = round_up(a + size, granule_);
  const uint64_t e = rounded && *rounded <= end ? *rounded : end;

  total_free_ -= e - a;
  const uint64_t old_length = span.length;
  if (a == s && e == end) {
    erase_span(*found);
  } else if (a == s) {
    // The rest keeps its place: its start moves up, past no other span.
    span.start = e;
    span.length = end - e;
    shrank(found->block, old_length);
  } else {
    span.length = a - s;
    shrank(found->block, old_length);
    if (e < end) insert_span(e, end - e);
  }
  allocations_.insert(Allocation{size, a, e});
  return a;
}

bool SpanHeap::free(uint64_t start) {
  Allocation* found = allocations_.find(start);
  if (!found) return false;
  const uint64_t b = found->start;
  const uint64_t e = found->end;
  allocations_.erase(found);
  total_free_ += e - b;

  // No span starts inside [b, e): the neighbours are the last span below b and the one after it.
  const auto left = place_below(b);
  std::optional<Place> right = left ? next_place(*left) : (blocks_.empty() ? std::nullopt : std::optional<Place>(Place{}));
  if (right && at(*right).start != e) right.reset();
  const bool joins_left = left && at(*left).start + at(*left).length == b;
  if (joins_left) {
    at(*left).length += (e - b) + (right ? at(*right).length : 0);
    grew(left->block, at(*left).length);
    if (right) erase_span(*right);
  } else if (right) {
    at(*right).start = b;
    at(*right).length += e - b;
    grew(right->block, at(*right).length);
  } else {
    insert_span(b, e - b);
  }
  return true;
}

bool SpanHeap::add_range(uint64_t first, uint64_t count) {
  uint64_t end = 0;
  if (count == 0 || __builtin_add_overflow(first, count, &end)) return false;
  // Spans and blocks are disjoint and ordered: only the last one starting below `end` can reach `first`.
  if (const auto below = place_below(end); below && at(*below).start + at(*below).length > first) return false;
  // Every allocated block lies in a range added before, so the ranges answer for
  // the blocks in one ordered lookup: a walk of the blocks made a run of
  // additions cost the square of its length.
  auto after = ranges_.upper_bound(first);
  if (after != ranges_.end() && after->first < end) return false;
  if (after != ranges_.begin() && std::prev(after)->second > first) return false;
  // Touching ranges merge: a line grown range by range keeps one entry.
  uint64_t start = first, stop = end;
  if (after != ranges_.end() && after->first == end) {
    stop = after->second;
    after = ranges_.erase(after);
  }
  if (after != ranges_.begin() && std::prev(after)->second == first) {
    std::prev(after)->second = stop;
  } else {
    ranges_.emplace_hint(after, start, stop);
  }
  insert_span(first, count);
  total_free_ += count;
  return true;
}

namespace {
// A span block's vector holds at most kBlockSpans + 1 spans, so its capacity
// stays below twice that; beside it sit its first start and longest span.
constexpr uint64_t kSpanBlockBytes = sizeof(std::vector<uint64_t>) + 2 * (kBlockSpans + 1) * 16 + 2 * sizeof(uint64_t);
// A node of the added ranges' map: its two words, the tree's links and colour, the allocator's header.
constexpr uint64_t kRangeBytes = 2 * sizeof(uint64_t) + 4 * sizeof(void*) + 16;
}  // namespace

uint64_t SpanHeap::host_bytes() const {
  static_assert(sizeof(Span) == 16, "kSpanBlockBytes counts 16-byte spans");
  return sizeof(SpanHeap) + allocations_.slots() * sizeof(Allocation) + blocks_.size() * kSpanBlockBytes +
         ranges_.size() * kRangeBytes;
}

uint64_t SpanHeap::host_bytes_with_one_more() const {
  const size_t slots = allocations_.slots();
  const size_t table = 2 * (allocations_.size() + 1) > slots ? (slots == 0 ? 64 : 2 * slots) : slots;
  return sizeof(SpanHeap) + table * sizeof(Allocation) + (blocks_.size() + 1) * kSpanBlockBytes +
         (ranges_.size() + 1) * kRangeBytes;
}

uint64_t SpanHeap::largest_free() const {
  return group_longest_.empty() ? 0 : *std::max_element(group_longest_.begin(), group_longest_.end());
}

const SpanHeap::Allocation* SpanHeap::allocation(uint64_t start) const { return allocations_.find(start); }

std::vector<SpanHeap::Allocation> SpanHeap::allocations() const {
  std::vector<Allocation> blocks;
  blocks.reserve(allocations_.size());
  allocations_.for_each([&](const Allocation& block) { blocks.push_back(block); });
  std::ranges::sort(blocks, {}, &Allocation::start);
  return blocks;
}

std::vector<std::pair<uint64_t, uint64_t>> SpanHeap::free_spans() const {
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  for (const auto& block : blocks_)
    for (const Span& s : block) spans.emplace_back(s.start, s.length);
  return spans;
}

}  // namespace qv::boot
