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

#include "libs/qv-boot/tests/posix/guest_module.h"
#include "libs/qv-boot/tests/posix/nn_os_kit.h"
#include "qv-boot/hle.h"
#include "qv-boot/lib.h"
#include "qv-boot/run.h"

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

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "sync_bench: %s\n", why.c_str());
  std::exit(1);
}

struct Fixture {
  ModuleImage image;
  HleRegistry registry = build_registry();
  RunOptions options;
  std::filesystem::path native;
};

Fixture& fixture() {
  static Fixture f = [] {
    Fixture f;
    const std::string source = fmt::format("{}{}{}", kThreadCount, testing::kNnOsDeclarations, kScenarios);
    auto module = testing::build_guest_module("sync-bench", source);
    if (!module) die(module.error().text());
    auto image = load_module_dir(module->dir);
    if (!image) die(image.error().text());
    f.image = std::move(*image);
    const auto entry = std::ranges::find(f.image.link.exports, "scenario", &ExportSymbol::name);
    if (entry == f.image.link.exports.end()) die("no scenario export");
    f.options.first_entry_name = "scenario";
    f.options.first_entry = entry->address;
    f.options.step_budget = UINT64_MAX;
    f.options.heap_bytes = 0x100000;

    // The native build, kept beside the guest module's folder.
    f.native = module->dir / "native";
    const auto c_file = module->dir / "native.c";
    std::string c = fmt::format("{}{}{}{}", kThreadCount, testing::kNnOsDeclarations, kScenarios, testing::kNnOsPosix);
    c = c.substr(0, c.rfind("int main(void)")) + std::string(kNativeMain);
    if (auto w = write_file_atomic(c_file, c); !w) die(w.error().text());
    auto built = testing::detail::run_tool({"gcc", "-O2", "-w", "-pthread", c_file.string(), "-o", f.native.string()});
    if (!built) die(built.error().text());
    return f;
  }();
  return f;
}

// Each gives the seconds it measured over all iterations.
double guest_run(benchmark::State& state, long kind, long rounds) {
  Fixture& f = fixture();
  RunOptions options = f.options;
  options.initial_x0 = static_cast<uint64_t>(kind) << 32 | static_cast<uint64_t>(rounds);
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto report = run_module(f.image, options, f.registry);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!report || !std::holds_alternative<stops::EntryReturned>(report->stop))
      die(report ? stop_reason_text(report->stop) : report.error().text());
    state.SetIterationTime(took.count());
    total += took.count();
  }
  return total;
}

double native_run(benchmark::State& state, long kind, long rounds) {
  Fixture& f = fixture();
  double total = 0;
  for (auto _ : state) {
    auto out = testing::detail::run_tool({f.native.string(), std::to_string(kind), std::to_string(rounds)});
    if (!out) die(out.error().text());
    const double seconds = std::stod(*out) / 1e9;
    state.SetIterationTime(seconds);
    total += seconds;
  }
  return total;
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
