// NVN calls from guest code through their slots, in one run each: a call of
// hle_return_zero (nvnQueueFlush), a recorded setter and a recorded draw.
// The guest marks the start and end of its loop, so module start-up is not
// counted; the loop's own cost is in all three alike. Each reports ns_per_call,
// and the recorded calls their ratio to the hle_return_zero call of the same
// process (run the three together).

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "libs/qv-boot/tests/posix/guest_module.h"
#include "qv-boot/hle.h"
#include "qv-boot/lib.h"
#include "qv-boot/run.h"

namespace {

using namespace qv::boot;

constexpr uint64_t kCalls = 200'000;

constexpr std::string_view kSource = R"(
typedef unsigned long u64;
extern void qv_mark(void);
extern void* nvnBootstrapLoader(const char* name);
typedef void* (*GetProcAddress)(void* device, const char* name);
typedef void (*Call)(void* object, u64 a, u64 b, u64 c);
static char object[256];

void loop(u64 kind) {
  GetProcAddress get = (GetProcAddress)nvnBootstrapLoader("nvnDeviceGetProcAddress");
  Call call = (Call)get(0, kind == 0 ? "nvnQueueFlush" : kind == 1 ? "nvnSamplerBuilderSetLodClamp"
                                                                   : "nvnCommandBufferDrawArrays");
  if (kind == 2) {
    ((void (*)(void*, void*))get(0, "nvnCommandBufferInitialize"))(object, 0);
    ((void (*)(void*))get(0, "nvnCommandBufferBeginRecording"))(object);
  }
  qv_mark();
  for (u64 i = 0; i < 200000; ++i) call(object, 4, i, 3);
  qv_mark();
}
)";

std::vector<std::chrono::steady_clock::time_point> marks;

void mark(HleResult& r, qv::lift::Interpreter&) {
  marks.push_back(std::chrono::steady_clock::now());
  r = HleResult::Ok{0};
}

void BM_NvnCallFromGuest(benchmark::State& state) {
  static const auto image = [] {
    auto module = testing::build_guest_module("nvn-bench", kSource);
    if (!module) throw std::runtime_error(module.error().text());
    return load_module_dir(module->dir).value();
  }();
  HleRegistry registry = build_registry();
  registry_add(registry, "qv_mark", mark, "times the loop");
  RunOptions o;
  o.first_entry_name = "loop";
  o.first_entry = std::ranges::find(image.link.exports, "loop", &ExportSymbol::name)->address;
  o.initial_x0 = static_cast<uint64_t>(state.range(0));
  o.step_budget = 100'000'000;
  o.heap_bytes = 0x100000;
  double seconds = 0;
  for (auto _ : state) {
    marks.clear();
    auto report = run_module(image, o, registry);
    if (!report || marks.size() != 2) {
      state.SkipWithError("the run did not reach both marks");
      return;
    }
    const std::chrono::duration<double> loop = marks[1] - marks[0];
    state.SetIterationTime(loop.count());
    seconds += loop.count();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCalls));
  static double return_zero_ns = 0;
  const double ns = seconds * 1e9 / static_cast<double>(state.iterations() * kCalls);
  state.counters["ns_per_call"] = ns;
  if (state.range(0) == 0) return_zero_ns = ns;
  else if (return_zero_ns > 0) state.counters["x_return_zero"] = ns / return_zero_ns;
  state.SetLabel(state.range(0) == 0 ? "hle_return_zero" : state.range(0) == 1 ? "recorded setter" : "recorded draw");
}
BENCHMARK(BM_NvnCallFromGuest)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
