// nn::mem allocators on the host. A StandardAllocator the game initialises
// over its own region gets a SpanHeap over it; one never initialised takes
// its blocks from the run's page arena. A NumberLineAllocator is a SpanHeap
// of integers. No guest byte of either object is read or written.

#include "qv-boot/os/alloc.h"

#include <algorithm>
#include <bit>
#include <string_view>

#include <fmt/format.h>

#include "qv-boot/hle/abi.h"
#include "qv-boot/hle/host_state.h"

namespace qv::boot {
namespace {

using lift::Interpreter;

// Equal to the smallest alignment `allocate` asks for.
constexpr uint64_t kHeapGranule = 16;

// ---- StandardAllocator --------------------------------------------------------------

// The least of the run-wide budget and the guest's memory.
uint64_t bookkeeping_budget(const Interpreter& interp) {
  return std::min<uint64_t>(kHeapBookkeepingBudget, interp.machine.memory.size());
}

// `doing` finishes the sentence "the game keeps ...", so callers pass a phrase such as the two
// below.
Error over_budget(std::string_view proc, uint64_t budget, std::string_view doing) {
  return Error::format("{}: heap bookkeeping would hold more than {} bytes of host memory; the game keeps {}", proc,
                       budget, doing);
}

constexpr std::string_view kKeepsAllocating = "allocating without freeing";
constexpr std::string_view kKeepsInitializing = "initializing allocators without finalizing them";

// `held` with `heap` replaced by what it holds after `change`; the caller checked the budget.
template <typename Change>
auto measured(uint64_t& held, SpanHeap& heap, Change&& change) {
  // `held` must already include this heap, or the subtraction would wrap. With 1000 held and a
  // heap going from 200 to 240 bytes, the new total is 1040; a change that shrinks the heap lowers
  // it the same way.
  const uint64_t before = heap.host_bytes();
  auto out = change();
  held = held - before + heap.host_bytes();
  return out;
}

Result<uint64_t> initialize_allocator(Interpreter& interp) {
  const uint64_t object = arg_u64(interp, 0), base = arg_u64(interp, 1), size = arg_u64(interp, 2);
  // A region the game cannot own would hand out addresses outside guest memory.
  if (base == 0 || size == 0 || !interp.machine.memory.fits(base, size))
    return fail("StandardAllocator::Initialize got base {:#x} and size {:#x}", base, size);
  const uint64_t budget = bookkeeping_budget(interp);
  // The new heap is built and its cost checked before the map is touched, so a refused call leaves
  // the object's earlier heap and the total unchanged.
  QV_TRY(with_family_state<StandardAllocatorHeaps>(interp, [&](StandardAllocatorHeaps& s) -> Result<void> {
    SpanHeap heap(kHeapGranule);
    heap.add_range(base, size);
    const auto old = s.heaps.find(object);
    // Initializing an object again replaces its heap, so the old heap's cost is taken off first.
    // With 1000 held, an old heap of 200 and a new one of 100, the total becomes 900; the record's
    // own cost cancels out.
    const uint64_t freed = old == s.heaps.end() ? 0 : old->second.host_bytes() + kHeapRecordBytes;
    const uint64_t held = s.held_bytes - freed + heap.host_bytes() + kHeapRecordBytes;
    if (held > budget) return fail(over_budget("nn::mem::StandardAllocator::Initialize", budget, kKeepsInitializing));
    // The total and the map change together. Each later subtraction relies on every heap in the
    // map being counted here.
    s.held_bytes = held;
    s.heaps.insert_or_assign(object, std::move(heap));
    return {};
  }));
  host(interp).host_log.push_back(fmt::format("heap: StandardAllocator {:#x} given {:#x} bytes at {:#x}", object, size, base));
  return 0;
}

// An initialized object allocates from its own heap, any other from the run's arena. Running out
// of space or budget is an error that ends the call, not a null result for the game.
Result<uint64_t> allocate(Interpreter& interp) {
  const uint64_t object = arg_u64(interp, 0), size = arg_u64(interp, 1);
  // Raises small alignments, zero included, to 16.
  const uint64_t wanted = std::max<uint64_t>(arg_u64(interp, 2), 16);
  // No power of two above 2^63 fits 64 bits: such an alignment cannot be met.
  if (wanted > (uint64_t{1} << 63))
    return fail("StandardAllocator {:#x} was asked for alignment {:#x}, above any guest address", object, wanted);
  // Rounds up to a power of two: 24 becomes 32, and 32 stays. The check above must come first,
  // because `bit_ceil` is undefined when the result does not fit.
  const uint64_t align = std::bit_ceil(wanted);
  // A request for zero bytes gets null and leaves no record.
  if (size == 0) return 0;
  const uint64_t budget = bookkeeping_budget(interp);
  constexpr std::string_view kProc = "nn::mem::StandardAllocator::Allocate";
  return with_family_state<StandardAllocatorHeaps>(interp, [&](StandardAllocatorHeaps& s) -> Result<uint64_t> {
    if (auto heap = s.heaps.find(object); heap != s.heaps.end()) {
      SpanHeap& h = heap->second;
      // Tests the total as it would be with one more entry in this heap, before allocating, so a
      // refusal has nothing to undo.
      if (s.held_bytes - h.host_bytes() + h.host_bytes_with_one_more() > budget)
        return fail(over_budget(kProc, budget, kKeepsAllocating));
      // An empty result means no free span fits. The message below gives the largest span, which
      // tells a full heap from a fragmented one.
      if (auto block = measured(s.held_bytes, h, [&] { return h.allocate(size, align); })) return *block;
      return fail("StandardAllocator {:#x} is exhausted: asked for {:#x} bytes aligned {}, largest free span {:#x}",
                  object, size, align, heap->second.largest_free());
    }
    // An arena block costs one fixed record, as there is no heap object to measure.
    if (s.held_bytes + kHeapRecordBytes > budget) return fail(over_budget(kProc, budget, kKeepsAllocating));
    // A failed arena allocation returns here, before anything is recorded or charged.
    const uint64_t block = QV_TRY(interp.machine.arena.alloc(size, align));
    // The charge is added only when the address is new to the map, so each entry is counted once
    // and `free_block` can take off exactly one record.
    if (s.reserved_blocks.insert_or_assign(block, size).second) s.held_bytes += kHeapRecordBytes;
    return block;
  });
}

Result<uint64_t> free_block(Interpreter& interp) {
  const uint64_t object = arg_u64(interp, 0), block = arg_u64(interp, 1);
  with_family_state<StandardAllocatorHeaps>(interp, [&](StandardAllocatorHeaps& s) {
    if (auto heap = s.heaps.find(object); heap != s.heaps.end()) {
      SpanHeap& h = heap->second;
      // When the object's heap does not own the block, the search goes on to the reserved blocks:
      // the game may have got it from the arena before it initialized the allocator.
      if (measured(s.held_bytes, h, [&] { return h.free(block); })) return;
    }
    // Reserved blocks are keyed by address alone, whichever allocator asked for them. A block
    // found in neither place changes nothing, and the call still returns 0.
    if (s.reserved_blocks.erase(block)) s.held_bytes -= kHeapRecordBytes;
  });
  return 0;
}

Result<uint64_t> size_of(Interpreter& interp) {
  const uint64_t object = arg_u64(interp, 0), block = arg_u64(interp, 1);
  return with_family_state<StandardAllocatorHeaps>(interp, [&](StandardAllocatorHeaps& s) -> uint64_t {
    // Looks in the same order as `free_block`: the object's own heap, then the reserved blocks,
    // then 0 for an unknown address.
    if (auto heap = s.heaps.find(object); heap != s.heaps.end())
      if (const auto* a = heap->second.allocation(block)) return a->size;
    const auto reserved = s.reserved_blocks.find(block);
    return reserved == s.reserved_blocks.end() ? 0 : reserved->second;
  });
}

// One body for two queries: the template argument picks the `SpanHeap` measure, the largest free
// span or the sum of them. An object without a heap gets the arena's remaining bytes for both.
template <uint64_t (SpanHeap::*Measure)() const>
Result<uint64_t> free_bytes(Interpreter& interp) {
  const uint64_t object = arg_u64(interp, 0);
  return with_family_state<StandardAllocatorHeaps>(interp, [&](StandardAllocatorHeaps& s) -> uint64_t {
    const auto heap = s.heaps.find(object);
    return heap == s.heaps.end() ? interp.machine.arena.remaining() : (heap->second.*Measure)();
  });
}

Result<uint64_t> finalize_allocator(Interpreter& interp) {
  with_family_state<StandardAllocatorHeaps>(interp, [&](StandardAllocatorHeaps& s) {
    const auto heap = s.heaps.find(arg_u64(interp, 0));
    if (heap == s.heaps.end()) return;
    // The cost is read from the heap, so it must be taken off before the erase. Afterwards the
    // object counts as never initialized, and a later Allocate on it uses the arena.
    s.held_bytes -= heap->second.host_bytes() + kHeapRecordBytes;
    s.heaps.erase(heap);
  });
  return 0;
}

// ---- NumberLineAllocator ---------------------------------------------------------------

Result<uint64_t> initialize_line(Interpreter& interp) {
  const uint64_t budget = bookkeeping_budget(interp);
  return with_family_state<NumberLines>(interp, [&](NumberLines& s) -> Result<uint64_t> {
    // A granule of 1, since the line hands out single integers, not 16-byte units of memory.
    SpanHeap line(1);
    const auto old = s.lines.find(arg_u64(interp, 0));
    const uint64_t freed = old == s.lines.end() ? 0 : old->second.host_bytes() + kHeapRecordBytes;
    const uint64_t held = s.held_bytes - freed + line.host_bytes() + kHeapRecordBytes;
    if (held > budget) return fail(over_budget("nn::mem::NumberLineAllocator::Initialize", budget, kKeepsInitializing));
    s.held_bytes = held;
    s.lines.insert_or_assign(arg_u64(interp, 0), std::move(line));
    return 0;
  });
}

// Whether one more span or block on `line` stays within the budget.
bool line_has_room(const NumberLines& s, const SpanHeap& line, uint64_t budget) {
  // The line's present size is swapped for its size with one more entry: 1000 held, with a line
  // going from 200 to 248, is tested as 1048.
  return s.held_bytes - line.host_bytes() + line.host_bytes_with_one_more() <= budget;
}

Result<uint64_t> add_range(Interpreter& interp) {
  const uint64_t object = arg_u64(interp, 0);
  const uint64_t budget = bookkeeping_budget(interp);
  return with_family_state<NumberLines>(interp, [&](NumberLines& s) -> Result<uint64_t> {
    const auto line = s.lines.find(object);
    if (line == s.lines.end()) return fail("NumberLineAllocator {:#x} used before Initialize", object);
    if (!line_has_room(s, line->second, budget))
      return fail(over_budget("nn::mem::NumberLineAllocator::AddRange", budget, "adding ranges"));
    // The heap's own answer becomes the result of the call, so a refused range reaches the game as
    // a return value and not as an error.
    return measured(s.held_bytes, line->second,
                    [&] { return line->second.add_range(arg_u32(interp, 1), arg_u32(interp, 2)); });
  });
}

// Shared by both Allocate overloads. Misuse and an exceeded budget are errors, while a line with
// no fitting range simply returns 0.
Result<uint64_t> number_line_allocate(Interpreter& interp, uint32_t alignment) {
  const uint64_t object = arg_u64(interp, 0), out = arg_u64(interp, 1);
  const uint32_t count = arg_u32(interp, 2);
  // Returns before the line is looked up, so an empty request succeeds in returning 0 even on an
  // object that was never initialized.
  if (count == 0) return 0;
  const uint64_t budget = bookkeeping_budget(interp);
  // Three outcomes leave this access: an error, which `QV_TRY` passes on, an empty value when
  // nothing fits, or the start of the range.
  const auto start = QV_TRY(with_family_state<NumberLines>(interp, [&](NumberLines& s) -> Result<std::optional<uint64_t>> {
    const auto line = s.lines.find(object);
    if (line == s.lines.end()) return fail("NumberLineAllocator {:#x} used before Initialize", object);
    SpanHeap& l = line->second;
    if (!line_has_room(s, l, budget))
      return fail(over_budget("nn::mem::NumberLineAllocator::Allocate", budget, kKeepsAllocating));
    // An alignment of 0 is taken as 1, which means no constraint.
    const auto start = measured(s.held_bytes, l, [&] { return l.allocate(count, alignment == 0 ? 1 : alignment); });
    // A range whose start cannot be written back is not kept.
    if (start && !interp.machine.memory.fits(out, 4)) {
      // Undone while the record is still held, so no other call sees the range as taken. Going
      // through `measured` takes its cost off the total again.
      measured(s.held_bytes, l, [&] { return l.free(*start); });
      return fail("host write of 4 bytes at {:#x} is outside guest memory", out);
    }
    return start;
  }));
  // Nothing fitted, and the game's output word is left as it was.
  if (!start) return 0;
  QV_TRY(write_guest_u32(interp.machine.memory, out, static_cast<uint32_t>(*start)));
  return 1;
}

Result<uint64_t> allocate_range(Interpreter& interp) { return number_line_allocate(interp, 1); }
// Only this overload has a fourth argument with the alignment; the plain one passes 1.
Result<uint64_t> allocate_aligned_range(Interpreter& interp) { return number_line_allocate(interp, arg_u32(interp, 3)); }

// The range is named by its start alone. Unlike `add_range`, a line that was never initialized is
// ignored here, not reported.
Result<uint64_t> free_range(Interpreter& interp) {
  with_family_state<NumberLines>(interp, [&](NumberLines& s) {
    if (auto line = s.lines.find(arg_u64(interp, 0)); line != s.lines.end())
      measured(s.held_bytes, line->second, [&] { return line->second.free(arg_u32(interp, 1)); });
  });
  return 0;
}

Result<uint64_t> finalize_line(Interpreter& interp) {
  with_family_state<NumberLines>(interp, [&](NumberLines& s) {
    const auto line = s.lines.find(arg_u64(interp, 0));
    if (line == s.lines.end()) return;
    // As in `finalize_allocator`, the cost comes off before the erase. AddRange and non-empty
    // Allocate calls then fail until the object is initialized again.
    s.held_bytes -= line->second.host_bytes() + kHeapRecordBytes;
    s.lines.erase(line);
  });
  return 0;
}

constexpr std::string_view kOwnHeap = "gives this allocator object its own heap over the region the game provides";
// Keys are mangled C++ symbols, so each overload needs its own row. The two StandardAllocator
// Initialize forms share one handler, which does not read the extra bool. Calls with nothing to do
// on the host use `hle_return_zero`.
constexpr HleTableRow kMemRows[] = {
    {"_ZN2nn3mem19NumberLineAllocator10InitializeEPFPvmS2_ES2_PFvS2_S2_ES2_b", hle_handler<initialize_line>,
     "an empty number line held on the host"},
    {"_ZN2nn3mem19NumberLineAllocator8FinalizeEv", hle_handler<finalize_line>, "forgets the number line"},
    {"_ZN2nn3mem19NumberLineAllocator17SetAllocationModeENS1_14AllocationModeE", hle_return_zero,
     "first fit serves every mode's contract"},
    {"_ZN2nn3mem19NumberLineAllocator8AddRangeEii", hle_handler<add_range>, "adds a free range, refusing overlap"},
    {"_ZN2nn3mem19NumberLineAllocator8AllocateEPii", hle_handler<allocate_range>, "first-fit range allocation"},
    {"_ZN2nn3mem19NumberLineAllocator8AllocateEPiii", hle_handler<allocate_aligned_range>,
     "aligned first-fit range allocation"},
    {"_ZN2nn3mem19NumberLineAllocator4FreeEi", hle_handler<free_range>, "returns the range, coalescing neighbours"},
    {"_ZN2nn3mem17StandardAllocatorC1Ev", hle_return_zero,
     "the allocator's state is held by the host arena, so construction writes nothing"},
    {"_ZN2nn3mem17StandardAllocator10InitializeEPvm", hle_handler<initialize_allocator>, kOwnHeap},
    {"_ZN2nn3mem17StandardAllocator10InitializeEPvmb", hle_handler<initialize_allocator>, kOwnHeap},
    {"_ZN2nn3mem17StandardAllocator8AllocateEmm", hle_handler<allocate>,
     "aligned first-fit allocation from this allocator's own heap once Initialize has run, and from the reserved guest "
     "heap for the static allocator nnSdk would have initialised"},
    {"_ZN2nn3mem17StandardAllocator4FreeEPv", hle_handler<free_block>,
     "returns the block to its heap's free list, coalescing neighbours"},
    {"_ZNK2nn3mem17StandardAllocator9GetSizeOfEPKv", hle_handler<size_of>,
     "returns the size the block was allocated with, or 0 for an unknown pointer"},
    {"_ZNK2nn3mem17StandardAllocator18GetAllocatableSizeEv", hle_handler<free_bytes<&SpanHeap::largest_free>>,
     "largest free span in this allocator's heap, or the reserved guest heap when it was never initialised"},
    {"_ZN2nn3mem17StandardAllocator8FinalizeEv", hle_handler<finalize_allocator>, "forgets this allocator's heap"},
    {"_ZNK2nn3mem17StandardAllocator16GetTotalFreeSizeEv", hle_handler<free_bytes<&SpanHeap::total_free>>,
     "sum of the free spans in this allocator's heap"},
    {"_ZNK2nn3mem17StandardAllocator16ClearThreadCacheEv", hle_return_zero, "the host heap keeps no per-thread cache"},
    {"_ZNK2nn3mem17StandardAllocator21CleanUpManagementAreaEv", hle_return_zero,
     "no management area is reserved, so there is nothing to clean"},
};

}  // namespace

void register_mem(HleRegistry& registry) {
  registry_add_rows(registry, kMemRows);
}

}  // namespace qv::boot
