// The boot test against the bare runtime on the same module and budget: what
// boot_run adds around run_module (loading the folder, the task steps, the
// save copy, last-boot.json) should be lost in the run itself.
#include <filesystem>

#include <benchmark/benchmark.h>

#include "qv-boot/hle/registry.h"
#include "qv-boot/run/run.h"
#include "tarnwick/gamedata/boot.h"
#include "tarnwick/gamedata/boot_report.h"
#include "tarnwick/tasks/tasks.h"
#include "tests/support/guest/guest_module.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;

constexpr uint64_t kSteps = 20'000'000;

// A guest that calls a host function for ever: the budget ends each run.
constexpr std::string_view kLoopSource = R"(
extern unsigned long strlen(const char* s);
volatile unsigned long sink;
__attribute__((section(".text.qv_entry"), visibility("hidden"))) void entry(void) {
  for (;;) sink += strlen("tick");
}
)";

const fs::path& module_dir() {
  static const fs::path dir = [] {
    auto m = qv::boot::testing::build_guest_module("boot-bench-loop", kLoopSource);
    if (!m) {
      fmt::print(stderr, "{}\n", m.error().text());
      std::exit(1);
    }
    return m->dir;
  }();
  return dir;
}

BootJob bench_job() {
  BootJob job;
  job.language = "en-US";
  job.user_name = "Player";
  job.decoded = module_dir();
  job.max_steps = kSteps;
  job.heap_mib = 64;
  return job;
}

TaskCtx fresh_ctx() {
  TaskCtx ctx{std::make_shared<SharedTaskState>(), std::make_shared<std::atomic<bool>>(false),
              std::make_shared<TaskLog>(), std::make_shared<std::atomic<uint64_t>>(0)};
  ctx.state->state.steps.resize(2);
  return ctx;
}

// The runtime alone: the same image, options and registry building boot_run times.
void BM_RunModule(benchmark::State& state) {
  const BootJob job = bench_job();
  const auto image = qv::boot::load_module_dir(module_dir()).value();
  const TaskCtx ctx = fresh_ctx();
  const auto options = boot_run_options(job, qv::boot::entry_points(image), {{}, std::nullopt, ctx.cancel, ctx.progress});
  uint64_t steps = 0;
  for (auto _ : state) {
    const qv::boot::HleRegistry registry = qv::boot::build_registry();
    auto report = qv::boot::run_module(image, options, registry);
    steps += report->steps;
  }
  state.counters["instructions/s"] = benchmark::Counter(double(steps), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RunModule)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The whole boot test; with a data folder it also copies the (empty) saves and writes last-boot.json.
void BM_BootRun(benchmark::State& state) {
  const BootJob job = bench_job();
  const bool with_data = state.range(0) != 0;
  const fs::path data = fs::temp_directory_path() / "qv-boot-bench-data";
  fs::create_directories(data);
  uint64_t steps = 0;
  for (auto _ : state) {
    const TaskCtx ctx = fresh_ctx();
    BootResult result = boot_run_in(job, ctx, with_data ? std::optional(data) : std::nullopt);
    steps += std::get<BootOutput>(result).report.steps;
  }
  state.counters["instructions/s"] = benchmark::Counter(double(steps), benchmark::Counter::kIsRate);
  fs::remove_all(data);
}
BENCHMARK(BM_BootRun)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// What a data folder adds to each run, alone: the fresh save copy (of an empty
// save folder) and last-boot.json written through a temporary, both synced.
void BM_BootFiles(benchmark::State& state) {
  const fs::path data = fs::temp_directory_path() / "qv-boot-bench-files";
  fs::create_directories(data);
  const TaskCtx ctx = fresh_ctx();
  const auto report = std::get<BootOutput>(boot_run_in(bench_job(), ctx, std::nullopt)).report;
  for (auto _ : state) {
    benchmark::DoNotOptimize(prepare_boot_save(data));
    benchmark::DoNotOptimize(write_boot_report(data, report));
  }
  fs::remove_all(data);
}
BENCHMARK(BM_BootFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
