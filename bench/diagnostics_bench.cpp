// The Diagnostics page and the report bundle: one headless frame of each tab
// over a full session (200 activity entries, 2,000 task log lines, a boot
// report with 2,000 imports and 512 events), with and without a filter, in
// CPU time of the drawing thread; and `create_report` over 12 task logs of
// 8 MiB against `zip -r -6` of the same folder, wall time, same run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <random>

#include <fmt/format.h>
#include <imgui.h>

#include "bench/page_bench.h"
#include "bench/thread_cpu.h"
#include "qv-platform/process.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/diagnostics/report.h"
#include "tarnwick/gui/headless.h"
#include "tarnwick/pages/diagnostics.h"
#include "tarnwick/app/app.h"
#include "tarnwick/tasks/task_log.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;
using qv::bench::thread_cpu_seconds;

qv::boot::RunReport full_run_report() {
  qv::boot::RunReport run;
  run.phase = "main";
  run.phases = {"load", "link", "start", "main"};
  run.steps = 123'456'789;
  for (int i = 0; i < 8; ++i) run.thread_states.push_back(fmt::format("thread {} waiting on 0x{:x}", i, 0x7800001000 + i));
  for (int i = 0; i < 2000; ++i)
    run.import_calls.push_back({fmt::format("_ZN2nn2fs{}Function{}Ev", 6 + i % 4, i), uint64_t(i * 7), 0x7100001000u + i});
  for (int i = 0; i < 512; ++i) {
    run.host_log.push_back(fmt::format("host: service {} answered request {} with 0x{:x}", i % 40, i, i * 16));
    run.recent.push_back(fmt::format("call _ZN2nn2os{}WaitEv from 0x{:x}", i % 9, 0x7100002000 + i * 4));
  }
  return run;
}

// tab: 0 Runtime, 1 Activity log; filter: 0 none, 1 a word in some rows.
void BM_DiagnosticsFrame(benchmark::State& state) {
  test::LauncherEnv env;
  auto host = qv::bench::open_window(state);
  if (!host) return;
  LauncherApp app;
  app.data_dir = data_dir();
  for (int i = 0; i < 200; ++i)
    app.activity.push_back({fmt::format("12:{:02}:{:02} UTC", i / 60, i % 60), fmt::format("Task {} finished", i),
                            Tone::Plain});
  for (int i = 0; i < 2000; ++i)
    app.last_task_lines.push_back(fmt::format("[{:04}] cl /c shard_{:04}.c /O2 /Fo shard_{:04}.obj", i, i, i));
  app.boot_report = full_run_report();
  app.diagnostics_tab = state.range(0) == 0 ? DiagnosticsTab::Runtime : DiagnosticsTab::ActivityLog;
  app.diagnostics_filter = state.range(1) ? "Function1" : "";
  if (state.range(1) && state.range(0) == 1) app.diagnostics_filter = "shard_1";
  const Palette p = palette_for(app.config.theme);
  auto draw = [&] {
    qv::bench::full_window("##diagnostics", [&] {
      diagnostics_page(app, p);
    });
  };
  qv::bench::time_frames(state, *host, draw);
}
BENCHMARK(BM_DiagnosticsFrame)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// Log text that compresses about as a build log does.
std::string log_text(size_t bytes, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string text;
  text.reserve(bytes + 128);
  while (text.size() < bytes)
    text += fmt::format("[{:06}] cl /c shard_{:05}.c /O2 /Fo shard_{:05}.obj: {} warnings, {:#x}\n", text.size() % 999983,
                        rng() % 40000, rng() % 40000, rng() % 7, rng());
  text.resize(bytes);
  return text;
}

double wall_seconds(auto&& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Arg 0: create_report; 1: zip -r -6 of the logs folder. Wall time.
void BM_ReportOf12Logs(benchmark::State& state) {
  test::LauncherEnv env;
  const fs::path data = *data_dir();
  const fs::path logs = logs_dir();
  fs::create_directories(logs);
  for (uint32_t i = 0; i < 12; ++i)
    std::ofstream(logs / fmt::format("task-{:02}.log", i), std::ios::binary) << log_text(kBundleCopyLimit, i);
  const Config config;
  ReportFacts facts;
  facts.config = &config;
  const fs::path reports = data / "reports";
  for (auto _ : state) {
    double seconds = 0;
    if (state.range(0) == 0) {
      seconds = wall_seconds([&] {
        auto made = create_report(facts, "bench", std::chrono::system_clock::now());
        if (!made || made->extension() != ".zip") state.SkipWithError("no zip was made");
      });
    } else {
      const fs::path zip = data / "zip-r.zip";
      qv::platform::ProcessOptions o;
      o.argv = {"zip", "-q", "-r", "-6", zip.string(), logs.filename().string()};
      o.working_dir = logs.parent_path();
      seconds = wall_seconds([&] {
        auto done = qv::platform::run(std::move(o));
        if (!done || !done->status.success()) state.SkipWithError("zip failed");
      });
      fs::remove(zip);
    }
    state.SetIterationTime(seconds);
    std::error_code ec;
    fs::remove_all(reports, ec);
  }
}
BENCHMARK(BM_ReportOf12Logs)->Arg(0)->Arg(1)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
