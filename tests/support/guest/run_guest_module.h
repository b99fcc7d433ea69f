#pragma once
// The run driver's guest module: nnMain calls imports, starts a second guest
// thread and waits for it; further functions tail-call, call a missing import,
// spin on a word nobody sets, fault and jump into rodata. Its registry serves
// the imports. Shared by the interpreter-only runs and the runs with natively
// compiled functions.

#include <string_view>

#include <fmt/format.h>

#include "qv-boot/hle/host_state.h"
#include "qv-boot/hle/registry.h"
#include "qv-lift/interpreter.h"

namespace qv::boot::testing {

inline constexpr std::string_view kRunGuestSource = R"(
extern long host_add(long a, long b);
extern void host_record(long value);
extern void host_start_thread(void* object, void (*entry)(long), long argument, void* stack_top);
extern void host_wait_flag(volatile long* flag);
extern void host_wait_forever(void);
extern void host_tick(void);
extern long host_missing(long, long, long, long, long, long, long, long);

static char stack[4096] __attribute__((aligned(16)));
static long object[8];
static volatile long done;
static const unsigned long table[2] = {0x1122334455667788ul, 0};

static void worker(long argument) {
  host_record(argument);
  done = 1;
}

long nnMain(void) {
  long sum = host_add(2, 3);
  host_record(sum);
  host_start_thread(object, worker, 7, stack + sizeof stack);
  host_wait_flag(&done);
  host_record(100);
  return sum;
}

long tail_call(long a) { return host_add(a, 1); }
long call_missing(void) { return host_missing(1, 2, 3, 4, 5, 6, 7, 8) + 1; }
void tick_forever(void) { for (;;) host_tick(); }
void wait_forever(void) { for (;;) host_wait_forever(); }
static volatile long never;
void spin(void) { while (never == 0) {} }
long fault(void) { return *(volatile long*)0x7fff00000000ul; }
void jump_to_rodata(void) { ((void (*)(void))table)(); }
)";

inline void add(HleResult& r, lift::Interpreter& interp) { r = HleResult::Ok{interp.cpu.x[0] + interp.cpu.x[1]}; }
inline void record(HleResult& r, lift::Interpreter& interp) {
  host(interp).host_log.push_back(fmt::format("{:#x}: {}", host(interp).current_thread, interp.cpu.x[0]));
  r = HleResult::Ok{0};
}
inline void start_thread(HleResult& r, lift::Interpreter& interp) {
  host(interp).thread_registry[interp.cpu.x[0]] = {
      .entry = interp.cpu.x[1], .argument = interp.cpu.x[2], .stack_top = interp.cpu.x[3], .started = true};
  ++host(interp).thread_generation;
  r = HleResult::Ok{0};
}
inline void wait_flag(HleResult& r, lift::Interpreter& interp) {
  const uint64_t flag = lift::read_guest(interp.machine.memory, interp.cpu.x[0], 8).value();
  r = flag ? HleResult(HleResult::Ok{0}) : HleResult(HleResult::Block{wait_flag, false});
}
// A timed wait whose time never comes: only the cancel flag ends it.
inline void wait_forever(HleResult& r, lift::Interpreter&) { r = HleResult::Block{wait_forever, true}; }

inline HleRegistry run_guest_registry() {
  HleRegistry registry;
  registry_add(registry, "host_add", add, "adds");
  registry_add(registry, "host_record", record, "logs the value");
  registry_add(registry, "host_start_thread", start_thread, "starts a guest thread");
  registry_add(registry, "host_wait_flag", wait_flag, "waits for the word");
  registry_add(registry, "host_wait_forever", wait_forever, "a timed wait that never ends");
  registry_add(registry, "host_tick", hle_return_zero, "returns");
  return registry;
}

}  // namespace qv::boot::testing
