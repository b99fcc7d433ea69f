// The scheduler under real guest code: a module built from C by the guest test
// kit starts two threads on its own stacks, which yield to each other and read
// their thread numbers from their thread-local regions, while the main thread
// waits on a flag the last worker sets. A small loop stands in for the run
// driver: it steps the interpreter and serves the module's imports.

#include <gtest/gtest.h>

#include <algorithm>

#include "qv-boot/hle/host_state.h"
#include "qv-boot/loader/imports.h"
#include "qv-boot/loader/module_image.h"
#include "qv-boot/os/sched.h"
#include "qv-lift/decoder.h"
#include "tests/support/guest/guest_module.h"

namespace qv::boot {
namespace {

// The host_ functions are imports served by the handlers below. Stacks grow down, so each thread
// gets the address just past its array as its top. The workers take turns, so worker 2 finishes
// last and its store to done lets the main thread go on after both.
constexpr std::string_view kSchedSource = R"(
extern void host_start_thread(void* object, void (*entry)(long), long argument, void* stack_top);
extern void host_yield(void);
extern void host_wait_flag(volatile long* flag);
extern void host_record(long value);

static char stacks[2][4096] __attribute__((aligned(16)));
static long objects[2][8];
static volatile long done;

static long thread_number(void) {
  unsigned long region;
  __asm__ volatile("mrs %0, tpidrro_el0" : "=r"(region));
  return *(volatile unsigned*)(region + 0x110);
}

static void worker(long argument) {
  for (int i = 0; i < 3; ++i) {
    host_record(argument * 10 + i);
    host_yield();
  }
  host_record(thread_number());
  if (argument == 2) done = 1;
}

long nnMain(void) {
  host_start_thread(objects[0], worker, 1, stacks[0] + sizeof stacks[0]);
  host_start_thread(objects[1], worker, 2, stacks[1] + sizeof stacks[1]);
  host_wait_flag(&done);
  host_record(thread_number());
  return 0;
}
)";

// Starts nothing by itself: it files the record from x0 to x3 and raises the generation, by which
// the loop below notices that there is a thread to adopt.
void start_thread(HleResult& r, lift::Interpreter& interp) {
  host(interp).thread_registry[interp.cpu.x[0]] = {
      .entry = interp.cpu.x[1], .argument = interp.cpu.x[2], .stack_top = interp.cpu.x[3], .started = true};
  ++host(interp).thread_generation;
  r = HleResult::Ok{0};
}
// A yield is a wait that can end at its first poll: the caller gives up the processor but stays in
// the rotation.
void yield(HleResult& r, lift::Interpreter&) { r = HleResult::Block{hle_return_zero, false}; }
// Serves the call and is its own wake handler. That works because a blocked call leaves x0 alone,
// so every poll finds the flag's address there.
void flag_set(HleResult& r, lift::Interpreter& interp) {
  const uint64_t flag = lift::read_guest(interp.machine.memory, interp.cpu.x[0], 8).value();
  r = flag ? HleResult(HleResult::Ok{0}) : HleResult(HleResult::Block{flag_set, false});
}
void sched_record(HleResult& r, lift::Interpreter& interp) {
  host(interp).host_log.push_back(fmt::format("{:#x}: {}", host(interp).current_thread, interp.cpu.x[0]));
  r = HleResult::Ok{0};
}

constexpr uint64_t kSchedMemory = 0x100000;
constexpr uint64_t kHostSlots = 0x40000;  // import i is served at kHostSlots + 16 i
constexpr uint64_t kMainStack = 0x60000;
// Lies outside guest memory and serves as a marker: the loop compares pc with it before it would
// fetch an instruction there.
constexpr uint64_t kEntryReturn = 0xFFFFFFFFFFFFFFFC;
constexpr uint64_t kMainObject = 0x70000;

TEST(SchedulerGuest, ThreadsYieldWaitAndExit) {
  if (!testing::guest_tools_available()) GTEST_SKIP() << "clang-14, ld.lld-14 or llvm-readelf-14 missing";
  auto image = testing::load_guest_module("sched-threads", kSchedSource);
  ASSERT_TRUE(image) << image.error().text();

  HleRegistry registry;
  registry_add(registry, "host_start_thread", start_thread, "registers and starts a guest thread");
  registry_add(registry, "host_yield", yield, "lets the other threads run");
  registry_add(registry, "host_wait_flag", flag_set, "waits until the word is set");
  registry_add(registry, "host_record", sched_record, "logs the value");

  auto made = lift::Interpreter::create(kSchedMemory);
  ASSERT_TRUE(made);
  lift::Interpreter& interp = *made;
  own_host(interp);
  auto place = [&](uint64_t at, const Bytes& bytes) { ASSERT_TRUE(lift::write_guest_bytes(interp.machine.memory, at, bytes)); };
  place(0, image->text);
  place(image->rodata_base, image->rodata);
  place(image->data_base, image->data);
  // The text sits at address 0, so the base is 0 and an export's address can be used as pc
  // unchanged.
  apply_relative_relocations(interp, *image, 0);
  HleSlotCache slots(registry);
  // Each import's link word gets an address in the slot range, so a guest call lands there. Slot 2
  // becomes 0x40020, and (0x40020 - 0x40000) / 16 gives 2 again.
  for (const auto& import : image->link.imports) {
    const uint32_t slot = slots.bind(import.name);
    ASSERT_TRUE(write_link_word(interp, import.slot, kHostSlots + 16 * slot, import.name));
  }
  // Has to come before Scheduler::create, which takes the main thread's thread-local region from
  // this arena.
  interp.machine.arena.reserve(0x80000, kSchedMemory);

  auto created = Scheduler::create(interp, kMainObject);
  ASSERT_TRUE(created) << created.error().text();
  Scheduler& s = *created;
  const auto main = std::ranges::find(image->link.exports, std::string("nnMain"), &ExportSymbol::name);
  ASSERT_NE(main, image->link.exports.end());
  interp.cpu.pc = main->address;
  interp.cpu.sp = kMainStack;
  interp.cpu.x[30] = kEntryReturn;

  uint64_t starts_seen = 0;
  auto fail_with = [](const SwitchOutcome& o) { return !o.is<SwitchOutcome::Switched>(); };
  // The step limit ends a guest that runs on without returning; the check of pc after the loop
  // then fails.
  while (interp.execution.steps < 100000) {
    const uint64_t pc = interp.cpu.pc;
    if (pc == kEntryReturn && s.current == 0) break;
    // A worker's entry returns here because adoption sets its x30 to this address. The record is
    // marked exited before the switch, which loads the next thread's registers.
    if (pc == kThreadExitAddress) {
      host(interp).thread_registry.at(s.threads[s.current].thread_object).exited = true;
      ASSERT_FALSE(fail_with(switch_thread(s, interp, ThreadState::Exited{})));
      continue;
    }
    if (pc >= kHostSlots && pc < kHostSlots + 16 * slots.size()) {
      const uint32_t slot = static_cast<uint32_t>((pc - kHostSlots) / 16);
      ASSERT_TRUE(slots.lookup(slot)) << slots.name(slot);
      HleResult result;
      slots.lookup(slot)->handler(result, interp);
      // Adoption comes before a possible switch, so a thread just started can already be chosen by
      // it.
      if (host(interp).thread_generation != starts_seen) {
        ASSERT_TRUE(adopt_started_threads(s, interp));
        starts_seen = host(interp).thread_generation;
      }
      // The wait resumes at x30, behind the call. x0 and pc stay as they are until then, since the
      // wake handler still needs the arguments.
      if (auto* block = std::get_if<HleResult::Block>(&result.value)) {
        const WaitRecord wait{std::string(slots.name(slot)), block->wake, interp.cpu.x[30], block->timed};
        const auto outcome = switch_thread(s, interp, ThreadState::Waiting{wait});
        ASSERT_FALSE(fail_with(outcome));
        continue;
      }
      ASSERT_TRUE(result.is<HleResult::Ok>());
      // Does what the import's return would do: value in x0, then on to the link register.
      interp.cpu.x[0] = result.as<HleResult::Ok>().value;
      interp.cpu.pc = interp.cpu.x[30];
      continue;
    }
    auto word = lift::read_guest(interp.machine.memory, pc, 4);
    ASSERT_TRUE(word) << word.error().text();
    const auto stepped = interp.step(lift::decode_a64(static_cast<uint32_t>(*word), pc));
    ASSERT_TRUE(std::holds_alternative<lift::LeftText>(stepped)) << lift::describe(stepped) << " at " << std::hex << pc;
  }
  ASSERT_EQ(interp.cpu.pc, kEntryReturn);

  const uint64_t a = s.threads.at(1).thread_object, b = s.threads.at(2).thread_object;
  ASSERT_LT(a, b);
  // The workers alternate, 10, 20, 11, 21, 12, 22, then log their numbers, and the main thread
  // comes last. The object is printed in hex but the value in decimal, so 0x10001 appears as
  // 65537.
  std::vector<std::string> expected;
  for (int i = 0; i < 3; ++i) {
    expected.push_back(fmt::format("{:#x}: {}", a, 10 + i));
    expected.push_back(fmt::format("{:#x}: {}", b, 20 + i));
  }
  expected.push_back(fmt::format("{:#x}: {}", a, 0x10001));
  expected.push_back(fmt::format("{:#x}: {}", b, 0x10002));
  expected.push_back(fmt::format("{:#x}: {}", kMainObject, 0x10000));
  EXPECT_EQ(host(interp).host_log, expected);
  EXPECT_EQ(s.next_number, 3u);
  EXPECT_TRUE(s.threads[1].state.is<ThreadState::Exited>());
  EXPECT_TRUE(s.threads[2].state.is<ThreadState::Exited>());
  // This order hands over nine times: main to the first worker, six yields and two exits.
  EXPECT_GE(s.switches, 8u);
}

}  // namespace
}  // namespace qv::boot
