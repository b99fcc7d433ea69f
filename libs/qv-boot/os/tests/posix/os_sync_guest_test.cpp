// nn::os mutexes and condition variables under real guest code. The same
// scenarios are built twice: as a guest module run through run_module with
// the real registry, and natively (gcc) over a small nn::os made of POSIX
// threads; both print their schedule-independent results (totals,
// per-producer order, return codes), which must agree line for line. Guest
// runs alone show the stop texts: a self-deadlock, an unlock by a thread that
// does not hold the mutex, a condition wait without it, and the deadlocks
// the scheduler names.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qv-platform/process.h"
#include "tests/support/guest/guest_reports.h"
#include "tests/support/guest/guest_suite.h"
#include "tests/support/guest/nn_os_kit.h"

namespace qv::boot {
namespace {

// Scenarios whose results do not depend on the schedule.
constexpr std::string_view kScenarios = R"(
static Mutex mutex;
static Condition not_empty, not_full;
static long counter;

/* Four threads add 500 each; the yield inside the critical section makes the others contend. */
static void adder(void* arg) {
  (void)arg;
  for (int i = 0; i < 500; ++i) {
    lock_mutex(&mutex);
    long seen = counter;
    yield_thread();
    counter = seen + 1;
    unlock_mutex(&mutex);
  }
}

/* Three producers put id * 1000 + i into a ring of four; the consumer checks per-producer order. */
enum { kRing = 4, kItems = 100 };
static long ring[kRing];
static int head, count;

static void producer(void* arg) {
  long id = (long)arg;
  for (long i = 0; i < kItems; ++i) {
    lock_mutex(&mutex);
    while (count == kRing) wait_condition(&not_full, &mutex);
    ring[(head + count) % kRing] = id * 1000 + i;
    ++count;
    signal_condition(&not_empty);
    unlock_mutex(&mutex);
    if (i % 7 == id) yield_thread();
  }
}

static void consumer(void* arg) {
  (void)arg;
  long last[3] = {-1, -1, -1}, sum = 0, in_order = 1;
  for (int n = 0; n < 3 * kItems; ++n) {
    lock_mutex(&mutex);
    while (count == 0) wait_condition(&not_empty, &mutex);
    long v = ring[head];
    head = (head + 1) % kRing;
    --count;
    signal_condition(&not_full);
    unlock_mutex(&mutex);
    if (v % 1000 <= last[v / 1000] % 1000 && last[v / 1000] >= 0) in_order = 0;
    last[v / 1000] = v;
    sum += v;
  }
  host_record(sum);
  host_record(in_order);
}

/* Waiters released by one broadcast once all three wait. */
static int go, woken;
static void broadcast_entry(void* arg) {
  lock_mutex(&mutex);
  if ((long)arg < 3) {
    ++counter;
    while (!go) wait_condition(&not_empty, &mutex);
    ++woken;
  } else {
    while (counter < 3) {
      unlock_mutex(&mutex);
      yield_thread();
      lock_mutex(&mutex);
    }
    go = 1;
    broadcast_condition(&not_empty);
  }
  unlock_mutex(&mutex);
}

static void pc_entry(void* arg) {
  if ((long)arg < 3) producer(arg);
  else consumer(arg);
}

/* A timed wait that a thread ends with a signal: 0. */
static int waiting, done;
static void waker(void* arg) {
  (void)arg;
  for (;;) {
    lock_mutex(&mutex);
    int now = waiting;
    if (now) { done = 1; signal_condition(&not_full); }
    unlock_mutex(&mutex);
    if (now) return;
    yield_thread();
  }
}

void run_cases(void) {
  init_mutex(&mutex, 0, 0);
  init_condition(&not_empty);
  init_condition(&not_full);

  run_threads(4, adder);
  host_record(counter);

  run_threads(4, pc_entry);

  counter = 0;
  run_threads(4, broadcast_entry);
  host_record(woken);

  /* Nobody signals: the wait times out, with the mutex held again (try-lock of a held mutex fails). */
  lock_mutex(&mutex);
  host_record(timed_wait_condition(&not_full, &mutex, 2000000));
  unlock_mutex(&mutex);

  create_thread(&threads[0], waker, 0, stacks[0], kStack, 16);
  lock_mutex(&mutex);
  waiting = 1;
  start_thread(&threads[0]);
  int r = 0;
  while (!done) r = timed_wait_condition(&not_full, &mutex, 60000000000l);
  unlock_mutex(&mutex);
  wait_thread(&threads[0]);
  destroy_thread(&threads[0]);
  host_record(r);
}
)";

// Guest-only scenarios that stop the run. Each records its own thread first.
constexpr std::string_view kStopping = R"(
Mutex first, second;
Condition nobody;

void self_deadlock(void) {
  host_record((long)current_thread());
  lock_mutex(&first);
  lock_mutex(&first);
}

static void unlocker(void* arg) {
  (void)arg;
  host_record((long)current_thread());
  unlock_mutex(&first);
}
void unlock_not_owner(void) {
  host_record((long)current_thread());
  lock_mutex(&first);
  run_threads(1, unlocker);
}

void wait_without_mutex(void) {
  host_record((long)current_thread());
  init_condition(&nobody);
  wait_condition(&nobody, &first);
}

static void second_then_first(void* arg) {
  (void)arg;
  lock_mutex(&second);
  lock_mutex(&first);
}
void opposite_order(void) {
  host_record((long)current_thread());
  lock_mutex(&first);
  create_thread(&threads[0], second_then_first, 0, stacks[0], kStack, 16);
  start_thread(&threads[0]);
  yield_thread();
  lock_mutex(&second);
}

void unsignalled(void) {
  host_record((long)current_thread());
  init_condition(&nobody);
  lock_mutex(&first);
  wait_condition(&nobody, &first);
}
)";

class OsSyncGuest : public testing::GuestSuite<OsSyncGuest> {
 public:
  static testing::GuestSource guest_source() {
    return {"os-sync", fmt::format("{}{}{}", testing::kNnOsDeclarations, kScenarios, kStopping)};
  }

 protected:
  void SetUp() override {
    GuestSuite::SetUp();
    serve("host_record", testing::log_value, "logs the value");
  }

  Result<RunReport> run(std::string_view entry) const {
    RunOptions options = QV_TRY(testing::export_options(image(), entry));
    options.step_budget = 200'000'000;
    return run_module(image(), options, registry_);
  }
  static uint64_t export_address(std::string_view name) {
    return testing::export_address(image(), name).value_or(0);
  }
};

// Lock counts, producer order, a broadcast and both timed-wait endings, as
// the native build over POSIX threads prints them.
TEST_F(OsSyncGuest, ScenariosPrintWhatNativeThreadsPrint) {
  auto report = run("run_cases");
  ASSERT_TRUE(report) << report.error().text();
  ASSERT_EQ(report->stop, Stop(stops::EntryReturned{})) << stop_reason_text(report->stop);
  EXPECT_GT(report->switches, 100u) << "the threads really took turns";
  // Total, producer sum 1000 x (0 + 1 + 2) x 100 + 3 x (0 + ... + 99), in
  // order, woken by the broadcast, timed out, signalled.
  const std::vector<std::string> want = {"2000", "314850", "1", "3", "1", "0"};
  EXPECT_EQ(report->host_log, want);

  if (!platform::find_program("gcc")) GTEST_SKIP() << "gcc missing";
  auto native = testing::native_nn_os_lines("os-sync", kScenarios);
  ASSERT_TRUE(native) << native.error().text();
  EXPECT_EQ(*native, want);
}

std::string host_fault(const RunReport& report) {
  const auto* fault = std::get_if<stops::HostFault>(&report.stop);
  return fault ? fault->message : "not a host fault: " + stop_reason_text(report.stop);
}

std::string hex(uint64_t v) { return fmt::format("{:#x}", v); }

// {0} the main thread, {1} the thread that stopped the run, {2} the mutex, {3} the condition variable.
TEST_F(OsSyncGuest, MisusesStopWithTheirTexts) {
  struct Case {
    const char* entry;
    const char* text;
  } cases[] = {
      {"self_deadlock", "self-deadlock: thread {1} locked the non-recursive mutex at {2} twice"},
      {"unlock_not_owner", "thread {1} unlocked the mutex at {2}, which it does not hold (depth 1, owner {0})"},
      {"wait_without_mutex", "waited on the condition variable at {3} without holding the mutex at {2}"},
  };
  const uint64_t mutex = export_address("first"), condition = export_address("nobody");
  ASSERT_NE(mutex, 0u);
  for (const auto& c : cases) {
    auto report = run(c.entry);
    ASSERT_TRUE(report) << report.error().text();
    ASSERT_FALSE(report->host_log.empty()) << c.entry;
    const uint64_t main = std::stoull(report->host_log.front()), last = std::stoull(report->host_log.back());
    EXPECT_EQ(host_fault(*report),
              fmt::format(fmt::runtime(c.text), hex(main), hex(last), hex(mutex), hex(condition)))
        << c.entry;
  }
}

// The deadlock stop names each thread and the function it waits in.
TEST_F(OsSyncGuest, DeadlocksNameEveryWaiter) {
  constexpr const char* kLock = "_ZN2nn2os9LockMutexEPNS0_9MutexTypeE";
  constexpr const char* kWait = "_ZN2nn2os21WaitConditionVariableEPNS0_21ConditionVariableTypeEPNS0_9MutexTypeE";
  const uint64_t worker = export_address("threads");
  struct Case {
    const char* entry;
    std::string waits;  // {0} the main thread
  } cases[] = {
      {"opposite_order", fmt::format("thread {{0}} in {}; thread {} in {}", kLock, hex(worker), kLock)},
      {"unsignalled", fmt::format("thread {{0}} in {}", kWait)},
  };
  for (const auto& c : cases) {
    auto report = run(c.entry);
    ASSERT_TRUE(report) << report.error().text();
    const auto* deadlock = std::get_if<stops::Deadlock>(&report->stop);
    ASSERT_NE(deadlock, nullptr) << c.entry << ": " << stop_reason_text(report->stop);
    const std::string main = hex(std::stoull(report->host_log.front()));
    EXPECT_EQ(deadlock->waits, fmt::format(fmt::runtime(c.waits), main)) << c.entry;
    ASSERT_FALSE(report->thread_states.empty());
    EXPECT_NE(report->thread_states[0].find(fmt::format("waiting in {}", c.entry == std::string_view("unsignalled") ? kWait : kLock)),
              std::string::npos)
        << report->thread_states[0];
  }
}

}  // namespace
}  // namespace qv::boot
