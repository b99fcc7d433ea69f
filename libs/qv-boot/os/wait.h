#pragma once
// Waits on nn::os events, light events, semaphores and reader/writer locks
// for several guest threads, timer events and system events. Every object
// keeps its state in the game's memory (words after a four-letter tag); a
// thread that cannot go on is parked with HleResult::Block (os/park.h) until
// a handler changes the object or its deadline passes, and then re-tests its
// whole condition. Timers need no host timer: a timer fires when a wait or
// poll looks at it past its deadline on the system tick.
//
// Timer event, as laid out in the game's storage (32 bytes):
//   +0 u32 tag "QVTM"   +4 u32 signalled   +8 u32 clear mode (1 = clear when a wait succeeds)
//   +12 u32 armed       +16 u64 next firing time (system ticks)   +24 u64 period (ticks, 0 = one shot)

#include <cstdint>
#include <span>

#include "qv-boot/hle/registry.h"
#include "qv-core/error.h"

namespace qv::boot {

inline constexpr uint64_t kTimerEventBytes = 32;

// ---- Timer events for host code (the audio renderer's frame clock) -----------------

// An unarmed, clear timer event at `timer` with the low byte of `clear_mode`
// at +8, written word by word.
Result<void> init_timer_event(lift::Interpreter& interp, uint64_t timer, uint32_t clear_mode);
// Arms the timer: first firing `first_ns` from now, then every `period_ns`
// (0 = once); logs "os: timer 0x{} armed, first {} ns, period {} ns". The
// signalled word is left as it is.
Result<void> arm_timer_event(lift::Interpreter& interp, uint64_t timer, uint64_t first_ns, uint64_t period_ns);
// Brings the timer up to date: past its firing time it is signalled and moves
// to the first point of its period grid after now (missed periods fire once),
// or disarms after a single shot. Gives whether it is signalled.
Result<bool> fire_timer_event(lift::Interpreter& interp, uint64_t timer);

// "0x{} is not an initialised timer event" unless `timer` carries "QVTM".
Result<void> check_timer_event(const lift::Interpreter& interp, uint64_t timer);

// The exact system-event rows and the prefix rows of register_os_threads.
std::span<const HleTableRow> os_wait_exact_rows();
std::span<const HleTableRow> os_wait_prefix_rows();

}  // namespace qv::boot
