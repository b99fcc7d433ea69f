#pragma once
// Mutexes and ticketed condition variables for several guest threads on the
// cooperative scheduler. Mutexes are host records keyed by the guest address
// of the game's object (whose bytes are never used); a condition variable is
// two u32 words in the game's object, tickets issued (+0) and released (+4).
// The nn::os handlers and the pthread ones share the pieces declared here.
//
// A waiting thread keeps its wait in registers the call may clobber: x0 the
// condition variable, x1 the mutex, w2 its ticket, x3 its deadline in system
// ticks (timed waits), w5 the lock depth it gave up, x6 its pending result.

#include <cstdint>
#include <set>
#include <unordered_map>

#include "qv-boot/hle/registry.h"
#include "qv-core/error.h"

namespace qv::boot {

// ---- Mutexes ---------------------------------------------------------------------

struct MutexRecord {
  uint32_t depth = 0;  // times the owner holds it; 0 = free
  bool recursive = false;
  uint64_t owner = 0;  // the owning thread's object; 0 when free
};

// An address without a record is a free non-recursive mutex (a statically
// initialised one the game never passed to an initialiser).
struct MutexTable {
  std::unordered_map<uint64_t, MutexRecord> mutexes;
};

MutexRecord mutex_record(lift::Interpreter& interp, uint64_t mutex);
// Creates a non-recursive record when there is none, else keeps its recursive flag.
void set_mutex_record(lift::Interpreter& interp, uint64_t mutex, uint32_t depth, uint64_t owner);
// InitializeMutex: a fresh free record, replacing any.
void init_mutex_record(lift::Interpreter& interp, uint64_t mutex, bool recursive);
void forget_mutex_record(lift::Interpreter& interp, uint64_t mutex);

enum class MutexAttempt { Acquired, Busy };
// Takes `mutex` for `thread` when free, or once more when it owns a recursive one;
// a second lock of a non-recursive mutex by its owner is the self-deadlock text.
Result<MutexAttempt> try_acquire_mutex(lift::Interpreter& interp, uint64_t thread, uint64_t mutex);
// One level less for the current thread; the not-held text when it does not own it.
Result<void> release_mutex(lift::Interpreter& interp, uint64_t mutex);

// ---- Condition variables --------------------------------------------------------

// Tickets of timed-out waiters that could not hand theirs back (a later waiter
// had taken one): a signal passes over them instead of releasing nobody.
struct AbandonedTickets {
  std::unordered_map<uint64_t, std::set<uint32_t>> by_condition;
};

// Both words 0; forgets abandoned tickets of that address.
Result<void> init_condition(lift::Interpreter& interp, uint64_t condition);
// Releases the oldest live ticket, if any; a signal nobody waits for is not kept.
Result<void> signal_condition(lift::Interpreter& interp, uint64_t condition);
// Releases every ticket issued so far.
Result<void> broadcast_condition(lift::Interpreter& interp, uint64_t condition);

// Condition variable x0, mutex x1: takes the next ticket into w2, releases the
// mutex whatever its depth and keeps that depth in w5; the without-the-mutex
// text when the current thread does not hold it.
Result<void> begin_condition_wait(lift::Interpreter& interp);
// A timed-out waiter's ticket `ticket` at x0: handed back when it is the last
// one issued, else kept as abandoned for signals to pass over.
Result<void> give_up_ticket(lift::Interpreter& interp, uint64_t condition, uint32_t ticket);
// Takes the mutex x1 back at depth w5 with `result` in x6: that result now when
// it is free, else a wait in reacquire_mutex.
HleResult take_mutex_back(lift::Interpreter& interp, uint64_t result);

// Predicates of the waits above.
void wait_for_ticket(HleResult& result, lift::Interpreter& interp);        // untimed; result 0
void wait_for_ticket_timed(HleResult& result, lift::Interpreter& interp);  // deadline x3; 0 released, 1 timed out
void reacquire_mutex(HleResult& result, lift::Interpreter& interp);        // returns x6 once x1 is held again

// Whether `ticket` still waits: (ticket - released) as a signed 32-bit value is 0 or more.
constexpr bool ticket_waiting(uint32_t ticket, uint32_t released) {
  return static_cast<int32_t>(ticket - released) >= 0;
}

// A condition-variable operation on the object at x0, as a handler body.
template <Result<void> (*Operation)(lift::Interpreter&, uint64_t)>
Result<uint64_t> on_condition(lift::Interpreter& interp) {
  QV_TRY(Operation(interp, interp.cpu.x[0]));
  return 0;
}

// ---- The nn::os handlers ----------------------------------------------------------

namespace os_sync {
void initialize_mutex(HleResult& result, lift::Interpreter& interp);
void finalize_mutex(HleResult& result, lift::Interpreter& interp);
void lock_mutex(HleResult& result, lift::Interpreter& interp);
void try_lock_mutex(HleResult& result, lift::Interpreter& interp);
void unlock_mutex(HleResult& result, lift::Interpreter& interp);
void is_mutex_locked_by_current_thread(HleResult& result, lift::Interpreter& interp);
}  // namespace os_sync

// The mutex and condition-variable prefix rows of register_os_threads.
std::span<const HleTableRow> os_sync_rows();

}  // namespace qv::boot
