#pragma once
// nn::os guest threads on the cooperative scheduler: creating, starting,
// joining and destroying them, names, priorities, the current thread,
// yielding and sleeping. The rows are put in the registry by
// register_os_threads (hle/registry.h), together with the scheduled synchronisation.

#include <cstdint>
#include <string_view>

#include "qv-boot/hle/registry.h"

namespace qv::boot {

// Reported for a thread object that has no record.
inline constexpr int32_t kDefaultThreadPriority = 44;
// Threads the host holds at once (created and not destroyed): each costs the
// host its record and its scheduler context whatever guest memory it names.
inline constexpr uint64_t kMaxGuestThreads = 16384;

namespace os_threads {
// Fails when `object` would be one thread more than kMaxGuestThreads, with a
// text that names `proc`; a thread object already known costs nothing more.
Result<void> check_thread_room(const lift::Interpreter& interp, uint64_t object, std::string_view proc);

void create_thread(HleResult& result, lift::Interpreter& interp);
void start_thread(HleResult& result, lift::Interpreter& interp);
void wait_thread(HleResult& result, lift::Interpreter& interp);
void destroy_thread(HleResult& result, lift::Interpreter& interp);
void set_thread_name_pointer(HleResult& result, lift::Interpreter& interp);
void get_current_thread(HleResult& result, lift::Interpreter& interp);
void get_thread_priority(HleResult& result, lift::Interpreter& interp);
void change_thread_priority(HleResult& result, lift::Interpreter& interp);
void yield_thread(HleResult& result, lift::Interpreter& interp);
void sleep_thread(HleResult& result, lift::Interpreter& interp);
// nn::os::GetSystemTick: the guest clock (guest_clock.h).
void get_system_tick(HleResult& result, lift::Interpreter& interp);
}  // namespace os_threads

}  // namespace qv::boot
