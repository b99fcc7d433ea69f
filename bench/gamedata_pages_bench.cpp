// One frame of the Game Setup, Recompilation and Troubleshooter cards, drawn
// as the router stacks them, through the headless host, in CPU time of the
// drawing thread: Game Setup with 40 check rows, 12 modules and a detect
// running; Recompilation with a running pipeline and 2,000 log lines; the
// readiness checklist. Each looks the engine folder up, as its frame does.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <imgui.h>

#include "bench/page_bench.h"
#include "bench/thread_cpu.h"

#include "tarnwick/data/engine_folder.h"
#include "tarnwick/gui/headless.h"
#include "tarnwick/pages/recompile.h"
#include "tarnwick/pages/setup.h"
#include "tarnwick/pages/troubleshoot.h"
#include "tarnwick/shell/page_frame.h"
#include "tarnwick/app/services.h"

namespace {

using namespace tarnwick;
using qv::bench::thread_cpu_seconds;

// Puts a task into the app without starting any work. The state is filled before the slot joins
// app.tasks, while nothing else holds a pointer to it. The slot is copied into the list, but its
// state is a shared pointer, so the returned handle and the listed task refer to the same object.
TaskStateHandle add_task(LauncherApp& app, TaskKind kind, const std::function<void(TaskState&)>& fill) {
  TaskSlot slot;
  slot.kind = kind;
  slot.state = std::make_shared<SharedTaskState>();
  slot.cancel = std::make_shared<std::atomic<bool>>(false);
  slot.progress = std::make_shared<std::atomic<uint64_t>>(0);
  fill(slot.state->state);
  app.tasks.push_back(slot);
  return slot.state;
}

// Fills the report that the Game Setup cards read. The i % 4 cast spreads the 40 rows evenly over
// the status values 0 to 3, ten rows each.
void game_setup(LauncherApp& app) {
  GameDataReport& r = app.game_report;
  for (int i = 0; i < 40; ++i)
    r.checks.push_back({fmt::format("Check {}", i), "a detail line of ordinary length", CheckStatus(i % 4)});
  r.romfs = "/games/romfs";
  r.exefs = "/games/exefs";
  r.decoded = "/data/work/decoded/main";
  r.title = GameTitle{"Tarnwick Tales", "1.2.0"};
  r.segment_checks = {{100, 100, "text"}, {8, 8, "rodata"}, {4, 4, "data"}};
  qv::format::ExefsDir dir;
  // Module 0 is main and the rest are subsdk1 to subsdk11, so there is no subsdk0. The middle
  // segment's codec is "rude" for modules 0, 3, 6 and 9 and "lz4" for the other eight.
  for (int i = 0; i < 12; ++i) {
    qv::format::ExefsModule m;
    m.file_name = i == 0 ? "main" : fmt::format("subsdk{}", i);
    m.module_name = m.file_name;
    m.segment_codecs = {"lz4", i % 3 ? "lz4" : "rude", "none"};
    m.text_size = 1u << 20;
    dir.modules.push_back(m);
  }
  r.exefs_dir = dir;
  // The progress is 512 MiB of 3 GiB, one sixth, and stays there because no worker advances it.
  add_task(app, TaskKind::Detect, [](TaskState& s) {
    s.progress_done = 536870912;
    s.progress_total = 3221225472;
    s.current = "Unpacking the package";
  });
}

// Each card gets its own section_card except the title and decode row, which is called directly.
// The lambdas capture by reference, so they rely on app, p and services outliving the frame.
void draw_game_setup(LauncherApp& app, const Palette& p, WidgetServices& services) {
  section_card(p, [&] { (void)setup_game_data_section("Game data", p, app, services); });
  section_card(p, [&] { game_folder_check_card("Game folder check", p, app); });
  section_card(p, [&] { validation_card("Validation", p, app.game_report.checks); });
  title_and_decode_row(p, app);
  section_card(p, [&] { executable_modules_card("Executable modules", p, app.game_report.exefs_dir); });
  section_card(p, [&] {
    profile_and_region_card("Profile and region", p, app.config.system.language, app.config.system.user_name);
  });
  section_card(p, [&] { engine_folder_card("Engine folder", p, app, services); });
  section_card(p, [&] { save_data_note("Save data", p); });
  section_card(p, [&] { runtime_card("Runtime", p, app.config.runtime.max_steps, app.config.runtime.heap_mib); });
}

// Sets up everything draw_recompilation reads: a Pipeline task for task_running to find, the log
// lines and path, and the last run's summary.
void recompilation(LauncherApp& app) {
  app.game_report.decoded = "/data/work/decoded/main";
  app.game_report.segment_checks = {{100, 100, "text"}, {8, 8, "rodata"}, {4, 4, "data"}};
  add_task(app, TaskKind::Pipeline, [](TaskState& s) {
    for (std::string_view label : task_step_labels(TaskKind::Pipeline)) {
      TaskStep step;
      step.label = std::string(label);
      s.steps.push_back(step);
    }
    // Steps 0 to 3 are done and step 4 is active. The indexing is unchecked, so task_step_labels
    // must give at least five labels for a pipeline.
    for (size_t i = 0; i < 4; ++i) {
      s.steps[i].state = StepState::Done;
      s.steps[i].elapsed = std::chrono::milliseconds(1250);
      s.steps[i].detail = "done with a detail";
    }
    s.steps[4].state = StepState::Active;
    s.steps[4].started = std::chrono::steady_clock::now();
  });
  for (int i = 0; i < 2000; ++i) app.last_task_lines.push_back(fmt::format("Done: shard {} compiled in 0.{}s", i, i % 10));
  app.last_task_log = "/data/logs/pipeline.log";
  PipelineSummary run;
  run.verification = std::pair<size_t, size_t>{4000, 4000};
  run.lift_report = qv::lift::LiftReport{};
  run.c_folder = "/data/work/lifted";
  run.native_build = true;
  // This must be set before the first frame, since draw_recompilation dereferences pipeline_report
  // without checking it.
  app.pipeline_report = run;
}

// The engine lookup's result is dropped because only its cost matters to the frame. The unnamed
// services parameter keeps the signature that Draw requires.
void draw_recompilation(LauncherApp& app, const Palette& p, WidgetServices&) {
  (void)locate_engine();
  section_card(p, [&] { recompile_pipeline_view("Pipeline", p, app, task_running(app, TaskKind::Pipeline)); });
  section_card(p, [&] { recompile_last_run_card("Last run", p, *app.pipeline_report); });
  section_card(p, [&] { recompile_log_card("Log", p, app.last_task_lines, app.last_task_log); });
}

// The inputs are rebuilt on every frame, so making these strings is part of the work. Whether a
// build is found depends on the machine the benchmark runs on, and that changes both game_built
// and the detail text.
void draw_troubleshooter(LauncherApp& app, const Palette& p, WidgetServices&) {
  const bool built = locate_engine().has_value();
  ReadinessInputs in;
  in.game_files_tone = Tone::Success;
  in.game_files_detail = "The game files needed for a build were found.";
  in.tools_tone = Tone::Error;
  in.tools_detail = "Missing or too old: CMake. Open Requirements for the one-line installs.";
  in.game_built = built;
  in.build_detail = built ? "A game build is ready in this folder." : "No game build was found yet.";
  in.logs_detail = "No task logs have been written yet.";
  in.saves_detail = "The launcher's data folder is not set.";
  section_card(p, [&] { setup_readiness_checklist("Start here", p, app, in); });
}

using Draw = void (*)(LauncherApp&, const Palette&, WidgetServices&);

// Opens the window, prepares one app and then times repeated frames of the same page. The app is
// filled once, before the timing, and every frame draws from it, so a draw function that added to
// the app would make later frames heavier. A null fill leaves the app at its defaults.
void run_frames(benchmark::State& state, void (*fill)(LauncherApp&), Draw draw) {
  auto host = qv::bench::open_window(state);
  if (!host) return;
  LauncherApp app;
  // The benchmark argument is the theme's integer value, as PAGE_BENCH passes it. The theme is set
  // before palette_for reads it below.
  app.config.theme = Theme(state.range(0));
  if (fill) fill(app);
  const Palette p = palette_for(app.config.theme);
  // The services object is built anew inside each frame and lives only until the page is drawn.
  auto frame = [&] {
    qv::bench::full_window("##page", [&] {
      ShellServices services(app);
      draw(app, p, services);
    });
  };
  qv::bench::time_frames(state, *host, frame, 10);
}

void BM_GameSetupFrame(benchmark::State& state) { run_frames(state, game_setup, draw_game_setup); }
void BM_RecompilationFrame(benchmark::State& state) { run_frames(state, recompilation, draw_recompilation); }
// No fill is needed here, as draw_troubleshooter makes its own checklist inputs.
void BM_TroubleshooterFrame(benchmark::State& state) { run_frames(state, nullptr, draw_troubleshooter); }

// Registers a page once per theme, so the three uses below give six benchmarks. With manual time
// the library reports what is handed to SetIterationTime, so the frame loop has to supply a time
// for each iteration.
#define PAGE_BENCH(name) \
  BENCHMARK(name)->Arg(int(Theme::Velkin))->Arg(int(Theme::Arcade))->UseManualTime()->Unit(benchmark::kMicrosecond)
PAGE_BENCH(BM_GameSetupFrame);
PAGE_BENCH(BM_RecompilationFrame);
PAGE_BENCH(BM_TroubleshooterFrame);

}  // namespace

BENCHMARK_MAIN();
