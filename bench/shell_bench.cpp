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

// A busy frame: six tasks of ten steps, 200 activity lines, the pinned
// activity panel, an overview popup, the first-run guide and five toasts.
void BM_ShellFrameBusy(benchmark::State& state) {
  auto host = gui::HeadlessHost::create(1440, 900);
  if (!host) {
    state.SkipWithError(host.error().text().c_str());
    return;
  }
  (*host)->context().make_current();
  LauncherApp app = app_new({"tarnwick"});
  auto draw = [&] { app_update(app); };
  for (int i = 0; i < 60; ++i) (*host)->frame(draw);
  app.toasts.clear();
  constexpr TaskKind kKinds[] = {TaskKind::Decode, TaskKind::Pipeline, TaskKind::Boot,
                                 TaskKind::Engine, TaskKind::Repair,   TaskKind::Engine};
  for (TaskKind kind : kKinds) {
    TaskSlot slot;
    slot.kind = kind;
    slot.started = Clock::now();
    slot.state = std::make_shared<SharedTaskState>();
    slot.cancel = std::make_shared<std::atomic<bool>>(false);
    slot.progress = std::make_shared<std::atomic<uint64_t>>(0);
    for (int i = 0; i < 10; ++i) {
      TaskStep step;
      step.label = "Compiling shard";
      step.detail = "clang-cl -O2 shard_0042.c";
      step.state = i < 4 ? StepState::Done : i == 4 ? StepState::Active : StepState::Pending;
      slot.state->state.steps.push_back(step);
    }
    slot.state->state.current = "Compiling shard 42 of 120 [clang-cl]";
    app.tasks.push_back(std::move(slot));
  }
  for (int i = 0; i < 200; ++i) log_activity(app, "Launcher started and checked the game folder", Tone::Info);
  app.activity_pinned = true;
  app.overview_popup = OverviewPopup::QuickHelp;
  app.config.onboarding = Onboarding{};
  app.config.onboarding.introduced = true;
  for (int i = 0; i < 5; ++i) show_toast(app, "Settings saved", Tone::Success);
  for (int i = 0; i < 10; ++i) (*host)->frame(draw);
  for (auto _ : state) {
    for (Toast& t : app.toasts) t.expires_at = Clock::now() + std::chrono::seconds(60);
    const double before = thread_cpu_seconds();
    (*host)->frame(draw);
    state.SetIterationTime(thread_cpu_seconds() - before);
  }
  for (TaskSlot& s : app.tasks) s.state->state.finished = true;
  app.tasks.clear();
}
BENCHMARK(BM_ShellFrameBusy)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
