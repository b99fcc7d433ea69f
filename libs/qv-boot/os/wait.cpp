/*
 * Makes guest threads wait by testing words in guest memory. A handler that finds its condition
 * met takes what it waited for and returns; otherwise it parks the thread on the object's address
 * and names the handler to run on waking, so a wake-up is only a reason to test again. Handlers
 * that change a timer therefore end by waking the threads parked on it. Timer waits and polls go
 * through fire_timer_event, which turns elapsed system ticks into the signalled word. System
 * events are plain events or timer events, told apart by their tag, and the two tables at the end
 * bind the handlers to mangled names.
 */
#include "qv-boot/os/wait.h"

#include <algorithm>

#include <fmt/format.h>

#include "qv-boot/hle/abi.h"
#include "qv-boot/hle/host_state.h"
#include "qv-boot/os/guest_clock.h"
#include "qv-boot/os/park.h"

namespace qv::boot {
namespace {

using lift::Interpreter;

// ---- Object words ------------------------------------------------------------------

struct Kind {
  uint32_t tag;
  const char* noun;  // as the refusal names it
};
// The tag sits in word 0 of the object. The destroy and finalize rows zero it, so a later check on
// that object fails until it is initialised again.
constexpr Kind kEvent{tag_word("QVEV"), "event"};
constexpr Kind kSemaphore{tag_word("QVSM"), "semaphore"};
constexpr Kind kLock{tag_word("QVRW"), "reader/writer lock"};
constexpr Kind kTimer{tag_word("QVTM"), "timer event"};

Result<uint32_t> word_at(const Interpreter& interp, uint64_t object, uint64_t offset) {
  return read_guest_word(interp.machine.memory, object + offset);
}
Result<void> set_word(Interpreter& interp, uint64_t object, uint64_t offset, uint32_t value) {
  return write_guest_u32(interp.machine.memory, object + offset, value);
}
Result<void> set_u64(Interpreter& interp, uint64_t object, uint64_t offset, uint64_t value) {
  return write_guest_u64(interp.machine.memory, object + offset, value);
}

// Refuses an object whose first word is not the tag of `kind`; a word that cannot be read gives
// the read's own error. Callers check before they use the other words because their meaning
// depends on the kind: +8 is the clear mode of an event but the writer flag of a lock.
Result<void> check(const Interpreter& interp, uint64_t object, const Kind& kind) {
  if (QV_TRY(word_at(interp, object, 0)) != kind.tag) return fail("{:#x} is not an initialised {}", object, kind.noun);
  return {};
}

// The system tick `ns` nanoseconds from now. With the tick at 1000 and a delay worth 500 ticks it
// gives 1500; a sum beyond 64 bits gives UINT64_MAX, so a huge delay stays in the future instead
// of wrapping to a tick already past.
uint64_t deadline_after(uint64_t ns) {
  uint64_t deadline = 0;
  return __builtin_add_overflow(system_tick(), ns_to_ticks(ns), &deadline) ? UINT64_MAX : deadline;
}

// A handler that is its own predicate: `Body` answers true when the wait is
// over (its result 0), false to wait again, parked on its object at x0.
template <Result<bool> (*Body)(Interpreter&)>
void own_predicate(HleResult& result, Interpreter& interp) {
  auto done = Body(interp);
  if (!done) {
    result = hle_error(done.error());
  } else if (*done) {
    result = HleResult::Ok{0};
  } else {
    // The same instantiation is the handler to run on waking, so Body tests its whole condition
    // again and x0 must still hold the object then. There is no deadline, hence the false in
    // Block: only a change to the object can end this wait.
    park_on(interp, own_predicate<Body>, arg_u64(interp, 0));
    result = HleResult::Block{own_predicate<Body>, false};
  }
}

// ---- Events, light events, semaphores, reader/writer locks ---------------------------

Result<bool> wait_event(Interpreter& interp) {
  const uint64_t event = arg_u64(interp, 0);
  QV_TRY(check(interp, event, kEvent));
  if (QV_TRY(word_at(interp, event, 4)) == 0) return false;
  // In mode 1 the first thread through resets the word, so others woken with it read 0 and park
  // again. In other modes the word stays set and later waits pass at once.
  if (QV_TRY(word_at(interp, event, 8)) == 1) QV_TRY(set_word(interp, event, 4, 0));
  return true;
}

// Light events carry no tag: word 0 is the signal itself, so there is nothing to check before
// reading it.
Result<bool> wait_light_event(Interpreter& interp) {
  const uint64_t event = arg_u64(interp, 0);
  if (QV_TRY(word_at(interp, event, 0)) == 0) return false;
  QV_TRY(set_word(interp, event, 0, 0));  // a successful wait always consumes the signal
  return true;
}

Result<bool> acquire_semaphore(Interpreter& interp) {
  const uint64_t semaphore = arg_u64(interp, 0);
  QV_TRY(check(interp, semaphore, kSemaphore));
  const uint32_t count = QV_TRY(word_at(interp, semaphore, 4));
  // The test keeps the subtraction below from wrapping 0 to UINT32_MAX. A count of 2 becomes 1,
  // then 0, and the third caller parks.
  if (count == 0) return false;
  QV_TRY(set_word(interp, semaphore, 4, count - 1));
  return true;
}

// Word +4 counts the readers and word +8 is nonzero while a writer holds the lock. Only +8 is
// tested, so a new reader gets in beside other readers even while a writer is parked.
Result<bool> acquire_read_lock(Interpreter& interp) {
  const uint64_t lock = arg_u64(interp, 0);
  QV_TRY(check(interp, lock, kLock));
  if (QV_TRY(word_at(interp, lock, 8)) != 0) return false;
  QV_TRY(set_word(interp, lock, 4, QV_TRY(word_at(interp, lock, 4)) + 1));
  return true;
}

Result<bool> acquire_write_lock(Interpreter& interp) {
  const uint64_t lock = arg_u64(interp, 0);
  QV_TRY(check(interp, lock, kLock));
  // A writer needs both words at zero. With two readers inside, +4 is 2 and the writer parks; it
  // also parks if its own thread already holds the lock, since no owner is looked at.
  if (QV_TRY(word_at(interp, lock, 4)) != 0 || QV_TRY(word_at(interp, lock, 8)) != 0) return false;
  QV_TRY(set_word(interp, lock, 8, 1));
  return true;
}

// ---- Timer events ----------------------------------------------------------------------

Result<uint64_t> initialize_timer(Interpreter& interp) {
  // Only bit 0 of the second argument counts, so a guest's mode is stored as 0 or 1: an argument
  // of 3 becomes 1, the mode that clears on a successful wait.
  QV_TRY(init_timer_event(interp, arg_u64(interp, 0), arg_u32(interp, 1) & 1));
  return 0;
}

Result<uint64_t> start_one_shot(Interpreter& interp) {
  QV_TRY(arm_timer_event(interp, arg_u64(interp, 0), arg_u64(interp, 1), 0));
  return 0;
}

Result<uint64_t> start_periodic(Interpreter& interp) {
  const uint64_t period = arg_u64(interp, 2);
  QV_TRY(arm_timer_event(interp, arg_u64(interp, 0), arg_u64(interp, 1), period == 0 ? 1 : period));
  return 0;
}

// One body for the handlers that store a constant: <4, 1> signals, <4, 0> clears and <12, 0>
// disarms. Clearing works on plain events too because both layouts keep the signalled word at +4.
// The wake matters even after a disarm, as a parked thread may hold a firing time that no longer
// applies and has to park again without it.
template <uint64_t Offset, uint32_t Value>
Result<uint64_t> store_timer_word(Interpreter& interp) {
  QV_TRY(set_word(interp, arg_u64(interp, 0), Offset, Value));
  wake_waiters(interp, arg_u64(interp, 0));  // ClearSystemEvent serves events too
  return 0;
}

// Fires the timer; a signal is consumed when its clear mode asks for it.
Result<bool> take_timer_signal(Interpreter& interp, uint64_t timer) {
  // fire_timer_event also checks the tag, so callers of this function need no check of their own.
  if (!QV_TRY(fire_timer_event(interp, timer))) return false;
  if (QV_TRY(word_at(interp, timer, 8)) == 1) QV_TRY(set_word(interp, timer, 4, 0));
  return true;
}

// When an unsignalled timer can next end a wait: its firing time when armed.
Result<uint64_t> timer_deadline(const Interpreter& interp, uint64_t timer) {
  if (QV_TRY(word_at(interp, timer, 12)) == 0) return kNoParkDeadline;
  return read_guest_u64(interp.machine.memory, timer + 16);
}

// Unarmed, only SignalTimerEvent can end the wait; armed, time alone will.
Result<HleResult> wait_timer(Interpreter& interp) {
  const uint64_t timer = arg_u64(interp, 0);
  if (QV_TRY(take_timer_signal(interp, timer))) return HleResult::Ok{0};
  const uint64_t deadline = QV_TRY(timer_deadline(interp, timer));
  // On waking, wait_timer starts over: it fires the timer if its time has come, and otherwise
  // reads the deadline afresh, which picks up a timer that was armed again or stopped meanwhile.
  park_on(interp, hle_handler<wait_timer>, timer, deadline);
  return HleResult::Block{hle_handler<wait_timer>, deadline != kNoParkDeadline};
}

Result<uint64_t> try_wait_timer(Interpreter& interp) { return QV_TRY(take_timer_signal(interp, arg_u64(interp, 0))); }

// ---- System events: an event or a timer event, by tag ------------------------------------

Result<HleResult> wait_system_event(Interpreter& interp) {
  if (QV_TRY(word_at(interp, arg_u64(interp, 0), 0)) == kTimer.tag) return wait_timer(interp);
  HleResult result;
  // Any tag but the timer's ends up here, and wait_event refuses those that are not an event's. A
  // thread parked here wakes directly in own_predicate<wait_event>, not in this function.
  own_predicate<wait_event>(result, interp);
  return result;
}

// Answers 1 when a signal was taken and 0 when none is pending; an object with neither tag is an
// error, not a 0.
Result<uint64_t> try_wait_system_event(Interpreter& interp) {
  const uint64_t event = arg_u64(interp, 0);
  const uint32_t tag = QV_TRY(word_at(interp, event, 0));
  if (tag == kTimer.tag) return QV_TRY(take_timer_signal(interp, event));
  if (tag != kEvent.tag) return fail("{:#x} is not an initialised system event", event);
  if (QV_TRY(word_at(interp, event, 4)) == 0) return 0;
  if (QV_TRY(word_at(interp, event, 8)) == 1) QV_TRY(set_word(interp, event, 4, 0));
  return 1;
}

// The deadline lives in x3 across polls.
Result<HleResult> poll_timed_system_event(Interpreter& interp) {
  const uint64_t event = arg_u64(interp, 0);
  // The signal is tested before the deadline, so a signal that is there when time runs out still
  // counts, and a timeout of 0 amounts to a single poll.
  if (QV_TRY(try_wait_system_event(interp)) == 1) return HleResult::Ok{1};
  const uint64_t deadline = arg_u64(interp, 3);
  if (system_tick() >= deadline) return HleResult::Ok{0};
  const uint64_t fires = QV_TRY(word_at(interp, event, 0)) == kTimer.tag ? QV_TRY(timer_deadline(interp, event))
                                                                          : kNoParkDeadline;
  // Parks until the earlier of the two times. With a timeout at tick 500 and a timer due at 300,
  // the thread wakes at 300 and the next poll fires the timer.
  park_on(interp, hle_handler<poll_timed_system_event>, event, std::min(deadline, fires));
  return HleResult::Block{hle_handler<poll_timed_system_event>, true};
}

Result<HleResult> timed_wait_system_event(Interpreter& interp) {
  // The deadline is fixed once, and the thread later wakes in poll_timed_system_event, not here;
  // computing it again on each wake would restart the timeout. x3 is a caller-saved argument
  // register, so the guest cannot rely on its old value after the call.
  interp.cpu.x[3] = deadline_after(arg_u64(interp, 1));
  return poll_timed_system_event(interp);
}

// ---- Rows ------------------------------------------------------------------------------------

constexpr HleTableRow kExactRows[] = {
    {"_ZN2nn2os15WaitSystemEventEPNS0_15SystemEventTypeE", hle_handler<wait_system_event>,
     "blocks until the event is signalled or its timer fires"},
    {"_ZN2nn2os18TryWaitSystemEventEPNS0_15SystemEventTypeE", hle_handler<try_wait_system_event>,
     "reports and consumes a pending signal"},
    {"_ZN2nn2os20TimedWaitSystemEventEPNS0_15SystemEventTypeENS_8TimeSpanE", hle_handler<timed_wait_system_event>,
     "waits up to the timeout"},
    {"_ZN2nn2os16ClearSystemEventEPNS0_15SystemEventTypeE", hle_handler<store_timer_word<4, 0>>, "clears the signal"},
    {"_ZN2nn2os18DestroySystemEventEPNS0_15SystemEventTypeE", zero_u32_at_x0_and_wake, "clears the tag"},
};

// These names stop at the E that closes the nested name in the mangling, so the parameter types
// that follow are left open.
constexpr HleTableRow kPrefixRows[] = {
    {"_ZN2nn2os9WaitEventE", own_predicate<wait_event>, "blocks until another thread signals the event", true},
    {"_ZN2nn2os14WaitLightEventE", own_predicate<wait_light_event>,
     "blocks until another thread signals the light event", true},
    {"_ZN2nn2os16AcquireSemaphoreE", own_predicate<acquire_semaphore>, "blocks while the count is zero", true},
    {"_ZN2nn2os15AcquireReadLockE", own_predicate<acquire_read_lock>, "blocks while a writer holds the lock", true},
    {"_ZN2nn2os16AcquireWriteLockE", own_predicate<acquire_write_lock>,
     "blocks while any reader or writer holds the lock", true},
    {"_ZN2nn2os20InitializeTimerEventE", hle_handler<initialize_timer>, "timer state in the caller's object", true},
    {"_ZN2nn2os18FinalizeTimerEventE", zero_u32_at_x0_and_wake, "clears the tag", true},
    {"_ZN2nn2os23StartPeriodicTimerEventE", hle_handler<start_periodic>,
     "fires at first, then every period, on the host clock", true},
    {"_ZN2nn2os22StartOneShotTimerEventE", hle_handler<start_one_shot>, "fires once on the host clock", true},
    {"_ZN2nn2os14StopTimerEventE", hle_handler<store_timer_word<12, 0>>, "disarms the timer", true},
    {"_ZN2nn2os16SignalTimerEventE", hle_handler<store_timer_word<4, 1>>, "sets the event", true},
    {"_ZN2nn2os15ClearTimerEventE", hle_handler<store_timer_word<4, 0>>, "clears the event", true},
    {"_ZN2nn2os14WaitTimerEventE", hle_handler<wait_timer>, "blocks until the timer fires or is signalled", true},
    {"_ZN2nn2os17TryWaitTimerEventE", hle_handler<try_wait_timer>, "polls the timer", true},
};

}  // namespace

Result<void> check_timer_event(const Interpreter& interp, uint64_t timer) { return check(interp, timer, kTimer); }

// Makes no check, since it is what writes the tag. Run on a live timer it disarms it and drops a
// pending signal.
Result<void> init_timer_event(Interpreter& interp, uint64_t timer, uint32_t clear_mode) {
  QV_TRY(set_word(interp, timer, 0, kTimer.tag));
  QV_TRY(set_word(interp, timer, 4, 0));
  QV_TRY(set_word(interp, timer, 8, clear_mode & 0xFF));
  QV_TRY(set_word(interp, timer, 12, 0));
  QV_TRY(set_u64(interp, timer, 16, 0));
  QV_TRY(set_u64(interp, timer, 24, 0));
  wake_waiters(interp, timer);
  return {};
}

Result<void> arm_timer_event(Interpreter& interp, uint64_t timer, uint64_t first_ns, uint64_t period_ns) {
  // Comes first so that an object that is not a timer is neither logged nor written to.
  QV_TRY(check(interp, timer, kTimer));
  host(interp).host_log.push_back(
      fmt::format("os: timer {:#x} armed, first {} ns, period {} ns", timer, first_ns, period_ns));
  QV_TRY(set_word(interp, timer, 12, 1));
  QV_TRY(set_u64(interp, timer, 16, deadline_after(first_ns)));
  QV_TRY(set_u64(interp, timer, 24, ns_to_ticks(period_ns)));
  wake_waiters(interp, timer);  // parked until the old firing time, or none
  return {};
}

// An unarmed timer skips the clock and answers from its signalled word alone, which
// SignalTimerEvent or an earlier firing may have set.
Result<bool> fire_timer_event(Interpreter& interp, uint64_t timer) {
  QV_TRY(check(interp, timer, kTimer));
  if (QV_TRY(word_at(interp, timer, 12)) != 0) {
    const uint64_t now = system_tick();
    const uint64_t next = QV_TRY(read_guest_u64(interp.machine.memory, timer + 16));
    if (now >= next) {
      QV_TRY(set_word(interp, timer, 4, 1));
      const uint64_t period = QV_TRY(read_guest_u64(interp.machine.memory, timer + 24));
      if (period != 0) {
        // The first grid point after now; a far grid saturates rather than wrapping into the past.
        const unsigned __int128 later = next + static_cast<unsigned __int128>(period) * ((now - next) / period + 1);
        // With next at 100, a period of 30 and now at 170, 70 / 30 + 1 is 3 steps, so the next
        // firing is at 190. At exactly 100 it is one step, to 130, so the result lies after now
        // unless it saturates.
        QV_TRY(set_u64(interp, timer, 16, later > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(later)));
      } else {
        // A one-shot timer disarms here; left armed, it would signal again at the next look after
        // the signal was cleared.
        QV_TRY(set_word(interp, timer, 12, 0));
      }
      wake_waiters(interp, timer);
    }
  }
  return QV_TRY(word_at(interp, timer, 4)) != 0;
}

std::span<const HleTableRow> os_wait_exact_rows() { return kExactRows; }
std::span<const HleTableRow> os_wait_prefix_rows() { return kPrefixRows; }

}  // namespace qv::boot
