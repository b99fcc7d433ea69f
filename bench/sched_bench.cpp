// The cooperative scheduler's cost per switch as the thread count grows: guest
// threads yielding through nn::os::YieldThread, in one run_module run each.
//   - every one of N threads yielding;
//   - two yielding beside N - 2 parked on an event nobody signals until they end;
//   - two yielding beside N - 2 that have already run and exited.
// Each run's time over its yields gives the figure (loading, thread start-up
// and the end of the run included: the counts are large enough to hide them).

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <variant>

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

constexpr long kMaxThreads = 1024;

// scenario(mode << 48 | threads << 32 | yields): mode 0 all yield, 1 the rest parked, 2 the rest exited.
constexpr std::string_view kScenarios = R"(
static Event gate;
static long per_thread;
static void yielder(void* arg) {
  (void)arg;
  for (long i = 0; i < per_thread; ++i) yield_thread();
}
static void parked(void* arg) {
  (void)arg;
  wait_event(&gate);
}
static void quick(void* arg) { (void)arg; }

long scenario(long packed) {
  long mode = packed >> 48, n = (packed >> 32) & 0xffff, yields = packed & 0xffffffff;
  init_event(&gate, 0, 0);
  if (mode == 0) {
    per_thread = yields / n;
    run_threads((int)n, yielder);
    return 0;
  }
  per_thread = yields / 2;
  for (long i = 0; i < n - 2; ++i) {
    create_thread(&threads[i], mode == 1 ? parked : quick, (void*)i, stacks[i], kStack, 16);
    start_thread(&threads[i]);
  }
  if (mode == 2)
    for (long i = 0; i < n - 2; ++i) wait_thread(&threads[i]);
  for (long i = n - 2; i < n; ++i) {
    create_thread(&threads[i], yielder, (void*)i, stacks[i], kStack, 16);
    start_thread(&threads[i]);
  }
  for (long i = n - 2; i < n; ++i) wait_thread(&threads[i]);
  signal_event(&gate);
  for (long i = 0; i < n; ++i) destroy_thread(&threads[i]);
  return 0;
}
)";

struct Fixture {
  ModuleImage image;
  HleRegistry registry = build_registry();
  RunOptions options;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    auto module = testing::build_guest_module(
        "sched-bench", fmt::format("#define QV_KIT_THREADS {}\n{}{}", kMaxThreads, testing::kNnOsDeclarations, kScenarios));
    if (!module) bench::die("sched_bench", module.error().text());
    auto image = load_module_dir(module->dir);
    if (!image) bench::die("sched_bench", image.error().text());
    out.image = std::move(*image);
    auto options = testing::export_options(out.image, "scenario");
    if (!options) bench::die("sched_bench", options.error().text());
    out.options = std::move(*options);
    out.options.step_budget = UINT64_MAX;
    out.options.heap_bytes = 0x400000;
    return out;
  }();
  return f;
}

// Mode, then threads.
void BM_YieldSwitch(benchmark::State& state) {
  const long mode = state.range(0), threads = state.range(1);
  const long yields = 100 * kMaxThreads;
  const Fixture& f = fixture();
  RunOptions options = f.options;
  options.initial_x0 = static_cast<uint64_t>(mode) << 48 | static_cast<uint64_t>(threads) << 32 | yields;
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto report = run_module(f.image, options, f.registry);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!report || !std::holds_alternative<stops::EntryReturned>(report->stop))
      bench::die("sched_bench", report ? stop_reason_text(report->stop) : report.error().text());
    state.SetIterationTime(took.count());
    total += took.count();
  }
  state.counters["ns_per_yield"] = total * 1e9 / (static_cast<double>(yields) * state.iterations());
}

BENCHMARK(BM_YieldSwitch)
    ->ArgNames({"mode", "threads"})
    ->ArgsProduct({{0}, {2, 64, 1024}})
    ->ArgsProduct({{1, 2}, {64, 1024}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
