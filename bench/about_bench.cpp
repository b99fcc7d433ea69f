// CPU time of one frame of the About page (the credits line laid out anew
// every frame) and of the Troubleshooter with 200 task logs in the logs
// folder its facts list, through the headless host on the drawing thread.

#include <benchmark/benchmark.h>

#include <imgui.h>

#include <fmt/format.h>

#include "bench/page_bench.h"
#include "bench/thread_cpu.h"
#include "tarnwick/gui/headless.h"
#include "tarnwick/pages/about.h"
#include "tarnwick/pages/troubleshooter.h"
#include "tarnwick/app/app.h"
#include "tarnwick/tasks/task_log.h"
#include "tests/support/launcher_env.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;
using qv::bench::thread_cpu_seconds;

template <class Draw>
void page_frames(benchmark::State& state, Draw draw_page) {
  auto host = qv::bench::open_window(state, 1440, 3000);
  if (!host) return;
  LauncherApp app;
  const Palette p = palette_for(app.config.theme);
  auto draw = [&] {
    qv::bench::full_window("##page", [&] {
      draw_page(app, p);
    });
  };
  qv::bench::time_frames(state, *host, draw, 10);
}

void BM_AboutFrame(benchmark::State& state) {
  tarnwick::test::LauncherEnv env;
  page_frames(state, [](LauncherApp& app, const Palette& p) { about_page(app, p); });
}
BENCHMARK(BM_AboutFrame)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_TroubleshooterFrame(benchmark::State& state) {
  tarnwick::test::LauncherEnv env;
  const auto logs = logs_dir();
  std::filesystem::create_directories(logs);
  for (int i = 0; i < 200; ++i)
    qv::test::write_file(logs / fmt::format("engine-2026-01-01 00.00.{:03}.log", i), "a task's output\n");
  page_frames(state, [](LauncherApp& app, const Palette& p) { troubleshooter_page(app, p); });
}
BENCHMARK(BM_TroubleshooterFrame)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
