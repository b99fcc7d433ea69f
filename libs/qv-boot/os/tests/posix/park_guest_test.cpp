// Parked waits under real guest code: threads waiting on an object leave the
// scheduler's rotation and come back only when a handler changes the object
// or their deadline passes. Each scenario is one where a missed notice would
// lose a wake-up (the run would end in a deadlock or hang until its step
// budget): many waiters on one object, waiters leaving while others stay
// parked on it, joiners of a thread that exits, a multi-wait whose holders
// change under it, an object finalised under its waiter, and time-outs racing
// signals.
// The orders recorded are the round-robin ones, in creation order.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/guest/guest_reports.h"
#include "tests/support/guest/guest_suite.h"
#include "tests/support/guest/nn_os_kit.h"

namespace qv::boot {
namespace {

// Parks guest threads on events, mutexes, queues, semaphores, exiting threads and multi-waits,
// then checks the order in which they log after being let go. ParkGuest supplies the compiled
// image and a host_record that logs values, and its run() starts one exported scenario per call.
// Most scenarios start their threads and yield once, so that the waiters are parked before the
// main thread changes the object; without that yield they could find it ready and never park. They
// share static objects such as threads, mutex and event, and therefore initialise what they use
// before starting a thread.
constexpr std::string_view kParkScenarios = R"(
extern void sleep_thread(long ns) __asm__("_ZN2nn2os11SleepThreadENS_8TimeSpanE");
extern void finalize_event(Event*) __asm__("_ZN2nn2os13FinalizeEventEPNS0_9EventTypeE");
typedef struct { long words[8]; } MultiWait;
typedef struct { long words[8]; } Holder;
extern void init_multiwait(MultiWait*) __asm__("_ZN2nn2os19InitializeMultiWaitEPNS0_13MultiWaitTypeE");
extern void init_event_holder(Holder*, Event*)
    __asm__("_ZN2nn2os25InitializeMultiWaitHolderEPNS0_19MultiWaitHolderTypeEPNS0_9EventTypeE");
extern void link_holder(MultiWait*, Holder*)
    __asm__("_ZN2nn2os19LinkMultiWaitHolderEPNS0_13MultiWaitTypeEPNS0_19MultiWaitHolderTypeE");
extern Holder* wait_any(MultiWait*) __asm__("_ZN2nn2os7WaitAnyEPNS0_13MultiWaitTypeE");
extern void clear_event(Event*) __asm__("_ZN2nn2os10ClearEventEPNS0_9EventTypeE");

enum { kMany = 64 };
static Mutex mutex;
static Condition condition;
Event event;  /* exported: the finalised case names its address */
static Semaphore semaphore;
static Queue queue;
static unsigned long slots[4];

/* Every waiter parks on one auto-clearing event; each signal lets exactly the next one through. */
static void event_waiter(void* arg) {
  wait_event(&event);
  host_record((long)arg);
}
void many_on_an_event(void) {
  init_event(&event, 0, 1);
  for (long i = 0; i < kMany; ++i) {
    create_thread(&threads[i], event_waiter, (void*)i, stacks[i], kStack, 16);
    start_thread(&threads[i]);
  }
  yield_thread();
  for (long i = 0; i < kMany; ++i) {
    signal_event(&event);
    yield_thread();
  }
  for (long i = 0; i < kMany; ++i) destroy_thread(&threads[i]);
}

/* The main thread holds the mutex while every thread queues on it, then lets go once. */
static void locker(void* arg) {
  lock_mutex(&mutex);
  host_record((long)arg);
  unlock_mutex(&mutex);
}
void many_on_a_mutex(void) {
  init_mutex(&mutex, 0, 0);
  lock_mutex(&mutex);
  for (long i = 0; i < kMany; ++i) {
    create_thread(&threads[i], locker, (void*)i, stacks[i], kStack, 16);
    start_thread(&threads[i]);
  }
  yield_thread();
  unlock_mutex(&mutex);
  for (long i = 0; i < kMany; ++i) destroy_thread(&threads[i]);
}

/* Receivers park on an empty queue and a semaphore at zero; what arrives goes to them in turn. */
static void receiver(void* arg) {
  unsigned long message = 0;
  receive_queue(&message, &queue);
  acquire_semaphore(&semaphore);
  host_record((long)arg * 100 + (long)message);
}
void queue_and_semaphore(void) {
  init_queue(&queue, slots, 4);
  init_semaphore(&semaphore, 0, 100);
  for (long i = 0; i < 8; ++i) {
    create_thread(&threads[i], receiver, (void*)i, stacks[i], kStack, 16);
    start_thread(&threads[i]);
  }
  yield_thread();
  for (long i = 0; i < 8; ++i) send_queue(&queue, (unsigned long)i + 10);
  for (long i = 0; i < 8; ++i) release_semaphore(&semaphore);
  for (long i = 0; i < 8; ++i) destroy_thread(&threads[i]);
}

/* Sixteen joiners wait for one worker, which sleeps, yields and returns. */
static void worker(void* arg) {
  (void)arg;
  sleep_thread(1000000);
  for (int i = 0; i < 10; ++i) yield_thread();
}
static void joiner(void* arg) {
  wait_thread(&threads[0]);
  host_record((long)arg);
}
void joiners_of_an_exit(void) {
  create_thread(&threads[0], worker, 0, stacks[0], kStack, 16);
  start_thread(&threads[0]);
  for (long i = 1; i <= 16; ++i) {
    create_thread(&threads[i], joiner, (void*)i, stacks[i], kStack, 16);
    start_thread(&threads[i]);
  }
  for (long i = 16; i >= 0; --i) destroy_thread(&threads[i]);
}

/* A multi-wait's waiter wakes for a signal of a linked event, and for a holder
   linked while it waits whose event is already signalled. */
static MultiWait multiwait;
static Holder holders[3];
static Event events[3];
static void any_waiter(void* arg) {
  (void)arg;
  host_record(wait_any(&multiwait) - holders);
  clear_event(&events[1]);
  host_record(wait_any(&multiwait) - holders);
}
void holders_change_under_a_waiter(void) {
  init_multiwait(&multiwait);
  for (int i = 0; i < 3; ++i) init_event(&events[i], i == 2, 0);
  for (int i = 0; i < 2; ++i) {
    init_event_holder(&holders[i], &events[i]);
    link_holder(&multiwait, &holders[i]);
  }
  create_thread(&threads[0], any_waiter, 0, stacks[0], kStack, 16);
  start_thread(&threads[0]);
  yield_thread();
  signal_event(&events[1]);
  yield_thread();
  init_event_holder(&holders[2], &events[2]);
  link_holder(&multiwait, &holders[2]);
  destroy_thread(&threads[0]);
}

/* An event finalised under its waiter: the waiter looks again and stops the run. */
void finalised_under_a_waiter(void) {
  init_event(&event, 0, 1);
  create_thread(&threads[0], event_waiter, 0, stacks[0], kStack, 16);
  start_thread(&threads[0]);
  yield_thread();
  finalize_event(&event);
  wait_thread(&threads[0]);
}

/* Timed waiters with short time-outs and one untimed waiter share a condition
   variable while tokens arrive between sleeps: signals meet waits that are
   timing out. Every token is taken, and the untimed waiter is woken by the
   last broadcast, whatever the timing. */
enum { kTokens = 200 };
static long tokens, taken, timeouts, finished, plain_woke;
static void timed_taker(void* arg) {
  (void)arg;
  lock_mutex(&mutex);
  while (!finished) {
    if (tokens > 0) { --tokens; ++taken; continue; }
    if (timed_wait_condition(&condition, &mutex, 20000 + (long)arg * 7000) != 0) ++timeouts;
  }
  unlock_mutex(&mutex);
}
static void plain_taker(void* arg) {
  (void)arg;
  lock_mutex(&mutex);
  while (!finished) {
    if (tokens > 0) { --tokens; ++taken; continue; }
    wait_condition(&condition, &mutex);
  }
  plain_woke = 1;
  unlock_mutex(&mutex);
}
void timeouts_racing_signals(void) {
  init_mutex(&mutex, 0, 0);
  init_condition(&condition);
  for (long i = 0; i < 3; ++i) {
    create_thread(&threads[i], timed_taker, (void*)i, stacks[i], kStack, 16);
    start_thread(&threads[i]);
  }
  create_thread(&threads[3], plain_taker, 0, stacks[3], kStack, 16);
  start_thread(&threads[3]);
  for (long i = 0; i < kTokens; ++i) {
    lock_mutex(&mutex);
    ++tokens;
    signal_condition(&condition);
    unlock_mutex(&mutex);
    sleep_thread(i % 3 == 0 ? 0 : 15000);
  }
  for (;;) {
    lock_mutex(&mutex);
    int left = tokens != 0;
    if (!left) { finished = 1; broadcast_condition(&condition); }
    unlock_mutex(&mutex);
    if (!left) break;
    yield_thread();
  }
  for (long i = 0; i < 4; ++i) destroy_thread(&threads[i]);
  host_record(taken);
  host_record(plain_woke);
  host_record(timeouts > 0);
}
)";

// Passes itself to GuestSuite as the template argument, which lets the base reach the static
// guest_source() below. The tests share this one source and differ just in the entry they run.
class ParkGuest : public testing::GuestSuite<ParkGuest> {
 public:
  static testing::GuestSource guest_source() {
    // The define has to precede the kit's declarations to have an effect on them. Its 64 must be
    // at least kMany, since the event and mutex scenarios use threads[0] to threads[63] and a
    // stack for each; the joiners need 17.
    return {"park", fmt::format("#define QV_KIT_THREADS 64\n{}{}", testing::kNnOsDeclarations, kParkScenarios)};
  }

 protected:
  // Runs before each test, so host_record is served anew every time. The base's set-up comes first
  // and the handler is added to what it prepared.
  void SetUp() override {
    GuestSuite::SetUp();
    serve("host_record", testing::log_value, "logs the value");
  }

  // An entry is looked up among the image's exports, so a scenario function must not be static.
  // The result still has to be checked twice by the caller: once for an error in starting the run
  // and once for the way it stopped.
  Result<RunReport> run(std::string_view entry) const {
    RunOptions options = QV_TRY(testing::export_options(image(), entry));
    // Ends a run that spins instead of deadlocking. In timeouts_racing_signals the main thread
    // yields until no token is left, so takers that never woke would keep it looping.
    options.step_budget = 200'000'000;
    return run_module(image(), options, registry_);
  }
};

// `a * i + b` for i from `first` to `last`, as host_record logs them.
std::vector<std::string> series(long first, long last, long a = 1, long b = 0) {
  std::vector<std::string> lines;
  // Both ends are included, so series(0, 63) gives 64 lines, and a first above last gives none.
  // With a = 101 and b = 10, i = 0 gives 10, i = 1 gives 111 and i = 7 gives 717.
  for (long i = first; i <= last; ++i) lines.push_back(std::to_string(a * i + b));
  return lines;
}

// For the event, each signal is followed by a yield, so one waiter logs before the next signal;
// for the mutex, a single unlock has to travel through all 64 threads. The joiners are destroyed
// from 16 down to 0, which leaves the worker's object alive until the last of them has finished
// waiting on it. In the multi-wait case, 1 comes from the signal and 2 from linking a holder whose
// event was signalled from the start.
TEST_F(ParkGuest, EveryWaiterWakesInRotationOrder) {
  const struct Case {
    const char* entry;
    // The complete host log in order, with nothing filtered out, so an extra line fails the case
    // as surely as a missing one.
    std::vector<std::string> lines;
  } cases[] = {
      {"many_on_an_event", series(0, 63)},
      {"many_on_a_mutex", series(0, 63)},
      {"queue_and_semaphore", series(0, 7, 101, 10)},  // receiver i records 100 i and message 10 + i
      {"joiners_of_an_exit", series(1, 16)},
      {"holders_change_under_a_waiter", {"1", "2"}},
  };
  for (const auto& c : cases) {
    auto report = run(c.entry);
    ASSERT_TRUE(report) << report.error().text();
    // Leaves the test at the first case that does not return, so later cases are not run; a wrong
    // order, checked next, lets the loop go on. The entry name is printed because the cases share
    // these lines.
    ASSERT_EQ(report->stop, Stop(stops::EntryReturned{})) << c.entry << ": " << stop_reason_text(report->stop);
    EXPECT_EQ(report->host_log, c.lines) << c.entry;
  }
}

// The waiter is already parked when the event is finalised, and the main thread then waits for it
// to exit. The run can end in a fault only if finalising wakes the waiter and its wait checks the
// object again; if it stayed parked, both threads would wait for ever and the stop would be a
// deadlock.
TEST_F(ParkGuest, AFinalisedObjectStopsItsParkedWaiter) {
  auto report = run("finalised_under_a_waiter");
  ASSERT_TRUE(report) << report.error().text();
  const auto* fault = std::get_if<stops::HostFault>(&report->stop);
  ASSERT_NE(fault, nullptr) << stop_reason_text(report->stop);
  // The fault must name the wait the thread was parked in, not the finalise call that set it off.
  EXPECT_EQ(fault->import, "_ZN2nn2os9WaitEventEPNS0_9EventTypeE");
  // Works because event is the one object the scenarios declare without static. If the export were
  // not found, the address would become 0 and the message comparison would fail.
  const uint64_t event = testing::export_address(image(), "event").value_or(0);
  EXPECT_EQ(fault->message, fmt::format("{:#x} is not an initialised event", event));
}

// The timed waits last 20, 27 and 34 microseconds while the main thread sleeps 0 or 15 between
// tokens, so signals and deadlines fall close together. The main thread sets finished only once it
// sees no tokens under the mutex, so no taker can leave one behind.
TEST_F(ParkGuest, TimeoutsRacingSignalsLoseNoWakeUp) {
  auto report = run("timeouts_racing_signals");
  ASSERT_TRUE(report) << report.error().text();
  // A lost final broadcast would show up here: the untimed taker would stay parked, and the main
  // thread, which destroys all four threads before recording, would never return.
  ASSERT_EQ(report->stop, Stop(stops::EntryReturned{})) << stop_reason_text(report->stop);
  // Every token taken, the untimed waiter woken, and some waits really timed out.
  EXPECT_EQ(report->host_log, (std::vector<std::string>{"200", "1", "1"}));
}

}  // namespace
}  // namespace qv::boot
