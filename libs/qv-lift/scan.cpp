/*
 * Walks code from an entry through a worklist: a block is decoded up to its ending instruction,
 * gets edges from that instruction and from its calls, and its branch and fall-through targets
 * feed the worklist. Blocks are told apart by start address alone, so their instructions may
 * overlap. When the walk ends, the blocks are sorted by address, which has_block depends on, and
 * the function's counters are derived from them. Separately, a linear sweep gathers possible
 * starts from decoded targets and merges in a search for prologues. Addresses are byte offsets
 * into the text throughout.
 */
#include "qv-lift/scan.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <unordered_map>

namespace qv::lift {
namespace {

bool is_prologue(const Instruction& in) {
  if (in.kind == Kind::LoadStorePair) return in.rt == 29 && in.rt2 == 30 && in.mode == 1;
  if (in.kind == Kind::AddSubImm) return in.rd == 31 && in.rn == 31 && in.sub;
  return false;
}

// A word after which a new function may begin: padding or the end of the previous function.
bool ends_previous(uint32_t word, uint64_t address) {
  // A zero word counts as padding and is never decoded. Conditional branches and calls are ruled
  // out below because execution can continue at the next word, which then still belongs to the
  // same function.
  if (word == 0) return true;
  const KindInfo& kind = kind_info(decode_a64(word, address).kind);
  return kind.ends_block() && !kind.conditional() && !kind.call();  // B, BR, RET
}

// One bit per text word; counts distinct insertions.
class WordSet {
 public:
  // The bitmap is rounded up to whole 64-bit slots: 260 bytes of text are 65 words and take 2
  // slots.
  explicit WordSet(uint64_t text_size) : bits_((text_size / 4 + 63) / 64), words_(text_size / 4) {}
  // False for addresses that are unaligned or not below the text end, and for repeats.
  bool insert(uint64_t address) {
    if (address % 4 != 0 || address / 4 >= words_) return false;
    const uint64_t i = address / 4;
    uint64_t& slot = bits_[i / 64];
    const uint64_t mask = uint64_t{1} << (i % 64);
    if (slot & mask) return false;
    slot |= mask;
    ++count_;
    return true;
  }
  size_t size() const { return count_; }
  std::vector<uint64_t> sorted() const {
    std::vector<uint64_t> out;
    out.reserve(count_);
    // Clearing the lowest set bit on each turn yields ascending addresses without a sort: bit 3 of
    // slot 1 is word 67, address 268.
    for (size_t w = 0; w < bits_.size(); ++w) {
      for (uint64_t b = bits_[w]; b != 0; b &= b - 1)
        out.push_back((w * 64 + static_cast<uint64_t>(std::countr_zero(b))) * 4);
    }
    return out;
  }

 private:
  std::vector<uint64_t> bits_;
  uint64_t words_;
  size_t count_ = 0;
};

// Block starts already scanned: an open-addressed set, since functions are mostly small.
class StartSet {
 public:
  // The slot count must stay a power of two, since probing wraps with size - 1 as a mask.
  StartSet() : slots_(64, kEmpty) {}
  bool contains(uint64_t key) const {
    // The probe ends at the key or at an empty slot; it is sure to end because insert keeps at
    // least half of the slots empty.
    for (size_t i = hash(key);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == key) return true;
      if (slots_[i] == kEmpty) return false;
    }
  }
  // Does not look for the key first: scan_module asks contains before it scans a start, so each
  // start arrives once. With 64 slots, the 33rd key doubles the table.
  void insert(uint64_t key) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    place(key);
    ++count_;
  }

 private:
  static constexpr uint64_t kEmpty = ~uint64_t{0};  // never a 4-aligned start
  size_t hash(uint64_t key) const { return static_cast<size_t>((key >> 2) * 0x9E3779B97F4A7C15ull >> 32) & (slots_.size() - 1); }
  void place(uint64_t key) {
    size_t i = hash(key);
    while (slots_[i] != kEmpty) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = key;
  }
  // Keys are placed anew instead of copied across, because the wider mask changes their home
  // slots.
  void grow() {
    std::vector<uint64_t> old(slots_.size() * 2, kEmpty);
    old.swap(slots_);
    for (uint64_t key : old)
      if (key != kEmpty) place(key);
  }
  std::vector<uint64_t> slots_;
  size_t count_ = 0;
};

bool has_edge(const std::vector<Edge>& edges, const Edge& edge) {
  return std::find(edges.begin(), edges.end(), edge) != edges.end();
}

// The terminator's edges; a BR gets its table or an Unresolved edge. `branched_from` is the
// conditional branch that first led to the block, when one did.
void add_terminator_edges(ByteSpan text, std::span<const Segment> segments, uint64_t entry,
                          const RegisterConstants& constants, ScannedBlock& block,
                          std::optional<uint64_t> branched_from) {
  // The block must hold at least one instruction. Only edges and jump_table change below, so these
  // references into instructions stay valid.
  const ScannedInstruction& last = block.instructions.back();
  const Instruction& in = last.instruction;
  const uint64_t next = last.address + 4;
  // A conditional branch or BLR in the last word of the text has no readable successor and gets no
  // FallThrough edge.
  const bool next_readable = read_word(text, next).has_value();
  switch (in.kind) {
    case Kind::B:
      block.edges.push_back({in.target, EdgeKind::Branch});
      break;
    case Kind::BCond:
    case Kind::Cbz:
    case Kind::Tbz:
      block.edges.push_back({in.target, EdgeKind::Branch});
      if (next_readable) block.edges.push_back({next, EdgeKind::FallThrough});
      break;
    case Kind::Br: {
      const auto window = decode_window(text, block.start, last.address);
      block.jump_table = recover_jump_table(text, segments, constants, window, entry);
      // Compilers move a table's code out of line, behind the range check's branch: the check
      // then ends the code in front of that branch, however far back it lies.
      if (!block.jump_table && branched_from && *branched_from < block.start) {
        // The second attempt places the window decoded for the remembered branch in front of the
        // block's own instructions, so that recovery sees both as one run.
        auto joined = decode_window(text, *branched_from, *branched_from);
        joined.insert(joined.end(), block.instructions.begin(), block.instructions.end());
        block.jump_table = recover_jump_table(text, segments, constants, joined, entry);
      }
      if (block.jump_table) {
        for (uint64_t target : block.jump_table->targets) block.edges.push_back({target, EdgeKind::Branch});
      } else {
        // With no target there is nothing to follow; the edge is counted later and keeps the
        // function from being complete.
        block.edges.push_back({std::nullopt, EdgeKind::Unresolved});
      }
      break;
    }
    case Kind::Blr:
      // scan_module adds a separate IndirectCall edge for the same BLR once this function has
      // returned.
      block.edges.push_back({std::nullopt, EdgeKind::Call});
      if (next_readable) block.edges.push_back({next, EdgeKind::FallThrough});
      break;
    case Kind::Ret:
      block.edges.push_back({std::nullopt, EdgeKind::Return});
      break;
    default:
      break;
  }
}

}  // namespace

bool ScannedFunction::has_block(uint64_t address) const {
  const auto it = std::lower_bound(blocks.begin(), blocks.end(), address,
                                   [](const ScannedBlock& b, uint64_t a) { return b.start < a; });
  return it != blocks.end() && it->start == address;
}

std::vector<uint64_t> find_prologue_starts(ByteSpan text, size_t cap) {
  std::vector<uint64_t> starts;
  // The cap is tested only after a start has been stored, so zero needs its own exit.
  if (cap == 0) return starts;
  uint32_t previous = read_word(text, 0).value_or(0);
  for (uint64_t offset = 4; offset + 4 <= text.size(); offset += 4) {
    const uint32_t word = load_le<uint32_t>(text.data() + offset);
    const uint32_t before = previous;
    // Updated ahead of the early exits, so that the next word is judged by its direct neighbour
    // even when this one is skipped.
    previous = word;
    if (word == 0 || !is_prologue(decode_a64(word, offset))) continue;
    if (!ends_previous(before, offset - 4)) continue;
    starts.push_back(offset);
    if (starts.size() >= cap) break;
  }
  return starts;
}

std::vector<uint64_t> collect_candidate_starts(ByteSpan text, std::span<const Segment> segments,
                                               uint64_t entry_offset, size_t cap) {
  WordSet set(text.size());
  set.insert(entry_offset);
  for (uint64_t offset = 0; offset + 4 <= text.size() && set.size() < cap; offset += 4) {
    const uint32_t word = load_le<uint32_t>(text.data() + offset);
    const Instruction in = decode_a64(word, offset);
    switch (in.kind) {
      case Kind::B:
      case Kind::BCond:
      case Kind::Cbz:
      case Kind::Tbz:
        set.insert(in.target);
        break;
      case Kind::Bl:
        // The return point is where the dispatcher comes back in.
        if (set.insert(in.target) && set.size() >= cap) break;
        set.insert(offset + 4);
        break;
      case Kind::Br:
        for (uint64_t target : jump_targets_at(text, segments, offset)) {
          if (set.size() >= cap) break;
          set.insert(target);
        }
        break;
      default:
        break;
    }
  }
  // The sweep above stops once the set holds cap starts, and prologues may then add up to cap
  // more: a cap of 100 gives at most 200 addresses.
  size_t added = 0;
  for (uint64_t start : find_prologue_starts(text, cap)) {
    if (added >= cap) break;
    if (set.insert(start)) ++added;
  }
  return set.sorted();
}

std::optional<ScannedFunction> scan_module(ByteSpan text, std::span<const Segment> segments,
                                           uint64_t entry, uint64_t instruction_limit,
                                           std::span<const uint64_t> function_entries) {
  if (entry % 4 != 0 || !read_word(text, entry)) return std::nullopt;
  const RegisterConstants constants = register_constants(text, entry, kRegisterConstantWords);

  ScannedFunction fn;
  fn.entry = entry;
  std::vector<ScannedBlock> found;
  std::vector<uint64_t> worklist{entry};
  // Maps a block start to the B.cond whose taken edge first queued it. add_terminator_edges uses
  // it when a jump table cannot be recovered from the block alone.
  std::unordered_map<uint64_t, uint64_t> branched_from;
  size_t next = 0;
  StartSet scanned;
  uint64_t total = 0;

  while (next < worklist.size()) {
    const uint64_t start = worklist[next++];
    // Targets are queued without asking whether they are known, so a start can come up several
    // times; repeats are dropped here.
    if (scanned.contains(start) || !read_word(text, start)) continue;

    ScannedBlock block;
    block.start = start;
    block.instructions.reserve(16);  // most blocks are short
    // A run that meets the end of the text or 1024 instructions leaves terminated false. It then
    // gets no terminator edges, and the function does not count as complete.
    for (uint64_t address = start; block.instructions.size() < kMaxBlockInstructions; address += 4) {
      const auto word = read_word(text, address);
      if (!word) break;
      const ScannedInstruction& si = block.instructions.emplace_back(decode_a64(*word, address), address, *word);
      if (kind_info(si.instruction.kind).ends_block()) {
        block.terminated = true;
        break;
      }
    }
    // Scanned functions are kept for the emitter: trim blocks that carry more than a little slack.
    if (block.instructions.capacity() > block.instructions.size() + 4) block.instructions.shrink_to_fit();
    if (block.terminated) {
      const auto from = branched_from.find(start);
      add_terminator_edges(text, segments, entry, constants, block,
                           from == branched_from.end() ? std::nullopt : std::optional(from->second));
    }

    for (const ScannedInstruction& si : block.instructions) {
      Edge edge;
      if (si.instruction.kind == Kind::Bl) edge = {si.instruction.target, EdgeKind::Call};
      else if (si.instruction.kind == Kind::Blr) edge = {std::nullopt, EdgeKind::IndirectCall};
      else continue;
      // Two BLs to one target within a block leave a single Call edge.
      if (!has_edge(block.edges, edge)) block.edges.push_back(edge);
    }

    for (const Edge& edge : block.edges) {
      if (edge.kind != EdgeKind::Branch && edge.kind != EdgeKind::FallThrough) continue;
      // The entry was the first item of the worklist, so a loop back to it needs no second one.
      if (!edge.target || *edge.target == entry) continue;
      // The search needs function_entries in ascending order. The edge to the other function stays
      // in the block; only the walk stops there.
      if (std::binary_search(function_entries.begin(), function_entries.end(), *edge.target)) continue;
      if (!read_word(text, *edge.target)) continue;
      worklist.push_back(*edge.target);
      if (edge.kind == EdgeKind::Branch && block.terminated && block.instructions.back().instruction.kind == Kind::BCond)
        branched_from.try_emplace(*edge.target, block.instructions.back().address);
    }

    total += block.instructions.size();
    scanned.insert(start);
    found.push_back(std::move(block));
    // Limits are tested after a whole block has been added, and that block is kept: with a limit
    // of 100 and 90 instructions so far, a block of 20 ends the scan at 110.
    if (total > instruction_limit || found.size() > kMaxFunctionBlocks) {
      fn.budget_exhausted = true;
      break;
    }
  }

  // Blocks are found in worklist order and kept in address order.
  std::vector<uint32_t> order(found.size());
  // Indices are sorted first, so each block is moved just once into its final place. Starts are
  // distinct, which leaves one possible order.
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return found[a].start < found[b].start; });
  fn.blocks.reserve(found.size());
  for (uint32_t i : order) fn.blocks.push_back(std::move(found[i]));

  // Counts are per block, so an instruction shared by two overlapping blocks is counted in both.
  for (const ScannedBlock& block : fn.blocks) {
    if (!block.terminated) ++fn.unterminated;
    if (block.jump_table) {
      ++fn.jump_tables;
      fn.jump_table_targets += block.jump_table->targets.size();
    }
    for (const Edge& edge : block.edges) {
      if (edge.kind == EdgeKind::Unresolved) ++fn.unresolved;
      if (edge.kind == EdgeKind::IndirectCall) ++fn.indirect_calls;
    }
    for (const ScannedInstruction& si : block.instructions) {
      const KindInfo& kind = kind_info(si.instruction.kind);
      if (kind.undecoded()) ++fn.unsupported;
      if (kind.memory_access()) fn.touches_memory = true;
      if (kind.call()) fn.has_calls = true;
    }
  }
  fn.complete = fn.unresolved == 0 && fn.unterminated == 0 && !fn.budget_exhausted;
  return fn;
}

}  // namespace qv::lift
