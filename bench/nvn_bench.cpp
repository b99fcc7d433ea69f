// NVN calls from guest code through their slots, in one run each: a call of
// hle_return_zero (nvnQueueFlush), a recorded setter, and a recorded draw,
// 200,000 in one recording (24 MB of commands streamed through the caches)
// or in recordings of 1,000 whose handles are finalized.
// The guest marks the start and end of its loop, so module start-up is not
// counted; the loop's own cost is in all three alike. The loop is timed on the
// thread's own CPU clock, since the shared machine's load stretches wall time.
// Each reports ns_per_call, and the recorded calls their ratio to the
// hle_return_zero call of the same process (run the three together).

#include <benchmark/benchmark.h>

#include <time.h>

#include <vector>

#include "qv-boot/hle/registry.h"
#include "qv-boot/loader/module_image.h"
#include "qv-boot/run/run.h"
#include "tests/support/guest/guest_module.h"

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
  void (*begin)(void*) = (void (*)(void*))get(0, "nvnCommandBufferBeginRecording");
  u64 (*end)(void*) = (u64 (*)(void*))get(0, "nvnCommandBufferEndRecording");
  void (*finalize)(void*, u64) = (void (*)(void*, u64))get(0, "nvnDeviceFinalizeCommandHandle");
  if (kind >= 2) {
    ((void (*)(void*, void*))get(0, "nvnCommandBufferInitialize"))(object, 0);
    begin(object);
  }
  qv_mark();
  if (kind == 3) {
    // A frame's worth per recording, its handle finalized: the list's memory is reused.
    for (u64 j = 0; j < 200; ++j) {
      for (u64 i = 0; i < 1000; ++i) call(object, 4, i, 3);
      finalize(0, end(object));
      begin(object);
    }
  } else {
    for (u64 i = 0; i < 200000; ++i) call(object, 4, i, 3);
  }
  qv_mark();
}
)";

std::vector<double> marks;  // thread CPU seconds

void mark(HleResult& r, qv::lift::Interpreter&) {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  marks.push_back(static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9);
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
    const double loop = marks[1] - marks[0];
    state.SetIterationTime(loop);
    seconds += loop;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCalls));
  static double return_zero_ns = 0;
  const double ns = seconds * 1e9 / static_cast<double>(state.iterations() * kCalls);
  state.counters["ns_per_call"] = ns;
  if (state.range(0) == 0) return_zero_ns = ns;
  else if (return_zero_ns > 0) state.counters["x_return_zero"] = ns / return_zero_ns;
  constexpr const char* kLabels[] = {"hle_return_zero", "recorded setter", "recorded draw", "recorded draw, 1,000 a list"};
  state.SetLabel(kLabels[state.range(0)]);
}
BENCHMARK(BM_NvnCallFromGuest)->DenseRange(0, 3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
