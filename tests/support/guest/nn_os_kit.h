/*
 * Lets one scenario text run against two implementations of the same thread and synchronisation
 * calls, so that a test can hold the output of one against the other. The declarations fix the
 * names, object sizes and stacks that both sides share. A guest build leaves the calls as imports
 * for host handlers, while native_nn_os_lines appends the POSIX bodies and a main that calls the
 * scenarios' run_cases. Values leave a scenario through host_record, which natively prints one
 * decimal a line; the function captures that output and returns it as lines. Each native call
 * compiles and runs afresh in a temporary folder, with no build cache.
 */
#pragma once
// C texts for nn::os scenario programs that are built twice: as guest code
// (the guest test kit, with the guest's mangled names as imports) and
// natively with gcc over POSIX threads. kNnOsDeclarations comes first in
// both; kNnOsPosix, the native nn::os, comes after the scenarios in the
// native build only. Objects are opaque blocks big enough for both sides.
//
// run_threads(n, entry) creates, starts, waits for and destroys n threads on
// the kit's stacks, thread i receiving i; QV_KIT_THREADS (default 4) sizes them.

#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tests/support/guest/guest_module.h"

namespace qv::boot::testing {

// The asm labels tie the short C names to the mangled symbols, so scenarios stay plain C while the
// guest object imports the real names. The blocks are sized for the native side too: on x86-64
// glibc, struct Guarded takes 40 + 48 + 4 * 8 = 120 bytes, which fits the 128 of a Semaphore or
// Event and the 256 of a Queue. A larger Guarded needs larger blocks here. run_threads indexes
// threads and stacks by i, so n must not exceed QV_KIT_THREADS. That macro is read here, ahead of
// the scenario text, so a define inside the scenarios comes too late.
inline constexpr std::string_view kNnOsDeclarations = R"(
typedef struct { long words[64]; } Thread;
typedef struct { long words[8]; } Mutex;
typedef struct { long words[8]; } Condition;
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

#ifndef QV_KIT_THREADS
#define QV_KIT_THREADS 4
#endif
enum { kStack = 16384 };
static char stacks[QV_KIT_THREADS][kStack] __attribute__((aligned(16)));
Thread threads[QV_KIT_THREADS];

__attribute__((unused)) static void run_threads(int n, void (*entry)(void*)) {
  for (long i = 0; i < n; ++i) create_thread(&threads[i], entry, (void*)i, stacks[i], kStack, 16);
  for (int i = 0; i < n; ++i) start_thread(&threads[i]);
  for (int i = 0; i < n; ++i) wait_thread(&threads[i]);
  for (int i = 0; i < n; ++i) destroy_thread(&threads[i]);
}
)";

// The native nn::os: threads, mutexes and condition variables are POSIX ones;
// semaphores, events and queues are a count or a ring behind one mutex and
// one condition variable. host_record prints its value on a line.
inline constexpr std::string_view kNnOsPosix = R"(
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
  long nsec = t.tv_nsec + ns % 1000000000;
  t.tv_sec += ns / 1000000000 + nsec / 1000000000;
  t.tv_nsec = nsec % 1000000000;
  return pthread_cond_timedwait((pthread_cond_t*)c, (pthread_mutex_t*)m, &t) == ETIMEDOUT;
}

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
/* Automatic clear: a signal is a count of at most one that a wait takes. */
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

// Builds `scenarios` (which define run_cases) natively over kNnOsPosix, runs
// the program and gives its lines.
inline Result<std::vector<std::string>> native_nn_os_lines(std::string_view label, std::string_view scenarios) {
  namespace fs = std::filesystem;
  // The label and the process id keep test processes that run in parallel apart: label "queue" in
  // process 4242 gives "queue-native.4242". There is no counter in the name, so calls with the
  // same label in one process share a folder and must follow one another, since each removes it at
  // its end.
  const fs::path dir = fs::path(QV_BINARY_DIR) / "qv-boot-guest" / fmt::format("{}-native.{}", label, ::getpid());
  std::error_code ec;
  // The error_code overloads report through ec instead of throwing. A folder that is already there
  // is no error. The value of ec is not read, so a failure here shows only through a later step
  // that needs the folder.
  fs::create_directories(dir, ec);
  const fs::path c_file = dir / "cases.c", program = dir / "cases";
  // The steps sit in a lambda because QV_TRY returns from the enclosing function on failure. Here
  // that leaves only the lambda, so a failed write, compile or run still reaches the removal of
  // the folder below.
  auto out = [&]() -> Result<std::string> {
    // The order of the three texts matters. The declarations must come first, because the
    // scenarios use their types and the POSIX definitions take their asm labels from them. The
    // POSIX text comes last, as its main calls run_cases, and its system headers are therefore not
    // visible to the scenarios. Its queues keep head at the oldest entry: with 4 entries, a jam
    // into a new queue moves head from 0 to (0 + 4 - 1) % 4 = 3 and writes there, and a send after
    // it goes to (3 + 1) % 4 = 0.
    QV_TRY(write_file_atomic(c_file, fmt::format("{}{}{}", kNnOsDeclarations, scenarios, kNnOsPosix)));
    // No QV_KIT_THREADS is passed, so native scenarios built here get the default of 4 threads. -w
    // silences warnings, unlike the guest build, which turns them into errors. When gcc fails,
    // run_tool puts the command line and both output streams into the error, so the cause outlives
    // the folder.
    QV_TRY(detail::run_tool({"gcc", "-O2", "-w", "-pthread", c_file.string(), "-o", program.string()}));
    // Only standard output becomes the result. A crash or a non-zero exit status is an error even
    // if lines were printed before it, so partial output is not taken for a full run.
    return detail::run_tool({program.string()});
  }();
  // This has to wait until the program has ended, because its executable lies in the folder. It
  // runs after success and failure alike, and a failed removal does not change the result.
  fs::remove_all(dir, ec);
  // The error is wrapped anew because out holds a string while this function returns a vector of
  // lines.
  if (!out) return std::unexpected(std::move(out).error());
  // Output "1\n2\n" gives the two entries "1" and "2", with no empty entry after the last newline;
  // a program that prints nothing gives an empty vector, not an error.
  return split_lines(*out);
}

}  // namespace qv::boot::testing
