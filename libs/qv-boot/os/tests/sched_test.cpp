#include "qv-boot/hle/host_state.h"
#include "qv-boot/os/sched.h"
#include "qv-boot/os/guest_clock.h"
#include "qv-boot/os/park.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace qv::boot {
namespace {

constexpr uint64_t kSchedTestMemory = 0x100000;
constexpr uint64_t kArenaStart = 0x80000;
constexpr uint64_t kMain = 0x3000;  // the main thread's object

lift::Interpreter sched_machine(uint64_t arena_end = kSchedTestMemory) {
  auto interp = lift::Interpreter::create(kSchedTestMemory);
  EXPECT_TRUE(interp) << interp.error().text();
  interp->machine.arena.reserve(kArenaStart, arena_end);
  own_host(*interp);
  return std::move(*interp);
}

uint64_t u64_at(const lift::Interpreter& interp, uint64_t address) {
  return lift::read_guest(interp.machine.memory, address, 8).value();
}

// Wake handlers keep their state in the waiting thread's registers, as the families do.
void wake_never(HleResult& r, lift::Interpreter&) { r = HleResult::Block{wake_never, false}; }
void wake_never_timed(HleResult& r, lift::Interpreter&) { r = HleResult::Block{wake_never_timed, true}; }
void wake_countdown(HleResult& r, lift::Interpreter& interp) {
  if (interp.cpu.x[1] == 0) {
    r = HleResult::Ok{0x77};
    return;
  }
  --interp.cpu.x[1];
  r = HleResult::Block{wake_countdown, true};
}
void wake_on_flag(HleResult& r, lift::Interpreter& interp) {
  const uint64_t flag = u64_at(interp, interp.cpu.x[2]);
  r = flag ? HleResult(HleResult::Ok{flag}) : HleResult(HleResult::Block{wake_on_flag, false});
}
void wake_jump(HleResult& r, lift::Interpreter&) { r = HleResult::Jump{0x4444}; }
void wake_fail(HleResult& r, lift::Interpreter&) { r = HleResult::Err{"the event at 0x0 was never initialised"}; }
uint64_t now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}
void wake_at_deadline(HleResult& r, lift::Interpreter& interp) {
  r = now_ns() < interp.cpu.x[1] ? HleResult(HleResult::Block{wake_at_deadline, true}) : HleResult(HleResult::Ok{1});
}

ThreadState waiting(const char* label, HleHandler wake, uint64_t resume_pc = 0x900, bool timed = false) {
  return ThreadState::Waiting{WaitRecord{label, wake, resume_pc, timed}};
}

// A scheduler with the main thread and `more` further threads (objects 0x5000, 0x6000, ...; pc 0x100 * index).
Scheduler with_threads(lift::Interpreter& interp, size_t more) {
  auto s = Scheduler::create(interp, kMain);
  EXPECT_TRUE(s) << s.error().text();
  for (size_t i = 1; i <= more; ++i) {
    GuestThread t{ThreadState::Ready{}, 0x4000 + 0x1000 * i, {}};
    t.context.cpu.pc = 0x100 * i;
    t.context.cpu.x[0] = 0x1000 + i;
    s->threads.push_back(t);
  }
  interp.cpu.pc = 0x10;
  return std::move(*s);
}

TEST(Scheduler, ThreadLocalRegions) {
  auto interp = sched_machine();
  std::memset(interp.machine.memory.data() + kArenaStart, 0xcc, 0x1000);
  auto s = Scheduler::create(interp, kMain);
  ASSERT_TRUE(s) << s.error().text();
  const uint64_t region = interp.cpu.tpidrro;
  EXPECT_EQ(region % 512, 0u);
  EXPECT_GE(region, kArenaStart);
  EXPECT_EQ(lift::read_guest(interp.machine.memory, region + 0x110, 4).value(), 0x10000u);
  EXPECT_EQ(u64_at(interp, region + 0x1f8), kMain);
  unsigned nonzero = 0;
  for (uint64_t i = 0; i < 512; ++i) nonzero += interp.machine.memory.data()[region + i] != 0;
  EXPECT_EQ(nonzero, 2u);  // one byte each of 0x10000 and 0x3000; the 0xcc filler is gone
  EXPECT_EQ(host(interp).current_thread, kMain);
  EXPECT_EQ(s->threads.size(), 1u);
  EXPECT_EQ(s->next_number, 1u);

  auto bare = lift::Interpreter::create(0x1000);
  ASSERT_TRUE(bare);
  own_host(*bare);
  auto none = alloc_thread_local_region(*bare, 0x10000, kMain);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no guest page arena was reserved for this run");
}

TEST(Scheduler, AdoptsStartedThreadsInObjectOrder) {
  auto interp = sched_machine();
  auto s = with_threads(interp, 0);
  auto& registry = host(interp).thread_registry;
  registry[0x9000] = {.entry = 0x900, .argument = 9, .stack_top = 0x19000, .started = true};
  registry[0x5000] = {.entry = 0x500, .argument = 5, .stack_top = 0x15000, .started = true};
  registry[0x7000] = {.entry = 0x700, .started = false};
  registry[0x8000] = {.entry = 0x800, .started = true, .exited = true};
  ASSERT_TRUE(adopt_started_threads(s, interp));
  ASSERT_EQ(s.threads.size(), 3u);
  struct Want {
    uint64_t object, entry, argument, stack, number;
  } want[] = {{0x5000, 0x500, 5, 0x15000, 0x10001}, {0x9000, 0x900, 9, 0x19000, 0x10002}};
  for (size_t i = 0; i < 2; ++i) {
    const GuestThread& t = s.threads[i + 1];
    EXPECT_TRUE(t.state.is<ThreadState::Ready>());
    EXPECT_EQ(t.thread_object, want[i].object);
    EXPECT_EQ(t.context.cpu.pc, want[i].entry);
    EXPECT_EQ(t.context.cpu.x[0], want[i].argument);
    EXPECT_EQ(t.context.cpu.sp, want[i].stack);
    EXPECT_EQ(t.context.cpu.x[30], kThreadExitAddress);
    EXPECT_EQ(lift::read_guest(interp.machine.memory, t.context.cpu.tpidrro + 0x110, 4).value(), want[i].number);
    EXPECT_EQ(u64_at(interp, t.context.cpu.tpidrro + 0x1f8), want[i].object);
  }
  EXPECT_EQ(s.next_number, 3u);
  ASSERT_TRUE(adopt_started_threads(s, interp));  // nothing new
  EXPECT_EQ(s.threads.size(), 3u);
}

TEST(Scheduler, ThreadCreatedAgainAfterDestroyIsANewThread) {
  auto interp = sched_machine();
  auto s = with_threads(interp, 0);
  auto& registry = host(interp).thread_registry;
  registry[0x5000] = {.entry = 0x500, .stack_top = 0x15000, .started = true};
  registry[0x6000] = {.entry = 0x600, .stack_top = 0x16000, .started = true};
  ASSERT_TRUE(adopt_started_threads(s, interp));
  ASSERT_EQ(s.threads.size(), 3u);
  s.threads[1].state = ThreadState::Exited{};
  s.current = 2;
  // The exited entry alone keeps a re-created thread out, unless the record was forgotten.
  registry[0x5000] = {.entry = 0x510, .stack_top = 0x15000, .started = true};
  ASSERT_TRUE(adopt_started_threads(s, interp));
  EXPECT_EQ(s.threads.size(), 3u);

  host(interp).forgotten_threads = {0x5000, 0x6000};  // 0x6000 is running: it stays
  ASSERT_TRUE(adopt_started_threads(s, interp));
  ASSERT_EQ(s.threads.size(), 3u);
  EXPECT_TRUE(host(interp).forgotten_threads.empty());
  EXPECT_EQ(s.threads[1].thread_object, 0x6000u);
  EXPECT_EQ(s.current, 1u);  // still the same thread
  EXPECT_EQ(s.threads[2].thread_object, 0x5000u);
  EXPECT_EQ(s.threads[2].context.cpu.pc, 0x510u);
  EXPECT_TRUE(s.threads[2].state.is<ThreadState::Ready>());
}

// The count of exited entries the run driver asks at every cycle stays the true count through
// exits, the retirement of exited threads and the drop of destroyed ones.
TEST(Scheduler, CountsItsExitedEntries) {
  auto interp = sched_machine();
  auto s = with_threads(interp, 0);
  auto& registry = host(interp).thread_registry;
  constexpr size_t kThreads = kRetireAfterExits + 6;
  for (size_t i = 1; i <= kThreads; ++i)
    registry[0x4000 + 0x100 * i] = {.entry = 0x100 * i, .stack_top = 0x15000, .started = true};
  ASSERT_TRUE(adopt_started_threads(s, interp));
  ASSERT_EQ(s.threads.size(), kThreads + 1);
  auto counted_right = [&] {
    return s.exited == static_cast<size_t>(std::ranges::count_if(
                           s.threads, [](const GuestThread& t) { return t.state.is<ThreadState::Exited>(); }));
  };
  EXPECT_EQ(s.exited, 0u);
  // The main thread yields to thread 1; then each thread exits in turn, handing over to the next.
  ASSERT_TRUE(switch_thread(s, interp, ThreadState::Ready{}).is<SwitchOutcome::Switched>());
  for (size_t i = 0; i + 1 < kThreads; ++i) {
    ASSERT_TRUE(switch_thread(s, interp, ThreadState::Exited{}).is<SwitchOutcome::Switched>());
    ASSERT_TRUE(counted_right()) << "after exit " << i << ": " << s.exited;
  }
  EXPECT_LT(s.threads.size(), kThreads);  // the retirement took place
  EXPECT_GT(s.exited, 0u);
  // Destroyed exited threads leave `threads`, as DestroyThread leaves them.
  for (const auto& t : s.threads) {
    if (!t.state.is<ThreadState::Exited>()) continue;
    registry.erase(t.thread_object);
    host(interp).forgotten_threads.push_back(t.thread_object);
  }
  ASSERT_TRUE(adopt_started_threads(s, interp));
  EXPECT_TRUE(counted_right());
  EXPECT_EQ(s.exited, 0u);
}

TEST(Scheduler, ThreadWithoutThreadLocalRegionStopsTheRun) {
  auto interp = sched_machine(kArenaStart + 0x300);  // room for the main thread's region only
  auto s = with_threads(interp, 0);
  host(interp).thread_registry[0x5000] = {.entry = 0x500, .stack_top = 0x15000, .started = true};
  auto adopted = adopt_started_threads(s, interp);
  ASSERT_FALSE(adopted);
  EXPECT_EQ(adopted.error().text(),
            "could not create the thread-local region of thread 0x5000: "
            "page arena is exhausted: 0x200 bytes requested, 0x100 left");
  EXPECT_EQ(s.threads.size(), 1u);  // never runs with a zero thread pointer
  EXPECT_EQ(s.next_number, 1u);
}

TEST(Scheduler, RoundRobin) {
  const ThreadState ready = ThreadState::Ready{}, exited = ThreadState::Exited{};
  struct Case {
    const char* what;
    size_t current;
    std::vector<ThreadState> states;  // of threads 0..2 before the call (current's is replaced)
    ThreadState leaving;
    size_t next;
    uint64_t switches;
  } cases[] = {
      {"the next ready thread", 1, {ready, ready, ready}, ready, 2, 1},
      {"wraps around past an exited one", 1, {ready, ready, exited}, ready, 0, 1},
      {"the yielding thread alone keeps running", 1, {exited, ready, exited}, ready, 1, 0},
      {"a blocked thread hands over", 0, {ready, exited, ready}, waiting("WaitEvent", wake_never), 2, 1},
      {"an exited thread hands over", 2, {ready, exited, ready}, exited, 0, 1},
  };
  for (const auto& c : cases) {
    auto interp = sched_machine();
    auto s = with_threads(interp, 2);
    for (size_t i = 0; i < 3; ++i) s.threads[i].state = c.states[i];
    s.current = c.current;
    interp.cpu.pc = 0xabc;
    interp.cpu.x[5] = 55;
    host(interp).thread_locals[3] = 33;
    interp.execution.exclusive_valid = true;
    interp.execution.steps = 1234;

    const auto outcome = switch_thread(s, interp, c.leaving);
    ASSERT_TRUE(outcome.is<SwitchOutcome::Switched>()) << c.what;
    EXPECT_EQ(s.current, c.next) << c.what;
    EXPECT_EQ(s.switches, c.switches) << c.what;
    EXPECT_EQ(s.steps_at_switch, 1234u) << c.what;
    EXPECT_FALSE(interp.execution.exclusive_valid) << c.what;
    EXPECT_EQ(host(interp).current_thread, s.threads[c.next].thread_object) << c.what;
    EXPECT_TRUE(s.threads[c.next].state.is<ThreadState::Ready>()) << c.what;
    // The thread that left keeps its registers and thread-local slot values.
    const ThreadContext& saved = s.threads[c.current].context;
    EXPECT_EQ(saved.cpu.pc, 0xabcu) << c.what;
    EXPECT_EQ(saved.cpu.x[5], 55u) << c.what;
    EXPECT_EQ(saved.thread_locals[3], 33u) << c.what;
    if (c.next != c.current) {
      EXPECT_EQ(interp.cpu.pc, s.threads[c.next].context.cpu.pc) << c.what;
      EXPECT_EQ(host(interp).thread_locals[3], 0u) << c.what;
    }
  }
}

TEST(Scheduler, WakeHandlersDecideWhenAWaitEnds) {
  struct Case {
    const char* what;
    HleHandler wake;
    uint64_t flag;
    uint64_t x0, pc;
  } cases[] = {
      {"a value resumes behind the call with x0", wake_on_flag, 5, 5, 0x1234},
      {"a jump continues there, x0 kept", wake_jump, 0, 0x1001, 0x4444},
  };
  for (const auto& c : cases) {
    auto interp = sched_machine();
    auto s = with_threads(interp, 1);
    s.threads[1].state = waiting("nn::os::WaitEvent", c.wake, 0x1234);
    s.threads[1].context.cpu.x[2] = 0x2000;
    ASSERT_TRUE(lift::write_guest(interp, 0x2000, c.flag, 8));
    const auto outcome = switch_thread(s, interp, waiting("nn::os::WaitThread", wake_never));
    ASSERT_TRUE(outcome.is<SwitchOutcome::Switched>()) << c.what;
    EXPECT_EQ(s.current, 1u) << c.what;
    EXPECT_EQ(interp.cpu.x[0], c.x0) << c.what;
    EXPECT_EQ(interp.cpu.pc, c.pc) << c.what;
    EXPECT_TRUE(s.threads[1].state.is<ThreadState::Ready>()) << c.what;
    EXPECT_EQ(s.threads[0].state.wait()->label, "nn::os::WaitThread") << c.what;
  }

  // Still blocked: the thread stays parked with its label; the poller gets no processor.
  auto interp = sched_machine();
  auto s = with_threads(interp, 1);
  s.threads[1].state = waiting("nn::os::WaitEvent", wake_on_flag);
  s.threads[1].context.cpu.x[2] = 0x2000;
  const auto failed = switch_thread(s, interp, waiting("nn::os::LockMutex", wake_fail));
  ASSERT_TRUE(failed.is<SwitchOutcome::WakeFailed>());
  EXPECT_EQ(failed.as<SwitchOutcome::WakeFailed>().label, "nn::os::LockMutex");
  EXPECT_EQ(failed.as<SwitchOutcome::WakeFailed>().text, "the event at 0x0 was never initialised");
}

// A parked wait: the flag at x2 ends it, parked on the object 0x2000 (or, with
// a deadline in x1, parked until that tick as well). Polls are counted.
int parked_polls = 0;
void wake_parked(HleResult& r, lift::Interpreter& interp) {
  ++parked_polls;
  const uint64_t flag = u64_at(interp, interp.cpu.x[2]);
  if (flag != 0 || (interp.cpu.x[1] != 0 && system_tick() >= interp.cpu.x[1])) {
    r = HleResult::Ok{flag};
    return;
  }
  park_on(interp, wake_parked, 0x2000, interp.cpu.x[1] != 0 ? interp.cpu.x[1] : kNoParkDeadline);
  r = HleResult::Block{wake_parked, interp.cpu.x[1] != 0};
}

TEST(Scheduler, ParkedWaitsLeaveTheRotationUntilWoken) {
  auto interp = sched_machine();
  auto s = with_threads(interp, 2);
  parked_polls = 0;
  s.threads[2].state = waiting("nn::os::WaitEvent", wake_parked, 0x1234);
  s.threads[2].context.cpu.x[2] = 0x2000;
  // The first pass polls it once and parks it; the two others then take turns without it.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(switch_thread(s, interp, ThreadState::Ready{}).is<SwitchOutcome::Switched>());
  EXPECT_EQ(parked_polls, 1);
  EXPECT_FALSE(s.rotation.contains(2));
  // A change nobody announces is not seen: that is what wake_waiters is for.
  ASSERT_TRUE(lift::write_guest(interp, 0x2000, 9, 8));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(switch_thread(s, interp, ThreadState::Ready{}).is<SwitchOutcome::Switched>());
  EXPECT_EQ(parked_polls, 1);
  ASSERT_EQ(s.current, 0u);
  wake_waiters(interp, 0x1fff);  // another object
  ASSERT_TRUE(switch_thread(s, interp, ThreadState::Ready{}).is<SwitchOutcome::Switched>());
  EXPECT_EQ(s.current, 1u);
  wake_waiters(interp, 0x2000);
  ASSERT_TRUE(switch_thread(s, interp, ThreadState::Ready{}).is<SwitchOutcome::Switched>());
  EXPECT_EQ(s.current, 2u);
  EXPECT_EQ(interp.cpu.x[0], 9u);
  EXPECT_EQ(interp.cpu.pc, 0x1234u);
  EXPECT_EQ(parked_polls, 2);

  // Parked alone without a deadline: a deadlock that names it and the thread that gave up.
  auto stuck = sched_machine();
  auto t = with_threads(stuck, 1);
  t.threads[1].state = waiting("nn::os::WaitEvent", wake_parked);
  t.threads[1].context.cpu.x[2] = 0x2000;
  ASSERT_TRUE(switch_thread(t, stuck, waiting("nn::os::LockMutex", wake_never)).is<SwitchOutcome::Deadlock>());
  EXPECT_EQ(deadlock_summary(t), "thread 0x3000 in nn::os::LockMutex; thread 0x5000 in nn::os::WaitEvent");
}

// The thread giving up the processor wakes, by its own poll, a thread parked
// earlier in the same pass: that thread runs next, and the pass is no deadlock.
int signal_polls = 0;
void signal_then_wait(HleResult& r, lift::Interpreter& interp) {
  if (signal_polls++ == 0) {
    (void)lift::write_guest(interp, 0x2000, 7, 8);
    wake_waiters(interp, 0x2000);
  }
  r = HleResult::Block{signal_then_wait, false};
}

TEST(Scheduler, AThreadWokenAfterItsTurnInAPassRunsNext) {
  auto interp = sched_machine();
  auto s = with_threads(interp, 1);
  parked_polls = signal_polls = 0;
  s.threads[1].state = waiting("nn::os::WaitEvent", wake_parked, 0x1234);
  s.threads[1].context.cpu.x[2] = 0x2000;
  const auto outcome = switch_thread(s, interp, waiting("nn::os::SignalEvent", signal_then_wait));
  ASSERT_TRUE(outcome.is<SwitchOutcome::Switched>())
      << (outcome.is<SwitchOutcome::Deadlock>() ? outcome.as<SwitchOutcome::Deadlock>().summary : "");
  EXPECT_EQ(s.current, 1u);
  EXPECT_EQ(interp.cpu.x[0], 7u);
  EXPECT_EQ(parked_polls, 2);
}

TEST(Scheduler, ParkedDeadlinesEndTheirWaitsWithoutPolls) {
  auto interp = sched_machine();
  auto s = with_threads(interp, 1);
  parked_polls = 0;
  int sleeps = 0;
  s.idle_sleep = [&](std::chrono::microseconds d) {
    ++sleeps;
    std::this_thread::sleep_for(d);
  };
  s.threads[1].state = waiting("nn::os::TimedWaitEvent", wake_parked, 0x1234, true);
  s.threads[1].context.cpu.x[1] = system_tick() + ns_to_ticks(3'000'000);
  s.threads[1].context.cpu.x[2] = 0x2000;
  const auto outcome = switch_thread(s, interp, waiting("nn::os::WaitThread", wake_never));
  ASSERT_TRUE(outcome.is<SwitchOutcome::Switched>());
  EXPECT_EQ(s.current, 1u);
  EXPECT_EQ(interp.cpu.x[0], 0u);
  // Parked at the first poll, polled again only once its deadline had passed.
  EXPECT_EQ(parked_polls, 2);
  EXPECT_GT(sleeps, 0);
}

TEST(Scheduler, TimedWaitsSleepTheHostThread) {
  // Injected sleep: 70 fruitless polls give 63 short sleeps, then long ones.
  auto interp = sched_machine();
  auto s = with_threads(interp, 0);
  std::vector<std::chrono::microseconds> sleeps;
  s.idle_sleep = [&](std::chrono::microseconds d) { sleeps.push_back(d); };
  interp.cpu.x[1] = 70;
  auto outcome = switch_thread(s, interp, waiting("nn::os::SleepThread", wake_countdown, 0x888, true));
  ASSERT_TRUE(outcome.is<SwitchOutcome::Switched>());
  ASSERT_EQ(sleeps.size(), 70u);
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), std::chrono::microseconds(100)), 63);
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), std::chrono::microseconds(1000)), 7);
  EXPECT_EQ(sleeps.back(), std::chrono::microseconds(1000));
  EXPECT_EQ(interp.cpu.x[0], 0x77u);
  EXPECT_EQ(interp.cpu.x[1], 0u);  // the polls' register changes stayed with the thread
  EXPECT_EQ(interp.cpu.pc, 0x888u);
  EXPECT_EQ(s.switches, 0u);

  // The host's own sleep: a 3 ms deadline on the host clock is never woken early.
  auto real = sched_machine();
  auto t = with_threads(real, 0);
  const uint64_t deadline = now_ns() + 3'000'000;
  real.cpu.x[1] = deadline;
  outcome = switch_thread(t, real, waiting("nn::os::SleepThread", wake_at_deadline, 0x888, true));
  ASSERT_TRUE(outcome.is<SwitchOutcome::Switched>());
  EXPECT_GE(now_ns(), deadline);
  EXPECT_EQ(real.cpu.x[0], 1u);

  // A cancel flag ends an idle wait instead of sleeping on.
  auto cancelled = sched_machine();
  auto u = with_threads(cancelled, 0);
  std::atomic<bool> cancel{true};
  u.cancel = &cancel;
  outcome = switch_thread(u, cancelled, waiting("nn::os::SleepThread", wake_never_timed, 0x888, true));
  EXPECT_TRUE(outcome.is<SwitchOutcome::Cancelled>());
}

TEST(Scheduler, DeadlockAndTheEndOfAllThreads) {
  auto interp = sched_machine();
  auto s = with_threads(interp, 2);
  s.threads[1].state = ThreadState::Exited{};
  s.threads[2].state = waiting("_ZN2nn2os9WaitEventEPNS0_9EventTypeE", wake_never, 0x2222);
  s.threads[2].context.cpu.x[29] = kSchedTestMemory - 8;  // a frame chain that leaves guest memory
  host(interp).thread_registry[0x6000] = {.entry = 0x600, .started = true};
  // Frame records of the main thread: 0x1000 -> 0x1100 -> back to 0x1000 (ends the walk).
  for (auto [at, next, ret] : {std::array<uint64_t, 3>{0x1000, 0x1100, 0x500}, {0x1100, 0x1000, 0x600}}) {
    ASSERT_TRUE(lift::write_guest(interp, at, next, 8));
    ASSERT_TRUE(lift::write_guest(interp, at + 8, ret, 8));
  }
  interp.cpu.x[29] = 0x1000;
  interp.cpu.x[30] = 0x44;
  interp.cpu.pc = 0x10;
  const auto outcome = switch_thread(s, interp, waiting("_ZN2nn2os9LockMutexEPNS0_9MutexTypeE", wake_never, 0x48));
  ASSERT_TRUE(outcome.is<SwitchOutcome::Deadlock>());
  EXPECT_EQ(outcome.as<SwitchOutcome::Deadlock>().summary,
            "thread 0x3000 in _ZN2nn2os9LockMutexEPNS0_9MutexTypeE; "
            "thread 0x6000 in _ZN2nn2os9WaitEventEPNS0_9EventTypeE");
  EXPECT_EQ(s.current, 0u);
  EXPECT_EQ(interp.cpu.pc, 0x10u);  // the report sees the thread that gave up the processor
  const std::vector<std::string> lines = {
      "thread 0x3000 (entry 0x0) waiting in _ZN2nn2os9LockMutexEPNS0_9MutexTypeE, pc 0x10, callers 0x48 < 0x500",
      "thread 0x5000 (entry 0x0) exited, pc 0x100, callers 0x0",
      "thread 0x6000 (entry 0x600) waiting in _ZN2nn2os9WaitEventEPNS0_9EventTypeE, pc 0x200, callers 0x2222",
  };
  EXPECT_EQ(describe_waits(s, interp), lines);

  // Timed waiters mark their lines; a running thread says so.
  s.threads[0].state = ThreadState::Ready{};
  s.threads[2].state = waiting("nn::os::SleepThread", wake_never, 0x2222, true);
  EXPECT_EQ(describe_waits(s, interp)[0], "thread 0x3000 (entry 0x0) running, pc 0x10, callers 0x44 < 0x500");
  EXPECT_EQ(describe_waits(s, interp)[2],
            "thread 0x6000 (entry 0x600) waiting in nn::os::SleepThread (timed), pc 0x200, callers 0x2222");

  auto done = sched_machine();
  auto all = with_threads(done, 1);
  all.threads[1].state = ThreadState::Exited{};
  EXPECT_TRUE(switch_thread(all, done, ThreadState::Exited{}).is<SwitchOutcome::AllExited>());
  EXPECT_EQ(deadlock_summary(all), "");
}

}  // namespace
}  // namespace qv::boot
