// nn::os semaphores, events, reader/writer locks and message queues under
// real guest code, run through run_module with the real registry and built
// natively (gcc) over a small nn::os made of POSIX threads; both print the
// same schedule-independent lines. Guest runs alone show timer events waking
// waiters, MultiWait over several events and a timer, and the deadlock of a
// WaitAny on unarmed timers.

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

// C text placed ahead of both other guest sources. The asm labels tie short C names to mangled
// nn::os symbols: the guest module imports those symbols, while in the native build kNativeOs
// defines the same C functions and so inherits the labels. The structs are opaque storage and must
// hold whichever implementation writes into them; on x86-64 glibc the native struct Guarded takes
// 40 + 48 + 32 = 120 of a Semaphore's 128 bytes. run_threads passes the index as the argument, may
// be given at most four threads because there are four stacks, and returns only after joining them
// all.
constexpr std::string_view kDeclarations = R"(
typedef struct { long words[64]; } Thread;
typedef struct { long words[8]; } Mutex;
typedef struct { long words[16]; } Semaphore;
typedef struct { long words[16]; } Event;
typedef struct { long words[16]; } RwLock;
typedef struct { long words[32]; } Queue;
extern int create_thread(Thread*, void (*)(void*), void*, void*, unsigned long, int)
    __asm__("_ZN2nn2os12CreateThreadEPNS0_10ThreadTypeEPFvPvES3_S3_mi");
extern void start_thread(Thread*) __asm__("_ZN2nn2os11StartThreadEPNS0_10ThreadTypeE");
extern void wait_thread(Thread*) __asm__("_ZN2nn2os10WaitThreadEPNS0_10ThreadTypeE");
extern void destroy_thread(Thread*) __asm__("_ZN2nn2os13DestroyThreadEPNS0_10ThreadTypeE");
extern void yield_thread(void) __asm__("_ZN2nn2os11YieldThreadEv");
extern void init_mutex(Mutex*, _Bool recursive, int level) __asm__("_ZN2nn2os15InitializeMutexEPNS0_9MutexTypeEbi");
extern void lock_mutex(Mutex*) __asm__("_ZN2nn2os9LockMutexEPNS0_9MutexTypeE");
extern void unlock_mutex(Mutex*) __asm__("_ZN2nn2os11UnlockMutexEPNS0_9MutexTypeE");
extern void init_semaphore(Semaphore*, int initial, int maximum)
    __asm__("_ZN2nn2os19InitializeSemaphoreEPNS0_13SemaphoreTypeEii");
extern void acquire_semaphore(Semaphore*) __asm__("_ZN2nn2os16AcquireSemaphoreEPNS0_13SemaphoreTypeE");
extern void release_semaphore(Semaphore*) __asm__("_ZN2nn2os16ReleaseSemaphoreEPNS0_13SemaphoreTypeE");
extern void init_event(Event*, _Bool signalled, int clear_mode)
    __asm__("_ZN2nn2os15InitializeEventEPNS0_9EventTypeEbNS0_14EventClearModeE");
extern void signal_event(Event*) __asm__("_ZN2nn2os11SignalEventEPNS0_9EventTypeE");
extern void wait_event(Event*) __asm__("_ZN2nn2os9WaitEventEPNS0_9EventTypeE");
extern void init_rwlock(RwLock*) __asm__("_ZN2nn2os26InitializeReaderWriterLockEPNS0_20ReaderWriterLockTypeE");
extern void read_lock(RwLock*) __asm__("_ZN2nn2os15AcquireReadLockEPNS0_20ReaderWriterLockTypeE");
extern void read_unlock(RwLock*) __asm__("_ZN2nn2os15ReleaseReadLockEPNS0_20ReaderWriterLockTypeE");
extern void write_lock(RwLock*) __asm__("_ZN2nn2os16AcquireWriteLockEPNS0_20ReaderWriterLockTypeE");
extern void write_unlock(RwLock*) __asm__("_ZN2nn2os16ReleaseWriteLockEPNS0_20ReaderWriterLockTypeE");
extern void init_queue(Queue*, unsigned long* buffer, unsigned long entries)
    __asm__("_ZN2nn2os22InitializeMessageQueueEPNS0_16MessageQueueTypeEPmm");
extern void send_queue(Queue*, unsigned long) __asm__("_ZN2nn2os16SendMessageQueueEPNS0_16MessageQueueTypeEm");
extern void jam_queue(Queue*, unsigned long) __asm__("_ZN2nn2os15JamMessageQueueEPNS0_16MessageQueueTypeEm");
extern void receive_queue(unsigned long*, Queue*) __asm__("_ZN2nn2os19ReceiveMessageQueueEPmPNS0_16MessageQueueTypeE");
extern _Bool try_send_queue(Queue*, unsigned long) __asm__("_ZN2nn2os19TrySendMessageQueueEPNS0_16MessageQueueTypeEm");
extern _Bool try_receive_queue(unsigned long*, Queue*)
    __asm__("_ZN2nn2os22TryReceiveMessageQueueEPmPNS0_16MessageQueueTypeE");
extern void host_record(long value);

enum { kStack = 16384 };
static char stacks[4][kStack] __attribute__((aligned(16)));
Thread threads[4];

__attribute__((unused)) static void run_threads(int n, void (*entry)(void*)) {
  for (long i = 0; i < n; ++i) create_thread(&threads[i], entry, (void*)i, stacks[i], kStack, 16);
  for (int i = 0; i < n; ++i) start_thread(&threads[i]);
  for (int i = 0; i < n; ++i) wait_thread(&threads[i]);
  for (int i = 0; i < n; ++i) destroy_thread(&threads[i]);
}
)";

// Each scenario records only values that no thread interleaving can change, which lets one
// expected list serve both builds. The semaphore case records most <= 2 and not most itself, since
// a schedule may never get two threads inside at once. ping starts signalled and pong does not, so
// thread 0 always takes the first turn and the token has one possible value. The yields inside the
// locked sections invite a switch exactly where a broken lock would show. The queue can be
// initialised again over the same slots because the consumer has by then taken all 300 messages.
constexpr std::string_view kScenarios = R"(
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

// The nn::os of the scenarios over POSIX threads.
constexpr std::string_view kNativeOs = R"(
#include <pthread.h>
#include <sched.h>
#include <stdio.h>

static void* trampoline(void* p) {
  Thread* t = p;
  ((void (*)(void*))t->words[1])((void*)t->words[2]);
  return 0;
}
int create_thread(Thread* t, void (*entry)(void*), void* arg, void* stack, unsigned long size, int priority) {
  (void)stack; (void)size; (void)priority;
  t->words[1] = (long)entry;
  t->words[2] = (long)arg;
  return 0;
}
void start_thread(Thread* t) { pthread_create((pthread_t*)&t->words[0], 0, trampoline, t); }
void wait_thread(Thread* t) { pthread_join((pthread_t)t->words[0], 0); }
void destroy_thread(Thread* t) { (void)t; }
void yield_thread(void) { sched_yield(); }
void init_mutex(Mutex* m, _Bool recursive, int level) { (void)recursive; (void)level; pthread_mutex_init((pthread_mutex_t*)m, 0); }
void lock_mutex(Mutex* m) { pthread_mutex_lock((pthread_mutex_t*)m); }
void unlock_mutex(Mutex* m) { pthread_mutex_unlock((pthread_mutex_t*)m); }

/* A count, or a flag, or a ring, behind one mutex and one condition variable. */
struct Guarded { pthread_mutex_t m; pthread_cond_t c; long count, max; unsigned long* ring; long head; };
static void guard_init(void* p, long count, long max) {
  struct Guarded* g = p;
  pthread_mutex_init(&g->m, 0);
  pthread_cond_init(&g->c, 0);
  g->count = count;
  g->max = max;
}
void init_semaphore(Semaphore* s, int initial, int maximum) { guard_init(s, initial, maximum); }
void acquire_semaphore(Semaphore* s) {
  struct Guarded* g = (void*)s;
  pthread_mutex_lock(&g->m);
  while (g->count == 0) pthread_cond_wait(&g->c, &g->m);
  --g->count;
  pthread_mutex_unlock(&g->m);
}
void release_semaphore(Semaphore* s) {
  struct Guarded* g = (void*)s;
  pthread_mutex_lock(&g->m);
  if (g->count < g->max) ++g->count;
  pthread_cond_broadcast(&g->c);
  pthread_mutex_unlock(&g->m);
}
void init_event(Event* e, _Bool signalled, int clear_mode) { (void)clear_mode; guard_init(e, signalled, 1); }
void signal_event(Event* e) { release_semaphore((Semaphore*)e); }
void wait_event(Event* e) { acquire_semaphore((Semaphore*)e); }
void init_rwlock(RwLock* l) { pthread_rwlock_init((pthread_rwlock_t*)l, 0); }
void read_lock(RwLock* l) { pthread_rwlock_rdlock((pthread_rwlock_t*)l); }
void read_unlock(RwLock* l) { pthread_rwlock_unlock((pthread_rwlock_t*)l); }
void write_lock(RwLock* l) { pthread_rwlock_wrlock((pthread_rwlock_t*)l); }
void write_unlock(RwLock* l) { pthread_rwlock_unlock((pthread_rwlock_t*)l); }
void init_queue(Queue* q, unsigned long* buffer, unsigned long entries) {
  struct Guarded* g = (void*)q;
  guard_init(g, 0, (long)entries);
  g->ring = buffer;
  g->head = 0;
}
static int put(Queue* q, unsigned long v, int front, int wait) {
  struct Guarded* g = (void*)q;
  pthread_mutex_lock(&g->m);
  while (wait && g->count == g->max) pthread_cond_wait(&g->c, &g->m);
  int done = g->count < g->max;
  if (done) {
    if (front) g->head = (g->head + g->max - 1) % g->max;
    g->ring[front ? g->head : (g->head + g->count) % g->max] = v;
    ++g->count;
    pthread_cond_broadcast(&g->c);
  }
  pthread_mutex_unlock(&g->m);
  return done;
}
static int take(unsigned long* out, Queue* q, int wait) {
  struct Guarded* g = (void*)q;
  pthread_mutex_lock(&g->m);
  while (wait && g->count == 0) pthread_cond_wait(&g->c, &g->m);
  int done = g->count > 0;
  if (done) {
    *out = g->ring[g->head];
    g->head = (g->head + 1) % g->max;
    --g->count;
    pthread_cond_broadcast(&g->c);
  }
  pthread_mutex_unlock(&g->m);
  return done;
}
void send_queue(Queue* q, unsigned long v) { put(q, v, 0, 1); }
void jam_queue(Queue* q, unsigned long v) { put(q, v, 1, 1); }
_Bool try_send_queue(Queue* q, unsigned long v) { return put(q, v, 0, 0); }
void receive_queue(unsigned long* out, Queue* q) { take(out, q, 1); }
_Bool try_receive_queue(unsigned long* out, Queue* q) { return take(out, q, 0); }
void host_record(long value) { printf("%ld\n", value); }
int main(void) { run_cases(); return 0; }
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

// Handler behind the guest's host_record. It shares host_log with the lines the host writes
// itself, which is why records() has to filter them afterwards.
void record(HleResult& r, lift::Interpreter& interp) {
  // The first integer argument arrives in x0. The cast to signed makes the text agree with the
  // native build's "%ld": a recorded -1 is logged as "-1", not as 18446744073709551615.
  interp.host.host_log.push_back(fmt::format("{}", static_cast<int64_t>(interp.cpu.x[0])));
  // The guest declares host_record as void, so the zero is never looked at; the result only lets
  // the guest carry on after the call.
  r = HleResult::Ok{0};
}

// Turns the native program's output into the same shape as records(). A final newline adds no
// empty entry, so "a\nb\n" gives {"a", "b"}; a last line without a newline is kept, an empty line
// in the middle stays as an empty string, and empty output gives an empty vector.
std::vector<std::string> split_lines(std::string_view out) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < out.size();) {
    // find returns npos when no newline is left, and min clamps that to the size. Start then
    // becomes size + 1, which ends the loop after the last line.
    const size_t end = std::min(out.find('\n', start), out.size());
    lines.emplace_back(out.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Host-log lines that are the guest's records, not the family's own "os:" lines.
std::vector<std::string> records(const RunReport& report) {
  std::vector<std::string> lines;
  // copy_if keeps the log order, and the tests compare the whole sequence. Only the "os:" prefix
  // is dropped, so a host line with another prefix would stay in and fail the comparison. The
  // guest's own records are plain decimal numbers and cannot match the prefix.
  std::ranges::copy_if(report.host_log, std::back_inserter(lines),
                       [](const std::string& line) { return !line.starts_with("os:"); });
  return lines;
}

// Runs one exported guest function as the first entry of the module. The image is taken by const
// reference, so a test can load once and run several entries. The registry is built anew for each
// run, so adding host_record here does not affect another run.
Result<RunReport> run_entry(const ModuleImage& image, std::string_view entry) {
  const auto found = std::ranges::find(image.link.exports, entry, &ExportSymbol::name);
  // The scenario functions take part by their plain C names, so an entry made static or renamed in
  // the guest text ends here with an error before anything runs.
  if (found == image.link.exports.end()) return fail("no export {}", entry);
  HleRegistry registry = build_registry();
  // host_record carries no asm label in kDeclarations, so the guest imports it under this plain
  // name. The string must stay equal to the C name there.
  registry_add(registry, "host_record", record, "logs the value");
  RunOptions options;
  // Name and address describe the same export and have to be changed together.
  options.first_entry_name = std::string(entry);
  options.first_entry = found->address;
  // Bounds a run that keeps executing without ever returning, for example threads that yield
  // forever. It must stay high enough for every scenario to finish, because the tests demand that
  // the entry returns.
  options.step_budget = 200'000'000;
  // One MiB. The guest sources allocate nothing themselves: their threads, stacks, locks and queue
  // slots are all static.
  options.heap_bytes = 0x100000;
  return run_module(image, options, registry);
}

// The same C scenarios run twice against one expected list: first as a guest module over the
// registry's nn::os, then as a native program over kNativeOs. A mismatch in the guest half alone
// points at the registry side, and one in both halves at the scenarios or the list.
TEST(OsWaitGuest, ScenariosPrintWhatNativeThreadsPrint) {
  if (!testing::guest_tools_available()) GTEST_SKIP() << "clang-14, ld.lld-14 or llvm-readelf-14 missing";
  auto module = testing::build_guest_module("os-wait", fmt::format("{}{}", kDeclarations, kScenarios));
  ASSERT_TRUE(module) << module.error().text();
  auto image = load_module_dir(module->dir);
  ASSERT_TRUE(image) << image.error().text();
  auto report = run_entry(*image, "run_cases");
  ASSERT_TRUE(report) << report.error().text();
  // Checked before the records, because a run that stopped early has logged only part of them, and
  // the stop reason tells more than a short list would.
  ASSERT_EQ(report->stop, Stop(stops::EntryReturned{})) << stop_reason_text(report->stop);
  // Queue: producer sum and order; jam order 3, 1, 2 between full and empty;
  // semaphore rounds and bound; the token after 200 hand-overs; the locked fields.
  long token = 0;
  // One pass is one ping and one pong turn: thread 0 multiplies by three and adds 0, thread 1
  // multiplies by three and adds 1. From 0 the passes give 1, then 1 * 3 * 3 + 1 = 10, then 91.
  // The formula must follow event_entry step by step, including where the modulus is taken.
  for (int i = 0; i < 100; ++i) token = (token * 3 % 1000003 + 0) * 3 % 1000003 + 1;
  // The sum is 100 * (0 + 1000 + 2000) for the producer ids plus 3 * 4950 for the item numbers,
  // 314850. The 0 before 3, 1, 2 is the try-send refused by a queue holding three of three; the 0
  // after them is the try-receive on an empty queue, and 99 shows that it left its output alone.
  // The first 200 is 4 threads * 50 rounds, the later pair 2 writers * 100 increments, and the
  // last 0 counts torn reads.
  const std::vector<std::string> want = {"314850", "1", "0", "3", "1", "2", "0", "99", "200", "1",
                                         fmt::format("{}", token), "200", "200", "0"};
  EXPECT_EQ(records(*report), want);

  // This comes after the guest half on purpose of order: without gcc the test is reported as
  // skipped, but the guest's records have already been compared.
  if (!platform::find_program("gcc")) GTEST_SKIP() << "gcc missing";
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  const auto dir = std::filesystem::path(QV_BINARY_DIR) / "qv-boot-guest" / fmt::format("os-wait-native.{}", ::getpid());
  std::filesystem::create_directories(dir);
  const auto c_file = dir / "cases.c";
  // The order of the three parts matters. The declarations must come first, so that the native
  // definitions take over their types and asm labels, and kNativeOs comes last because its main
  // calls run_cases.
  ASSERT_TRUE(write_file_atomic(c_file, fmt::format("{}{}{}", kDeclarations, kScenarios, kNativeOs)));
  const auto program = dir / "cases";
  // The text has to be compiled as C: it uses _Bool and converts void* to other pointer types
  // without a cast, which C++ rejects.
  auto built = testing::detail::run_tool({"gcc", "-O2", "-w", "-pthread", c_file.string(), "-o", program.string()});
  ASSERT_TRUE(built) << built.error().text();
  auto out = testing::detail::run_tool({program.string()});
  // Removed before the result is checked, since a failed ASSERT returns from the test and would
  // skip the removal.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(split_lines(*out), want);
}

// Guest only, because the C text reads the Arm counter register cntvct_el0 directly. One loaded
// image serves two runs: "timers", which must return, and "unarmed_wait_any", which must not.
TEST(OsWaitGuest, TimersWakeWaitersAndWaitAny) {
  if (!testing::guest_tools_available()) GTEST_SKIP() << "clang-14, ld.lld-14 or llvm-readelf-14 missing";
  auto module = testing::build_guest_module("os-timers", fmt::format("{}{}", kDeclarations, kTimers));
  ASSERT_TRUE(module) << module.error().text();
  auto image = load_module_dir(module->dir);
  ASSERT_TRUE(image) << image.error().text();

  // The waits are checked as lower bounds, so a slow machine does not fail them: 5 ms means at
  // least 5 * 19200 = 96000 counter ticks. WaitAny results are recorded as the holder's index in
  // the holders array. The second WaitAny gives 2 again because it does not clear the event, and
  // the guest must call clear_event before the timer part, or that would report 2 instead of 3.
  auto report = run_entry(*image, "timers");
  ASSERT_TRUE(report) << report.error().text();
  ASSERT_EQ(report->stop, Stop(stops::EntryReturned{})) << stop_reason_text(report->stop);
  // Waited the one shot, waited three periods, event 2 twice, then the timer holder after its delay.
  EXPECT_EQ(records(*report), (std::vector<std::string>{"1", "1", "2", "2", "3", "1"}));
  // One line is expected for each start call, not for each expiry: the 5 ms one-shot, the periodic
  // timer and the 3 ms one-shot. The periodic timer is waited on three times yet counts once.
  const auto armed = std::ranges::count_if(report->host_log, [](const std::string& l) { return l.starts_with("os: timer"); });
  EXPECT_EQ(armed, 3);
  // Matches only the end of the line, leaving open what precedes it. Both figures are the 2000000
  // the guest passes to start_periodic, which shows that first delay and period arrive as
  // nanoseconds.
  EXPECT_NE(std::ranges::find_if(report->host_log,
                                 [](const std::string& l) {
                                   return l.ends_with("armed, first 2000000 ns, period 2000000 ns");
                                 }),
            report->host_log.end());

  // Both timers are initialised and linked but never started, and no second thread exists, so
  // nothing can end the WaitAny. The run is expected to notice this and stop.
  report = run_entry(*image, "unarmed_wait_any");
  ASSERT_TRUE(report) << report.error().text();
  // get_if gives null for any other kind of stop, so the ASSERT below must come before
  // deadlock->waits is read.
  const auto* deadlock = std::get_if<stops::Deadlock>(&report->stop);
  ASSERT_NE(deadlock, nullptr) << stop_reason_text(report->stop);
  // Only the fixed parts of the text are compared, since the thread's hexadecimal value is not
  // known here. The end must be the same mangled name that wait_any is bound to in kTimers.
  EXPECT_TRUE(deadlock->waits.starts_with("thread 0x")) << deadlock->waits;
  EXPECT_TRUE(deadlock->waits.ends_with(" in _ZN2nn2os7WaitAnyEPNS0_13MultiWaitTypeE")) << deadlock->waits;
}

}  // namespace
}  // namespace qv::boot
