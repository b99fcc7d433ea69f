// One frame of the page area for each page body the router draws itself,
// through the headless host, in CPU time of the drawing thread; and the same
// frame with the page's route drawing nothing, so a body's own share is the
// difference. Whatever its owners' sections draw in this build is included.

#include <benchmark/benchmark.h>

#include "bench/page_bench.h"
#include "bench/thread_cpu.h"

#include "apps/tarnwick/pages/tests/page_host.h"
#include "tarnwick/gui/headless.h"
#include "tarnwick/shell/page_frame.h"

namespace {

using namespace tarnwick;

using qv::bench::thread_cpu_seconds;

// Every optional card of the page shown.
void fill(LauncherApp& app) {
  app.game_report.nup_package = "/games/game.nup";
  app.game_report.exefs_dir = qv::format::ExefsDir{"/games/exefs", {}, false};
  app.game_report.title = GameTitle{"Harrowmere", "1.0.2"};
  app.last_task_lines.assign(40, "a line the last task wrote");
}

void page_frame(benchmark::State& state, bool empty_route) {
  auto host = qv::bench::open_window(state);
  if (!host) return;
  LauncherApp app;
  fill(app);
  app.page = Page(state.range(0));
  const PageRoutes saved = page_routes();
  if (empty_route) page_routes()[page_route(app.page, app.config.interface_mode)].draw = {};
  auto draw = [&] { test::draw_page_area(app); };
  qv::bench::time_frames(state, *host, draw, 5);
  page_routes() = saved;
}

void BM_PageBodyFrame(benchmark::State& state) { page_frame(state, false); }
void BM_PageBodyEmptyRoute(benchmark::State& state) { page_frame(state, true); }

void pages(benchmark::internal::Benchmark* b) {
  for (Page p : {Page::GameSetup, Page::Recompilation, Page::Graphics, Page::Audio, Page::GameLog}) b->Arg(int(p));
  b->UseManualTime()->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_PageBodyFrame)->Apply(pages);
BENCHMARK(BM_PageBodyEmptyRoute)->Apply(pages);

}  // namespace

BENCHMARK_MAIN();
