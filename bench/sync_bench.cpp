// Guest synchronisation on the cooperative scheduler beside the same C built
// natively over POSIX threads, in one run:
//   - two threads ping-ponging through a mutex and condition variable, and
//     through two one-slot message queues: round trips per second;
//   - one of N waiting threads woken at a time through its event (N = 2 and
//     64): the cost per wake, which grows with the waiters the scheduler polls.
// Guest figures are whole run_module runs (registry, loading and thread
// start-up included; the Setup case shows that part alone). Native figures are
// timed by the program itself around the same scenario.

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
#include "tests/support/guest/nn_os_kit.h"

namespace {

using namespace qv;
using namespace qv::boot;

// scenario(kind << 32 | rounds): kind 0 condition variable, 1 queues, 2 and 64 the woken waiters.
constexpr std::string_view kScenarios = R"(
static Mutex mutex;
static Condition turn_changed;
static volatile int turn;
static long rounds;

static void condition_player(void* arg) {
  int me = (int)(long)arg;
  for (long i = 0; i < rounds; ++i) {
    lock_mutex(&mutex);
    while (turn != me) wait_condition(&turn_changed, &mutex);
    turn = 1 - me;
    signal_condition(&turn_changed);
    unlock_mutex(&mutex);
  }
}

static Queue there, back;
static unsigned long there_slot[1], back_slot[1];
static void queue_player(void* arg) {
  unsigned long v = 0;
  for (long i = 0; i < rounds; ++i) {
    if (arg == 0) {
      send_queue(&there, (unsigned long)i);
      receive_queue(&v, &back);
    } else {
      receive_queue(&v, &there);
      send_queue(&back, v);
    }
  }
}

static Event wake[QV_KIT_THREADS], done;
static long waiters;
static void waiter(void* arg) {
  long me = (long)arg;
  for (long i = 0; i < rounds / waiters; ++i) {
    wait_event(&wake[me]);
    signal_event(&done);
  }
}
static void waker(void* arg) {
  (void)arg;
  for (long i = 0; i < rounds / waiters; ++i) {
    for (long k = 0; k < waiters; ++k) {
      signal_event(&wake[k]);
      wait_event(&done);
    }
  }
}
static void waker_or_waiter(void* arg) {
  if ((long)arg == waiters) waker(arg);
  else waiter(arg);
}

long scenario(long packed) {
  long kind = packed >> 32;
  rounds = packed & 0xffffffff;
  init_mutex(&mutex, 0, 0);
  init_condition(&turn_changed);
  turn = 0;
  if (kind == 0) {
    run_threads(2, condition_player);
  } else if (kind == 1) {
    init_queue(&there, there_slot, 1);
    init_queue(&back, back_slot, 1);
    run_threads(2, queue_player);
  } else {
    waiters = kind;
    for (long k = 0; k < waiters; ++k) init_event(&wake[k], 0, 1);
    init_event(&done, 0, 1);
    run_threads((int)waiters + 1, waker_or_waiter);
  }
  return 0;
}
)";

constexpr std::string_view kThreadCount = "#define QV_KIT_THREADS 65\n";

// The native program: scenario(kind, rounds) from argv, its wall time in nanoseconds on stdout.
constexpr std::string_view kNativeMain = R"(
#include <stdlib.h>
#include <time.h>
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

// The native build keeps the kit's POSIX side but puts its own timing main in place of the kit's.
std::string native_source() {
  std::string c = fmt::format("{}{}{}{}", kThreadCount, testing::kNnOsDeclarations, kScenarios, testing::kNnOsPosix);
  return c.substr(0, c.rfind("int main(void)")) + std::string(kNativeMain);
}

const bench::GuestScenarios& fixture() {
  static const bench::GuestScenarios f = bench::build_guest_scenarios(
      "sync_bench", "sync-bench", fmt::format("{}{}{}", kThreadCount, testing::kNnOsDeclarations, kScenarios),
      native_source(), 0x100000);
  return f;
}

double guest_run(benchmark::State& state, long kind, long rounds) {
  return bench::guest_run(state, fixture(), kind, rounds);
}
double native_run(benchmark::State& state, long kind, long rounds) {
  return bench::native_run(state, fixture(), kind, rounds);
}

double run(benchmark::State& state, bool native, long kind, long rounds) {
  return native ? native_run(state, kind, rounds) : guest_run(state, kind, rounds);
}

constexpr long kRoundTrips = 20'000;
constexpr long kWakes = 12'800;

void BM_GuestSetup(benchmark::State& state) { guest_run(state, 0, 0); }

void ping_pong(benchmark::State& state, long kind) {
  const double seconds = run(state, state.range(0) != 0, kind, kRoundTrips);
  state.counters["round_trips_per_second"] = static_cast<double>(kRoundTrips) * state.iterations() / seconds;
}
void BM_CondvarPingPong(benchmark::State& state) { ping_pong(state, 0); }
void BM_QueuePingPong(benchmark::State& state) { ping_pong(state, 1); }

// Waiters, then guest (0) or native (1).
void BM_WakeOneOfN(benchmark::State& state) {
  const double seconds = run(state, state.range(1) != 0, state.range(0), kWakes);
  state.counters["ns_per_wake"] = seconds * 1e9 / (static_cast<double>(kWakes) * state.iterations());
}

BENCHMARK(BM_GuestSetup)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_CondvarPingPong)->ArgName("native")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_QueuePingPong)->ArgName("native")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_WakeOneOfN)
    ->ArgNames({"waiters", "native"})
    ->Args({2, 0})
    ->Args({64, 0})
    ->Args({2, 1})
    ->Args({64, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
