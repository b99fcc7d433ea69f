/*
 * Hands out address ranges from a treap of free spans and keeps the allocated blocks in a hash map
 * by start. Allocation takes the lowest span that fits, trims or removes it and records the block;
 * freeing looks the block up and joins it to the spans it touches. The search is steered by the
 * longest length stored per subtree, so each change to a length or a child link must be followed
 * by a recomputation from that node up to the root. Allocating and freeing share one scratch path,
 * and both keep the free total in step with the tree.
 */
#include "qv-boot/span_heap.h"

#include <algorithm>

namespace qv::boot {
namespace {

// A fixed pseudo-random heap priority per node index (the splitmix64 finaliser).
uint64_t priority(uint32_t index) {
  // The mixing is one-to-one, so two indexes never tie, and the same sequence of operations gives
  // the same tree shape on every run.
  uint64_t z = index + 0x9E3779B97F4A7C15u;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

// The least multiple of `align` at or above `value`; nothing past 2^64 - 1.
std::optional<uint64_t> round_up(uint64_t value, uint64_t align) {
  // `align` must not be 0; the callers raise 0 to 1 first. Rounding 10 up to 4 takes the mask
  // (over 2, result 12), up to 6 the remainder (over 4, result 12).
  const uint64_t over = (align & (align - 1)) == 0 ? value & (align - 1) : value % align;
  if (over == 0) return value;
  uint64_t up = 0;
  if (__builtin_add_overflow(value, align - over, &up)) return std::nullopt;
  return up;
}

}  // namespace

SpanHeap::SpanHeap(uint64_t granule) : granule_(granule == 0 ? 1 : granule) {}

// ---- The span tree ------------------------------------------------------------

uint32_t SpanHeap::make_node(uint64_t start, uint64_t length) {
  uint32_t index = 0;
  if (!unused_.empty()) {
    index = unused_.back();
    unused_.pop_back();
  } else {
    index = static_cast<uint32_t>(nodes_.size());
    nodes_.emplace_back();
  }
  nodes_[index] = Node{start, length, length, 0, 0};
  return index;
}

void SpanHeap::pull(uint32_t t) {
  Node& n = nodes_[t];
  // Node 0 stands in for an empty child and has to keep a longest of 0, which is why no test for
  // it is needed.
  n.longest = std::max({n.length, nodes_[n.left].longest, nodes_[n.right].longest});
}

void SpanHeap::pull_path(const Path& path) {
  // Deepest node first, because each parent reads the result of its children.
  for (auto it = path.rbegin(); it != path.rend(); ++it) pull(*it);
}

void SpanHeap::split(uint32_t t, uint64_t key, uint32_t& below, uint32_t& rest) {
  if (t == 0) {
    below = rest = 0;
    return;
  }
  if (nodes_[t].start < key) {
    // The child is passed by value as the subtree and by reference as an output. The references
    // stay valid because splitting adds no nodes. Starts 10, 20, 30 split at 20 give {10} and {20,
    // 30}.
    split(nodes_[t].right, key, nodes_[t].right, rest);
    below = t;
  } else {
    split(nodes_[t].left, key, below, nodes_[t].left);
    rest = t;
  }
  pull(t);
}

uint32_t SpanHeap::merge(uint32_t a, uint32_t b) {
  if (a == 0) return b;
  if (b == 0) return a;
  // Every start in `a` must lie below every start in `b`; only priorities are compared here.
  if (priority(a) > priority(b)) {
    nodes_[a].right = merge(nodes_[a].right, b);
    pull(a);
    return a;
  }
  nodes_[b].left = merge(a, nodes_[b].left);
  pull(b);
  return b;
}

uint32_t SpanHeap::insert(uint32_t t, uint32_t item) {
  if (t == 0) return item;
  const uint64_t key = nodes_[item].start;
  if (priority(item) > priority(t)) {
    // The item outranks this subtree, so it becomes its root and the two halves become its
    // children.
    split(t, key, nodes_[item].left, nodes_[item].right);
    pull(item);
    return item;
  }
  if (key < nodes_[t].start) nodes_[t].left = insert(nodes_[t].left, item);
  else nodes_[t].right = insert(nodes_[t].right, item);
  pull(t);
  return t;
}

uint32_t SpanHeap::erase(uint32_t t, uint64_t key) {
  if (t == 0) return 0;
  if (nodes_[t].start == key) {
    const uint32_t joined = merge(nodes_[t].left, nodes_[t].right);
    // The index can be reused by the next make_node, so it must already be out of the tree.
    unused_.push_back(t);
    return joined;
  }
  if (key < nodes_[t].start) nodes_[t].left = erase(nodes_[t].left, key);
  else nodes_[t].right = erase(nodes_[t].right, key);
  pull(t);
  return t;
}

void SpanHeap::insert_span(uint64_t start, uint64_t length) { root_ = insert(root_, make_node(start, length)); }
void SpanHeap::erase_span(uint64_t start) { root_ = erase(root_, start); }

bool SpanHeap::first_fit(uint32_t t, uint64_t size, uint64_t align, Path& path) const {
  // A subtree whose longest span is shorter than the request holds no fit at any alignment.
  if (t == 0 || nodes_[t].longest < size) return false;
  path.push_back(t);
  const Node& n = nodes_[t];
  // The left side goes first, which makes the result the lowest address. On success the path ends
  // at the chosen node.
  if (first_fit(n.left, size, align, path)) return true;
  if (n.length >= size) {
    const auto a = round_up(n.start, align);
    // The gap is compared first so the subtraction cannot wrap. Span 10 of length 20, size 8,
    // align 16: start 16, gap 6, and 8 fits in the 14 left.
    if (a && *a - n.start <= n.length && size <= n.length - (*a - n.start)) return true;
  }
  if (first_fit(n.right, size, align, path)) return true;
  path.pop_back();
  return false;
}

SpanHeap::Path SpanHeap::path_below(uint64_t key) const {
  Path path;
  size_t found = 0;
  for (uint32_t t = root_; t != 0;) {
    path.push_back(t);
    if (nodes_[t].start < key) {
      found = path.size();
      t = nodes_[t].right;
    } else {
      t = nodes_[t].left;
    }
  }
  // Cut back to the last node where the walk turned right, which has the greatest start below
  // `key`.
  path.resize(found);
  return path;
}

// ---- The heap -----------------------------------------------------------------

std::optional<uint64_t> SpanHeap::allocate(uint64_t size, uint64_t align) {
  size = std::max<uint64_t>(size, 1);
  align = std::max<uint64_t>(align, 1);
  Path& path = scratch_;
  path.clear();
  if (!first_fit(root_, size, align, path)) return std::nullopt;
  const uint32_t t = path.back();
  const uint64_t s = nodes_[t].start;
  const uint64_t end = s + nodes_[t].length;
  const uint64_t a = *round_up(s, align);
  // The end goes up to the granule, but never past the span.
  const auto rounded = round_up(a + size, granule_);
  // With granule 16 and a span of 0x100 to 0x118, a request for 0x14 bytes would round to 0x120,
  // so the block ends at 0x118.
  const uint64_t e = rounded && *rounded <= end ? *rounded : end;

  total_free_ -= e - a;
  if (a == s && e == end) {
    erase_span(s);
  } else if (a == s) {
    // The rest keeps the node: its start moves up, past no other span.
    nodes_[t].start = e;
    nodes_[t].length = end - e;
    pull_path(path);
  } else {
    nodes_[t].length = a - s;
    // Must run before the insertion, which can rearrange the tree and leave this path out of date.
    pull_path(path);
    if (e < end) insert_span(e, end - e);
  }
  allocations_.emplace(a, Allocation{size, a, e});
  return a;
}

bool SpanHeap::free(uint64_t start) {
  const auto found = allocations_.find(start);
  if (found == allocations_.end()) return false;
  const uint64_t b = found->second.start;
  const uint64_t e = found->second.end;
  allocations_.erase(found);
  total_free_ += e - b;

  // No span starts inside [b, e), so the spans either side lie on one path from the root.
  Path& path = scratch_;
  path.clear();
  size_t below = 0, above = 0;  // depths of the two neighbours on the path, 0 for none
  for (uint32_t t = root_; t != 0;) {
    path.push_back(t);
    if (nodes_[t].start < b) {
      below = path.size();
      t = nodes_[t].right;
    } else {
      above = path.size();
      t = nodes_[t].left;
    }
  }
  const uint32_t left = below ? path[below - 1] : 0;
  const uint32_t right = above ? path[above - 1] : 0;
  const bool joins_left = left && nodes_[left].start + nodes_[left].length == b;
  const bool joins_right = right && nodes_[right].start == e;
  if (joins_left) {
    nodes_[left].length += (e - b) + (joins_right ? nodes_[right].length : 0);
    // Without this the pull would count the right span twice, once by itself and once inside the
    // grown left one.
    if (joins_right) nodes_[right].length = 0;  // erased below; until then it holds nothing
    pull_path(path);
    if (joins_right) erase_span(e);
  } else if (joins_right) {
    // Moving the start down keeps the tree order, since no other span starts between `b` and the
    // old start.
    nodes_[right].start = b;
    nodes_[right].length += e - b;
    pull_path(path);
  } else {
    insert_span(b, e - b);
  }
  return true;
}

bool SpanHeap::add_range(uint64_t first, uint64_t count) {
  uint64_t end = 0;
  if (count == 0 || __builtin_add_overflow(first, count, &end)) return false;
  // Spans and blocks are disjoint and ordered: only the last one starting below `end` can reach `first`.
  if (const Path below = path_below(end); !below.empty()) {
    const Node& n = nodes_[below.back()];
    if (n.start + n.length > first) return false;
  }
  for (const auto& [start, block] : allocations_)
    if (block.start < end && first < block.end) return false;
  insert_span(first, count);
  total_free_ += count;
  return true;
}

uint64_t SpanHeap::largest_free() const { return nodes_[root_].longest; }

const SpanHeap::Allocation* SpanHeap::allocation(uint64_t start) const {
  const auto found = allocations_.find(start);
  return found == allocations_.end() ? nullptr : &found->second;
}

std::vector<SpanHeap::Allocation> SpanHeap::allocations() const {
  std::vector<Allocation> blocks;
  blocks.reserve(allocations_.size());
  for (const auto& [start, block] : allocations_) blocks.push_back(block);
  std::ranges::sort(blocks, {}, &Allocation::start);
  return blocks;
}

std::vector<std::pair<uint64_t, uint64_t>> SpanHeap::free_spans() const {
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  std::vector<uint32_t> stack;
  // An in-order walk with its own stack: go left as far as possible, emit, then turn right.
  for (uint32_t t = root_; t != 0 || !stack.empty();) {
    for (; t != 0; t = nodes_[t].left) stack.push_back(t);
    t = stack.back();
    stack.pop_back();
    spans.emplace_back(nodes_[t].start, nodes_[t].length);
    t = nodes_[t].right;
  }
  return spans;
}

}  // namespace qv::boot
