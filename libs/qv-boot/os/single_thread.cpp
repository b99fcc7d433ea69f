// The nn::os functions that never wait: events, light events, semaphores and
// reader/writer locks in their guest words, memory from the page arena, the
// memory report, thread identity and cores, tick conversions and the
// thread-local slots. Each works on the caller's object or the interpreter
// and returns at once, whether one guest thread runs or several.
//
// Sections: object words and tags; the handlers; the registrar.

#include <array>
#include <optional>

#include <fmt/format.h>

#include "qv-boot/os/guest_clock.h"
#include "qv-boot/hle/abi.h"
#include "qv-boot/hle/host_state.h"
#include "qv-boot/os/park.h"
#include "qv-boot/os/single_thread.h"
#include "qv-core/bytes.h"

namespace qv::boot {
namespace {

using lift::Interpreter;

// ---- Object words and tags --------------------------------------------------------

struct Tag {
  // First word of the guest object while it is initialised, as check_tag compares it.
  uint32_t word;
  const char* kind;  // as the mismatch text names it
};
// An event is three words: this tag, the signal state at +4 and the clear mode at +8. A semaphore
// keeps its count at +4 and its maximum at +8, and a lock its reader count at +4 and its write
// count at +8. Other code that touches these objects must agree on the offsets.
constexpr Tag kEventTag{tag_word("QVEV"), "event"};
constexpr Tag kSemaphoreTag{tag_word("QVSM"), "semaphore"};
constexpr Tag kLockTag{tag_word("QVRW"), "reader/writer lock"};

// Fails with the read error when the word cannot be read, and with both tags in the text when the
// object is of another kind, was never initialised or was finalised. Callers run it before their
// first write, so a wrong object keeps its contents.
Result<void> check_tag(const Interpreter& interp, uint64_t object, const Tag& tag) {
  const uint32_t found = QV_TRY(read_guest_word(interp.machine.memory, object));
  if (found != tag.word) return fail("{} at {:#x} carries tag 0x{:08x}, not 0x{:08x}", tag.kind, object, found, tag.word);
  return {};
}

// Writes consecutive 32-bit words at `object` in one guest write.
template <size_t N>
Result<void> write_words(Interpreter& interp, uint64_t object, const std::array<uint32_t, N>& words) {
  // Guest words are little-endian whatever the host is. Three words make 12 bytes, with word i at
  // byte 4 * i, and one write means one address check covers the whole object.
  std::array<uint8_t, 4 * N> bytes{};
  for (size_t i = 0; i < N; ++i) store_le<uint32_t>(bytes.data() + 4 * i, words[i]);
  return write_guest_bytes(interp.machine.memory, object, bytes);
}

// The offset is in bytes, not words: 4 is the second word of an object and 8 the third.
Result<uint32_t> word_at(const Interpreter& interp, uint64_t object, uint64_t offset) {
  return read_guest_word(interp.machine.memory, object + offset);
}

// ---- Events -----------------------------------------------------------------------

// Every handler that changes an object's words wakes the threads parked on it (os/park.h).
Result<uint64_t> woken(Interpreter& interp) {
  // Takes the object from the call's first argument, so it suits only handlers whose first
  // argument is the object that changed. They call it last, after their writes, because a thread
  // looked at earlier would still find the old words. The 0 is the guest's return value.
  wake_waiters(interp, arg_u64(interp, 0));
  return 0;
}

// Only bit 0 of the initial state is kept, so the word at +4 starts as 0 or 1. The clear mode is
// stored as given, and try_wait_event gives a meaning to the value 1 alone.
Result<uint64_t> initialize_event(Interpreter& interp) {
  QV_TRY(write_words<3>(interp, arg_u64(interp, 0), {kEventTag.word, arg_u32(interp, 1) & 1, arg_u32(interp, 2)}));
  return woken(interp);
}

// One body serves both directions: the registrar uses set_event<1> for SignalEvent and
// set_event<0> for ClearEvent.
template <uint32_t Signalled>
Result<uint64_t> set_event(Interpreter& interp) {
  const uint64_t event = arg_u64(interp, 0);
  QV_TRY(check_tag(interp, event, kEventTag));
  // Only the state word changes. The clear mode at +8 has to outlive each signal, since it is
  // written once at initialisation.
  QV_TRY(write_guest_u32(interp.machine.memory, event + 4, Signalled));
  return woken(interp);
}

// Answers 1 when the event is signalled and 0 when it is not, and does not wait in either case.
Result<uint64_t> try_wait_event(Interpreter& interp) {
  const uint64_t event = arg_u64(interp, 0);
  QV_TRY(check_tag(interp, event, kEventTag));
  if (QV_TRY(word_at(interp, event, 4)) == 0) return 0;
  // Mode 1 consumes the signal. With words {tag, 1, 1} the first call stores 0 and returns 1, and
  // the next call returns 0. With any other mode the state stays 1 and every call succeeds until
  // ClearEvent.
  if (QV_TRY(word_at(interp, event, 8)) == 1) QV_TRY(write_guest_u32(interp.machine.memory, event + 4, 0));
  return 1;
}

// A light event is a single word at offset 0 with no tag, so these handlers have nothing to check
// before they write. As its state is the whole object, clearing and finalising it share one
// handler in the table.
Result<uint64_t> initialize_light_event(Interpreter& interp) {
  QV_TRY(write_guest_u32(interp.machine.memory, arg_u64(interp, 0), arg_u32(interp, 1) & 1));
  return woken(interp);
}

// Stores 1 whatever was there, so signalling twice leaves the same state as signalling once.
Result<uint64_t> signal_light_event(Interpreter& interp) {
  QV_TRY(write_guest_u32(interp.machine.memory, arg_u64(interp, 0), 1));
  return woken(interp);
}

// Any non-zero word counts as signalled. The word is only read, so a successful try leaves the
// light event set.
Result<uint64_t> try_wait_light_event(Interpreter& interp) { return QV_TRY(word_at(interp, arg_u64(interp, 0), 0)) != 0; }

// ---- Semaphores and reader/writer locks -------------------------------------------

Result<uint64_t> initialize_semaphore(Interpreter& interp) {
  // Second argument is the starting count, third the maximum that later releases are clamped to.
  QV_TRY(write_words<3>(interp, arg_u64(interp, 0), {kSemaphoreTag.word, arg_u32(interp, 1), arg_u32(interp, 2)}));
  return woken(interp);
}

// Count plus `n`, saturating at 0xFFFFFFFF (a count at the top never wraps to 0), then clamped to the maximum.
Result<void> release_semaphore(Interpreter& interp, uint64_t semaphore, uint32_t n) {
  // Waking is left to the two handlers below, which call woken once this has succeeded. A failed
  // check therefore changes no count and wakes no thread.
  QV_TRY(check_tag(interp, semaphore, kSemaphoreTag));
  const uint32_t count = QV_TRY(word_at(interp, semaphore, 4));
  const uint32_t maximum = QV_TRY(word_at(interp, semaphore, 8));
  uint32_t raised = 0;
  // The builtin reports the carry that plain unsigned addition would lose. For an ordinary case,
  // count 3 plus 5 with maximum 6 gives 8 and stores 6. With count 0xFFFFFFFE plus 5 the sum would
  // wrap to 3, so it becomes 0xFFFFFFFF and the maximum decides.
  if (__builtin_add_overflow(count, n, &raised)) raised = UINT32_MAX;
  return write_guest_u32(interp.machine.memory, semaphore + 4, std::min(raised, maximum));
}

Result<uint64_t> release_semaphore_once(Interpreter& interp) {
  QV_TRY(release_semaphore(interp, arg_u64(interp, 0), 1));
  return woken(interp);
}

// The same release with the amount taken from the second argument.
Result<uint64_t> release_semaphore_count(Interpreter& interp) {
  QV_TRY(release_semaphore(interp, arg_u64(interp, 0), arg_u32(interp, 1)));
  return woken(interp);
}

// Starts with no readers at +4 and no writer at +8.
Result<uint64_t> initialize_lock(Interpreter& interp) {
  QV_TRY(write_words<3>(interp, arg_u64(interp, 0), {kLockTag.word, 0, 0}));
  return woken(interp);
}

Result<uint64_t> release_read_lock(Interpreter& interp) {
  const uint64_t lock = arg_u64(interp, 0);
  const uint32_t readers = QV_TRY(word_at(interp, lock, 4));
  // Without this stop, 0 - 1 would wrap to 0xFFFFFFFF and the lock would look held by readers from
  // then on.
  if (readers == 0) return fail("released a read lock the only guest thread does not hold on {:#x}", lock);
  QV_TRY(write_guest_u32(interp.machine.memory, lock + 4, readers - 1));
  return woken(interp);
}

Result<uint64_t> release_write_lock(Interpreter& interp) {
  // Stores 0 instead of counting down, and leaves the reader count at +4 alone.
  QV_TRY(write_guest_u32(interp.machine.memory, arg_u64(interp, 0) + 8, 0));
  return woken(interp);
}

// ---- Memory ----------------------------------------------------------------------------

constexpr uint64_t kPageBytes = lift::PageArena::kPageBytes;

// Fills a 56-byte record: six 64-bit fields at offsets 0 to 47, a 32-bit value at 48, and four
// bytes that stay zero.
Result<uint64_t> query_memory_info(Interpreter& interp) {
  const lift::GuestMachine& m = interp.machine;
  const uint64_t handed_out = m.arena.pages * kPageBytes;
  const uint64_t used = m.program_bytes + m.stack_bytes + handed_out;
  std::array<uint8_t, 56> info{};
  // Field order is the guest's layout, so entry i lands at byte 8 * i. The first field is the
  // total and the second the used part; their difference is exactly what the arena has left.
  const uint64_t fields[] = {used + m.arena.remaining(), used, m.heap_size, handed_out, m.program_bytes, m.stack_bytes};
  for (size_t i = 0; i < std::size(fields); ++i) store_le<uint64_t>(info.data() + 8 * i, fields[i]);
  store_le<uint32_t>(info.data() + 48, 1);  // one thread: the host's single guest core
  QV_TRY(write_guest_bytes(interp.machine.memory, arg_u64(interp, 0), info));
  return 0;
}

// A zero address lets the arena choose the place; any other address is a fixed request that moves
// the arena's cursor forward.
Result<uint64_t> allocate_memory_pages(Interpreter& interp) {
  const uint64_t address = arg_u64(interp, 0), asked = arg_u64(interp, 1);
  lift::PageArena& arena = interp.machine.arena;
  // A size within a page of 2^64 has no rounded size: no arena holds it.
  const uint64_t size = std::max<uint64_t>(asked, 1);
  // The rounding below adds kPageBytes - 1 first. Near 2^64 that sum would wrap to a tiny number
  // and a huge request would pass as a small one.
  if (size > UINT64_MAX - (kPageBytes - 1))
    return fail("page arena is exhausted: {:#x} bytes requested, {:#x} left", asked, arena.remaining());
  // Rounds up to whole pages. With 4 KiB pages, 0x1001 becomes 0x2000 and 0x1000 stays as it is; a
  // request for 0 was raised to 1 and takes one page.
  const uint64_t rounded = (size + kPageBytes - 1) / kPageBytes * kPageBytes;
  if (address == 0) {
    QV_TRY(arena.alloc(rounded, kPageBytes));
    return 0;
  }
  // The arena only moves upwards, so memory below the cursor may already belong to someone. The
  // limit is the first address past the arena.
  if (address < arena.cursor || address >= arena.limit)
    return fail("fixed page allocation at {:#x} is outside the guest page arena", address);
  uint64_t end = 0;
  // The overflow test has to come first, as a wrapped end would be small and pass the comparison.
  // An end equal to the limit is accepted: the block then fills the arena exactly.
  if (__builtin_add_overflow(address, rounded, &end) || end > arena.limit)
    return fail("fixed page allocation at {:#x} of {:#x} bytes runs past the arena", address, rounded);
  arena.cursor = end;  // a gap below the address is skipped, never handed out
  return 0;
}

// Only records the number, which query_memory_info reports as its third field; the arena's cursor
// does not move. A refused size leaves the previous one in place.
Result<uint64_t> set_memory_heap_size(Interpreter& interp) {
  const uint64_t asked = arg_u64(interp, 0);
  const uint64_t holds = interp.machine.arena.remaining() + interp.machine.heap_size;
  if (asked > holds)
    return fail("SetMemoryHeapSize({:#x}) asks for {} MiB, but the guest heap arena holds {} MiB", asked, asked >> 20,
                holds >> 20);
  interp.machine.heap_size = asked;
  return 0;
}

Result<uint64_t> get_memory_heap_size(Interpreter& interp) { return interp.machine.arena.remaining(); }

// AllocateMemoryBlock and AllocateAddressRegion: arena memory, its address to the out word.
Result<uint64_t> allocate_block(Interpreter& interp) {
  const uint64_t out = arg_u64(interp, 0);
  QV_TRY(guest_write_view(interp.machine.memory, out, 8));  // checked before the arena moves
  // Size is the second argument. A request for 0 bytes asks for 1, so the arena is never asked for
  // an empty block, and blocks are aligned to 16 bytes.
  const uint64_t block = QV_TRY(interp.machine.arena.alloc(std::max<uint64_t>(arg_u64(interp, 1), 1), 16));
  QV_TRY(write_guest_u64(interp.machine.memory, out, block));
  return 0;
}

// ---- Threads, cores and ticks -----------------------------------------------------------

Result<uint64_t> get_thread_id(Interpreter& interp) {
  // The object's address is the id, so 0 would name no thread; it is reported as an error instead
  // of returned.
  if (arg_u64(interp, 0) == 0) return fail("thread id requested for a null thread");
  return arg_u64(interp, 0);
}

Result<uint64_t> set_thread_core_mask(Interpreter& interp) {
  const int32_t ideal = arg_i32(interp, 1);
  const uint64_t mask = arg_u64(interp, 2);
  // A negative ideal core skips the mask check. Otherwise bit 0 must be set: ideal 2 with mask 0x5
  // is accepted, ideal 2 with mask 0x4 is refused. Nothing is stored, as the host has one core to
  // give.
  if (ideal >= 0 && (mask & 1) == 0)
    return fail("SetThreadCoreMask asked for ideal core {} with mask {:#x}, which excludes core 0, the only core the host schedules",
                ideal, mask);
  return 0;
}

Result<uint64_t> get_tick_frequency(Interpreter&) { return kTicksPerSecond; }
// At 19.2 MHz, 1,000,000 ns are 19,200 ticks. One tick is about 52 ns, so a time converted to
// ticks and back need not return to the same nanosecond.
Result<uint64_t> convert_to_tick(Interpreter& interp) { return ns_to_ticks(arg_u64(interp, 0)); }
Result<uint64_t> convert_to_time_span(Interpreter& interp) { return ticks_to_ns(arg_u64(interp, 0)); }

// ---- Thread-local slots ---------------------------------------------------------------------

constexpr uint64_t kSlots = HostState::kThreadLocalSlots;


// Guards every table access by a guest-supplied index. The comparison is unsigned, so a negative
// index arrives as a huge number and fails too.
Result<uint64_t> slot_index(const Interpreter& interp) {
  const uint64_t slot = arg_u64(interp, 0);
  if (slot >= kSlots) return fail("thread-local slot {} does not exist", slot);
  return slot;
}

Result<uint64_t> free_tls_slot(Interpreter& interp) {
  const uint64_t slot = QV_TRY(slot_index(interp));
  // Clears one bit and keeps the rest: slot 3 gives the mask 0xFFF7. The casts to uint16_t tie the
  // mask to 16 slots; with more, the bits of the higher ones would be cut off.
  host(interp).thread_local_mask &= static_cast<uint16_t>(~(1u << slot));
  host(interp).thread_locals[slot] = 0;
  return 0;
}

// This table holds the values of the thread now running. ThreadContext has a table of its own for
// a thread that is not current, so the same slot can hold a different value in each thread. Only
// the index range is checked, not whether the slot was allocated.
Result<uint64_t> get_tls_value(Interpreter& interp) { return host(interp).thread_locals[QV_TRY(slot_index(interp))]; }

Result<uint64_t> set_tls_value(Interpreter& interp) {
  host(interp).thread_locals[QV_TRY(slot_index(interp))] = arg_u64(interp, 1);
  return 0;
}

// ---- The registrar ------------------------------------------------------------------------

constexpr HleTableRow kOsSingleRows[] = {
    {"_ZN2nn2os26InitializeReaderWriterLockE", hle_handler<initialize_lock>,
     "single guest thread: initialises the caller's reader/writer lock storage", true},
    {"_ZN2nn2os24FinalizeReaderWriterLockE", zero_u32_at_x0_and_wake, "single guest thread: clears the reader/writer lock tag", true},
    {"_ZN2nn2os15ReleaseReadLockE", hle_handler<release_read_lock>, "single guest thread: drops one read count", true},
    {"_ZN2nn2os16ReleaseWriteLockE", hle_handler<release_write_lock>, "single guest thread: drops the write count", true},
    {"_ZN2nn2os15InitializeEventE", hle_handler<initialize_event>,
     "single guest thread: stores the initial signal state and clear mode", true},
    {"_ZN2nn2os13FinalizeEventE", zero_u32_at_x0_and_wake, "single guest thread: clears the event tag", true},
    {"_ZN2nn2os11SignalEventE", hle_handler<set_event<1>>, "single guest thread: setting a signal is exact", true},
    {"_ZN2nn2os10ClearEventE", hle_handler<set_event<0>>, "single guest thread: clearing a signal is exact", true},
    {"_ZN2nn2os12TryWaitEventE", hle_handler<try_wait_event>,
     "single guest thread: reports the signal state and honours auto-clear", true},
    {"_ZN2nn2os20InitializeLightEventE", hle_handler<initialize_light_event>,
     "single guest thread: the light event word is its own state", true},
    {"_ZN2nn2os17TryWaitLightEventE", hle_handler<try_wait_light_event>, "single guest thread: reads the light event word",
     true},
    {"_ZN2nn2os16SignalLightEventE", hle_handler<signal_light_event>,
     "single guest thread: setting the light event word is exact", true},
    {"_ZN2nn2os15ClearLightEventE", zero_u32_at_x0_and_wake, "single guest thread: clearing the light event word is exact", true},
    {"_ZN2nn2os18FinalizeLightEventE", zero_u32_at_x0_and_wake, "single guest thread: finalising clears the light event word",
     true},
    {"_ZN2nn2os19InitializeSemaphoreE", hle_handler<initialize_semaphore>,
     "single guest thread: stores the initial and maximum count", true},
    {"_ZN2nn2os17FinalizeSemaphoreE", zero_u32_at_x0_and_wake, "single guest thread: clears the semaphore tag", true},
    {"_ZN2nn2os16ReleaseSemaphoreEPNS0_13SemaphoreTypeEi", hle_handler<release_semaphore_count>,
     "single guest thread: adds the requested count, clamped to the maximum"},
    {"_ZN2nn2os16ReleaseSemaphoreE", hle_handler<release_semaphore_once>,
     "single guest thread: adds one to the count up to its maximum", true},
    {"_ZN2nn2os15QueryMemoryInfoEPNS0_10MemoryInfoE", hle_handler<query_memory_info>,
     "MemoryInfo filled from the host layout: program image, one stack, the guest heap arena"},
    {"_ZN2nn2os19AllocateMemoryPagesE", hle_handler<allocate_memory_pages>,
     "pages come from the arena reserved above the guest stack and are 4 KiB aligned", true},
    {"_ZN2nn2os15FreeMemoryPagesE", hle_return_zero,
     "the arena is a bump allocator, so a freed page is not handed out again", true},
    {"_ZN2nn2os17SetMemoryHeapSizeE", hle_handler<set_memory_heap_size>,
     "records the size when it fits the reserved arena, reports it otherwise", true},
    {"_ZN2nn2os17GetMemoryHeapSizeE", hle_handler<get_memory_heap_size>, "reports what the arena has left", true},
    {"_ZN2nn2os19AllocateMemoryBlockE", hle_handler<allocate_block>,
     "allocates from the arena and writes the address to the caller's out parameter", true},
    {"_ZN2nn2os21AllocateAddressRegionE", hle_handler<allocate_block>,
     "an address region is arena memory: the host has no separate reservation step", true},
    {"_ZN2nn2os17FreeAddressRegionE", hle_return_zero, "address regions are arena memory, so releasing one is a no-op",
     true},
    {"_ZN2nn2os29IsVirtualAddressMemoryEnabledE", hle_return_zero,
     "reports unavailable so the title stays on the classic allocator the host implements", true},
    {"_ZN2nn2os11GetThreadIdE", hle_handler<get_thread_id>,
     "a thread's identity is its own object address, which is unique per run", true},
    {"_ZN2nn2os26GetThreadAvailableCoreMaskE", hle_return_one,
     "the host schedules exactly one core, so the mask is core 0", true},
    {"_ZN2nn2os17SetThreadCoreMaskE", hle_handler<set_thread_core_mask>,
     "accepted when the mask includes core 0, the core the host schedules guest threads on", true},
    {"_ZN2nn2os20GetCurrentCoreNumberE", hle_return_zero, "the only guest thread always runs on core 0", true},
    {"_ZN2nn2os22GetSystemTickFrequencyE", hle_handler<get_tick_frequency>, "the console's system tick runs at 19.2 MHz",
     true},
    {"_ZN2nn2os13ConvertToTickE", hle_handler<convert_to_tick>, "converts a nanosecond timespan at the 19.2 MHz tick",
     true},
    {"_ZN2nn2os17ConvertToTimeSpanE", hle_handler<convert_to_time_span>, "converts ticks back to a nanosecond timespan",
     true},
    {"_ZN2nn2os15AllocateTlsSlotE", hle_handler<os_single::allocate_tls_slot>,
     "hands out a slot from the only thread's table and writes the index to the caller's out parameter", true},
    {"_ZN2nn2os11FreeTlsSlotE", hle_handler<free_tls_slot>, "clears the slot and its value", true},
    {"_ZN2nn2os11GetTlsValueE", hle_handler<get_tls_value>, "reads the only thread's slot table", true},
    {"_ZN2nn2os11SetTlsValueE", hle_handler<set_tls_value>, "writes the only thread's slot table", true},
};

}  // namespace

// Picks the lowest free slot: with mask 0b1011 it hands out slot 2 and the mask becomes 0b1111.
Result<uint64_t> os_single::allocate_tls_slot(Interpreter& interp) {
  HostState& state = host(interp);
  for (uint32_t slot = 0; slot < kSlots; ++slot) {
    if (state.thread_local_mask & (1u << slot)) continue;
    // The index is written before the slot is marked, so a bad out pointer ends the call with the
    // slot still free.
    QV_TRY(write_guest_u32(interp.machine.memory, arg_u64(interp, 0), slot));
    state.thread_local_mask |= static_cast<uint16_t>(1u << slot);
    // The new owner starts from 0 and not from a value left in the table.
    state.thread_locals[slot] = 0;
    return 0;
  }
  return fail("no thread-local slot left: all {} are in use", kSlots);
}

// The handlers above sit in an unnamed namespace, so the rows added here are how guest calls reach
// them.
void register_os_single(HleRegistry& registry) { registry_add_rows(registry, kOsSingleRows); }

}  // namespace qv::boot
