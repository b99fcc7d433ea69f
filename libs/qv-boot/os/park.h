#pragma once
// Parked waits. A handler that blocks on an object says so just before it
// returns HleResult::Block, and the scheduler leaves the thread out of its
// rotation until the object changes or the deadline passes, instead of
// polling its wake handler at every switch. A wait that says nothing is
// polled as before. Every handler that changes an object a wait parks on
// calls wake_waiters for it: a change it misses is a wake-up lost for good.

#include <cstdint>

#include "qv-boot/hle/registry.h"

namespace qv::boot {

inline constexpr uint64_t kNoParkDeadline = UINT64_MAX;

// The wait whose Block carries `wake` ends only when `object` changes, or at
// the system tick `deadline`, the one its wake handler compares with.
void park_on(lift::Interpreter& interp, HleHandler wake, uint64_t object, uint64_t deadline = kNoParkDeadline);
// The wait ends only at `deadline` (a sleep).
void park_until(lift::Interpreter& interp, HleHandler wake, uint64_t deadline);
// `object` changed: the threads parked on it go back into the rotation and
// poll their wake handlers again, in rotation order.
void wake_waiters(lift::Interpreter& interp, uint64_t object);
// From now on a change of `object` also wakes the threads parked on `waiter`
// (a multi-wait parks on itself, watching the objects of its holders).
void wake_also(lift::Interpreter& interp, uint64_t object, uint64_t waiter);
// Forgets that link, or every link to `waiter`. The multi-wait's waiters are
// woken by the same change and link again what they still watch.
void forget_wake_also(lift::Interpreter& interp, uint64_t object, uint64_t waiter);
void forget_wakes_of(lift::Interpreter& interp, uint64_t waiter);

// A handler that zeroes the u32 at x0 (a finalised object's tag) and wakes its waiters.
void zero_u32_at_x0_and_wake(HleResult& result, lift::Interpreter& interp);

}  // namespace qv::boot
