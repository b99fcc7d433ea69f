#pragma once
// The console kernel's supervisor calls that the game's system libraries
// make: sleeping and yielding, the lock word and condition key primitives
// behind the console's mutexes and condition variables, the system tick,
// thread identity, svcBreak and debug output. register_svc (hle/registry.h) puts them
// in the registry under "svc:0x{}" keys.
//
// A supervisor call returns its results in registers and preserves every
// other register, so the state of a wait (a condition waiter, a sleep
// deadline) lives in the family state, not in argument registers.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "qv-boot/hle/registry.h"

namespace qv::boot {

namespace kernel {

// Lock words: the owner's handle in the low 30 bits and bit 31; bit 30 is the
// game's has-waiters flag.
inline constexpr uint32_t kLockOwnerMask = 0xBFFFFFFF;
inline constexpr uint32_t kLockWaitersFlag = 0x40000000;
// The handle that names the calling thread.
inline constexpr uint32_t kCurrentThreadHandle = 0xFFFF8000;
// The kernel's time-out result.
inline constexpr uint64_t kTimedOut = 0xEA01;
// svcOutputDebugString logs at most this many bytes of one call.
inline constexpr uint64_t kDebugOutputBytes = 4096;

// A thread parked in svc 0x1c on a condition key, oldest first per key.
struct ConditionWaiter {
  uint64_t thread = 0;         // its thread object
  uint64_t deadline = 0;       // system tick; UINT64_MAX waits without limit
  bool signalled = false;      // woken by svc 0x1d, lock not yet taken back
};

// Condition keys (any guest address the game uses as one) and who waits on
// them. A signal wakes only threads waiting at that moment: one banked for
// nobody would let a later wait pass at once.
struct ConditionKeys {
  std::map<uint64_t, std::vector<ConditionWaiter>> waiters;
};

// Sleep deadlines of threads in svc 0xb, by thread object.
struct KernelSleeps {
  std::map<uint64_t, uint64_t> deadlines;
};

// The one line svc 0x27 logs for `bytes`, already cut to kDebugOutputBytes:
// "debug: " and the text decoded as UTF-8 (U+FFFD for each invalid
// sequence), trailing white space removed, control characters escaped so a
// guest text cannot break the host log's one line per event.
std::string debug_output_line(std::string_view bytes);
// Guest bytes as host log text: decoded as UTF-8 (U+FFFD for each invalid
// sequence) with control characters and line separators escaped.
std::string log_line_text(std::string_view bytes);

void svc_sleep_thread(HleResult& result, lift::Interpreter& interp);
void svc_thread_id(HleResult& result, lift::Interpreter& interp);
void svc_break(HleResult& result, lift::Interpreter& interp);

}  // namespace kernel

}  // namespace qv::boot
