// nn::os mutexes and condition variables under real guest code. The same
// scenarios are built twice: as a guest module run through run_module with
// the real registry, and natively (gcc) over a small nn::os made of POSIX
// threads; both print their schedule-independent results (totals,
// per-producer order, return codes), which must agree line for line. Guest
// runs alone show the stop texts: a self-deadlock, an unlock by a thread that
// does not hold the mutex, a condition wait without it, and the deadlocks
// the scheduler names.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "libs/qv-boot/tests/posix/guest_module.h"
#include "qv-boot/hle.h"
#include "qv-boot/lib.h"
#include "qv-boot/run.h"
#include "qv-platform/process.h"

namespace qv::boot {
namespace {

// The nn::os interface as the scenarios use it, with the guest's mangled names.
constexpr std::string_view kDeclarations = R"(
typedef struct { long words[64]; } Thread;
typedef struct { long words[8]; } Mutex;
typedef struct { long words[8]; } Condition;
extern int create_thread(Thread*, void (*)(void*), void*, void*, unsigned long, int)
    __asm__("_ZN2nn2os12CreateThreadEPNS0_10ThreadTypeEPFvPvES3_S3_mi");
extern void start_thread(Thread*) __asm__("_ZN2nn2os11StartThreadEPNS0_10ThreadTypeE");
extern void wait_thread(Thread*) __asm__("_ZN2nn2os10WaitThreadEPNS0_10ThreadTypeE");
extern void destroy_thread(Thread*) __asm__("_ZN2nn2os13DestroyThreadEPNS0_10ThreadTypeE");
extern void yield_thread(void) __asm__("_ZN2nn2os11YieldThreadEv");
extern Thread* current_thread(void) __asm__("_ZN2nn2os16GetCurrentThreadEv");
extern void init_mutex(Mutex*, _Bool recursive, int level) __asm__("_ZN2nn2os15InitializeMutexEPNS0_9MutexTypeEbi");
extern void lock_mutex(Mutex*) __asm__("_ZN2nn2os9LockMutexEPNS0_9MutexTypeE");
extern _Bool try_lock_mutex(Mutex*) __asm__("_ZN2nn2os12TryLockMutexEPNS0_9MutexTypeE");
extern void unlock_mutex(Mutex*) __asm__("_ZN2nn2os11UnlockMutexEPNS0_9MutexTypeE");
extern void init_condition(Condition*)
    __asm__("_ZN2nn2os27InitializeConditionVariableEPNS0_21ConditionVariableTypeE");
extern void signal_condition(Condition*) __asm__("_ZN2nn2os23SignalConditionVariableEPNS0_21ConditionVariableTypeE");
extern void broadcast_condition(Condition*)
    __asm__("_ZN2nn2os26BroadcastConditionVariableEPNS0_21ConditionVariableTypeE");
extern void wait_condition(Condition*, Mutex*)
    __asm__("_ZN2nn2os21WaitConditionVariableEPNS0_21ConditionVariableTypeEPNS0_9MutexTypeE");
extern int timed_wait_condition(Condition*, Mutex*, long ns)
    __asm__("_ZN2nn2os26TimedWaitConditionVariableEPNS0_21ConditionVariableTypeEPNS0_9MutexTypeENS_8TimeSpanE");
extern void host_record(long value);

enum { kStack = 16384 };
static char stacks[4][kStack] __attribute__((aligned(16)));
Thread threads[4];

static void run_threads(int n, void (*entry)(void*)) {
  for (long i = 0; i < n; ++i) create_thread(&threads[i], entry, (void*)i, stacks[i], kStack, 16);
  for (int i = 0; i < n; ++i) start_thread(&threads[i]);
  for (int i = 0; i < n; ++i) wait_thread(&threads[i]);
  for (int i = 0; i < n; ++i) destroy_thread(&threads[i]);
}
)";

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

// The POSIX side of the declarations, compiled into the same C file as the scenarios. In a Thread,
// word 0 holds the pthread_t, word 1 the entry, word 2 its argument and word 3 whether it was
// joined; that flag matters because run_threads waits and then destroys, and a pthread may be
// joined only once. The timed wait uses an absolute deadline on the monotonic clock, the same
// clock set on the condition. It carries whole seconds: 999000000 ns plus 2000000 ns becomes one
// second and 1000000 ns. It returns 1 for a timeout and 0 otherwise.
constexpr std::string_view kNativeOs = R"(
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <time.h>

static void* trampoline(void* p) {
  Thread* t = p;
  ((void (*)(void*))t->words[1])((void*)t->words[2]);
  return 0;
}
int create_thread(Thread* t, void (*entry)(void*), void* arg, void* stack, unsigned long size, int priority) {
  (void)stack; (void)size; (void)priority;
  t->words[1] = (long)entry;
  t->words[2] = (long)arg;
  t->words[3] = 0;
  return 0;
}
void start_thread(Thread* t) { pthread_create((pthread_t*)&t->words[0], 0, trampoline, t); }
void wait_thread(Thread* t) {
  if (!t->words[3]) pthread_join((pthread_t)t->words[0], 0);
  t->words[3] = 1;
}
void destroy_thread(Thread* t) { wait_thread(t); }
void yield_thread(void) { sched_yield(); }
void init_mutex(Mutex* m, _Bool recursive, int level) {
  (void)level;
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_settype(&a, recursive ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_NORMAL);
  pthread_mutex_init((pthread_mutex_t*)m, &a);
}
void lock_mutex(Mutex* m) { pthread_mutex_lock((pthread_mutex_t*)m); }
_Bool try_lock_mutex(Mutex* m) { return pthread_mutex_trylock((pthread_mutex_t*)m) == 0; }
void unlock_mutex(Mutex* m) { pthread_mutex_unlock((pthread_mutex_t*)m); }
void init_condition(Condition* c) {
  pthread_condattr_t a;
  pthread_condattr_init(&a);
  pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
  pthread_cond_init((pthread_cond_t*)c, &a);
}
void signal_condition(Condition* c) { pthread_cond_signal((pthread_cond_t*)c); }
void broadcast_condition(Condition* c) { pthread_cond_broadcast((pthread_cond_t*)c); }
void wait_condition(Condition* c, Mutex* m) { pthread_cond_wait((pthread_cond_t*)c, (pthread_mutex_t*)m); }
int timed_wait_condition(Condition* c, Mutex* m, long ns) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += ns / 1000000000 + (t.tv_nsec + ns % 1000000000) / 1000000000;
  t.tv_nsec = (t.tv_nsec + ns % 1000000000) % 1000000000;
  return pthread_cond_timedwait((pthread_cond_t*)c, (pthread_mutex_t*)m, &t) == ETIMEDOUT;
}
void host_record(long value) { printf("%ld\n", value); }
int main(void) { run_cases(); return 0; }
)";

// Backs the guest's host_record. The first integer argument arrives in x0 and is logged as signed
// decimal, the same form the native build prints with %ld, so both outputs can be compared as
// strings.
void record(HleResult& r, lift::Interpreter& interp) {
  interp.host.host_log.push_back(fmt::format("{}", static_cast<int64_t>(interp.cpu.x[0])));
  r = HleResult::Ok{0};
}

std::vector<std::string> split_lines(std::string_view out) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < out.size();) {
    // Without a further newline find gives npos, the largest size_t, so the minimum is the end of
    // the text. A final newline adds no empty line: "1\n0\n" gives two entries.
    const size_t end = std::min(out.find('\n', start), out.size());
    lines.emplace_back(out.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Compiles and loads the guest module once for the whole suite, then lets each test run one of its
// exported entries. The loaded image is shared static state, owned here from SetUpTestSuite to
// TearDownTestSuite, and stays null when the tools are absent or the build fails. Each run gets
// its own registry and options.
class OsSyncGuest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning quietly is enough, because SetUp repeats the question and skips each test.
    if (!testing::guest_tools_available()) return;
    // All guest sources go into one module: the ordinary scenarios and the ones that stop the run.
    // The nn::os functions are only declared in it, so their calls are left to the registry.
    auto module = testing::build_guest_module("os-sync", fmt::format("{}{}{}", kDeclarations, kScenarios, kStopping));
    // A failed assertion only leaves this function. The image then stays null, which SetUp turns
    // into a failure of each test.
    ASSERT_TRUE(module) << module.error().text();
    auto image = load_module_dir(module->dir);
    ASSERT_TRUE(image) << image.error().text();
    image_ = new ModuleImage(std::move(*image));
  }
  static void TearDownTestSuite() {
    // Deleting null does nothing, so this also holds when no module was built.
    delete image_;
    image_ = nullptr;
  }
  void SetUp() override {
    // The skip has to come before the null check, or a machine without the tools would report
    // failures instead of skipped tests.
    if (!testing::guest_tools_available()) GTEST_SKIP() << "clang-14, ld.lld-14 or llvm-readelf-14 missing";
    ASSERT_NE(image_, nullptr);
  }

  static Result<RunReport> run(std::string_view entry) {
    // Only functions and variables that are not static in the guest source can be found here,
    // which is why the entries and the objects the tests look up are declared without it.
    const auto found = std::ranges::find(image_->link.exports, entry, &ExportSymbol::name);
    // Returned as an error instead of asserted, since the function has a result to give and the
    // callers assert on it with the message.
    if (found == image_->link.exports.end()) return fail("no export {}", entry);
    HleRegistry registry = build_registry();
    // Added on top of the normal registry, so the scenarios use the real nn::os functions and only
    // the recording belongs to the test.
    registry_add(registry, "host_record", record, "logs the value");
    RunOptions options;
    options.first_entry_name = std::string(entry);
    options.first_entry = found->address;
    // A bound of 200 million steps, so a scenario that never finishes ends the run instead of
    // hanging the test.
    options.step_budget = 200'000'000;
    options.heap_bytes = 0x100000;
    return run_module(*image_, options, registry);
  }
  static uint64_t export_address(std::string_view name) {
    // An absent name gives 0. The value is used as it stands in the module, and the tests below
    // compare it directly with addresses in the stop texts.
    const auto found = std::ranges::find(image_->link.exports, name, &ExportSymbol::name);
    return found == image_->link.exports.end() ? 0 : found->address;
  }

  static inline ModuleImage* image_ = nullptr;
};

// Lock counts, producer order, a broadcast and both timed-wait endings, as
// the native build over POSIX threads prints them.
TEST_F(OsSyncGuest, ScenariosPrintWhatNativeThreadsPrint) {
  auto report = run("run_cases");
  ASSERT_TRUE(report) << report.error().text();
  // Checked before the log, because a run that stopped early would leave only part of the expected
  // lines and hide the real cause.
  ASSERT_EQ(report->stop, Stop(stops::EntryReturned{})) << stop_reason_text(report->stop);
  // The totals alone do not prove this: four adders run one after another would also reach 2000.
  EXPECT_GT(report->switches, 100u) << "the threads really took turns";
  // Total, producer sum 1000 x (0 + 1 + 2) x 100 + 3 x (0 + ... + 99), in
  // order, woken by the broadcast, timed out, signalled.
  const std::vector<std::string> want = {"2000", "314850", "1", "3", "1", "0"};
  // The numbers are 4 x 500 = 2000, then 300000 + 3 x 4950 = 314850. The order is fixed because a
  // single consumer records its two values and the main thread records the others outside the
  // times when other threads record.
  EXPECT_EQ(report->host_log, want);

  // The guest's results have already been checked by this point, so a machine without gcc skips
  // only the native half.
  if (!platform::find_program("gcc")) GTEST_SKIP() << "gcc missing";
  // The process id keeps test processes running at the same time from sharing a directory.
  const auto dir = std::filesystem::path(QV_BINARY_DIR) / "qv-boot-guest" / fmt::format("os-sync-native.{}", ::getpid());
  std::filesystem::create_directories(dir);
  const auto c_file = dir / "cases.c";
  // The declarations and scenarios are the same text the guest was built from. Only the last part
  // differs: the POSIX functions and a main take the place of the scenarios that stop the run.
  ASSERT_TRUE(write_file_atomic(c_file, fmt::format("{}{}{}", kDeclarations, kScenarios, kNativeOs)));
  const auto program = dir / "cases";
  // `-w` turns off compiler warnings, and `-pthread` brings in the thread support the native
  // functions need.
  auto built = testing::detail::run_tool({"gcc", "-O2", "-w", "-pthread", c_file.string(), "-o", program.string()});
  ASSERT_TRUE(built) << built.error().text();
  auto out = testing::detail::run_tool({program.string()});
  // Done before the result is asserted, so the directory also goes when the program fails. A
  // failed compilation returns earlier and leaves the source in place to look at.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(out) << out.error().text();
  // The guest log was held against the same list, so a match here means that both sides agree line
  // for line.
  EXPECT_EQ(split_lines(*out), want);
}

std::string host_fault(const RunReport& report) {
  const auto* fault = std::get_if<stops::HostFault>(&report.stop);
  // Any other stop becomes a text that cannot equal an expected message, so the failed comparison
  // shows what really ended the run.
  return fault ? fault->message : "not a host fault: " + stop_reason_text(report.stop);
}

// The same form as the addresses in the stop texts, with the prefix and no padding: 4096 gives
// 0x1000.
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
  // A failed lookup gives 0, which would otherwise turn up as a puzzling mismatch in each of the
  // three texts.
  ASSERT_NE(mutex, 0u);
  for (const auto& c : cases) {
    auto report = run(c.entry);
    ASSERT_TRUE(report) << report.error().text();
    // Guards front() and back() below, which are undefined on an empty vector.
    ASSERT_FALSE(report->host_log.empty()) << c.entry;
    // Each scenario records its thread before the misuse, so the first entry is the main thread
    // and the last the one that stopped. With a single entry, as in self_deadlock, both are the
    // same thread.
    const uint64_t main = std::stoull(report->host_log.front()), last = std::stoull(report->host_log.back());
    // The pattern comes from the table at run time, hence fmt::runtime. Every case gets all four
    // arguments, and fmt ignores those a pattern does not mention.
    EXPECT_EQ(host_fault(*report),
              fmt::format(fmt::runtime(c.text), hex(main), hex(last), hex(mutex), hex(condition)))
        << c.entry;
  }
}

// The deadlock stop names each thread and the function it waits in.
TEST_F(OsSyncGuest, DeadlocksNameEveryWaiter) {
  // These must match the symbol names in the declarations letter for letter, because the stop text
  // shows the function under its mangled name.
  constexpr const char* kLock = "_ZN2nn2os9LockMutexEPNS0_9MutexTypeE";
  constexpr const char* kWait = "_ZN2nn2os21WaitConditionVariableEPNS0_21ConditionVariableTypeEPNS0_9MutexTypeE";
  // opposite_order starts its worker in threads[0], whose address is that of the array, so the
  // exported symbol gives the thread's address before the run.
  const uint64_t worker = export_address("threads");
  struct Case {
    const char* entry;
    // The first formatting turns the doubled braces into {0}, which stays open until the run has
    // logged its main thread. The string is built at run time, so a plain literal pointer would
    // not do.
    std::string waits;  // {0} the main thread
  } cases[] = {
      {"opposite_order", fmt::format("thread {{0}} in {}; thread {} in {}", kLock, hex(worker), kLock)},
      {"unsignalled", fmt::format("thread {{0}} in {}", kWait)},
  };
  for (const auto& c : cases) {
    auto report = run(c.entry);
    ASSERT_TRUE(report) << report.error().text();
    const auto* deadlock = std::get_if<stops::Deadlock>(&report->stop);
    // The message carries the actual stop, since a null pointer alone would not tell which other
    // way the run ended.
    ASSERT_NE(deadlock, nullptr) << c.entry << ": " << stop_reason_text(report->stop);
    // The entry records its thread before it takes a lock, so the value is there even though the
    // run never returns from the entry.
    const std::string main = hex(std::stoull(report->host_log.front()));
    // The whole text is compared, so an extra waiter, one left out or another order fails too. In
    // opposite_order main holds `first` and wants `second` while the worker holds `second` and
    // wants `first`.
    EXPECT_EQ(deadlock->waits, fmt::format(fmt::runtime(c.waits), main)) << c.entry;
    // Must hold before element 0 is read below.
    ASSERT_FALSE(report->thread_states.empty());
    // The string_view makes this a comparison of characters; two const char pointers would compare
    // as addresses. Only the waiting part is searched for, so the rest of the state line may
    // change freely.
    EXPECT_NE(report->thread_states[0].find(fmt::format("waiting in {}", c.entry == std::string_view("unsignalled") ? kWait : kLock)),
              std::string::npos)
        << report->thread_states[0];
  }
}

}  // namespace
}  // namespace qv::boot
