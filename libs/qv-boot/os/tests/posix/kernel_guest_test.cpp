// Supervisor calls under real guest code: the program reaches the kernel with
// inline `svc` instructions, as the console's system libraries do, and prints
// what it sees through svc 0x27, so the host log is the program's output.
// Lock words and condition keys on one thread (the edge cases) and on
// several (contention, a producer/consumer, how many waiters a signal wakes),
// the sleep of svc 0xb, the debug output's cut and escapes, and the stops.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/guest/guest_run.h"

namespace qv::boot {
namespace {

// Builds a guest program whose entries issue supervisor calls directly, runs one entry per
// scenario, and compares the host log and the stop with what is expected. The guest formats its
// own "label value" lines in hexadecimal, so results travel through the same debug output call
// that one of the tests examines. The threaded entries share one lock word and two condition keys,
// and their loops go on using the shared data after a wait without locking again, which relies on
// a woken waiter holding the lock. Some entries are meant never to return; for them the stop
// itself is the result.
constexpr std::string_view kKernelSource = R"(
typedef unsigned long u64;
typedef unsigned u32;
typedef struct { long words[64]; } Thread;
extern int create_thread(Thread*, void (*)(void*), void*, void*, unsigned long, int)
    __asm__("_ZN2nn2os12CreateThreadEPNS0_10ThreadTypeEPFvPvES3_S3_mi");
extern void start_thread(Thread*) __asm__("_ZN2nn2os11StartThreadEPNS0_10ThreadTypeE");
extern void wait_thread(Thread*) __asm__("_ZN2nn2os10WaitThreadEPNS0_10ThreadTypeE");

/* ---- the kernel, as the system libraries reach it ---- */
static u64 svc_lock(u32 owner, volatile u32* word, u32 me) {
  register u64 x0 __asm__("x0") = owner;
  register volatile u32* x1 __asm__("x1") = word;
  register u64 x2 __asm__("x2") = me;
  __asm__ volatile("svc #0x1a" : "+r"(x0) : "r"(x1), "r"(x2) : "memory");
  return x0;
}
static void svc_unlock(volatile u32* word) {
  register volatile u32* x0 __asm__("x0") = word;
  __asm__ volatile("svc #0x1b" : "+r"(x0) : : "memory");
}
static u64 svc_wait(volatile u32* word, void* key, u32 me, long timeout) {
  register u64 x0 __asm__("x0") = (u64)word;
  register void* x1 __asm__("x1") = key;
  register u64 x2 __asm__("x2") = me;
  register long x3 __asm__("x3") = timeout;
  __asm__ volatile("svc #0x1c" : "+r"(x0) : "r"(x1), "r"(x2), "r"(x3) : "memory");
  return x0;
}
static void svc_signal(void* key, int count) {
  register void* x0 __asm__("x0") = key;
  register long x1 __asm__("x1") = count;
  __asm__ volatile("svc #0x1d" : "+r"(x0) : "r"(x1) : "memory");
}
static u64 svc_tick(void) {
  register u64 x0 __asm__("x0");
  __asm__ volatile("svc #0x1e" : "=r"(x0) : : "memory");
  return x0;
}
static u32 svc_thread_id(u32 handle) {
  register u64 x0 __asm__("x0");
  register u64 x1 __asm__("x1") = handle;
  __asm__ volatile("svc #0x25" : "=r"(x0), "+r"(x1) : : "memory");
  return (u32)x1;
}
static void svc_sleep(long ns) {
  register long x0 __asm__("x0") = ns;
  __asm__ volatile("svc #0xb" : "+r"(x0) : : "memory");
}
static void svc_break(u64 a, u64 b, u64 c) {
  register u64 x0 __asm__("x0") = a;
  register u64 x1 __asm__("x1") = b;
  register u64 x2 __asm__("x2") = c;
  __asm__ volatile("svc #0x26" : "+r"(x0) : "r"(x1), "r"(x2) : "memory");
}
static void svc_output(const volatile char* text, u64 length) {
  register const volatile char* x0 __asm__("x0") = text;
  register u64 x1 __asm__("x1") = length;
  __asm__ volatile("svc #0x27" : "+r"(x0) : "r"(x1) : "memory");
}

/* ---- "label value" lines through svc 0x27 ---- */
static void say(const char* label, u64 value) {
  char line[64];
  int n = 0;
  while (*label) line[n++] = *label++;
  line[n++] = ' ';
  char digits[20];
  int d = 0;
  do { digits[d++] = "0123456789abcdef"[value & 15]; value >>= 4; } while (value);
  line[n++] = '0';
  line[n++] = 'x';
  while (d) line[n++] = digits[--d];
  svc_output(line, (u64)n);
}
static u32 me(void) { return svc_thread_id(0xFFFF8000u); }

static volatile u32 word;
static int key, other_key;

/* ---- one thread: the edge cases ---- */
static volatile char big[10000];

__attribute__((section(".text.qv_entry"))) void single(void) {
  word = 0x40000000;
  say("lock-free", svc_lock(0, &word, 0x10002));
  say("word", word);
  say("lock-own", svc_lock(0, &word, 0x10002));
  say("word", word);

  say("me", me());
  say("other", svc_thread_id(0x1234));

  word = me();
  say("wait-zero", svc_wait(&word, &key, me(), 0));
  say("word", word);
  svc_signal(&key, 1);  /* nobody waits: not kept */
  word = me();
  say("wait-after-signal", svc_wait(&word, &key, me(), 0));
  svc_signal(&key, -1);
  word = me() | 0x40000000;
  say("wait-after-broadcast", svc_wait(&word, &key, me(), 0));
  say("word", word);

  word = me();
  u64 start = svc_tick();
  say("wait-2ms", svc_wait(&word, &key, me(), 2000000));
  say("waited-enough", svc_tick() - start >= 38400);
  say("word", word);

  start = svc_tick();
  svc_sleep(1000000);
  say("slept-enough", svc_tick() - start >= 19200);
  svc_sleep(0);
  svc_sleep(-1);

  for (int i = 0; i < 10000; ++i) big[i] = (char)('a' + i % 26);
  svc_output(big, 10000);
  svc_output("trailing \t \n", 12);
  svc_output("a\001b\nc\x7f\xc2\x85\xff!", 10);
  svc_output("  ", 2);
  svc_output((const char*)0xFFFFFFFFFFFF0000ul, 8);
  svc_output("kept", 4);
}

/* ---- several threads ---- */
static Thread threads[4];
static char stacks[4][16384] __attribute__((aligned(16)));

static void spawn(int i, void (*entry)(void*), long argument) {
  create_thread(&threads[i], entry, (void*)argument, stacks[i], sizeof stacks[i], 44);
  start_thread(&threads[i]);
}

/* Contention: the second thread waits in svc 0x1a while the first sleeps. */
static void contender(void* unused) {
  (void)unused;
  say("contender-locked", svc_lock(0x10000, &word, me()));
  say("word", word);
  svc_unlock(&word);
}

void contention(void) {
  word = 0;
  svc_lock(0, &word, me());
  spawn(0, contender, 0);
  svc_sleep(3000000);
  svc_unlock(&word);
  wait_thread(&threads[0]);
  say("done", 1);
}

/* Producer/consumer over one lock word and two condition keys. */
enum { kSlots = 4, kItems = 200 };
static long ring[kSlots];
static int head, count;

static void lock(void) { svc_lock(0, &word, me()); }
static void unlock(void) { svc_unlock(&word); }

static void producer(void* arg) {
  long id = (long)arg;
  for (long i = 0; i < kItems; ++i) {
    lock();
    while (count == kSlots) svc_wait(&word, &other_key, me(), -1);
    ring[(head + count) % kSlots] = id * 1000 + i;
    ++count;
    svc_signal(&key, 1);
    unlock();
  }
}

void producer_consumer(void) {
  word = 0;
  spawn(0, producer, 1);
  spawn(1, producer, 2);
  long total = 0, next[3] = {0, 0, 0}, out_of_order = 0;
  for (int n = 0; n < 2 * kItems; ++n) {
    lock();
    while (count == 0) svc_wait(&word, &key, me(), -1);
    long item = ring[head];
    head = (head + 1) % kSlots;
    --count;
    svc_signal(&other_key, -1);
    unlock();
    long id = item / 1000, i = item % 1000;
    if (i != next[id]) ++out_of_order;
    next[id] = i + 1;
    total += item;
  }
  wait_thread(&threads[0]);
  wait_thread(&threads[1]);
  say("total", (u64)total);
  say("out-of-order", (u64)out_of_order);
}

/* How many waiters a signal wakes: three wait, one signal, then all. */
static volatile int woken;

static void sleeper(void* arg) {
  lock();
  u64 r = svc_wait(&word, &key, me(), -1);
  ++woken;
  say(arg == (void*)1 ? "woke-1" : arg == (void*)2 ? "woke-2" : "woke-3", r);
  unlock();
}

static void let_others_run(void) { for (int i = 0; i < 8; ++i) svc_sleep(0); }

void signal_counts(void) {
  word = 0;
  for (long i = 0; i < 3; ++i) spawn((int)i, sleeper, i + 1);
  let_others_run();
  svc_signal(&key, 1);
  let_others_run();
  say("woken", (u64)woken);
  svc_signal(&key, -1);
  let_others_run();
  say("woken", (u64)woken);
  for (int i = 0; i < 3; ++i) wait_thread(&threads[i]);
  lock();
  say("later-wait", svc_wait(&word, &key, me(), 0));
}

/* ---- stops ---- */
void lonely_waiter(void) {
  word = me();
  svc_wait(&word, &key, me(), -1);
}
void lock_never_freed(void) {
  word = 0x10005;
  svc_lock(0x10005, &word, me());
}
void breaks(void) { svc_break(1, 0x2000, 0xdead); }
)";

// The parts of a run's report that outlive run_entry, copied out so that the tests need not keep
// the program.
struct GuestRun {
  Stop stop;
  std::vector<std::string> log;
  std::vector<std::string> thread_states;
};

// Loads the program and runs the named entry from its start, so guest globals such as the lock
// word do not carry over between scenarios. An error here means that loading or running failed; a
// deadlock or a host fault is still a successful result, described by `stop`.
Result<GuestRun> run_entry(std::string_view entry) {
  const auto program = QV_TRY(testing::GuestProgram::load("kernel-svc", kKernelSource));
  const RunReport report = QV_TRY(program.run(entry));
  return GuestRun{report.stop, report.host_log, report.thread_states};
}

class KernelGuest : public ::testing::Test {
 protected:
  // A skip raised in SetUp keeps the test body from running, so the tests themselves need no check
  // for the tools.
  void SetUp() override {
    if (!testing::guest_tools_available()) GTEST_SKIP() << "clang-14, ld.lld-14 or llvm-readelf-14 missing";
  }
  // The run's debug lines without their "debug: " mark; the other log lines as they are.
  static std::vector<std::string> output(const GuestRun& run) {
    // The mark is seven characters long, hence substr(7). One entry comes out for each log line,
    // so an index into the result is also valid in run.log.
    std::vector<std::string> lines;
    for (const auto& line : run.log) lines.push_back(line.starts_with("debug: ") ? line.substr(7) : line);
    return lines;
  }
};

// Most of the scenario turns on what a call leaves behind: the lock word after a lock or a wait,
// and whether an earlier signal still counts. The strings given to the debug output follow once
// those values are logged.
TEST_F(KernelGuest, LockWordsConditionKeysAndDebugOutputOnOneThread) {
  auto run = run_entry("single");
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->stop, Stop(stops::EntryReturned{})) << stop_reason_text(run->stop);
  // The lock word starts as the bare flag 0x40000000 and gains the tag 0x10002, giving 0x40010002;
  // locking again with the same tag returns 0 at once. A wait that times out answers 0xea01 and
  // leaves the word at zero, so the caller no longer holds the lock. The clock checks assume
  // 19,200,000 ticks a second: 2 ms must take at least 38,400 ticks and the 1 ms sleep at least
  // 19,200.
  const std::vector<std::string> want = {
      "lock-free 0x0", "word 0x40010002",  // the waiters flag is kept
      "lock-own 0x0", "word 0x40010002",
      "me 0x10000", "other 0x1234",
      "wait-zero 0xea01", "word 0x0",
      "wait-after-signal 0xea01",  // a signal nobody waited for is not kept
      "wait-after-broadcast 0xea01", "word 0x0",
      "wait-2ms 0xea01", "waited-enough 0x1", "word 0x0",
      "slept-enough 0x1",
  };
  const auto lines = output(*run);
  // Six output calls follow the values but only five lines are due, as the one with an address
  // outside guest memory adds none. This must be an ASSERT, because the checks below index up to
  // want.size() + 4.
  ASSERT_EQ(lines.size(), want.size() + 5) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(want.size())), want);

  // The guest sends 10,000 letters in a repeating alphabet, and the expected text is the first
  // 4096 of them. It ends in 'n', since 4095 % 26 is 13.
  std::string alphabet;
  for (int i = 0; i < 4096; ++i) alphabet += static_cast<char>('a' + i % 26);
  const size_t at = want.size();
  EXPECT_EQ(lines[at], alphabet) << "cut at 4096 bytes";
  // The guest passes twelve bytes, "trailing" and then a space, a tab, a space and a newline; the
  // white space at the end is dropped.
  EXPECT_EQ(lines[at + 1], "trailing");
  EXPECT_EQ(lines[at + 2], "a\\x01b\\nc\\x7f\\u0085\xEF\xBF\xBD!");
  // Reads the raw log, so that the mark is seen to be written even when no text follows it.
  EXPECT_EQ(run->log[at + 3], "debug: ") << "only white space: an empty text";
  EXPECT_EQ(lines[at + 4], "kept") << "text outside guest memory logs nothing";
}

// The main thread takes the lock, starts the contender and sleeps 3 ms, which gives the contender
// time to find the word held and wait. The contender can log its first line only after the main
// thread unlocks.
TEST_F(KernelGuest, ContendedLockLogsItsWaitOnce) {
  auto run = run_entry("contention");
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->stop, Stop(stops::EntryReturned{})) << stop_reason_text(run->stop);
  // One kernel line and three debug lines; a second notice for the same wait would make it five.
  // It also guards the indexing below.
  ASSERT_EQ(run->log.size(), 4u) << fmt::format("{}", fmt::join(run->log, "\n"));
  // The guest does not print the address of its lock word, so it is cut out of the log line
  // itself. "kernel: lock " is 13 characters long, and the address runs from there to the next
  // space.
  const std::string address = run->log[0].substr(std::string_view("kernel: lock ").size(),
                                                 run->log[0].find(' ', 13) - 13);
  // With the address taken from this same line, the comparison covers all the text around it, but
  // not the address value.
  EXPECT_EQ(run->log[0], fmt::format("kernel: lock {} held by 0x10000 (word 0x10000); thread 0x10001 waits", address));
  EXPECT_EQ(run->log[1], "debug: contender-locked 0x0");
  // The word now holds the contender's id without the 0x40000000 flag, as nobody else is waiting.
  EXPECT_EQ(run->log[2], "debug: word 0x10001");
  EXPECT_EQ(run->log[3], "debug: done 0x1");
}

// Two producers fill a ring of four slots while the main thread takes the items out. Both sides
// wait without a timeout, so a lost wake-up would show as a stop other than EntryReturned.
TEST_F(KernelGuest, ProducersAndConsumerOverLockWordAndConditionKeys) {
  auto run = run_entry("producer_consumer");
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->stop, Stop(stops::EntryReturned{})) << stop_reason_text(run->stop);
  // Items id * 1000 + i for i < 200 from producers 1 and 2.
  const long total = 1000 * 200 + 2000 * 200 + 2 * (199 * 200 / 2);
  // The sum is 200,000 + 400,000 + 39,800 = 639,800, or 0x9c338. A sum alone could hide swapped
  // items, so the guest also compares each item with the next number due from its producer and
  // counts the mismatches.
  EXPECT_EQ(output(*run), (std::vector<std::string>{fmt::format("total {:#x}", total), "out-of-order 0x0"}));
}

// Three threads wait on one key in the order they were started. The main thread sleeps for zero
// time eight times around each signal, so that the others can reach their wait or finish waking
// before it reads the count.
TEST_F(KernelGuest, SignalWakesTheOldestWaitersItCounts) {
  auto run = run_entry("signal_counts");
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->stop, Stop(stops::EntryReturned{})) << stop_reason_text(run->stop);
  // A count of 1 wakes only the first waiter, and -1 wakes the two that are left, again in waiting
  // order. The last wait has a zero timeout and finds no signal left over from the broadcast.
  EXPECT_EQ(output(*run), (std::vector<std::string>{"woke-1 0x0", "woken 0x1", "woke-2 0x0", "woke-3 0x0", "woken 0x3",
                                                    "later-wait 0xea01"}));
}

// Each of the three entries gives the run a different reason to stop. The variant is checked with
// an ASSERT before every std::get, which would throw on another alternative.
TEST_F(KernelGuest, StopsNameTheWaitAndTheBreak) {
  // The only thread waits with a timeout of -1, and no other thread exists to signal it.
  auto lonely = run_entry("lonely_waiter");
  ASSERT_TRUE(lonely) << lonely.error().text();
  ASSERT_TRUE(std::holds_alternative<stops::Deadlock>(lonely->stop)) << stop_reason_text(lonely->stop);
  const std::string& waits = std::get<stops::Deadlock>(lonely->stop).waits;
  // Waits of several threads are joined with ';', so its absence shows that exactly one thread is
  // listed.
  EXPECT_TRUE(waits.starts_with("thread 0x") && waits.ends_with(" in svc:0x1c") && waits.find(';') == std::string::npos)
      << waits;

  // The lock word names the owner 0x10005, an id that no thread of this run has, so nobody can
  // unlock it.
  auto locked = run_entry("lock_never_freed");
  ASSERT_TRUE(locked) << locked.error().text();
  ASSERT_TRUE(std::holds_alternative<stops::Deadlock>(locked->stop)) << stop_reason_text(locked->stop);
  EXPECT_TRUE(std::get<stops::Deadlock>(locked->stop).waits.ends_with(" in svc:0x1a"));

  // The three numbers given to svc_break travel in x0 to x2 and must come back in the message in
  // that order.
  auto broke = run_entry("breaks");
  ASSERT_TRUE(broke) << broke.error().text();
  ASSERT_TRUE(std::holds_alternative<stops::HostFault>(broke->stop)) << stop_reason_text(broke->stop);
  const auto& fault = std::get<stops::HostFault>(broke->stop);
  EXPECT_EQ(fault.import, "svc:0x26");
  EXPECT_EQ(fault.message, "the guest called svcBreak (reason 0x1, 0x2000, 0xdead)");
}

}  // namespace
}  // namespace qv::boot
