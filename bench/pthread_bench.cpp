// pthread and the kernel's condition keys on the cooperative scheduler, in one run:
//   - two threads ping-ponging through a pthread mutex and condition variable
//     (pthread_cond_clockwait and pthread_cond_broadcast, the calls the game
//     uses), beside the same C built natively over the host's pthreads;
//   - the same ping-pong through a lock word and a condition key (svc 0x1a,
//     0x1b, 0x1c, 0x1d), as the console's system libraries reach the kernel;
//   - one of N threads waiting on condition keys woken at a time (N = 2 and
//     64): the cost per wake, which grows with the waiters the scheduler polls.
// Guest figures are whole run_module runs (registry, loading and thread
// start-up included; the Setup case shows that part alone). The native figure
// is timed by the program itself around the same scenario.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "bench/guest_scenarios.h"
#include "qv-boot/hle/registry.h"
#include "qv-boot/loader/module_image.h"
#include "qv-boot/run/run.h"
#include "tests/support/guest/guest_module.h"

namespace {

using namespace qv;
using namespace qv::boot;

constexpr std::string_view kGuestPrelude = R"(
typedef unsigned long u64;
typedef unsigned u32;
typedef struct { long words[8]; } pthread_mutex_t;
typedef struct { long words[6]; } pthread_cond_t;
typedef unsigned long pthread_t;
struct timespec { long tv_sec; long tv_nsec; };
int pthread_mutex_lock(pthread_mutex_t*);
int pthread_mutex_unlock(pthread_mutex_t*);
int pthread_cond_broadcast(pthread_cond_t*);
int pthread_cond_clockwait(pthread_cond_t*, pthread_mutex_t*, int, const struct timespec*);
int pthread_create(pthread_t*, const void*, void* (*)(void*), void*);
#define GUEST 1
)";

constexpr std::string_view kNativePrelude = R"(
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#define GUEST 0
)";

// scenario(kind << 32 | rounds): kind 0 pthread ping-pong, 1 lock-word ping-pong, 2 and up the woken waiters.
constexpr std::string_view kScenarios = R"(
static pthread_mutex_t mutex;
static pthread_cond_t cond;
static volatile int turn, finished;
static long rounds;

static void wait_cond(void) {
  struct timespec never = {0x7fffffffffffffffl, 0};
  pthread_cond_clockwait(&cond, &mutex, 1, &never);
}
static void play(int me) {
  for (long i = 0; i < rounds; ++i) {
    pthread_mutex_lock(&mutex);
    while (turn != me) wait_cond();
    turn = 1 - me;
    pthread_cond_broadcast(&cond);
    pthread_mutex_unlock(&mutex);
  }
}
static void* other_player(void* unused) {
  (void)unused;
  play(1);
  pthread_mutex_lock(&mutex);
  finished = 1;
  pthread_cond_broadcast(&cond);
  pthread_mutex_unlock(&mutex);
  return 0;
}
static void pthread_ping_pong(void) {
  pthread_t other;
  pthread_create(&other, 0, other_player, 0);
  play(0);
  pthread_mutex_lock(&mutex);
  while (!finished) wait_cond();
  pthread_mutex_unlock(&mutex);
}

#if GUEST
static void svc_lock(volatile u32* word, u32 me) {
  register u64 x0 __asm__("x0") = 0;
  register volatile u32* x1 __asm__("x1") = word;
  register u64 x2 __asm__("x2") = me;
  __asm__ volatile("svc #0x1a" : "+r"(x0) : "r"(x1), "r"(x2) : "memory");
}
static void svc_unlock(volatile u32* word) {
  register volatile u32* x0 __asm__("x0") = word;
  __asm__ volatile("svc #0x1b" : "+r"(x0) : : "memory");
}
static void svc_wait(volatile u32* word, void* key, u32 me) {
  register u64 x0 __asm__("x0") = (u64)word;
  register void* x1 __asm__("x1") = key;
  register u64 x2 __asm__("x2") = me;
  register long x3 __asm__("x3") = -1;
  __asm__ volatile("svc #0x1c" : "+r"(x0) : "r"(x1), "r"(x2), "r"(x3) : "memory");
}
static void svc_signal(void* key, int count) {
  register void* x0 __asm__("x0") = key;
  register long x1 __asm__("x1") = count;
  __asm__ volatile("svc #0x1d" : "+r"(x0) : "r"(x1) : "memory");
}
static u32 me(void) {
  register u64 x0 __asm__("x0");
  register u64 x1 __asm__("x1") = 0xFFFF8000u;
  __asm__ volatile("svc #0x25" : "=r"(x0), "+r"(x1) : : "memory");
  return (u32)x1;
}

static volatile u32 word;
static int turn_key;
static void svc_play(int player) {
  u32 self = me();
  for (long i = 0; i < rounds; ++i) {
    svc_lock(&word, self);
    while (turn != player) svc_wait(&word, &turn_key, self);
    turn = 1 - player;
    svc_signal(&turn_key, 1);
    svc_unlock(&word);
  }
}
static void* svc_other_player(void* unused) {
  (void)unused;
  svc_play(1);
  return 0;
}

/* One waker, N waiters each on its own key; every wake is acknowledged. */
enum { kMaxWaiters = 64 };
static int wake_key[kMaxWaiters], ack_key;
static volatile int woken[kMaxWaiters];
static volatile long acks;
static void* waiter(void* arg) {
  long k = (long)arg;
  u32 self = me();
  svc_lock(&word, self);
  for (;;) {
    while (!woken[k]) svc_wait(&word, &wake_key[k], self);
    woken[k] = 0;
    ++acks;
    svc_signal(&ack_key, 1);
  }
  return 0;
}
static void wake_one_of(long waiters) {
  pthread_t t;
  for (long k = 0; k < waiters; ++k) pthread_create(&t, 0, waiter, (void*)k);
  u32 self = me();
  /* A waiter that has not reached its wait yet finds its flag set. */
  for (long i = 0; i < rounds; ++i) {
    long k = i % waiters;
    svc_lock(&word, self);
    woken[k] = 1;
    svc_signal(&wake_key[k], 1);
    while (acks != i + 1) svc_wait(&word, &ack_key, self);
    svc_unlock(&word);
  }
}
#endif

long scenario(long arg) {
  long kind = arg >> 32;
  rounds = arg & 0xffffffff;
  if (kind == 0) pthread_ping_pong();
#if GUEST
  else if (kind == 1) {
    pthread_t other;
    pthread_create(&other, 0, svc_other_player, 0);
    svc_play(0);
  } else {
    wake_one_of(kind);
  }
#endif
  return 0;
}
)";

// The native program: scenario(kind, rounds) from argv, its wall time in nanoseconds on stdout.
constexpr std::string_view kNativeMain = R"(
int main(int argc, char** argv) {
  (void)argc;
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  scenario(atol(argv[1]) << 32 | atol(argv[2]));
  clock_gettime(CLOCK_MONOTONIC, &b);
  printf("%ld\n", (b.tv_sec - a.tv_sec) * 1000000000l + (b.tv_nsec - a.tv_nsec));
  return 0;
}
)";

const bench::GuestScenarios& fixture() {
  static const bench::GuestScenarios f = bench::build_guest_scenarios(
      "pthread_bench", "pthread-bench", fmt::format("{}{}", kGuestPrelude, kScenarios),
      fmt::format("{}{}{}", kNativePrelude, kScenarios, kNativeMain),
      0x4800000);  // 65 stacks of 1 MiB and their objects
  return f;
}

double guest_run(benchmark::State& state, long kind, long rounds) {
  return bench::guest_run(state, fixture(), kind, rounds);
}
double native_run(benchmark::State& state, long kind, long rounds) {
  return bench::native_run(state, fixture(), kind, rounds);
}

constexpr long kRoundTrips = 20'000;
constexpr long kWakes = 12'800;

void BM_GuestSetup(benchmark::State& state) { guest_run(state, 0, 0); }

void BM_PthreadPingPong(benchmark::State& state) {
  const double seconds = state.range(0) ? native_run(state, 0, kRoundTrips) : guest_run(state, 0, kRoundTrips);
  state.counters["round_trips_per_second"] = static_cast<double>(kRoundTrips) * state.iterations() / seconds;
}

void BM_LockWordPingPong(benchmark::State& state) {
  const double seconds = guest_run(state, 1, kRoundTrips);
  state.counters["round_trips_per_second"] = static_cast<double>(kRoundTrips) * state.iterations() / seconds;
}

void BM_WakeOneOfN(benchmark::State& state) {
  const double seconds = guest_run(state, state.range(0), kWakes);
  state.counters["ns_per_wake"] = seconds * 1e9 / (static_cast<double>(kWakes) * state.iterations());
}

BENCHMARK(BM_GuestSetup)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_PthreadPingPong)->ArgName("native")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_LockWordPingPong)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_WakeOneOfN)->ArgName("waiters")->Arg(2)->Arg(64)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
