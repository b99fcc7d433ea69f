#include "qv-boot/os/pthread.h"

#include <fmt/format.h>

#include "qv-boot/hle/abi.h"
#include "qv-boot/hle/host_state.h"
#include "qv-boot/os/guest_clock.h"
#include "qv-boot/os/park.h"
#include "qv-boot/os/single_thread.h"
#include "qv-boot/os/sync.h"
#include "qv-boot/os/threads.h"
#include "qv-core/bytes.h"
#include "qv-platform/wall_clock.h"

namespace qv::boot {
namespace {

using lift::Interpreter;

constexpr uint64_t kSlots = HostState::kThreadLocalSlots;

uint64_t saturate(unsigned __int128 value) { return value > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(value); }

Result<uint64_t> create_thread(Interpreter& interp) {
  const uint64_t out = arg_u64(interp, 0), entry = arg_u64(interp, 2), argument = arg_u64(interp, 3);
  // The attributes (x1) are not read: every thread gets the same fresh stack.
  QV_TRY(os_threads::check_thread_room(interp, 0, "pthread_create"));
  const uint64_t object = QV_TRY(interp.machine.arena.alloc(kPthreadObjectBytes, kPthreadObjectAlign));
  const uint64_t stack = QV_TRY(interp.machine.arena.alloc(kPthreadStackBytes, kPthreadStackAlign));
  QV_TRY(write_guest_u64(interp.machine.memory, out, object));
  // Startable at once: pthread has no separate start call.
  host(interp).thread_registry[object] = GuestThreadRecord{.entry = entry,
                                                                .argument = argument,
                                                                .stack_top = stack + kPthreadStackBytes,
                                                                .priority = kDefaultThreadPriority,
                                                                .started = true};
  host(interp).started_threads.push_back(object);
  ++host(interp).thread_generation;
  return 0;
}

// pthread_key_t is an unsigned int: the low 32 bits of x0.
Result<uint64_t> get_specific(Interpreter& interp) {
  const uint32_t key = arg_u32(interp, 0);
  return key < kSlots ? host(interp).thread_locals[key] : 0;
}

Result<uint64_t> set_specific(Interpreter& interp) {
  const uint32_t key = arg_u32(interp, 0);
  if (key >= kSlots) return kEinval;
  host(interp).thread_locals[key] = arg_u64(interp, 1);
  return 0;
}

Result<uint64_t> detach_thread(Interpreter& interp) {
  const uint64_t object = arg_u64(interp, 0);
  if (QV_TRY(read_guest_u64(interp.machine.memory, object)) == 0)
    return fail("std::thread::detach on a thread that is not joinable");
  // The guest thread runs on: host-scheduled threads need no joining.
  QV_TRY(write_guest_u64(interp.machine.memory, object, 0));
  return 0;
}

Result<uint64_t> destroy_thread(Interpreter& interp) {
  if (QV_TRY(read_guest_u64(interp.machine.memory, arg_u64(interp, 0))) != 0)
    return fail("a joinable std::thread was destroyed, which calls std::terminate");
  return 0;
}

// The host's UTC time in nanoseconds since 1970 (0 before it).
uint64_t utc_now_ns() {
  const uint64_t file_time = platform::utc_file_time();
  return file_time > platform::kUnixEpochFileTime ? (file_time - platform::kUnixEpochFileTime) * 100 : 0;
}

// The wait of a clockwait: ticket w2 of the condition variable x0, deadline x3.
// A deadline that saturated can never pass, so only a signal ends that wait
// and a run whose threads all wait so is a deadlock, not an idle host.
Result<HleResult> clockwait_poll(Interpreter& interp) {
  const uint64_t condition = arg_u64(interp, 0);
  const uint32_t ticket = arg_u32(interp, 2);
  // Both words in one read: issued at +0, released at +4.
  const auto released = static_cast<uint32_t>(QV_TRY(read_guest_u64(interp.machine.memory, condition)) >> 32);
  uint64_t result = 0;
  if (ticket_waiting(ticket, released)) {
    const uint64_t deadline = arg_u64(interp, 3);
    if (system_tick() < deadline) {
      park_on(interp, hle_handler<clockwait_poll>, condition, deadline);
      return HleResult::Block{hle_handler<clockwait_poll>, deadline != UINT64_MAX};
    }
    // Kept as abandoned unless it is the last one issued, so no later signal is lost on it.
    QV_TRY(give_up_ticket(interp, condition, ticket));
    result = kEtimedout;
  }
  return take_mutex_back(interp, result);
}

Result<HleResult> clockwait(Interpreter& interp) {
  const int32_t clock = arg_i32(interp, 2);
  const uint64_t at = arg_u64(interp, 3);
  const auto timespec = QV_TRY(guest_read_view(interp.machine.memory, at, 16));  // tv_sec, tv_nsec
  const uint64_t tv_sec = load_le<uint64_t>(timespec.data()), tv_nsec = load_le<uint64_t>(timespec.data() + 8);
  const auto deadline = clock_deadline_tick(clock, tv_sec, tv_nsec, system_tick(),
                                            clock == kClockRealtime ? utc_now_ns() : 0);
  if (!deadline) return fail("pthread_cond_clockwait on clock {}", clock);  // before any ticket is taken
  QV_TRY(begin_condition_wait(interp));
  interp.cpu.x[3] = *deadline;
  return clockwait_poll(interp);
}

}  // namespace

std::optional<uint64_t> clock_deadline_tick(int32_t clock, uint64_t tv_sec, uint64_t tv_nsec, uint64_t tick_now,
                                            uint64_t utc_now_ns) {
  // At most (2^64 - 1) x (10^9 + 1): 94 bits.
  const unsigned __int128 deadline_ns = static_cast<unsigned __int128>(tv_sec) * kNanosecondsPerSecond + tv_nsec;
  if (clock == kClockMonotonic) {
    // The guest's monotonic clock is the system tick in nanoseconds: converted, not offset.
    return saturate(deadline_ns * kTicksPerSecond / kNanosecondsPerSecond);
  }
  if (clock == kClockRealtime) {
    const unsigned __int128 rest_ns = deadline_ns > utc_now_ns ? deadline_ns - utc_now_ns : 0;
    if (rest_ns > UINT64_MAX) return UINT64_MAX;  // centuries away: never
    const auto rest = static_cast<uint64_t>(rest_ns);
    uint64_t deadline = 0;
    return __builtin_add_overflow(tick_now, ns_to_ticks(rest), &deadline) ? UINT64_MAX : deadline;
  }
  return std::nullopt;
}

namespace {

constexpr std::string_view kBlockingMutex = "the scheduler's blocking mutex";
constexpr std::string_view kThreadSlotValue = "the calling thread's slot value";
constexpr HleTableRow kPthreadRows[] = {
    {"pthread_mutex_lock", os_sync::lock_mutex, kBlockingMutex},
    {"pthread_mutex_unlock", os_sync::unlock_mutex, kBlockingMutex},
    {"pthread_cond_broadcast", hle_handler<on_condition<broadcast_condition>>, "the scheduler's condition variable"},
    {"pthread_cond_clockwait", hle_handler<clockwait>, "timed wait on the monotonic or realtime clock"},
    {"pthread_key_create", hle_handler<os_single::allocate_tls_slot>, "a thread-local slot"},
    {"pthread_getspecific", hle_handler<get_specific>, kThreadSlotValue},
    {"pthread_setspecific", hle_handler<set_specific>, kThreadSlotValue},
    {"pthread_create", hle_handler<create_thread>, "a guest thread with a 1 MiB stack from the host arena"},
    {"_ZNSt3__16thread6detachEv", hle_handler<detach_thread>, "host threads need no joining; the handle is cleared"},
    {"_ZNSt3__16threadD1Ev", hle_handler<destroy_thread>, "a joinable thread terminates, as std::thread does"},
};

}  // namespace

void register_pthread(HleRegistry& registry) { registry_add_rows(registry, kPthreadRows); }

}  // namespace qv::boot
