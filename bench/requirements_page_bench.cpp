// One frame of the Requirements page with its drawer open (every row of the
// table drawn twice over for the problems) through the headless host, in CPU
// time of the drawing thread.

#include <benchmark/benchmark.h>

#include "bench/page_bench.h"
#include "bench/thread_cpu.h"

#include "apps/tarnwick/pages/tests/page_host.h"
#include "apps/tarnwick/pages/tests/requirement_checks.h"
#include "tarnwick/gui/headless.h"

namespace {

using namespace tarnwick;

using qv::bench::thread_cpu_seconds;

void BM_RequirementsFrame(benchmark::State& state) {
  auto host = qv::bench::open_window(state);
  if (!host) return;
  auto checks = test::checks_for(test::PageState::SdkMissing);
  test::check_of(checks, RequirementKind::cmake).status = DependencyStatus::too_old("/opt/old/cmake", "3.22.1");
  test::check_of(checks, RequirementKind::nasm).status = DependencyStatus::missing();
  set_dependency_checker([checks] { return checks; });
  run_dependency_check();
  LauncherApp app;
  app.page = Page::Requirements;
  app.winget = true;
  app.config.theme = Theme(state.range(0));
  auto draw = [&] { test::draw_page_area(app); };
  for (int i = 0; i < 3; ++i) host->frame(draw);
  gui::AccessTree& tree = host->context().tree();
  const gui::AccessNode* bar = tree.find(gui::Role::Button, "All dependencies");
  if (!bar || !tree.request_for(*bar)) {
    state.SkipWithError("no drawer to open");
    return;
  }
  for (int i = 0; i < 30; ++i) host->frame(draw);
  bar = tree.find(gui::Role::Button, "All dependencies");
  if (!bar || !bar->selected) {
    state.SkipWithError("the drawer did not open");
    return;
  }
  for (auto _ : state) {
    const double before = thread_cpu_seconds();
    host->frame(draw);
    state.SetIterationTime(thread_cpu_seconds() - before);
  }
  // What one frame drew: every widget the access tree recorded.
  state.counters["widgets"] = double(tree.nodes().size());
  set_dependency_checker({});
}
BENCHMARK(BM_RequirementsFrame)
    ->Arg(int(Theme::Velkin))
    ->Arg(int(Theme::Arcade))
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
