#pragma once
// POSIX threads and std::thread as the game's C and C++ runtime calls them,
// mapped onto the guest threads, mutexes, ticketed condition variables and
// thread-local slots the nn::os handlers keep, so all of them share one
// scheduler. register_pthread adds their rows.
//
// pthread_t is the guest address of a 512-byte thread object from the page
// arena and the key of the thread's record; a pthread mutex is a MutexRecord
// keyed by the pthread_mutex_t's address; a pthread_cond_t's first two u32
// words are the ticket counters; pthread keys are the 16 thread-local slots.

#include <cstdint>
#include <optional>

#include "qv-boot/hle/registry.h"

namespace qv::boot {

inline constexpr uint64_t kPthreadObjectBytes = 512;
inline constexpr uint64_t kPthreadObjectAlign = 256;
inline constexpr uint64_t kPthreadStackBytes = 0x100000;  // 1 MiB, whatever the attributes ask
inline constexpr uint64_t kPthreadStackAlign = 4096;

// The errors pthread reports to its caller.
inline constexpr uint64_t kEinval = 22;
inline constexpr uint64_t kEtimedout = 110;

// The clocks of pthread_cond_clockwait.
inline constexpr int32_t kClockRealtime = 0;
inline constexpr int32_t kClockMonotonic = 1;

// The absolute deadline {tv_sec, tv_nsec} of `clock` as a system tick, given
// the tick and the host's UTC time now; a deadline past the end of time
// saturates at UINT64_MAX instead of wrapping round to one already past.
// nullopt for a clock other than realtime and monotonic.
std::optional<uint64_t> clock_deadline_tick(int32_t clock, uint64_t tv_sec, uint64_t tv_nsec, uint64_t tick_now,
                                            uint64_t utc_now_ns);

}  // namespace qv::boot
