// Host-call overhead of the run driver: one guest loop of a 32-bit multiply-xor-shift hash that
// calls a registered host function every few iterations, run interpreter-only through
// run_module, beside the same loop calling an empty guest function instead (no host call). The
// difference in time per call between the two is the cost of one host call; the guest-call run
// set beside bench/loops/run.sh's interpreter figure gives the run driver's own cost.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "bench/thread_cpu.h"
#include "qv-boot/hle/registry.h"
#include "qv-boot/run/run.h"
#include "tests/support/guest/guest_module.h"

namespace {

using namespace qv;
using namespace qv::boot;

// nnMain runs 4,000,000 iterations of the hash; every `every` iterations it calls the host, or
// (for a negative argument) an empty guest function instead. A run needs some call: the run
// driver takes a dispatch that never leaves its code for a spinning thread.
constexpr std::string_view kSource = R"(
extern void host_tick(void);

static __attribute__((noinline)) void guest_tick(void) { __asm__ volatile(""); }

static unsigned hash_loop(unsigned n, unsigned every, int host, unsigned h) {
  unsigned next = every;
  for (unsigned i = 0; i < n; ++i) {
    h ^= i;
    h *= 16777619u;
    h ^= h >> 13;
    h += h << 5;
    if (i == next) {
      if (host) host_tick();
      else guest_tick();
      next += every;
    }
  }
  return h;
}

/* every > 0: the host is called every `every` iterations; every < 0: a guest function is. */
long nnMain(long every) {
  const unsigned n = (unsigned)(every < 0 ? -every : every);
  return (long)hash_loop(4000000u, n, every > 0, 2166136261u);
}
)";

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "host_call_bench: %s\n", why.c_str());
  std::exit(1);
}

struct Fixture {
  ModuleImage image;
  HleRegistry registry;
  RunOptions options;
};

Fixture& fixture() {
  static Fixture f = [] {
    Fixture f;
    auto module = testing::build_guest_module("host-call-bench", kSource);
    if (!module) die(module.error().text());
    auto image = load_module_dir(module->dir);
    if (!image) die(image.error().text());
    f.image = std::move(*image);
    registry_add(f.registry, "host_tick", hle_return_zero, "returns");
    const auto main = std::ranges::find(f.image.link.exports, "nnMain", &ExportSymbol::name);
    if (main == f.image.link.exports.end()) die("no nnMain");
    f.options.first_entry_name = "nnMain";
    f.options.first_entry = main->address;
    f.options.step_budget = UINT64_MAX;
    f.options.dispatch_budget = UINT64_MAX;
    f.options.scan_limit = 1024;
    f.options.heap_bytes = 0x100000;
    return f;
  }();
  return f;
}

void BM_HostCalls(benchmark::State& state) {
  Fixture& f = fixture();
  RunOptions options = f.options;
  options.initial_x0 = static_cast<uint64_t>(static_cast<int64_t>(state.range(0)));
  uint64_t steps = 0, calls = 0;
  for (auto _ : state) {
    auto report = run_module(f.image, options, f.registry);
    if (!report || !std::holds_alternative<stops::EntryReturned>(report->stop))
      die(report ? stop_reason_text(report->stop) : report.error().text());
    steps = report->steps;
    calls = report->host_calls;
  }
  state.counters["guest_instructions"] = static_cast<double>(steps);
  state.counters["host_calls"] = static_cast<double>(calls);
  state.counters["instructions_per_second"] =
      benchmark::Counter(static_cast<double>(steps) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["calls_per_second"] =
      benchmark::Counter(static_cast<double>(calls) * state.iterations(), benchmark::Counter::kIsRate);
}
// A call every 1,000, 100 and 10 iterations (about 10,000, 1,000 and 100 guest instructions
// apart): negative arguments call the guest function, positive ones the host. -100,000 is the
// loop that calls nothing: a guest call every 900,000 instructions only keeps a sole thread's
// dispatch below its budget.
BENCHMARK(BM_HostCalls)->Arg(-100000)->Arg(-1000)->Arg(1000)->Arg(-100)->Arg(100)->Arg(-10)->Arg(10)->Unit(benchmark::kMillisecond);

// The figure itself, from one run: each iteration runs the loop calling nothing, the loop with a
// guest call every 10 iterations and the one with a host call every 10, in turn, and the counters
// are the thread's CPU time per call above the loop calling nothing (host_call_ns, guest_call_ns).
void BM_CallAboveTheLoopCallingNothing(benchmark::State& state) {
  Fixture& f = fixture();
  auto timed = [&](int64_t every, uint64_t& calls) {
    RunOptions options = f.options;
    options.initial_x0 = static_cast<uint64_t>(every);
    const double start = bench::thread_cpu_seconds();
    auto report = run_module(f.image, options, f.registry);
    const double spent = bench::thread_cpu_seconds() - start;
    if (!report || !std::holds_alternative<stops::EntryReturned>(report->stop))
      die(report ? stop_reason_text(report->stop) : report.error().text());
    calls = report->calls;
    return spent;
  };
  double nothing = 0, guest = 0, host = 0;
  uint64_t nothing_calls = 0, guest_calls = 0, host_calls = 0;
  for (auto _ : state) {
    nothing += timed(-100000, nothing_calls);
    guest += timed(-10, guest_calls);
    host += timed(10, host_calls);
  }
  const double n = static_cast<double>(state.iterations());
  // The calls a run makes beyond those of the loop calling nothing (its 40 calls).
  state.counters["host_call_ns"] = (host - nothing) / n / static_cast<double>(host_calls - nothing_calls) * 1e9;
  state.counters["guest_call_ns"] = (guest - nothing) / n / static_cast<double>(guest_calls - nothing_calls) * 1e9;
}
BENCHMARK(BM_CallAboveTheLoopCallingNothing)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
