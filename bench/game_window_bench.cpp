// The running-game step on the test display (run under xvfb-run): the part
// of every frame while the game runs and a frame of the in-game menu window
// (thread CPU), and the 0.7 s check with the game's window among 100 others
// of it (wall time).

#include <benchmark/benchmark.h>

#include <imgui.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "bench/thread_cpu.h"
#include "qv-platform/game_process.h"
#include "tarnwick/engine/game_watch.h"
#include "tarnwick/engine/play.h"
#include "tarnwick/gui/fonts.h"
#include "tarnwick/gui/headless.h"
#include "tarnwick/gui/window.h"
#include "tarnwick/shell/game_window.h"
#include "tarnwick/tasks/activity.h"
#include "tests/support/engine_stand_in.h"
#include "tests/support/env_vars.h"
#include "tests/support/launcher_env.h"
#include "tests/support/stand_in_game.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;
using qv::bench::thread_cpu_seconds;

// Play's stand-in game with `extra` small windows besides its main one.
struct BenchGame {
  tarnwick::test::LauncherEnv env;
  qv::test::EnvVars vars;
  LauncherApp app;
  uint32_t pid = 0;
  explicit BenchGame(int extra) {
    const fs::path engine = env.launcher() / "engine" / "ravk-recomp";
    tarnwick::test::make_stand_in_engine(engine, {.stand_in_game = true});
    const fs::path play = env.per_user() / "play";
    qv::test::write_file(play / "ravk.ini", "[engine]\nbuilt_by = 0.1.40\n");
    std::string script = "log boot\nwindow 640 360 fill 3366cc\n";
    for (int i = 0; i < extra; ++i) script += "window 24 24 fill 202020\n";
    script += "touch ready\nhang\n";
    qv::test::write_file(env.root() / "script.txt", script);
    vars.set("RAVK_STAND_IN_SCRIPT", (env.root() / "script.txt").string());
    vars.set("RAVK_STAND_IN_RECORD", (env.root() / "record.txt").string());
    play_game(app);
    qv::test::wait_for_file(play / "ready");
    pid = find_game_process().value_or(0);
    check_running_game(app);
  }
  ~BenchGame() {
    if (pid) (void)qv::platform::stop_game_process(pid);
    for (int i = 0; i < 1000 && running_game_watchers.load() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    while (take_game_notice()) {
    }
  }
};

void BM_GameFrame(benchmark::State& state) {
  BenchGame game(0);
  auto host = gui::HeadlessHost::create(1440, 900).value();
  for (auto _ : state) {
    double spent = 0;
    host->frame([&] {
      const double before = thread_cpu_seconds();
      watch_running_game(game.app, host->context());
      spent = thread_cpu_seconds() - before;
    });
    state.SetIterationTime(spent);
  }
  state.counters["running"] = game.app.game_running;
}
BENCHMARK(BM_GameFrame)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The check as it runs every 0.7 s (styled: the log read), and as it styles a new window.
void BM_GameCheck(benchmark::State& state) {
  BenchGame game(100);
  const bool restyle = state.range(0) != 0;
  for (auto _ : state) {
    if (restyle) game.app.game_window_styled = false;
    // Wall time: most of it is the X server's answers, which no thread CPU of ours shows.
    const auto wall = std::chrono::steady_clock::now();
    check_running_game(game.app);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count());
  }
  state.counters["styled"] = game.app.game_window_styled;
}
BENCHMARK(BM_GameCheck)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_MenuWindowFrame(benchmark::State& state) {
  BenchGame game(0);
  gui::WindowOptions o;
  o.width = 1120;
  o.height = 720;
  o.vsync = false;
  auto window = gui::Window::open(o, gui::standard_font_definitions()).value();
  // Arg 0: the launcher's frame alone, the menu closed; 1: with the menu
  // window's frame, which shows what it showed (not painted again); 2: with
  // a menu frame that paints, the tab changing between Display and Controls.
  game.app.ingame_menu_open = state.range(0) != 0;
  game.app.overlay_tab = 2;  // Display: reads controls.ini every frame
  for (int i = 0; i < 5; ++i) window->frame([&] { watch_running_game(game.app, window->context()); });
  const uint64_t painted = window->second_windows().paints_of("tarnwick-ingame-menu");
  for (auto _ : state) {
    game.app.ingame_menu_open = state.range(0) != 0;  // the F10 state of the test display plays no part
    if (state.range(0) == 2) game.app.overlay_tab = game.app.overlay_tab == 2 ? 3 : 2;
    const double before = thread_cpu_seconds();
    window->frame([&] { watch_running_game(game.app, window->context()); });
    state.SetIterationTime(thread_cpu_seconds() - before);
  }
  state.counters["painted"] = benchmark::Counter(
      double(window->second_windows().paints_of("tarnwick-ingame-menu") - painted) / double(state.iterations()));
}
BENCHMARK(BM_MenuWindowFrame)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond);

// The menu's content alone, drawn headless: what the toolkit and our widgets
// cost of the menu window's frame, without the painter and the swap.
void BM_MenuBodyHeadless(benchmark::State& state) {
  BenchGame game(0);
  auto host = gui::HeadlessHost::create(560, 680).value();
  game.app.overlay_tab = uint8_t(state.range(0));
  const auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("##menu", nullptr, ImGuiWindowFlags_NoDecoration);
    ingame_menu_window(game.app, false);
    ImGui::End();
  };
  for (int i = 0; i < 3; ++i) host->frame(draw);
  for (auto _ : state) {
    const double before = thread_cpu_seconds();
    host->frame(draw);
    state.SetIterationTime(thread_cpu_seconds() - before);
  }
  // What the painter is handed each frame: its cost follows these.
  const ImDrawData* data = host->draw_data();
  state.counters["vertices"] = data ? data->TotalVtxCount : 0;
  state.counters["indices"] = data ? data->TotalIdxCount : 0;
}
BENCHMARK(BM_MenuBodyHeadless)->Arg(2)->Arg(3)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
