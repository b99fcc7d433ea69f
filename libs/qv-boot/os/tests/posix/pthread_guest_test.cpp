// pthread under real guest code. One C program, built as a guest module (its
// pthread calls are imports the registered handlers serve, its lines go out
// through svc 0x27) and natively against the host's real pthreads, prints
// schedule-independent lines: three producers and a consumer over a mutex and
// a condition variable, thread-local keys per thread, clock waits that expire
// on both clocks, and the key above the slots. Both must print the same lines.
// Guest-only entries show what native pthreads cannot: the thread object and
// stack the host hands out, std::thread's detach and destructor, and the stops.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qv-platform/process.h"
#include "tests/support/guest/guest_run.h"

namespace qv::boot {
namespace {

// The guest build includes no system header, so the types and prototypes the program needs are
// declared by hand. now_monotonic divides by 12 before it multiplies by 625, so that a large tick
// count does not overflow: 19,200,000 ticks give 1,600,000 * 625 = 1,000,000,000 ns, one second.
// emit ties text and length to x0 and x1 for the svc; x0 is an in-out operand because the call may
// overwrite it, and the memory clobber makes the compiler store the line before the call.
constexpr std::string_view kGuestPrelude = R"(
typedef unsigned long u64;
typedef struct { long words[8]; } pthread_mutex_t;
typedef struct { long words[6]; } pthread_cond_t;
typedef unsigned long pthread_t;
typedef unsigned pthread_key_t;
struct timespec { long tv_sec; long tv_nsec; };
int pthread_mutex_lock(pthread_mutex_t*);
int pthread_mutex_unlock(pthread_mutex_t*);
int pthread_cond_broadcast(pthread_cond_t*);
int pthread_cond_clockwait(pthread_cond_t*, pthread_mutex_t*, int, const struct timespec*);
int pthread_key_create(pthread_key_t*, void (*)(void*));
void* pthread_getspecific(pthread_key_t);
int pthread_setspecific(pthread_key_t, const void*);
int pthread_create(pthread_t*, const void*, void* (*)(void*), void*);
enum { CLOCK_REALTIME = 0, CLOCK_MONOTONIC = 1 };

/* The guest's monotonic clock is the system tick in nanoseconds. */
static void now_monotonic(struct timespec* t) {
  u64 ticks;
  __asm__ volatile("mrs %0, cntvct_el0" : "=r"(ticks));
  u64 ns = ticks / 12 * 625 + ticks % 12 * 625 / 12;
  t->tv_sec = (long)(ns / 1000000000);
  t->tv_nsec = (long)(ns % 1000000000);
}
static void emit(const char* text, u64 length) {
  register const char* x0 __asm__("x0") = text;
  register u64 x1 __asm__("x1") = length;
  __asm__ volatile("svc #0x27" : "+r"(x0) : "r"(x1) : "memory");
}
)";

// Supplies the same u64, now_monotonic and emit as the guest prelude, so kProgram compiles
// unchanged after either. emit adds a newline here because native output is one stream that
// split_lines cuts up again, while a guest svc makes a debug line of its own.
constexpr std::string_view kNativePrelude = R"(
#include <pthread.h>
#include <time.h>
#include <unistd.h>
typedef unsigned long u64;
static void now_monotonic(struct timespec* t) { clock_gettime(CLOCK_MONOTONIC, t); }
static void emit(const char* text, u64 length) {
  if (write(1, text, length) < 0 || write(1, "\n", 1) < 0) _exit(1);
}
)";

// An item is id * 1000 + i, so with 300 items per producer the consumer recovers both: 2005 is
// item 5 of producer 2. One condition variable serves full, empty and finished, hence the
// broadcasts and the loops that test again after each wait. Producers are not joined: run reads
// tls_mismatches once finished, raised after each producer's own check, has reached 3. A timed-out
// wait returns with the mutex held, so the next wait and the unlock are valid. The 5 ms deadline
// may carry: 998,000,000 + 5,000,000 ns becomes one more second and 3,000,000 ns.
constexpr std::string_view kProgram = R"(
static void say(const char* label, long value) {
  char line[64];
  int n = 0;
  while (*label) line[n++] = *label++;
  line[n++] = ' ';
  if (value < 0) { line[n++] = '-'; value = -value; }
  char digits[20];
  int d = 0;
  do { digits[d++] = (char)('0' + value % 10); value /= 10; } while (value);
  while (d) line[n++] = digits[--d];
  emit(line, (u64)n);
}

static pthread_mutex_t mutex;
static pthread_cond_t cond;
static pthread_key_t key_a, key_b;

static int wait_until(int clock, long sec, long nsec) {
  struct timespec at = {sec, nsec};
  return pthread_cond_clockwait(&cond, &mutex, clock, &at);
}
/* Without limit: the far end of the monotonic clock. */
static void wait_forever(void) { wait_until(CLOCK_MONOTONIC, 0x7fffffffffffffffl, 0); }

enum { kSlots = 4, kItems = 300, kProducers = 3 };
static long ring[kSlots];
static int head, count, finished, tls_mismatches;

static void* producer(void* arg) {
  long id = (long)arg;
  pthread_setspecific(key_a, (void*)(id * 7));
  pthread_setspecific(key_b, (void*)(id * 11));
  for (long i = 0; i < kItems; ++i) {
    pthread_mutex_lock(&mutex);
    while (count == kSlots) wait_forever();
    ring[(head + count) % kSlots] = id * 1000 + i;
    ++count;
    pthread_cond_broadcast(&cond);
    pthread_mutex_unlock(&mutex);
  }
  pthread_mutex_lock(&mutex);
  /* Other threads ran in between: the values are still this thread's. */
  if ((long)pthread_getspecific(key_a) != id * 7 || (long)pthread_getspecific(key_b) != id * 11) ++tls_mismatches;
  ++finished;
  pthread_cond_broadcast(&cond);
  pthread_mutex_unlock(&mutex);
  return 0;
}

static void run(void) {
  say("key_a", pthread_key_create(&key_a, 0));
  say("key_b", pthread_key_create(&key_b, 0));
  say("unset", (long)pthread_getspecific(key_a));
  pthread_setspecific(key_a, (void*)5);

  pthread_t threads[kProducers];
  for (long i = 0; i < kProducers; ++i) say("create", pthread_create(&threads[i], 0, producer, (void*)(i + 1)));
  long total = 0, next[kProducers + 1] = {0}, out_of_order = 0;
  for (int n = 0; n < kProducers * kItems; ++n) {
    pthread_mutex_lock(&mutex);
    while (count == 0) wait_forever();
    long item = ring[head];
    head = (head + 1) % kSlots;
    --count;
    pthread_cond_broadcast(&cond);
    pthread_mutex_unlock(&mutex);
    long id = item / 1000, i = item % 1000;
    if (i != next[id]) ++out_of_order;
    next[id] = i + 1;
    total += item;
  }
  pthread_mutex_lock(&mutex);
  while (finished < kProducers) wait_forever();
  pthread_mutex_unlock(&mutex);
  say("total", total);
  say("out-of-order", out_of_order);
  say("tls-mismatches", tls_mismatches);
  say("main-key_a", (long)pthread_getspecific(key_a));

  /* Deadlines already past, and one a few milliseconds away that nobody signals. */
  pthread_mutex_lock(&mutex);
  say("monotonic-past", wait_until(CLOCK_MONOTONIC, 0, 0));
  say("realtime-past", wait_until(CLOCK_REALTIME, 1, 0));
  struct timespec soon;
  now_monotonic(&soon);
  soon.tv_nsec += 5000000;
  if (soon.tv_nsec >= 1000000000) { soon.tv_nsec -= 1000000000; ++soon.tv_sec; }
  say("monotonic-soon", wait_until(CLOCK_MONOTONIC, soon.tv_sec, soon.tv_nsec));
  say("unlock", pthread_mutex_unlock(&mutex));

  say("set-key-16", pthread_setspecific(16, (void*)1));
  say("get-key-16", (long)pthread_getspecific(16));
}
)";

// The asm labels let C code call C++ functions by their mangled names. layout waits for the first
// thread and copies seen_sp before it creates the second, which overwrites it; stacks-apart then
// takes both differences as signed numbers, since either stack may lie higher. show_stack reads sp
// inside the function, so sp-aligned counts on it having no frame of its own. The handle 0x4000
// belongs to no thread: being nonzero is enough to make it joinable. In opposite_order the yields
// let each thread take its first mutex before either asks for its second.
constexpr std::string_view kGuestEntries = R"(
__attribute__((section(".text.qv_entry"))) void nnMain(void) { run(); }

/* The object and stack pthread_create hands out. */
static volatile u64 seen_sp, seen_arg;
static volatile int ran;
static void* show_stack(void* arg) {
  u64 sp;
  __asm__ volatile("mov %0, sp" : "=r"(sp));
  seen_sp = sp;
  seen_arg = (u64)arg;
  ran = 1;
  return 0;
}
extern void wait_thread(pthread_t) __asm__("_ZN2nn2os10WaitThreadEPNS0_10ThreadTypeE");
void layout(void) {
  pthread_t a, b;
  pthread_create(&a, 0, show_stack, (void*)0x1234);
  wait_thread(a);
  say("object-aligned", (a & 255) == 0);
  say("arg", (long)seen_arg);
  u64 sp_a = seen_sp;
  pthread_create(&b, 0, show_stack, (void*)0x5678);
  wait_thread(b);
  say("distinct", a != b);
  say("sp-aligned", (sp_a & 4095) == 0 && (seen_sp & 4095) == 0);
  say("stacks-apart", (long)(seen_sp - sp_a) >= 0x100000 || (long)(sp_a - seen_sp) >= 0x100000);
}

extern void thread_detach(u64*) __asm__("_ZNSt3__16thread6detachEv");
extern void thread_destroy(u64*) __asm__("_ZNSt3__16threadD1Ev");
void detach_then_destroy(void) {
  u64 handle = 0x4000;
  thread_detach(&handle);
  say("handle", (long)handle);
  thread_destroy(&handle);
  say("destroyed", 1);
}
void detach_unjoinable(void) { u64 handle = 0; thread_detach(&handle); }
void destroy_joinable(void) { u64 handle = 0x4000; thread_destroy(&handle); }
void lock_twice(void) { pthread_mutex_lock(&mutex); pthread_mutex_lock(&mutex); }
void other_clock(void) {
  pthread_mutex_lock(&mutex);
  wait_until(2, 0, 0);
}
void nobody_signals(void) {
  pthread_mutex_lock(&mutex);
  wait_forever();
}

/* Two threads taking two mutexes in opposite order, each yielding between. */
static pthread_mutex_t first, second;
static void yield(void) {
  register long x0 __asm__("x0") = 0;
  __asm__ volatile("svc #0xb" : "+r"(x0) : : "memory");
}
static void* forwards(void* unused) {
  (void)unused;
  pthread_mutex_lock(&first); yield(); pthread_mutex_lock(&second);
  return 0;
}
static void* backwards(void* unused) {
  (void)unused;
  pthread_mutex_lock(&second); yield(); pthread_mutex_lock(&first);
  return 0;
}
void opposite_order(void) {
  pthread_t a, b;
  pthread_create(&a, 0, forwards, 0);
  pthread_create(&b, 0, backwards, 0);
  wait_thread(a);
}
)";

// The native counterpart of nnMain: both enter the same run, so any difference in the lines comes
// from the pthreads beneath it.
constexpr std::string_view kNativeMain = R"(
int main(void) { run(); return 0; }
)";

// The parts of a RunReport the tests look at, copied out because the report itself ends with
// run_guest.
struct PthreadGuestRun {
  Stop stop;
  std::vector<std::string> lines;  // the debug lines, without their mark
  // One line per guest thread, the main thread included: three after opposite_order.
  std::vector<std::string> thread_states;
};

// Builds one module that holds every entry and starts it at the named one, so a test picks its
// scenario by name. A failed build or load comes back as an error; a guest that faults or
// deadlocks is still a result, with the reason in stop.
Result<PthreadGuestRun> run_guest(std::string_view entry) {
  // The order matters: the program needs the prelude's types and emit, and the entries call the
  // program's functions.
  const std::string source = fmt::format("{}{}{}", kGuestPrelude, kProgram, kGuestEntries);
  const auto program = QV_TRY(testing::GuestProgram::load("pthread", source));
  RunOptions options = QV_TRY(program.options(entry));
  // Bounds a guest that spins instead of returning or blocking.
  options.step_budget = 100'000'000;
  options.heap_bytes = 0x800000;  // four 1 MiB stacks and their objects
  const RunReport report = QV_TRY(program.run(options));
  return PthreadGuestRun{report.stop, testing::log_after(report, "debug: "), report.thread_states};
}

// Compiles kProgram with the host's gcc, runs it and returns its output split into lines; a failed
// write, compile or run comes back as an error.
Result<std::vector<std::string>> native_lines() {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const auto dir = std::filesystem::path(QV_BINARY_DIR) / "qv-boot-guest" / fmt::format("pthread-native.{}", ::getpid());
  std::filesystem::create_directories(dir);
  // QV_TRY returns from the innermost function, so inside this lambda a failure still reaches the
  // cleanup below.
  auto lines = [&]() -> Result<std::vector<std::string>> {
    const auto c_file = dir / "program.c";
    QV_TRY(write_file_atomic(c_file, fmt::format("{}{}{}", kNativePrelude, kProgram, kNativeMain)));
    const auto program = dir / "program";
    QV_TRY(testing::detail::run_tool({"gcc", "-O2", "-w", c_file.string(), "-o", program.string(), "-pthread"}));
    return testing::split_lines(QV_TRY(testing::detail::run_tool({program.string()})));
  }();
  // With an error code remove_all does not throw, so a directory that cannot be removed leaves the
  // result as it is.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return lines;
}

class PthreadGuest : public ::testing::Test {
 protected:
  // A skip raised in SetUp keeps the test body from running, so the tests need no check of their
  // own.
  void SetUp() override {
    if (!testing::guest_tools_available()) GTEST_SKIP() << "clang-14, ld.lld-14 or llvm-readelf-14 missing";
  }
  // A host fault is shown as the import that raised it and its message, which is the form
  // StopTexts compares; other stops use the common text.
  static std::string stop_text(const PthreadGuestRun& run) {
    if (const auto* fault = std::get_if<stops::HostFault>(&run.stop)) return fault->import + ": " + fault->message;
    return stop_reason_text(run.stop);
  }
};

TEST_F(PthreadGuest, ProducersConsumerKeysAndClockWaitsAsNativePthreads) {
  auto guest = run_guest("nnMain");
  ASSERT_TRUE(guest) << guest.error().text();
  EXPECT_EQ(guest->stop, Stop(stops::EntryReturned{})) << stop_reason_text(guest->stop);
  auto native = native_lines();
  ASSERT_TRUE(native) << native.error().text();
  // Each item adds its producer's id * 1000 and its index: 1000 * 300 * 6 = 1,800,000 plus 3 *
  // 44,850 = 134,550 gives 1,934,550. A lost or repeated item would change the sum.
  const long total = 1000L * 300 * (1 + 2 + 3) + 3 * (299L * 300 / 2);
  // 110 is ETIMEDOUT and 22 is EINVAL in Linux numbering, which the guest's handlers have to
  // return as well. main-key_a is still 5 although the producers set the same key to 7, 14 and 21
  // in their own threads.
  const std::vector<std::string> want = {
      "key_a 0", "key_b 0", "unset 0", "create 0", "create 0", "create 0",
      fmt::format("total {}", total), "out-of-order 0", "tls-mismatches 0", "main-key_a 5",
      "monotonic-past 110", "realtime-past 110", "monotonic-soon 110", "unlock 0",
      "set-key-16 22", "get-key-16 0",
  };
  // The host is held against the list first, so a wrong expectation shows up here and a wrong
  // handler in the comparison after it.
  EXPECT_EQ(*native, want) << "the host's pthreads";
  EXPECT_EQ(guest->lines, *native);
}

TEST_F(PthreadGuest, CreateHandsOutAlignedObjectsAndSeparateStacks) {
  auto run = run_guest("layout");
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->stop, Stop(stops::EntryReturned{})) << stop_text(*run);
  // 4660 is 0x1234, the first thread's argument; layout prints it before the second thread
  // replaces it with 0x5678. The other values are truth values, 1 for a check that held.
  EXPECT_EQ(run->lines, (std::vector<std::string>{"object-aligned 1", "arg 4660", "distinct 1", "sp-aligned 1",
                                                  "stacks-apart 1"}));
}

TEST_F(PthreadGuest, StdThreadDetachAndDestroy) {
  auto run = run_guest("detach_then_destroy");
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->stop, Stop(stops::EntryReturned{})) << stop_text(*run);
  // Detach clears the handle, and the destructor accepts the cleared one; the second line shows
  // that the guest got past it.
  EXPECT_EQ(run->lines, (std::vector<std::string>{"handle 0", "destroyed 1"}));
}

// Each entry breaks a rule that ends the run inside the import, so the whole text can be compared:
// the import's name, a colon and the message.
TEST_F(PthreadGuest, StopTexts) {
  struct Case {
    const char* entry;
    const char* text;
  } cases[] = {
      {"detach_unjoinable", "_ZNSt3__16thread6detachEv: std::thread::detach on a thread that is not joinable"},
      {"destroy_joinable", "_ZNSt3__16threadD1Ev: a joinable std::thread was destroyed, which calls std::terminate"},
      {"other_clock", "pthread_cond_clockwait: pthread_cond_clockwait on clock 2"},
  };
  for (const auto& c : cases) {
    auto run = run_guest(c.entry);
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(stop_text(*run), c.text) << c.entry;
  }
  // This text holds the addresses of the thread and the mutex, which depend on the memory layout,
  // so just the parts around them are checked.
  auto twice = run_guest("lock_twice");
  ASSERT_TRUE(twice) << twice.error().text();
  const std::string text = stop_text(*twice);
  EXPECT_TRUE(text.starts_with("pthread_mutex_lock: self-deadlock: thread 0x") &&
              text.find(" locked the non-recursive mutex at 0x") != std::string::npos &&
              text.ends_with(" twice"))
      << text;
}

// With one thread, nobody is left to signal a wait without a practical limit. With three, each new
// thread holds the mutex the other asks for, and the main thread waits for one of them to end, so
// none can go on.
TEST_F(PthreadGuest, DeadlocksNameEachThreadAndItsWait) {
  auto lonely = run_guest("nobody_signals");
  ASSERT_TRUE(lonely) << lonely.error().text();
  // std::get below throws on any other kind of stop, so the kind is asserted first.
  ASSERT_TRUE(std::holds_alternative<stops::Deadlock>(lonely->stop)) << stop_text(*lonely);
  // The main thread is the sole waiter here, so its entry is also the end of the summary.
  EXPECT_TRUE(std::get<stops::Deadlock>(lonely->stop).waits.ends_with(" in pthread_cond_clockwait"));

  auto crossed = run_guest("opposite_order");
  ASSERT_TRUE(crossed) << crossed.error().text();
  ASSERT_TRUE(std::holds_alternative<stops::Deadlock>(crossed->stop)) << stop_text(*crossed);
  const std::string& waits = std::get<stops::Deadlock>(crossed->stop).waits;
  size_t in_lock = 0;
  // Starting again one character behind each match counts them all; find returns npos after the
  // last, which ends the loop.
  for (size_t at = waits.find(" in pthread_mutex_lock"); at != std::string::npos;
       at = waits.find(" in pthread_mutex_lock", at + 1))
    ++in_lock;
  EXPECT_EQ(in_lock, 2u) << waits;
  EXPECT_NE(waits.find(" in _ZN2nn2os10WaitThreadEPNS0_10ThreadTypeE"), std::string::npos) << waits;
  // The main thread and the two it created; none may be reported as running or exited.
  ASSERT_EQ(crossed->thread_states.size(), 3u);
  for (const auto& line : crossed->thread_states) EXPECT_NE(line.find("waiting in "), std::string::npos) << line;
}

}  // namespace
}  // namespace qv::boot
