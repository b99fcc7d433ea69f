/*
 * Answers guest thread calls by reading their arguments from the interpreter's registers and
 * setting an HleResult: a value, an error, or a block that names the function to run when the
 * thread is polled again. The calls share the host's thread_registry, keyed by the guest address
 * of the thread object, and pass work to the scheduler through started_threads, forgotten_threads
 * and thread_generation. A thread must be created before it is started, and started before it can
 * be waited on. Destroying it removes its record, after which its address counts as unknown again.
 * The tables at the end bind guest symbol prefixes to these functions.
 */
#include "qv-boot/os/threads.h"

#include <fmt/format.h>

#include "qv-boot/hle/abi.h"
#include "qv-boot/hle/host_state.h"
#include "qv-boot/os/guest_clock.h"
#include "qv-boot/os/multiwait.h"
#include "qv-boot/os/park.h"
#include "qv-boot/os/sched.h"
#include "qv-boot/os/sync.h"
#include "qv-boot/os/wait.h"

namespace qv::boot {
namespace os_threads {
namespace {

using lift::Interpreter;

// Returns null for an unknown object and leaves the meaning to the caller: start, wait and destroy
// fail, naming does nothing, and the priority calls report the default.
GuestThreadRecord* record_of(Interpreter& interp, uint64_t object) {
  auto found = host(interp).thread_registry.find(object);
  return found == host(interp).thread_registry.end() ? nullptr : &found->second;
}

// Sleeping keeps its deadline in x1, which a poll sees as the call left it.
void sleep_until_deadline(HleResult& result, Interpreter& interp) {
  // The deadline is an absolute tick, so polling early parks again for the same moment and does
  // not lengthen the sleep.
  if (system_tick() < interp.cpu.x[1]) {
    park_until(interp, sleep_until_deadline, interp.cpu.x[1]);
    result = HleResult::Block{sleep_until_deadline, true};
  } else {
    result = HleResult::Ok{0};
  }
}

// What one thread costs the host: its record and its scheduler entry with the saved context.
constexpr uint64_t kThreadHostBytes = sizeof(GuestThreadRecord) + sizeof(GuestThread) + 64;

}  // namespace

// Only checks, reserving nothing, so it has to run before the record is inserted. With 16383
// records a new object passes and becomes the last one; with 16384 only an object already in the
// registry passes, since its record is replaced and the count stays the same.
Result<void> check_thread_room(const Interpreter& interp, uint64_t object, std::string_view proc) {
  const auto& registry = host(interp).thread_registry;
  if (registry.size() < kMaxGuestThreads || registry.contains(object)) return {};
  return fail("{}: threads would hold more than {} bytes of host memory ({} threads); the game keeps creating threads "
              "without destroying them",
              proc, kMaxGuestThreads * kThreadHostBytes, kMaxGuestThreads);
}

// Only records the thread; it cannot run until start_thread queues it. Every check comes before
// the registry write, so a failed call leaves no record behind. Creating again on a known object
// replaces its whole record.
void create_thread(HleResult& result, Interpreter& interp) {
  const uint64_t object = arg_u64(interp, 0), entry = arg_u64(interp, 1), argument = arg_u64(interp, 2);
  const uint64_t stack = arg_u64(interp, 3), stack_bytes = arg_u64(interp, 4);
  // The argument is not checked, since zero is a valid value to hand to the entry function.
  if (object == 0 || entry == 0 || stack == 0 || stack_bytes < 4096) {
    result = HleResult::Err{fmt::format("CreateThread({:#x}, entry {:#x}, stack {:#x}+{:#x}) has a null or tiny argument",
                                        object, entry, stack, stack_bytes)};
    return;
  }
  // One past the last stack byte. Rounded down to 16, the alignment AArch64 needs for its stack
  // pointer, it becomes the initial stack top: 0x10008 + 0x1000 = 0x11008 gives 0x11000.
  uint64_t end = 0;
  // Without the overflow test, a stack near 2^64 could wrap to a small end and pass the size
  // comparison. An end equal to the memory size is allowed because it is exclusive.
  if (__builtin_add_overflow(stack, stack_bytes, &end) || end > interp.machine.memory.size()) {
    result = HleResult::Err{fmt::format("thread stack {:#x}+{:#x} is outside guest memory", stack, stack_bytes)};
    return;
  }
  if (auto room = check_thread_room(interp, object, "nn::os::CreateThread"); !room) {
    result = HleResult::Err{room.error().text()};
    return;
  }
  // The thread runs on the game's own stack; nothing is written to guest memory.
  host(interp).thread_registry[object] = GuestThreadRecord{
      .entry = entry, .argument = argument, .stack_top = end & ~uint64_t{15}, .priority = arg_i32(interp, 5)};
  result = HleResult::Ok{0};
}

void start_thread(HleResult& result, Interpreter& interp) {
  const uint64_t object = arg_u64(interp, 0);
  GuestThreadRecord* record = record_of(interp, object);
  if (!record) {
    result = HleResult::Err{fmt::format("StartThread on {:#x}, which was never created", object)};
    return;
  }
  // This flag makes wait_thread and destroy_thread block on the thread until it exits.
  record->started = true;
  host(interp).started_threads.push_back(object);
  ++host(interp).thread_generation;  // the scheduler adopts it before the next instruction
  result = HleResult::Ok{0};
}

// Names itself as the poll function, so a woken waiter looks the record up afresh: it succeeds if
// the thread has exited and fails if the record is gone. The record outlives the exit, so waiting
// again on an exited thread succeeds at once.
void wait_thread(HleResult& result, Interpreter& interp) {
  const uint64_t object = arg_u64(interp, 0);
  const GuestThreadRecord* record = record_of(interp, object);
  if (!record) result = HleResult::Err{fmt::format("WaitThread on {:#x}, which was never created", object)};
  else if (record->exited) result = HleResult::Ok{0};
  else if (record->started) {
    // The scheduler wakes it when the thread exits.
    park_on(interp, wait_thread, object);
    result = HleResult::Block{wait_thread, false};
  } else
    result = HleResult::Err{
        fmt::format("WaitThread on {:#x}, which was created but never started, would wait forever", object)};
}

void destroy_thread(HleResult& result, Interpreter& interp) {
  const uint64_t object = arg_u64(interp, 0);
  const GuestThreadRecord* record = record_of(interp, object);
  if (!record) {
    result = HleResult::Err{fmt::format("DestroyThread on {:#x}, which was never created", object)};
    return;
  }
  // Only a running thread is waited for; one that was created but never started is removed at
  // once. As in wait_thread, the poll starts this function from the top.
  if (record->started && !record->exited) {
    park_on(interp, destroy_thread, object);
    result = HleResult::Block{destroy_thread, false};
    return;
  }
  // The record goes before the waiters are woken, so that their poll finds none. The record
  // pointer is dead from here on; the lines below use only the object address.
  host(interp).thread_registry.erase(object);
  wake_waiters(interp, object);  // another thread's WaitThread on it now fails
  // Its exited scheduler entry goes too, so a thread created again on this object runs.
  host(interp).forgotten_threads.push_back(object);
  result = HleResult::Ok{0};
}

// An unknown object is ignored and still reports success. Only the guest address is stored; the
// text is not read here.
void set_thread_name_pointer(HleResult& result, Interpreter& interp) {
  if (GuestThreadRecord* record = record_of(interp, arg_u64(interp, 0))) record->name = arg_u64(interp, 1);
  result = HleResult::Ok{0};
}

void get_current_thread(HleResult& result, Interpreter& interp) { result = HleResult::Ok{host(interp).current_thread}; }

void get_thread_priority(HleResult& result, Interpreter& interp) {
  const GuestThreadRecord* record = record_of(interp, arg_u64(interp, 0));
  result = signed_result(record ? record->priority : kDefaultThreadPriority);
}

// The result is taken before the write, otherwise the caller would get the new priority back. For
// an unknown object it gets 44 and nothing is stored.
void change_thread_priority(HleResult& result, Interpreter& interp) {
  GuestThreadRecord* record = record_of(interp, arg_u64(interp, 0));
  result = signed_result(record ? record->priority : kDefaultThreadPriority);
  if (record) record->priority = arg_i32(interp, 1);  // recorded only: the scheduler is round-robin
}

// Blocks without parking on an object or a deadline, unlike the wait and sleep calls.
void yield_thread(HleResult& result, Interpreter&) { result = HleResult::Block{hle_return_zero, false}; }

void sleep_thread(HleResult& result, Interpreter& interp) {
  // The span is signed nanoseconds. Read as unsigned, a negative one would become an enormous
  // sleep; zero and below only yield.
  const auto span = static_cast<int64_t>(arg_u64(interp, 0));
  if (span <= 0) {
    yield_thread(result, interp);
    return;
  }
  // Overwrites the guest's x1 with the deadline that sleep_until_deadline reads back. At 19.2 MHz
  // a sleep of 1,000,000 ns adds 19,200 ticks.
  interp.cpu.x[1] = system_tick() + ns_to_ticks(static_cast<uint64_t>(span));
  park_until(interp, sleep_until_deadline, interp.cpu.x[1]);
  result = HleResult::Block{sleep_until_deadline, true};
}

// The same clock sleep deadlines are measured against, so a guest timing its own sleep sees
// consistent ticks.
void get_system_tick(HleResult& result, Interpreter&) { result = HleResult::Ok{system_tick()}; }

}  // namespace os_threads

namespace {

// The thread rows of the scheduled nn::os prefix table; the synchronisation
// rows of the same table live with their families.
constexpr HleTableRow kThreadRows[] = {
    {"_ZN2nn2os12CreateThreadE", os_threads::create_thread, "registers a guest thread on the game's own stack", true},
    {"_ZN2nn2os11StartThreadE", os_threads::start_thread,
     "makes the thread runnable; the scheduler starts it at its entry", true},
    {"_ZN2nn2os10WaitThreadE", os_threads::wait_thread, "blocks until the thread's function returns", true},
    {"_ZN2nn2os13DestroyThreadE", os_threads::destroy_thread, "waits for the thread to exit, then forgets it", true},
    {"_ZN2nn2os13SetThreadNameE", os_threads::set_thread_name_pointer, "records the name pointer", true},
    {"_ZN2nn2os20SetThreadNamePointerE", os_threads::set_thread_name_pointer, "records the name pointer", true},
    {"_ZN2nn2os16GetCurrentThreadE", os_threads::get_current_thread,
     "the ThreadType of the thread the scheduler is running", true},
    {"_ZN2nn2os17GetThreadPriorityE", os_threads::get_thread_priority, "the priority given at creation", true},
    {"_ZN2nn2os24GetThreadCurrentPriorityE", os_threads::get_thread_priority, "the priority given at creation", true},
    {"_ZN2nn2os20ChangeThreadPriorityE", os_threads::change_thread_priority,
     "records the new priority, returns the old one", true},
    {"_ZN2nn2os11YieldThreadE", os_threads::yield_thread, "lets every other runnable thread run once", true},
    {"_ZN2nn2os11SleepThreadE", os_threads::sleep_thread, "parks the thread until the host clock passes the deadline",
     true},
};

constexpr HleTableRow kTickRows[] = {
    {"_ZN2nn2os13GetSystemTickE", os_threads::get_system_tick, "monotonic host clock at 19.2 MHz", true},
};

}  // namespace

// Rows enter the registry in the order of this list, so moving a table changes which rows are
// added first.
void register_os_threads(HleRegistry& registry) {
  // The exact rows first, then the one prefix table.
  const std::span<const HleTableRow> tables[] = {os_wait_exact_rows(), os_multiwait_rows(), kThreadRows,
                                                 os_sync_rows(),       os_wait_prefix_rows(), kTickRows};
  for (const auto table : tables) registry_add_rows(registry, table);
}

}  // namespace qv::boot
