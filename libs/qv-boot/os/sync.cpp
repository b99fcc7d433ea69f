/*
 * Emulates guest mutexes and ticketed condition variables for the nn::os handlers listed at the
 * end. Mutex ownership lives in a host-side MutexTable keyed by guest address, while a condition
 * keeps two u32 counters in guest memory, tickets issued at +0 and released at +4. A wait takes a
 * ticket, gives up the mutex, waits for the ticket's release, then takes the mutex back. A handler
 * that cannot go on parks on the guest address and names the handler to run next, so its progress
 * must sit in guest registers: x2 ticket, x3 deadline, x5 saved depth, x6 result. Changes to a
 * record or counter come before wake_waiters, so that a woken handler tests the new state.
 */
#include "qv-boot/os/sync.h"

#include <fmt/format.h>

#include "qv-boot/hle/abi.h"
#include "qv-boot/hle/host_state.h"
#include "qv-boot/os/guest_clock.h"
#include "qv-boot/os/park.h"

namespace qv::boot {

using lift::Interpreter;

// ---- Mutexes ---------------------------------------------------------------------

MutexRecord mutex_record(Interpreter& interp, uint64_t mutex) {
  // Returns a copy, and an unknown address yields a default record without adding an entry to the
  // table.
  return with_family_state<MutexTable>(interp, [&](MutexTable& table) {
    const auto found = table.mutexes.find(mutex);
    return found == table.mutexes.end() ? MutexRecord{} : found->second;
  });
}

// Sets depth and owner outright but leaves the recursive flag alone, so a condition wait can drop
// the mutex and restore it without changing its kind.
void set_mutex_record(Interpreter& interp, uint64_t mutex, uint32_t depth, uint64_t owner) {
  with_family_state<MutexTable>(interp, [&](MutexTable& table) {
    MutexRecord& record = table.mutexes[mutex];
    record.depth = depth;
    record.owner = owner;
  });
  wake_waiters(interp, mutex);
}

// Replaces the whole record, so depth and owner fall back to their defaults even if the address
// held a locked mutex before.
void init_mutex_record(Interpreter& interp, uint64_t mutex, bool recursive) {
  with_family_state<MutexTable>(interp, [&](MutexTable& table) { table.mutexes[mutex] = {.recursive = recursive}; });
  wake_waiters(interp, mutex);
}

void forget_mutex_record(Interpreter& interp, uint64_t mutex) {
  with_family_state<MutexTable>(interp, [&](MutexTable& table) { table.mutexes.erase(mutex); });
  wake_waiters(interp, mutex);
}

// Never parks: Busy tells the caller to decide. A mutex with no record yet gets one here. A second
// lock by the owner raises the depth if the mutex is recursive and is an error otherwise, since
// waiting for itself would never end.
Result<MutexAttempt> try_acquire_mutex(Interpreter& interp, uint64_t thread, uint64_t mutex) {
  return with_family_state<MutexTable>(interp, [&](MutexTable& table) -> Result<MutexAttempt> {
    MutexRecord& record = table.mutexes[mutex];
    if (record.depth == 0) {
      record.depth = 1;
      record.owner = thread;
      return MutexAttempt::Acquired;
    }
    if (record.owner != thread) return MutexAttempt::Busy;
    if (!record.recursive)
      return fail("self-deadlock: thread {:#x} locked the non-recursive mutex at {:#x} twice", thread, mutex);
    ++record.depth;
    return MutexAttempt::Acquired;
  });
}

Result<void> release_mutex(Interpreter& interp, uint64_t mutex) {
  const uint64_t thread = host(interp).current_thread;
  // A failed check leaves through QV_TRY before the wake below, with the record unchanged.
  QV_TRY(with_family_state<MutexTable>(interp, [&](MutexTable& table) -> Result<void> {
    const auto found = table.mutexes.find(mutex);
    const MutexRecord record = found == table.mutexes.end() ? MutexRecord{} : found->second;
    if (record.depth == 0 || record.owner != thread)
      return fail("thread {:#x} unlocked the mutex at {:#x}, which it does not hold (depth {}, owner {:#x})", thread,
                  mutex, record.depth, record.owner);
    // The depth check above also rules out a missing entry, so found is valid here. The owner is
    // cleared only by the outermost unlock: depth 2 goes to 1 and keeps its owner, depth 1 goes to
    // 0 and loses it.
    if (--found->second.depth == 0) found->second.owner = 0;
    return {};
  }));
  wake_waiters(interp, mutex);
  return {};
}

// ---- Condition variables --------------------------------------------------------

namespace {

struct Tickets {
  uint32_t issued;
  uint32_t released;
};

Result<Tickets> read_tickets(const Interpreter& interp, uint64_t condition) {
  const uint32_t issued = QV_TRY(read_guest_word(interp.machine.memory, condition));
  const uint32_t released = QV_TRY(read_guest_word(interp.machine.memory, condition + 4));
  return Tickets{issued, released};
}

// Tickets issued and not yet released, as a wrapping difference.
bool tickets_pending(const Tickets& t) { return static_cast<int32_t>(t.issued - t.released) > 0; }

}  // namespace

Result<void> init_condition(Interpreter& interp, uint64_t condition) {
  QV_TRY(write_guest_u32(interp.machine.memory, condition, 0));
  QV_TRY(write_guest_u32(interp.machine.memory, condition + 4, 0));
  // The counters restart at 0, so an old abandoned ticket 0 or 1 would otherwise match a new
  // waiter's number and make a signal skip it.
  with_family_state<AbandonedTickets>(interp, [&](AbandonedTickets& a) { a.by_condition.erase(condition); });
  wake_waiters(interp, condition);
  return {};
}

// With no ticket pending the signal is dropped, not stored for a later wait.
Result<void> signal_condition(Interpreter& interp, uint64_t condition) {
  Tickets t = QV_TRY(read_tickets(interp, condition));
  if (!tickets_pending(t)) return {};
  // Passes over tickets whose waiters timed out, so the signal is not spent on them. With issued
  // 5, released 2 and tickets 2 and 3 abandoned, released moves to 4 here and to 5 below, which
  // releases ticket 4.
  with_family_state<AbandonedTickets>(interp, [&](AbandonedTickets& a) {
    const auto found = a.by_condition.find(condition);
    if (found == a.by_condition.end()) return;
    while (tickets_pending(t) && found->second.erase(t.released) != 0) ++t.released;
    if (found->second.empty()) a.by_condition.erase(found);
  });
  if (tickets_pending(t)) ++t.released;
  QV_TRY(write_guest_u32(interp.machine.memory, condition + 4, t.released));
  wake_waiters(interp, condition);
  return {};
}

Result<void> broadcast_condition(Interpreter& interp, uint64_t condition) {
  const Tickets t = QV_TRY(read_tickets(interp, condition));
  QV_TRY(write_guest_u32(interp.machine.memory, condition + 4, t.issued));
  // Every issued ticket is now released, so the abandoned ones need no skipping. Left behind, they
  // could match new tickets once the counter wraps.
  with_family_state<AbandonedTickets>(interp, [&](AbandonedTickets& a) { a.by_condition.erase(condition); });
  wake_waiters(interp, condition);
  return {};
}

// Shared first half of both waits. The caller's ticket is the issued count before the increment,
// and it is counted before the mutex is given up, so a thread that takes the mutex next and
// signals finds it pending.
Result<void> begin_condition_wait(Interpreter& interp) {
  const uint64_t condition = arg_u64(interp, 0), mutex = arg_u64(interp, 1);
  const uint64_t thread = host(interp).current_thread;
  const Tickets t = QV_TRY(read_tickets(interp, condition));
  QV_TRY(write_guest_u32(interp.machine.memory, condition, t.issued + 1));
  const MutexRecord held = mutex_record(interp, mutex);
  if (held.depth == 0 || held.owner != thread)
    return fail("waited on the condition variable at {:#x} without holding the mutex at {:#x}", condition, mutex);
  // Releases a recursive mutex completely, whatever its depth. The depth goes to x5 below, so a
  // mutex held 3 deep comes back 3 deep.
  set_mutex_record(interp, mutex, 0, 0);
  interp.cpu.x[2] = t.issued;
  interp.cpu.x[5] = held.depth;
  return {};
}

// Takes back the ticket of a wait that timed out. A ticket below the newest cannot be returned
// without renumbering later waiters, so it is only noted for signal_condition to skip.
Result<void> give_up_ticket(Interpreter& interp, uint64_t condition, uint32_t ticket) {
  const Tickets t = QV_TRY(read_tickets(interp, condition));
  if (ticket + 1 != t.issued) {
    with_family_state<AbandonedTickets>(interp, [&](AbandonedTickets& a) { a.by_condition[condition].insert(ticket); });
    return {};
  }
  // The last ticket goes back, and with it any abandoned ones now at the top.
  uint32_t issued = ticket;
  // With issued 5, released 2 and ticket 3 abandoned, giving up ticket 4 lowers issued to 4, then
  // to 3 as ticket 3 goes too. It stops there because ticket 2 is not abandoned; tickets_pending
  // keeps issued from falling below released.
  with_family_state<AbandonedTickets>(interp, [&](AbandonedTickets& a) {
    const auto found = a.by_condition.find(condition);
    if (found == a.by_condition.end()) return;
    while (tickets_pending({issued, t.released}) && found->second.erase(issued - 1) != 0) --issued;
    if (found->second.empty()) a.by_condition.erase(found);
  });
  QV_TRY(write_guest_u32(interp.machine.memory, condition, issued));
  wake_waiters(interp, condition);
  return {};
}

HleResult take_mutex_back(Interpreter& interp, uint64_t result) {
  // Saved before any parking, because reacquire_mutex runs later and reads the wait's result from
  // x6.
  interp.cpu.x[6] = result;
  const uint64_t mutex = arg_u64(interp, 1);
  if (mutex_record(interp, mutex).depth != 0) {
    park_on(interp, reacquire_mutex, mutex);
    return HleResult::Block{reacquire_mutex, false};
  }
  // Restores the depth from x5 instead of going through try_acquire_mutex, which would set it to
  // 1.
  set_mutex_record(interp, mutex, arg_u32(interp, 5), host(interp).current_thread);
  return HleResult::Ok{result};
}

// Runs at the start of the wait and again after a park, reading the released counter afresh each
// time, so a wake meant for another ticket just parks it again.
void wait_for_ticket(HleResult& result, Interpreter& interp) {
  auto t = read_tickets(interp, arg_u64(interp, 0));
  if (!t) result = hle_error(t.error());
  else if (ticket_waiting(arg_u32(interp, 2), t->released)) {
    park_on(interp, wait_for_ticket, arg_u64(interp, 0));
    result = HleResult::Block{wait_for_ticket, false};
  } else {
    result = take_mutex_back(interp, 0);
  }
}

void wait_for_ticket_timed(HleResult& result, Interpreter& interp) {
  const uint64_t condition = arg_u64(interp, 0);
  const uint32_t ticket = arg_u32(interp, 2);
  auto t = read_tickets(interp, condition);
  if (!t) {
    result = hle_error(t.error());
    return;
  }
  uint64_t timed_out = 0;
  // The ticket is tested before the clock, so a signal that arrived counts as success even if the
  // deadline has passed too.
  if (ticket_waiting(ticket, t->released)) {
    if (system_tick() < arg_u64(interp, 3)) {
      park_on(interp, wait_for_ticket_timed, condition, arg_u64(interp, 3));
      result = HleResult::Block{wait_for_ticket_timed, true};
      return;
    }
    // The ticket is given up before the mutex is retaken. From then on the wait can only end as a
    // timeout, and retaking the mutex has no deadline.
    if (auto given = give_up_ticket(interp, condition, ticket); !given) {
      result = hle_error(given.error());
      return;
    }
    timed_out = 1;
  }
  result = take_mutex_back(interp, timed_out);
}

// Continuation for a wait whose mutex was busy. The ticket is already settled, so only the mutex
// is tested.
void reacquire_mutex(HleResult& result, Interpreter& interp) {
  const uint64_t mutex = arg_u64(interp, 1);
  if (mutex_record(interp, mutex).depth != 0) {
    park_on(interp, reacquire_mutex, mutex);
    result = HleResult::Block{reacquire_mutex, false};
    return;
  }
  set_mutex_record(interp, mutex, arg_u32(interp, 5), host(interp).current_thread);
  result = HleResult::Ok{arg_u64(interp, 6)};
}

// ---- The nn::os handlers ----------------------------------------------------------

namespace os_sync {

void initialize_mutex(HleResult& result, Interpreter& interp) {
  // Only bit 0 of the second argument counts: 0x101 makes a recursive mutex, 0x100 does not.
  init_mutex_record(interp, arg_u64(interp, 0), (arg_u32(interp, 1) & 1) != 0);
  result = HleResult::Ok{0};
}

void finalize_mutex(HleResult& result, Interpreter& interp) {
  forget_mutex_record(interp, arg_u64(interp, 0));
  result = HleResult::Ok{0};
}

void lock_mutex(HleResult& result, Interpreter& interp) {
  auto attempt = try_acquire_mutex(interp, host(interp).current_thread, arg_u64(interp, 0));
  if (!attempt) result = hle_error(attempt.error());
  else if (*attempt == MutexAttempt::Busy) {
    // Parks with itself as the handler, so the whole attempt is repeated and may find the mutex
    // busy again.
    park_on(interp, lock_mutex, arg_u64(interp, 0));
    result = HleResult::Block{lock_mutex, false};
  }
  else result = HleResult::Ok{0};
}

// Busy gives 0, but relocking a non-recursive mutex the thread already owns is reported as an
// error, as in lock_mutex.
void try_lock_mutex(HleResult& result, Interpreter& interp) {
  auto attempt = try_acquire_mutex(interp, host(interp).current_thread, arg_u64(interp, 0));
  if (!attempt) result = hle_error(attempt.error());
  else result = HleResult::Ok{*attempt == MutexAttempt::Acquired ? 1u : 0u};
}

void unlock_mutex(HleResult& result, Interpreter& interp) {
  auto released = release_mutex(interp, arg_u64(interp, 0));
  result = released ? HleResult(HleResult::Ok{0}) : HleResult(hle_error(released.error()));
}

void is_mutex_locked_by_current_thread(HleResult& result, Interpreter& interp) {
  const MutexRecord record = mutex_record(interp, arg_u64(interp, 0));
  result = HleResult::Ok{record.depth != 0 && record.owner == host(interp).current_thread ? 1u : 0u};
}

namespace {

Result<HleResult> wait_body(Interpreter& interp) {
  QV_TRY(begin_condition_wait(interp));
  HleResult result;
  wait_for_ticket(result, interp);
  return result;
}

Result<HleResult> timed_wait_body(Interpreter& interp) {
  // Must be read before begin_condition_wait, which overwrites x2 with the ticket.
  const uint64_t span = arg_u64(interp, 2);
  const uint64_t now = system_tick();
  QV_TRY(begin_condition_wait(interp));
  uint64_t deadline = 0;
  // A sum past 2^64 - 1 would wrap to a small tick and time out at once, so it is held at the
  // maximum.
  if (__builtin_add_overflow(now, ns_to_ticks(span), &deadline)) deadline = UINT64_MAX;
  interp.cpu.x[3] = deadline;
  HleResult result;
  wait_for_ticket_timed(result, interp);
  return result;
}

// The wait rows name only the entry bodies. wait_for_ticket, wait_for_ticket_timed and
// reacquire_mutex have no row because they rely on registers those bodies have filled.
constexpr HleTableRow kSyncRows[] = {
    {"_ZN2nn2os15InitializeMutexE", os_sync::initialize_mutex, "owner-tracking mutex in the caller's object", true},
    {"_ZN2nn2os13FinalizeMutexE", os_sync::finalize_mutex, "clears the tag", true},
    {"_ZN2nn2os9LockMutexE", os_sync::lock_mutex, "blocks the calling guest thread while another thread holds it", true},
    {"_ZN2nn2os12TryLockMutexE", os_sync::try_lock_mutex, "takes the mutex if free or already owned (recursive)", true},
    {"_ZN2nn2os11UnlockMutexE", os_sync::unlock_mutex, "unlocking a mutex the thread does not hold is reported", true},
    {"_ZN2nn2os28IsMutexLockedByCurrentThreadE", os_sync::is_mutex_locked_by_current_thread,
     "compares the recorded owner", true},
    {"_ZN2nn2os27InitializeConditionVariableE", hle_handler<on_condition<init_condition>>, "ticketed condition variable",
     true},
    {"_ZN2nn2os25FinalizeConditionVariableE", os_sync::finalize_mutex, "clears the tag", true},
    {"_ZN2nn2os23SignalConditionVariableE", hle_handler<on_condition<signal_condition>>, "releases the oldest waiter", true},
    {"_ZN2nn2os26BroadcastConditionVariableE", hle_handler<on_condition<broadcast_condition>>, "releases every waiter", true},
    {"_ZN2nn2os21WaitConditionVariableE", hle_handler<wait_body>,
     "releases the mutex, waits for a signal, reacquires it", true},
    {"_ZN2nn2os26TimedWaitConditionVariableE", hle_handler<timed_wait_body>,
     "as Wait, returning Timeout once the deadline passes", true},
};

}  // namespace

}  // namespace os_sync

std::span<const HleTableRow> os_sync_rows() { return os_sync::kSyncRows; }

}  // namespace qv::boot
