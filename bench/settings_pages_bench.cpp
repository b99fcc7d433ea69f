// One frame of the settings pages through the headless host, in CPU time of
// the drawing thread: the Graphics page's Standard view, its Advanced view
// with every drawer open (the upscaler DLL probes, applied.json and the
// engine read-back included), and the Audio page; and the memory facts,
// gathered with a 256 MiB engine log and taken from the cache.

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/page_bench.h"
#include "bench/thread_cpu.h"

#include "apps/tarnwick/pages/tests/settings_pages_draw.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/engine/engine_settings.h"
#include "tarnwick/gui/headless.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
using qv::bench::thread_cpu_seconds;
namespace fs = std::filesystem;

// A play folder as after a Play: ravk.ini, controls.ini and applied.json.
void played(const test::LauncherEnv& env, const Graphics& g) {
  const fs::path play = env.per_user() / "play";
  fs::create_directories(play);
  std::ofstream(play / "ravk.ini") << "[engine]\nbuilt_by = 0.1.40\n";
  AppliedKeys applied;
  (void)write_engine_ini(play, g, 1.0f, UpscalerDlls{}, applied);
  write_applied_keys(applied);
}

void open_drawer(gui::HeadlessHost& host, std::string_view title, const std::function<void()>& draw) {
  gui::AccessTree& tree = host.context().tree();
  const gui::AccessNode* n = tree.find(gui::Role::Button, title);
  if (n && !n->selected && tree.request_for(*n)) {
    host.frame(draw);
    host.frame(draw);
  }
}

void page_frame(benchmark::State& state, Page page, InterfaceMode mode) {
  test::LauncherEnv env;
  auto host = qv::bench::open_window(state);
  if (!host) return;
  LauncherApp app;
  app.page = page;
  app.config.interface_mode = mode;
  played(env, app.config.graphics);
  auto draw = [&] { test::draw_settings_page(app); };
  for (int i = 0; i < 3; ++i) host->frame(draw);
  for (std::string_view title : {"Memory profile", "Shader compilation (CPU)", "What the game will start with"})
    open_drawer(*host, title, draw);
  for (auto _ : state) {
    const double before = thread_cpu_seconds();
    host->frame(draw);
    state.SetIterationTime(thread_cpu_seconds() - before);
  }
}

void BM_GraphicsStandardFrame(benchmark::State& state) { page_frame(state, Page::Graphics, InterfaceMode::Standard); }
void BM_GraphicsAdvancedFrame(benchmark::State& state) { page_frame(state, Page::Graphics, InterfaceMode::Advanced); }
void BM_AudioFrame(benchmark::State& state) { page_frame(state, Page::Audio, InterfaceMode::Standard); }
BENCHMARK(BM_GraphicsStandardFrame)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GraphicsAdvancedFrame)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AudioFrame)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A long session's log: start-up lines, then 256 MiB of frame lines with a
// video-memory report now and then.
void BM_MemoryFactsUncached(benchmark::State& state) {
  test::LauncherEnv env;
  const fs::path log = env.per_user() / "play" / "ravk.log";
  fs::create_directories(log.parent_path());
  {
    std::ofstream out(log, std::ios::binary);
    out << "[gfx] using GPU 0: Bench iGPU (driver 1)\n[gfx] integrated GPU\n";
    const std::string line(119, 'f');
    for (uint64_t written = 0, n = 0; written < (uint64_t{256} << 20); written += 120, ++n) {
      if (n % 100000 == 0) out << "[gfx] video memory: 2.5 GB in use of a 4.0 GB budget\n";
      out << line << '\n';
    }
  }
  for (auto _ : state) {
    const double before = thread_cpu_seconds();
    benchmark::DoNotOptimize(gather_memory_facts(log));
    state.SetIterationTime(thread_cpu_seconds() - before);
  }
}
BENCHMARK(BM_MemoryFactsUncached)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_MemoryFactsCached(benchmark::State& state) {
  benchmark::DoNotOptimize(memory_facts());
  for (auto _ : state) benchmark::DoNotOptimize(memory_facts());
}
BENCHMARK(BM_MemoryFactsCached)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
