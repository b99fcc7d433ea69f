// One guest program run interpreter-only and with its functions native: an
// integer-heavy loop (multiply, shift, xor, add) that calls the host every
// 2,000 iterations, so each dispatch ends at a host call in both runs. The
// module is built by the guest test kit, lifted, emitted and compiled by gcc.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "qv-boot/hle/registry.h"
#include "qv-boot/run/native.h"
#include "qv-boot/run/run.h"
#include "tests/support/guest/guest_module.h"
#include "tests/support/guest/native_module.h"

namespace {

using namespace qv;
using namespace qv::boot;

// Each crunch takes the previous hash as its seed and nnMain returns the last one, so the work
// cannot be dropped as unused. 1,000 rounds of 2,000 iterations make 2,000,000 loop passes and
// 1,000 host_tick calls a run.
constexpr std::string_view kSource = R"(
extern void host_tick(void);

static unsigned long crunch(unsigned long seed, unsigned long n) {
  unsigned long a = seed, b = 0;
  for (unsigned long i = 0; i < n; ++i) {
    a = a * 6364136223846793005ul + 1442695040888963407ul;
    b ^= a >> 17;
    b += i ^ (b << 3);
  }
  return a ^ b;
}

long nnMain(void) {
  unsigned long h = 1;
  for (int round = 0; round < 1000; ++round) {
    h = crunch(h, 2000);
    host_tick();
  }
  return (long)h;
}
)";

struct Fixture {
  ModuleImage image;
  NativeModule native;
  HleRegistry registry;
  RunOptions options;
};

// Ends the whole process instead of skipping one benchmark: the fixture is built with no State at
// hand, and neither benchmark can go on without it.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "native_bench: %s\n", why.c_str());
  std::exit(1);
}

// Built on the first call and kept for the life of the process, so both benchmarks share one guest
// build. run() calls it before its timed loop.
Fixture& fixture() {
  static Fixture f = [] {
    Fixture f;
    auto module = testing::build_guest_module("native-bench", kSource);
    if (!module) die(module.error().text());
    auto image = load_module_dir(module->dir);
    if (!image) die(image.error().text());
    f.image = std::move(*image);
    auto library = testing::build_native_module("native-bench", f.image);
    if (!library) die(library.error().text());
    auto native = load_native_module(*library, testing::kNativeModuleName);
    if (!native) die(native.error().text());
    f.native = std::move(*native);
    registry_add(f.registry, "host_tick", hle_return_zero, "returns");
    const auto main = std::ranges::find(f.image.link.exports, "nnMain", &ExportSymbol::name);
    if (main == f.image.link.exports.end()) die("no nnMain");
    f.options.first_entry_name = "nnMain";
    f.options.first_entry = main->address;
    // The largest value the type holds, so the budget does not cut a run short before nnMain
    // returns.
    f.options.step_budget = UINT64_MAX;
    f.options.heap_bytes = 0x100000;
    return f;
  }();
  return f;
}

void run(benchmark::State& state, bool native) {
  Fixture& f = fixture();
  // A copy, so the native table set below does not reach the shared fixture and change later
  // interpreted runs.
  RunOptions options = f.options;
  if (native) options.native_table = &f.native.table;
  uint64_t steps = 0;
  for (auto _ : state) {
    auto report = run_module(f.image, options, f.registry);
    // A run that stops for any other reason may have done only part of the work, so its time would
    // mean nothing.
    if (!report || !std::holds_alternative<stops::EntryReturned>(report->stop))
      die(report ? stop_reason_text(report->stop) : report.error().text());
    steps = report->steps;
  }
  state.counters["guest_instructions"] = static_cast<double>(steps);
  // kIsRate divides the total by the measured time: 20 runs of 1,000,000 steps in 2 seconds give
  // 10,000,000 a second.
  state.counters["instructions_per_second"] =
      benchmark::Counter(static_cast<double>(steps) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_Interpreted(benchmark::State& state) { run(state, false); }
void BM_Native(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_Interpreted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Native)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
