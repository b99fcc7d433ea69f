// One frame of the empty shell (title bar, rail, page frame, overlays)
// through the headless host, in CPU time of the drawing thread.

#include <benchmark/benchmark.h>

#include "bench/thread_cpu.h"

#include "tarnwick/gui/headless.h"
#include "tarnwick/shell/app.h"

namespace {

using namespace tarnwick;

using qv::bench::thread_cpu_seconds;

void BM_ShellFrame(benchmark::State& state) {
  auto host = gui::HeadlessHost::create(1440, 900);
  if (!host) {
    state.SkipWithError(host.error().text().c_str());
    return;
  }
  (*host)->context().make_current();
  LauncherApp app = app_new({"tarnwick", "--page", "game-setup"});
  app.config.theme = Theme(state.range(0));
  auto draw = [&] { app_update(app); };
  for (int i = 0; i < 60; ++i) (*host)->frame(draw);  // settle, harvest the start-up task
  app.toasts.clear();
  for (auto _ : state) {
    const double before = thread_cpu_seconds();
    (*host)->frame(draw);
    state.SetIterationTime(thread_cpu_seconds() - before);
  }
}
BENCHMARK(BM_ShellFrame)->Arg(int(Theme::Velkin))->Arg(int(Theme::Arcade))->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
