// nn::os semaphores, events, reader/writer locks and message queues under
// real guest code, run through run_module with the real registry and built
// natively (gcc) over a small nn::os made of POSIX threads; both print the
// same schedule-independent lines. Guest runs alone show timer events waking
// waiters, MultiWait over several events and a timer, and the deadlock of a
// WaitAny on unarmed timers.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qv-platform/process.h"
#include "tests/support/guest/guest_reports.h"
#include "tests/support/guest/guest_run.h"
#include "tests/support/guest/nn_os_kit.h"

namespace qv::boot {
namespace {

// Compiles C scenario text into guest programs, runs one exported function at a time and compares
// what it logged with lines known in advance. load_scenarios joins the text to the kit's
// declarations and serves host_record, run_entry runs an entry under a step budget, and records()
// strips the "os:" lines from the report's host log. The first text is also built natively and
// held to the same lines, so run_cases records just totals, flags and fixed orders, which
// scheduling cannot change. Lines are matched by position: a new host_record call needs its
// expected line at the same place in the list.
constexpr std::string_view kWaitScenarios = R"(
static Mutex mutex;
static Queue queue;
static unsigned long slots[4];

/* Three producers send id * 1000 + i through a queue of four; the consumer checks per-producer order. */
enum { kItems = 100 };
static void queue_entry(void* arg) {
  long id = (long)arg;
  if (id < 3) {
    for (long i = 0; i < kItems; ++i) {
      send_queue(&queue, id * 1000 + i);
      if (i % 5 == id) yield_thread();
    }
    return;
  }
  long last[3] = {-1, -1, -1}, sum = 0, in_order = 1;
  for (int n = 0; n < 3 * kItems; ++n) {
    unsigned long v;
    receive_queue(&v, &queue);
    if ((long)v % 1000 <= last[v / 1000] % 1000 && last[v / 1000] >= 0) in_order = 0;
    last[v / 1000] = v;
    sum += v;
  }
  host_record(sum);
  host_record(in_order);
}

/* At most two threads inside a section guarded by a semaphore of two. */
static Semaphore semaphore;
static int inside, most, rounds;
static void semaphore_entry(void* arg) {
  (void)arg;
  for (int i = 0; i < 50; ++i) {
    acquire_semaphore(&semaphore);
    lock_mutex(&mutex);
    if (++inside > most) most = inside;
    ++rounds;
    unlock_mutex(&mutex);
    yield_thread();
    lock_mutex(&mutex);
    --inside;
    unlock_mutex(&mutex);
    release_semaphore(&semaphore);
  }
}

/* Two threads hand a token back and forth through two automatic-clear events. */
static Event ping, pong;
static long token;
static void event_entry(void* arg) {
  long id = (long)arg;
  for (int i = 0; i < 100; ++i) {
    wait_event(id == 0 ? &ping : &pong);
    token = token * 3 % 1000003 + id;
    signal_event(id == 0 ? &pong : &ping);
  }
}

/* Writers keep two fields equal under the write lock; readers never see them differ. */
static RwLock rwlock;
static long field_a, field_b, torn;
static void rwlock_entry(void* arg) {
  long id = (long)arg;
  for (int i = 0; i < 100; ++i) {
    if (id < 2) {
      write_lock(&rwlock);
      ++field_a;
      yield_thread();
      ++field_b;
      write_unlock(&rwlock);
    } else {
      read_lock(&rwlock);
      long a = field_a;
      yield_thread();
      if (a != field_b) ++torn;
      read_unlock(&rwlock);
    }
    yield_thread();
  }
}

void run_cases(void) {
  init_mutex(&mutex, 0, 0);
  init_queue(&queue, slots, 4);
  run_threads(4, queue_entry);

  /* Send 1, send 2, jam 3: received 3, 1, 2; then full and empty. */
  init_queue(&queue, slots, 3);
  send_queue(&queue, 1);
  send_queue(&queue, 2);
  jam_queue(&queue, 3);
  host_record(try_send_queue(&queue, 4));
  for (int i = 0; i < 3; ++i) {
    unsigned long v;
    receive_queue(&v, &queue);
    host_record(v);
  }
  unsigned long none = 99;
  host_record(try_receive_queue(&none, &queue));
  host_record(none);

  init_semaphore(&semaphore, 2, 2);
  run_threads(4, semaphore_entry);
  host_record(rounds);
  host_record(most <= 2);

  init_event(&ping, 1, 1);
  init_event(&pong, 0, 1);
  run_threads(2, event_entry);
  host_record(token);

  init_rwlock(&rwlock);
  run_threads(4, rwlock_entry);
  host_record(field_a);
  host_record(field_b);
  host_record(torn);
}
)";

// Timer events and MultiWait, guest only.
constexpr std::string_view kTimers = R"(
typedef struct { long words[8]; } Timer;
typedef struct { long words[8]; } MultiWait;
typedef struct { long words[8]; } Holder;
extern void init_timer(Timer*, int clear_mode)
    __asm__("_ZN2nn2os20InitializeTimerEventEPNS0_14TimerEventTypeENS0_14EventClearModeE");
extern void start_one_shot(Timer*, long first)
    __asm__("_ZN2nn2os22StartOneShotTimerEventEPNS0_14TimerEventTypeENS_8TimeSpanE");
extern void start_periodic(Timer*, long first, long period)
    __asm__("_ZN2nn2os23StartPeriodicTimerEventEPNS0_14TimerEventTypeENS_8TimeSpanES3_");
extern void stop_timer(Timer*) __asm__("_ZN2nn2os14StopTimerEventEPNS0_14TimerEventTypeE");
extern void wait_timer(Timer*) __asm__("_ZN2nn2os14WaitTimerEventEPNS0_14TimerEventTypeE");
extern void init_multiwait(MultiWait*) __asm__("_ZN2nn2os19InitializeMultiWaitEPNS0_13MultiWaitTypeE");
extern void init_event_holder(Holder*, Event*)
    __asm__("_ZN2nn2os25InitializeMultiWaitHolderEPNS0_19MultiWaitHolderTypeEPNS0_9EventTypeE");
extern void init_system_holder(Holder*, Timer*)
    __asm__("_ZN2nn2os25InitializeMultiWaitHolderEPNS0_19MultiWaitHolderTypeEPNS0_15SystemEventTypeE");
extern void link_holder(MultiWait*, Holder*)
    __asm__("_ZN2nn2os19LinkMultiWaitHolderEPNS0_13MultiWaitTypeEPNS0_19MultiWaitHolderTypeE");
extern Holder* wait_any(MultiWait*) __asm__("_ZN2nn2os7WaitAnyEPNS0_13MultiWaitTypeE");
extern void clear_event(Event*) __asm__("_ZN2nn2os10ClearEventEPNS0_9EventTypeE");

static unsigned long counter(void) {
  unsigned long t;
  __asm__ volatile("mrs %0, cntvct_el0" : "=r"(t));
  return t;
}

static Timer timer, other;
static Event events[3];
static Holder holders[4];
static MultiWait multiwait;

/* Records whether at least `ms` passed on the guest's counter. */
static void record_waited(unsigned long start, long ms) { host_record(counter() - start >= (unsigned long)ms * 19200); }

static void late_signaller(void* arg) {
  (void)arg;
  for (int i = 0; i < 5; ++i) yield_thread();
  signal_event(&events[2]);
}

void timers(void) {
  init_timer(&timer, 1);
  unsigned long start = counter();
  start_one_shot(&timer, 5000000);
  wait_timer(&timer);
  record_waited(start, 5);

  /* Periodic: three waits end at 2, 4 and 6 ms at the earliest. */
  start = counter();
  start_periodic(&timer, 2000000, 2000000);
  for (int i = 0; i < 3; ++i) wait_timer(&timer);
  stop_timer(&timer);
  record_waited(start, 6);

  /* MultiWait over three events: the one another thread signals later. */
  init_multiwait(&multiwait);
  for (int i = 0; i < 3; ++i) {
    init_event(&events[i], 0, 1);
    init_event_holder(&holders[i], &events[i]);
    link_holder(&multiwait, &holders[i]);
  }
  create_thread(&threads[0], late_signaller, 0, stacks[0], kStack, 16);
  start_thread(&threads[0]);
  host_record(wait_any(&multiwait) - holders);
  wait_thread(&threads[0]);
  destroy_thread(&threads[0]);
  host_record(wait_any(&multiwait) - holders);  /* not consumed */
  clear_event(&events[2]);

  /* A one-shot timer among the holders ends a WaitAny nobody signals. */
  init_timer(&other, 0);
  init_system_holder(&holders[3], &other);
  link_holder(&multiwait, &holders[3]);
  start = counter();
  start_one_shot(&other, 3000000);
  host_record(wait_any(&multiwait) - holders);
  record_waited(start, 3);
}

void unarmed_wait_any(void) {
  init_multiwait(&multiwait);
  init_timer(&timer, 1);
  init_timer(&other, 1);
  init_system_holder(&holders[0], &timer);
  init_system_holder(&holders[1], &other);
  link_holder(&multiwait, &holders[0]);
  link_holder(&multiwait, &holders[1]);
  wait_any(&multiwait);
}
)";

// Host-log lines that are the guest's records, not the family's own "os:" lines.
std::vector<std::string> records(const RunReport& report) { return testing::log_without(report, {"os:"}); }

// The scenario texts use Mutex, Event, create_thread and the like without declaring them, so the
// kit's declarations have to come first in the joined source. A load error is handed back for the
// caller's ASSERT_TRUE to print.
Result<testing::GuestProgram> load_scenarios(std::string_view label, std::string_view scenarios) {
  auto program = QV_TRY(testing::GuestProgram::load(label, fmt::format("{}{}", testing::kNnOsDeclarations, scenarios)));
  program.serve("host_record", testing::log_value, "logs the value");
  return program;
}

// Takes the program as const and builds fresh options for each call, so one loaded program can
// serve several entries, as the timer test does. The entry must be one of the non-static functions
// of the scenario text.
Result<RunReport> run_entry(const testing::GuestProgram& program, std::string_view entry) {
  RunOptions options = QV_TRY(program.options(entry));
  // Bounds a run in which threads keep yielding without getting anywhere; such a run never has all
  // its threads waiting, so it would not end as a deadlock.
  options.step_budget = 200'000'000;
  return program.run(options);
}

// The guest and the native build are each compared with the same literal list, not with each
// other, so a failure shows which of the two strayed. The guest comparison is an EXPECT, so the
// native half still runs after a mismatch.
TEST(OsWaitGuest, ScenariosPrintWhatNativeThreadsPrint) {
  if (!testing::guest_tools_available()) GTEST_SKIP() << "clang-14, ld.lld-14 or llvm-readelf-14 missing";
  auto program = load_scenarios("os-wait", kWaitScenarios);
  ASSERT_TRUE(program) << program.error().text();
  auto report = run_entry(*program, "run_cases");
  ASSERT_TRUE(report) << report.error().text();
  // Checked before the log: a run that stopped early would also leave a short list, and the stop
  // reason says more than the missing lines.
  ASSERT_EQ(report->stop, Stop(stops::EntryReturned{})) << stop_reason_text(report->stop);
  // Queue: producer sum and order; jam order 3, 1, 2 between full and empty;
  // semaphore rounds and bound; the token after 200 hand-overs; the locked fields.
  long token = 0;
  // One pass covers two hand-overs: thread 0 multiplies and adds 0, then thread 1 multiplies and
  // adds 1. Ping starts signalled and pong does not, so thread 0 goes first. From 0 the token
  // becomes 1, then 1 * 3 * 3 + 1 = 10, then 91, and so on for 100 passes.
  for (int i = 0; i < 100; ++i) token = (token * 3 % 1000003 + 0) * 3 % 1000003 + 1;
  // The sum is (0 + 1 + 2) * 1000 * 100 for the ids plus 3 * 4950 for the counters, 314850. The 0
  // before "3" is the send refused by the full queue; the 0 after "2" is the receive refused by
  // the empty one, and 99 shows that it left its output variable alone. Four threads of 50 rounds
  // give 200, as do two writers of 100 increments for each field; the last 0 counts torn reads.
  const std::vector<std::string> want = {"314850", "1", "0", "3", "1", "2", "0", "99", "200", "1",
                                         fmt::format("{}", token), "200", "200", "0"};
  EXPECT_EQ(records(*report), want);

  // Placed after the guest comparison so that a host without gcc still checks the guest half
  // before the test is marked as skipped.
  if (!platform::find_program("gcc")) GTEST_SKIP() << "gcc missing";
  auto native = testing::native_nn_os_lines("os-wait", kWaitScenarios);
  ASSERT_TRUE(native) << native.error().text();
  EXPECT_EQ(*native, want);
}

// The first two waits rely on the timer clearing itself: if an expiry stayed signalled, the three
// periodic waits would all end at about 2 ms and the check for 6 ms, 6 * 19200 = 115200 ticks,
// would record 0. WaitAny behaves differently and leaves the event signalled, which is why index 2
// comes back twice and the guest clears that event before it waits for the timer holder at index
// 3.
TEST(OsWaitGuest, TimersWakeWaitersAndWaitAny) {
  if (!testing::guest_tools_available()) GTEST_SKIP() << "clang-14, ld.lld-14 or llvm-readelf-14 missing";
  auto program = load_scenarios("os-timers", kTimers);
  ASSERT_TRUE(program) << program.error().text();

  auto report = run_entry(*program, "timers");
  ASSERT_TRUE(report) << report.error().text();
  ASSERT_EQ(report->stop, Stop(stops::EntryReturned{})) << stop_reason_text(report->stop);
  // Waited the one shot, waited three periods, event 2 twice, then the timer holder after its delay.
  EXPECT_EQ(records(*report), (std::vector<std::string>{"1", "1", "2", "2", "3", "1"}));
  // Reads the unfiltered host log, since records() removes exactly these lines. The three are the
  // 5 ms one-shot, the periodic start and the 3 ms one-shot; neither initialising nor stopping a
  // timer may add a line with this prefix.
  const auto armed = std::ranges::count_if(report->host_log, [](const std::string& l) { return l.starts_with("os: timer"); });
  EXPECT_EQ(armed, 3);
  // Pins the units and the order of the two spans as the handler received them: the guest passed
  // 2000000 for both the first expiry and the period.
  EXPECT_NE(std::ranges::find_if(report->host_log,
                                 [](const std::string& l) {
                                   return l.ends_with("armed, first 2000000 ns, period 2000000 ns");
                                 }),
            report->host_log.end());

  // Replaces the earlier report, so nothing taken from the old one may be used below. Both timers
  // are initialised and linked but never started, and no other thread exists to signal anything,
  // so the wait can never end.
  report = run_entry(*program, "unarmed_wait_any");
  ASSERT_TRUE(report) << report.error().text();
  // Points into report->stop, and is null if the run ended in some other way; the assertion below
  // must come before the first dereference.
  const auto* deadlock = std::get_if<stops::Deadlock>(&report->stop);
  ASSERT_NE(deadlock, nullptr) << stop_reason_text(report->stop);
  // The thread's number is not fixed by the test, so just the text before it and the import name
  // at the end are compared.
  EXPECT_TRUE(deadlock->waits.starts_with("thread 0x")) << deadlock->waits;
  EXPECT_TRUE(deadlock->waits.ends_with(" in _ZN2nn2os7WaitAnyEPNS0_13MultiWaitTypeE")) << deadlock->waits;
}

}  // namespace
}  // namespace qv::boot
