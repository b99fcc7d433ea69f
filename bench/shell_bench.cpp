// One frame of the empty shell (title bar, rail, page frame, overlays)
// through the headless host, in CPU time of the drawing thread; a busy frame
// with the duplicate-id check off and on, and the check alone; the Overview
// over a full data folder, and over a built game with 20 code mods; and the
// start-up scan and the settings read-back.

#include <benchmark/benchmark.h>

#include "bench/page_bench.h"
#include "bench/thread_cpu.h"

#include <algorithm>
#include <fstream>
#include <thread>

#include <imgui.h>

#include <fmt/format.h>

#include "apps/tarnwick/pages/tests/code_mods_fixture.h"
#include "apps/tarnwick/pages/tests/requirement_checks.h"
#include "qv-core/files.h"
#include "qv-platform/background_value.h"
#include "tarnwick/engine/engine_settings.h"
#include "tarnwick/gui/headless.h"
#include "tarnwick/pages/overview.h"
#include "tarnwick/app/app.h"
#include "tarnwick/app/checklist.h"
#include "tarnwick/shell/engine_readback.h"
#include "tarnwick/shell/startup_scan.h"
#include "tarnwick/shell/shell.h"
#include "tests/support/engine_stand_in.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;

using qv::bench::thread_cpu_seconds;

void BM_ShellFrame(benchmark::State& state) {
  auto host = qv::bench::open_window(state);
  if (!host) return;
  LauncherApp app = app_new({"tarnwick", "--page", "game-setup"});
  app.config.theme = Theme(state.range(0));
  auto draw = [&] { app_update(app); };
  for (int i = 0; i < 60; ++i) host->frame(draw);  // settle, harvest the start-up task
  app.toasts.clear();
  for (auto _ : state) {
    const double before = thread_cpu_seconds();
    host->frame(draw);
    state.SetIterationTime(thread_cpu_seconds() - before);
  }
}
BENCHMARK(BM_ShellFrame)->Arg(int(Theme::Velkin))->Arg(int(Theme::Arcade))->UseManualTime()->Unit(benchmark::kMicrosecond);

void ignore_clash(const gui::IdClash&) {}

// A busy frame: six tasks of ten steps, 200 activity lines, the pinned
// activity panel, an overview popup, the first-run guide and five toasts.
void make_busy(LauncherApp& app, gui::HeadlessHost& host) {
  auto draw = [&] { app_update(app); };
  for (int i = 0; i < 60; ++i) host.frame(draw);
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
  for (int i = 0; i < 10; ++i) host.frame(draw);
}

void end_busy(LauncherApp& app) {
  for (TaskSlot& s : app.tasks) s.state->state.finished = true;
  app.tasks.clear();
}

// The busy frame; with the argument 1 the frame's duplicate-id check runs, as in the tests.
void BM_ShellFrameBusy(benchmark::State& state) {
  auto host = qv::bench::open_window(state);
  if (!host) return;
  LauncherApp app = app_new({"tarnwick"});
  auto draw = [&] { app_update(app); };
  make_busy(app, *host);
  gui::set_clash_handler(state.range(0) ? &ignore_clash : nullptr);
  for (auto _ : state) {
    for (Toast& t : app.toasts) t.expires_at = Clock::now() + std::chrono::seconds(60);
    const double before = thread_cpu_seconds();
    host->frame(draw);
    state.SetIterationTime(thread_cpu_seconds() - before);
  }
  gui::set_clash_handler(nullptr);
  state.counters["nodes"] = double(host->context().tree().nodes().size());
  end_busy(app);
}
BENCHMARK(BM_ShellFrameBusy)->ArgName("id_check")->Arg(0)->Arg(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The duplicate-id check alone over the busy frame's access tree: the part
// of the frame the check adds, too small to read off two noisy frame times.
void BM_IdCheckOfBusyFrame(benchmark::State& state) {
  auto host = qv::bench::open_window(state);
  if (!host) return;
  LauncherApp app = app_new({"tarnwick"});
  make_busy(app, *host);
  const std::vector<gui::AccessNode> nodes = host->context().tree().nodes();
  std::vector<gui::IdClash> clashes;
  for (auto _ : state) {
    clashes.clear();
    gui::find_clashes(nodes, clashes);
    benchmark::DoNotOptimize(clashes.data());
  }
  state.counters["nodes"] = double(nodes.size());
  end_busy(app);
}
BENCHMARK(BM_IdCheckOfBusyFrame)->Repetitions(5)->Unit(benchmark::kMicrosecond);


namespace fs = std::filesystem;

// A portable launcher with a built stand-in engine, 3 save profiles, 40 mods
// (one disabled), 30 cheats switched on and the 15 checks in the snapshot.
struct FullLauncher {
  test::LauncherEnv env;
  fs::path data = env.launcher() / "data";
  FullLauncher() {
    std::ofstream(env.launcher() / "portable.txt");
    test::make_stand_in_engine(env.launcher() / "engine" / "ravk-recomp", {.built = true});
    qv::test::write_file(data / "play" / "ravk.ini", "[engine]\nbuilt_by = 0.1.40\n");
    for (int i = 0; i < 3; ++i) qv::test::write_file(data / "save" / "profiles" / fmt::format("profile-{}", i) / "save" / "slot", "s");
    for (int i = 0; i < 40; ++i)
      qv::test::write_file(data / "play" / "mods" / fmt::format("{}mod-{:02}", i == 0 ? "_" : "", i) / "romfs" / "file", "m");
    std::string enabled = "[";
    for (int i = 0; i < 30; ++i) enabled += fmt::format("{}\"cheat-{}\"", i ? "," : "", i);
    qv::test::write_file(data / "play" / "cheats" / "enabled.json", enabled + "]");
    set_dependency_checker([] { return test::all_found_checks(); });
    run_dependency_check();
  }
  ~FullLauncher() { set_dependency_checker({}); }
};

// The Overview's body alone, with the checklist built as often as the frame builds it.
void BM_OverviewFrame(benchmark::State& state) {
  FullLauncher launcher;
  auto host = qv::bench::open_window(state);
  if (!host) return;
  LauncherApp app;
  app.data_dir = launcher.data;
  app.game_report.exefs = launcher.env.root() / "exefs";
  app.game_report.romfs = launcher.env.root() / "romfs";
  auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1120, 900));
    ImGui::Begin("##overview", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    overview_page(app);
    ImGui::End();
  };
  qv::bench::time_frames(state, *host, draw, 10);
}
BENCHMARK(BM_OverviewFrame)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The Overview over a built game with 20 code mods, each with three site
// files of 100 sites the built game lacks, so the hero card shows its
// hook-site warning, which is worked out again every 2 s. Frames come at the
// launcher's pace (16 ms apart, the wait untimed) for 6 s, so the slowest
// frame, a counter, is one that meets a new look.
void BM_OverviewCodeModsFrame(benchmark::State& state) {
  test::LauncherEnv env;
  std::ofstream(env.launcher() / "portable.txt");
  const fs::path engine = test::make_stand_in_engine(env.launcher() / "engine" / "ravk-recomp", {.built = true});
  test::write_built_main_and_lists(engine);
  const fs::path data = env.launcher() / "data";
  qv::test::write_file(data / "play" / "ravk.ini", "[engine]\nbuilt_by = 0.1.40\n");
  for (int m = 0; m < 20; ++m) test::write_code_mod(data / "play" / "mods", fmt::format("Code {:02}", m), 3, 100);
  set_dependency_checker([] { return test::all_found_checks(); });
  run_dependency_check();
  auto host = qv::bench::open_window(state);
  if (host) {
    LauncherApp app;
    app.data_dir = data;
    app.game_report.exefs = env.root() / "exefs";
    app.game_report.romfs = env.root() / "romfs";
    auto draw = [&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(1120, 900));
      ImGui::Begin("##overview", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
      overview_page(app);
      ImGui::End();
    };
    for (int i = 0; i < 10; ++i) host->frame(draw);
    qv::platform::set_background_values_awaited(false);
    double worst = 0;
    for (auto _ : state) {
      std::this_thread::sleep_for(std::chrono::milliseconds(16));
      const double before = thread_cpu_seconds();
      host->frame(draw);
      const double took = thread_cpu_seconds() - before;
      worst = std::max(worst, took);
      state.SetIterationTime(took);
    }
    qv::platform::set_background_values_awaited(true);
    state.counters["worst_frame_ms"] = worst * 1e3;
  }
  set_dependency_checker({});
}
BENCHMARK(BM_OverviewCodeModsFrame)->Iterations(375)->UseManualTime()->Unit(benchmark::kMicrosecond);

// setup_checklist alone, as the Overview, the hero card and the rail call it.
void BM_SetupChecklist(benchmark::State& state) {
  FullLauncher launcher;
  LauncherApp app;
  app.data_dir = launcher.data;
  for (auto _ : state) benchmark::DoNotOptimize(setup_checklist(app));
}
BENCHMARK(BM_SetupChecklist)->Unit(benchmark::kMicrosecond);

// Start-up: the reuse scan over 300 sibling entries, then the build stamp.
void BM_ReuseScanAndStamp(benchmark::State& state) {
  FullLauncher launcher;
  const fs::path root = launcher.env.root();
  for (int i = 0; i < 300; ++i) {
    if (i % 3 == 0) qv::test::write_file(root / fmt::format("file-{}", i), "x");
    else fs::create_directories(root / fmt::format("copy-{}", i) / "data");
  }
  for (int i = 0; i < 4; ++i)
    test::make_stand_in_engine(root / fmt::format("copy-{}", i * 3 + 1) / "engine" / "ravk-recomp", {.built = true});
  fs::remove(built_game_exe_path(launcher.env.launcher() / "engine" / "ravk-recomp"));
  // A stamp that is rewritten every time: its game always newer than the ini.
  const fs::path ini = launcher.data / "play" / "ravk.ini", exe = root / "ravk.exe";
  qv::test::write_file(exe, "game");
  fs::last_write_time(exe, fs::file_time_type::clock::now() + std::chrono::hours(24 * 365));
  const Config config;
  for (auto _ : state) {
    const double before = thread_cpu_seconds();
    benchmark::DoNotOptimize(find_reuse_offer(config));
    refresh_built_by(ini, exe);
    state.SetIterationTime(thread_cpu_seconds() - before);
  }
}
BENCHMARK(BM_ReuseScanAndStamp)->UseManualTime()->Unit(benchmark::kMillisecond);

// One read-back that is due: files read (past their one-second cache) and the key table walked.
void BM_AdoptEngineChanges(benchmark::State& state) {
  FullLauncher launcher;
  LauncherApp app;
  app.data_dir = launcher.data;
  AppliedKeys applied;
  if (!write_engine_ini(launcher.data / "play", app.config.graphics, app.config.audio.master, applied)) {
    state.SkipWithError("writing ravk.ini");
    return;
  }
  write_applied_keys(applied);
  uint64_t now_ms = 1'800'000'000'000;
  for (auto _ : state) {
    reset_engine_readback();
    const double before = thread_cpu_seconds();
    benchmark::DoNotOptimize(adopt_engine_changes(app, now_ms += 1000));
    state.SetIterationTime(thread_cpu_seconds() - before);
  }
}
BENCHMARK(BM_AdoptEngineChanges)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
