#pragma once
// The player's road through the real launcher window, shared by the road
// tests of each kind of game data. The project's own builders make the dump
// (a small real C guest program as its RUDE-flagged main, a RomFS, a
// control.nacp and an add-on pack) as a .nsp, an .xci or an extracted
// folder. The window is driven through the toolkit's own mouse input, as a
// player's presses reach it; the in-game menu, a window of its own, and F10
// through the X server:
//
//   Game Setup   choose the data (a zenity stand-in answers the dialog), read its rows
//   Decode       the carried bridge with the stand-in `rude` in the engine's tools venv
//   Pipeline     lift, compile and verify every function
//   Boot test    the launcher started again with "--boot-test": last-boot.json
//   Build        Overview's Build status, on the stand-in engine and toolchain (tests/support/build_rig.h)
//   Play         the stand-in game shows a window and logs its first present pass
//   F10, Stop    the in-game menu opens beside the game and stops it
//
// Each step's screen is saved below the build folder (screenshots/road/<input>).

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "qv-core/bytes.h"
#include "qv-platform/game_process.h"
#include "tarnwick/app/app.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/engine/game_watch.h"
#include "tarnwick/engine/play.h"
#include "tarnwick/gui/fonts.h"
#include "tarnwick/gui/image.h"
#include "tarnwick/gui/window.h"
#include "tarnwick/jobs/bodies.h"
#include "tarnwick/mods/patch_state.h"
#include "tarnwick/shell/game_window.h"
#include "tarnwick/shell/shell.h"
#include "tarnwick/toolchain/deps.h"
#include "tests/support/build_rig.h"
#include "tests/support/command_output.h"
#include "tests/support/engine_stand_in.h"
#include "tests/support/env_vars.h"
#include "tests/support/guest/guest_module.h"
#include "tests/support/nso_writer.h"
#include "tests/support/package_writer.h"
#include "tests/support/stand_in_game.h"
#include "tests/support/stand_in_rude.h"

namespace tarnwick::road {

namespace fs = std::filesystem;
using gui::Role;
using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

constexpr uint64_t kProgramId = 0x0100ABCD00010000;

// The game: a few functions the pipeline lifts and compares, and nnMain.
constexpr std::string_view kGameSource = R"(
volatile long seen;
static long mix(long a, long b) { return a * 31 + (b ^ 7); }
long checksum(const unsigned char* p, long n) {
  long s = 0;
  for (long i = 0; i < n; ++i) s = mix(s, p[i]);
  return s;
}
long clamp_add(long a, long b, long top) {
  long s = a + b;
  return s > top ? top : s;
}
__attribute__((section(".text.qv_entry"), visibility("hidden"))) void entry(void) { seen += 1; }
void nnMain(void) {
  static const unsigned char name[] = "harrowmere";
  seen = clamp_add(checksum(name, 10), seen, 1L << 40);
}
)";

// What the built game does once Play starts it: a window, the graphics card
// and a first present pass in its log, then it runs until stopped.
constexpr std::string_view kGameScript =
    "log gfx: using GPU 0: Stand-in Graphics (test)\n"
    "window 640 360 fill 3366cc\n"
    "log gfx: present pass 1, fps 59.94, 16.7 ms\n"
    "touch ready\n"
    "hang\n";

// control.nacp: the title at 0, the display version at 0x3060.
inline qv::Bytes control_nacp(std::string_view title, std::string_view version) {
  qv::Bytes nacp(0x4000, 0);
  std::copy(title.begin(), title.end(), nacp.begin());
  std::copy(version.begin(), version.end(), nacp.begin() + 0x3060);
  return nacp;
}

// The dump's files: the ExeFS with the RUDE-flagged main, and the RomFS.
struct DumpFiles {
  std::vector<qv::test::NamedBytes> exefs, romfs;
};
inline DumpFiles dump_files(const qv::boot::testing::GuestModule& module) {
  qv::test::NsoContents nso;
  nso.module_name = "harrowmere";
  nso.rude = true;
  nso.module_id[0] = 0x7C;  // a build id, which the build's hook sites and Play read
  const auto round = [](size_t n) { return uint32_t((n + 0xFFF) / 0x1000 * 0x1000); };
  nso.text = {module.text, true, 0};
  nso.rodata = {module.rodata, true, round(module.text.size())};
  nso.data = {module.data, true, round(nso.rodata.memory_offset + module.rodata.size())};
  return {{{"main", qv::test::write_nso(nso)}, {"main.npdm", qv::test::write_npdm("Application", 0)}},
          {{"data/greeting.txt", qv::test::bytes_of("hello from the RomFS")}, {"Fs.bin.zst", qv::test::bytes_of("index")}}};
}

// The NCAs a package holds: program, control, an add-on pack and the meta.
inline std::vector<qv::test::NamedBytes> package_ncas(const qv::boot::testing::GuestModule& module) {
  const DumpFiles files = dump_files(module);
  qv::test::NcaLayout meta;
  meta.content_type = uint8_t(qv::test::NcaContent::Meta);
  return {{"0123456789abcdef0123456789abcdef.nca", qv::test::program_nca(files.exefs, files.romfs, kProgramId)},
          {"fedcba9876543210fedcba9876543210.nca",
           qv::test::control_nca(control_nacp("Brasswind: Harrowmere", "1.0.3"), kProgramId)},
          {"00112233445566778899aabbccddeeff.nca",
           qv::test::data_nca({{"dlc.txt", qv::test::bytes_of("an add-on")}}, kProgramId + 0x1001)},
          {"aabbccddeeff00112233445566778899.cnmt.nca", qv::test::build_nca(meta)}};
}

// One kind of game data: how the dump is made, which picker chooses it, and
// the rows Game Setup shows for it.
struct RoadInput {
  std::string_view name;    // the screenshots' folder
  std::string_view picker;  // the Game Setup button
  std::function<fs::path(const fs::path& dumps, const qv::boot::testing::GuestModule&)> make;
  std::string_view title_row;
  bool add_on_row;  // an add-on pack is found
};

inline const RoadInput kRoadInputs[] = {
    {"nsp", "Choose package\u2026",
     [](const fs::path& dumps, const auto& module) {
       const fs::path nsp = dumps / "Brasswind Harrowmere.nsp";
       qv::test::write_file(nsp, qv::test::build_nsp(package_ncas(module)));
       return nsp;
     },
     "Brasswind: Harrowmere, version 1.0.3", true},
    {"xci", "Choose package\u2026",
     [](const fs::path& dumps, const auto& module) {
       const fs::path xci = dumps / "Brasswind Harrowmere.xci";
       qv::test::write_file(xci, qv::test::build_xci(package_ncas(module)));
       return xci;
     },
     "Brasswind: Harrowmere, version 1.0.3", true},
    {"folder", "Folder\u2026",
     [](const fs::path& dumps, const auto& module) {
       const fs::path folder = dumps / "Brasswind Harrowmere";
       const DumpFiles files = dump_files(module);
       for (const auto& f : files.exefs) qv::test::write_file(folder / "exefs" / f.name, f.data);
       for (const auto& f : files.romfs) qv::test::write_file(folder / "romfs" / f.name, f.data);
       return folder;
     },
     "", false},
};

// The real window and the launcher in it; presses reach the toolkit the way
// the window's own events bring them.
struct RoadWindow {
  std::unique_ptr<gui::Window> window;
  std::optional<LauncherApp> app;
  fs::path shots;

  void draw() {
    window->frame([&] { app_update(*app); });
    glfwPollEvents();
  }
  const gui::AccessNode* find(Role role, std::string_view name) {
    return window->context().tree().find(role, name);
  }
  // The frames of `span`, or until `done`.
  bool frames_until(const std::function<bool()>& done, milliseconds span) {
    const auto until = Steady::now() + span;
    while (Steady::now() < until) {
      draw();
      if (done()) return true;
      std::this_thread::sleep_for(milliseconds(15));
    }
    return done();
  }
  bool idle() const { return app->tasks.empty(); }
  // A press and release at the node's centre through the window's input.
  bool click(Role role, std::string_view name) {
    if (!frames_until([&] { return find(role, name) != nullptr; }, milliseconds(5000))) return false;
    const gui::AccessNode* n = find(role, name);
    const double x = (n->rect.left + n->rect.right) / 2, y = (n->rect.top + n->rect.bottom) / 2;
    window->move_pointer(x, y);
    draw();
    window->on_button_event(GLFW_MOUSE_BUTTON_LEFT, GLFW_PRESS);
    draw();
    window->on_button_event(GLFW_MOUSE_BUTTON_LEFT, GLFW_RELEASE);
    draw();
    draw();
    return true;
  }
  std::string row(std::string_view label) {
    const gui::AccessNode* n = find(Role::Row, label);
    return n ? n->value : std::string("(no row)");
  }
  bool toasted(std::string_view text, Tone tone) const {
    return std::ranges::any_of(app->toasts, [&](const Toast& t) { return t.text == text && t.tone == tone; });
  }
  const Toast* toast_starting(std::string_view text) const {
    for (const Toast& t : app->toasts)
      if (t.text.starts_with(text)) return &t;
    return nullptr;
  }
  std::string toasts() const {
    std::string out;
    for (const Toast& t : app->toasts) out += t.text + "\n";
    return out;
  }
  void shot(std::string_view name) {
    auto image = window->capture_frame([&] { app_update(*app); });
    ASSERT_TRUE(image) << image.error().text();
    ASSERT_TRUE(gui::write_png(shots / fmt::format("{}.png", name), *image));
  }

  // --- the in-game menu, a window of its own, pressed through the X server
  static constexpr std::string_view kMenu = "tarnwick-ingame-menu";
  const gui::AccessNode* menu_node(Role role, std::string_view name) {
    gui::GuiContext* c = window->second_windows().context_of(kMenu);
    return c ? c->tree().find(role, name) : nullptr;
  }
  bool menu_click(std::string_view name) {
    if (!frames_until([&] { return menu_node(Role::Button, name) != nullptr; }, milliseconds(5000))) return false;
    const gui::AccessNode* n = menu_node(Role::Button, name);
    const int x = int((n->rect.left + n->rect.right) / 2), y = int((n->rect.top + n->rect.bottom) / 2);
    (void)qv::test::command_output(
        fmt::format("xdotool mousemove --window {} {} {}", window->second_windows().native_id_of(kMenu), x, y));
    frames_until([] { return false; }, milliseconds(100));
    (void)qv::test::command_output("xdotool click 1");
    frames_until([] { return false; }, milliseconds(100));
    return true;
  }
  // The server's own picture of an X window.
  void window_shot(uint64_t id, std::string_view name) {
    (void)qv::test::command_output(
        fmt::format("import -window {} '{}' 2>&1", id, (shots / fmt::format("{}.png", name)).string()));
  }
};

// The task logs of one kind, by their names.
inline std::vector<fs::path> task_logs(const fs::path& data, std::string_view kind) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data / "logs", ec))
    if (e.path().filename().string().starts_with(fmt::format("{}-", kind))) out.push_back(e.path());
  return out;
}

// The whole road for one kind of game data; the time it took.
inline double walk_the_road(const RoadInput& input) {
  const auto road_started = Steady::now();
  test::BuildRig rig;  // the launcher's folder, and an engine folder with a stand-in toolchain
  qv::test::EnvVars vars;
  // A fresh portable copy; the engine folder is the one QV_ENGINE names.
  const fs::path data = rig.launcher.launcher() / "data";
  fs::create_directories(data);
  std::ofstream(rig.launcher.launcher() / "portable.txt");
  vars.set("QV_ENGINE", rig.engine.string());
  rig.make_venv();
  EXPECT_TRUE(qv::test::install_stand_in_rude(qv::platform::venv_python(engine_venv_dir(rig.engine))));
  // The engine's prepare script leaves main in game\dump\exefs, where Play reads its build id.
  qv::test::write_file(engine_path(rig.engine, "tools\\nso\\prepare_exefs.py"),
                       test::recording_python_script(rig.bin, "prepare_exefs.py") +
                           "import shutil\nshutil.copy(sys.argv[2] + '/main', 'game/dump/exefs/main')\n");
  // The build's last ravk.exe is the stand-in game; its script is what the game does.
  fs::create_directories(built_game_exe_path(rig.engine).parent_path());
  fs::copy_file(test::stand_in_game_program(), built_game_exe_path(rig.engine));
  const fs::path record = rig.launcher.root() / "game-start.txt";
  vars.set("RAVK_STAND_IN_SCRIPT", (rig.launcher.root() / "game-script.txt").string());
  vars.set("RAVK_STAND_IN_RECORD", record.string());
  qv::test::write_file(rig.launcher.root() / "game-script.txt", kGameScript);

  // The dump, and the dialog's answer.
  auto module = qv::boot::testing::build_guest_module("road-game", kGameSource);
  EXPECT_TRUE(module) << module.error().text();
  if (!module) return 0;
  const fs::path dump = input.make(rig.launcher.root() / "dumps", *module);
  const fs::path tools = rig.launcher.root() / "tools";
  qv::test::write_file(tools / "zenity", fmt::format("#!/bin/sh\nprintf '%s\\n' '{}'\n", dump.string()));
  fs::permissions(tools / "zenity", fs::perms::owner_all);
  vars.set("PATH", tools.string() + ":" + std::getenv("PATH"));

  RoadWindow w;
  w.shots = fs::path(QV_BINARY_DIR) / "screenshots" / "road" / input.name;
  fs::create_directories(w.shots);
  gui::WindowOptions options;
  options.vsync = false;
  auto opened = gui::Window::open(options, gui::standard_font_definitions());
  EXPECT_TRUE(opened) << opened.error().text();
  if (!opened) return 0;
  w.window = std::move(*opened);
  w.window->context().make_current();
  install_task_bodies();
  // The game is built on Windows; here the engine task builds with the stand-in toolchain.
  set_task_body(TaskKind::Engine, engine_task_body(rig.services));
  set_build_env_source([path = rig.tool_path()] { return std::vector<EnvPair>{{"PATH", path}}; });
  struct BodiesGone {
    ~BodiesGone() {
      for (int k = 0; k < kTaskKindCount; ++k) set_task_body(TaskKind(k), {});
    }
  } bodies_gone;
  w.app.emplace(app_new({"tarnwick", "--page", "game-setup"}));
  // The player has chosen the advanced interface, where the Recompilation page is.
  w.app->config.interface_mode = InterfaceMode::Advanced;
  auto step_at = Steady::now();
  const auto step_done = [&](std::string_view step) {
    std::cout << fmt::format("  {}: {:.1f} s\n", step, std::chrono::duration<double>(Steady::now() - step_at).count());
    step_at = Steady::now();
  };
  const auto lines = [&] { return fmt::format("{}\n{}", w.toasts(), fmt::join(w.app->last_task_lines, "\n")); };

  // A fresh data folder opens with the first-run guide; the player skips it.
  EXPECT_TRUE(w.click(Role::Button, "Skip for now"));
  EXPECT_TRUE(w.frames_until([&] { return w.idle(); }, milliseconds(10000)));
  w.shot("01-game-setup");
  step_done("01-game-setup");

  // Game Setup: choose the data; the check reads it and the rows say what it found.
  EXPECT_TRUE(w.click(Role::Button, input.picker));
  EXPECT_TRUE(w.frames_until([&] { return w.idle() && w.app->game_report.exefs; }, milliseconds(30000))) << lines();
  EXPECT_EQ(w.app->config.paths.game_root, dump.string());
  w.draw();
  EXPECT_EQ(w.row("ExeFS"), "1 modules; `main` is `harrowmere` (rude + rude + rude)");
  EXPECT_EQ(w.row("RomFS"), "2 top-level entries, content index present");
  if (!input.title_row.empty()) {
    EXPECT_EQ(w.row("Title"), input.title_row);
  }
  EXPECT_EQ(w.row("Add-on content").find("1 pack(s) in ") != std::string::npos, input.add_on_row)
      << w.row("Add-on content");
  EXPECT_EQ(w.row("Decoded module"), "not decoded yet; decode the RUDE-compressed main module once");
  w.shot("02-data-checked");
  step_done("02-data-checked");

  // Decode: the carried bridge in the engine's venv, whose stand-in rude reads the segments.
  EXPECT_TRUE(w.click(Role::Button, "Decode main module"));
  EXPECT_TRUE(w.frames_until(
      [&] { return w.idle() && w.app->game_report.decoded && !w.app->game_report.segment_checks.empty(); },
      milliseconds(60000)))
      << lines();
  EXPECT_TRUE(w.toasted("Main module decoded and verified", Tone::Success)) << w.toasts();
  const fs::path decoded = data / "work" / "decoded" / "main";
  EXPECT_EQ(w.app->config.paths.decoded, decoded.string());
  EXPECT_EQ(qv::test::read_file_text(decoded / "text.bin"), std::string(module->text.begin(), module->text.end()));
  w.draw();
  EXPECT_EQ(w.row("Decoded module"), "every segment matches the size its header declares");
  EXPECT_NE(w.row("text").find("matches the header"), std::string::npos) << w.row("text");
  w.shot("03-decoded");
  step_done("03-decoded");

  // The pipeline on the Recompilation page: every compared function identical.
  EXPECT_TRUE(w.click(Role::Button, "Recompilation"));
  EXPECT_TRUE(w.click(Role::Button, "Run pipeline"));
  EXPECT_TRUE(w.frames_until([&] { return w.idle() && w.app->pipeline_report; }, milliseconds(240000))) << lines();
  if (!w.app->pipeline_report) return 0;
  const PipelineSummary& run = *w.app->pipeline_report;
  EXPECT_TRUE(run.verification && run.lift_report) << lines();
  if (!run.verification || !run.lift_report) return 0;
  EXPECT_GT(run.verification->second, 0u);
  EXPECT_EQ(run.verification->first, run.verification->second) << "every compared function identical";
  EXPECT_TRUE(w.toasted(fmt::format("Pipeline finished: {} functions, {}/{} verified", run.lift_report->lifted_functions,
                                    run.verification->first, run.verification->second),
                        Tone::Success))
      << w.toasts();
  w.draw();
  // The run's steps stay as they ended, and the Log card names the pipeline's log.
  for (const TaskStep& step : w.app->last_pipeline_steps)
    EXPECT_TRUE(step.state == StepState::Done || step.state == StepState::Skipped) << step.label;
  EXPECT_TRUE(w.app->last_task_lines_log);
  if (w.app->last_task_lines_log) {
    EXPECT_TRUE(w.app->last_task_lines_log->filename().string().starts_with("pipeline-"));
    EXPECT_TRUE(w.find(Role::Label, fmt::format("Written to {}", w.app->last_task_lines_log->string())));
  }
  w.shot("04-pipeline");
  step_done("04-pipeline");

  // The boot test: the player starts the launcher again with "--boot-test".
  // What it needs comes from config.json, which the first start saved.
  app_on_exit(*w.app);
  w.app.emplace(app_new({"tarnwick", "--boot-test"}));
  EXPECT_EQ(w.app->config.paths.game_root, dump.string());
  EXPECT_EQ(w.app->config.paths.decoded, decoded.string());
  EXPECT_TRUE(w.frames_until([&] { return w.idle() && w.app->boot_report; }, milliseconds(60000))) << lines();
  if (!w.app->boot_report) return 0;
  EXPECT_TRUE(w.toasted(fmt::format("Runtime stopped: {}", qv::boot::stop_reason_text(w.app->boot_report->stop)),
                        Tone::Info))
      << w.toasts();
  const std::string last_boot = qv::test::read_file_text(data / "last-boot.json");
  EXPECT_NE(last_boot.find("\"stop\": {\n    \"kind\": \"entry_returned\"\n  },"), std::string::npos) << last_boot;
  const auto boot_logs = task_logs(data, "boot");
  EXPECT_EQ(boot_logs.size(), 1u);
  if (!boot_logs.empty()) {
    const std::string log = qv::test::read_file_text(boot_logs[0]);
    EXPECT_TRUE(log.starts_with("Tarnwick ")) << log;
    EXPECT_NE(log.find("\nRunning the game: "), std::string::npos) << log;
  }
  w.draw();
  w.shot("05-boot-test");
  step_done("05-boot-test");

  // The build, from the Overview's Build status, on the stand-in engine and toolchain.
  EXPECT_TRUE(w.click(Role::Button, "Overview"));
  EXPECT_TRUE(w.click(Role::Button, "BUILD"));
  w.draw();
  w.shot("06-build-status");
  if (const auto refusal = engine_build_refusal()) {
    // This system's buttons build no game, and the one here says why; the
    // build itself still runs on the stand-ins, started as Windows' button starts it.
    EXPECT_TRUE(w.frames_until([&] { return w.find(Role::Button, "Build the game") != nullptr; }, milliseconds(5000)));
    const gui::AccessNode* button = w.find(Role::Button, "Build the game");
    EXPECT_TRUE(button && !button->enabled && button->hover == *refusal);
    start_app_task(*w.app, TaskKind::Engine);
  } else {
    EXPECT_TRUE(w.click(Role::Button, "Build the game"));
  }
  const fs::path play = data / "play";
  EXPECT_TRUE(w.frames_until([&] { return w.idle() && game_is_built(); }, milliseconds(60000))) << lines();
  EXPECT_TRUE(w.toasted(fmt::format("The game is built and ready to play ({})", play.string()), Tone::Success))
      << lines();
  const std::string ini = qv::test::read_file_text(play / "ravk.ini");
  EXPECT_NE(ini.find(fmt::format("exefs = {}\n", engine_path(rig.engine, "game\\dump\\exefs").string())),
            std::string::npos)
      << ini;
  EXPECT_NE(ini.find("romfs = " + w.app->game_report.romfs->string() + "\n"), std::string::npos) << ini;
  EXPECT_TRUE(fs::is_regular_file(play / "patch-state.json"));
  EXPECT_EQ(qv::test::read_file_text(engine_build_owner_path(rig.engine)).substr(65), data.string());
  EXPECT_EQ(task_logs(data, "engine").size(), 1u);
  w.draw();
  w.shot("07-built");
  step_done("07-built");

  // Play: the built game starts in the play folder and shows its first frame.
  w.app->overview_popup.reset();
  EXPECT_TRUE(w.click(Role::Button, "PLAY"));
  EXPECT_TRUE(w.toasted("Starting Brasswind: Harrowmere", Tone::Success)) << w.toasts();
  EXPECT_TRUE(qv::test::wait_for_file(record));
  const auto started = qv::test::read_game_record(record);
  EXPECT_TRUE(started);
  if (started) {
    EXPECT_EQ(fs::path(started->cwd), fs::canonical(play));
    EXPECT_EQ(started->env.at("HRTM_LAUNCHER_DIR"), rig.engine.string());
    EXPECT_EQ(started->sha256.at("ravk.ini"), *qv::file_sha256_hex(play / "ravk.ini"));
  }
  EXPECT_TRUE(w.frames_until([&] { return w.toast_starting("The game presented its first frame") != nullptr; },
                             milliseconds(10000)))
      << w.toasts();
  if (const Toast* frame = w.toast_starting("The game presented its first frame")) {
    EXPECT_TRUE(frame->text.ends_with(" s (59.9 fps).")) << frame->text;
    EXPECT_EQ(frame->tone, Tone::Success);
  }
  EXPECT_TRUE(w.frames_until([&] { return w.app->game_running && w.app->game_window_styled; }, milliseconds(10000)));
  EXPECT_TRUE(w.toasted(kGameStartedToast, Tone::Success)) << w.toasts();
  const auto pid = find_game_process();
  EXPECT_TRUE(pid);
  if (!pid) return 0;
  const auto game_window = qv::platform::find_game_window(*pid);
  EXPECT_TRUE(game_window);
  w.shot("08-playing");
  step_done("08-playing");
  if (game_window) w.window_shot(*game_window, "08-game-window");

  // F10 opens the in-game menu beside the game; Stop asks, then stops it.
  if (game_window) (void)qv::platform::raise_window(*game_window);
  (void)qv::test::command_output("xdotool keydown F10");
  w.frames_until([] { return false; }, milliseconds(200));
  (void)qv::test::command_output("xdotool keyup F10");
  EXPECT_TRUE(w.frames_until([&] { return w.menu_node(Role::Button, "\u23F9 Stop") != nullptr; }, milliseconds(5000)));
  EXPECT_TRUE(w.app->ingame_menu_open);
  const uint64_t menu = w.window->second_windows().native_id_of(RoadWindow::kMenu);
  EXPECT_NE(qv::test::command_output(fmt::format("xprop -id {} _NET_WM_NAME", menu)).find(kIngameMenuTitle),
            std::string::npos);
  w.window_shot(menu, "09-ingame-menu");
  EXPECT_TRUE(w.menu_click("\u23F9 Stop"));
  EXPECT_TRUE(w.frames_until([&] { return w.menu_node(Role::Label, "Stop the game? Unsaved progress is lost."); },
                             milliseconds(2000)));
  w.window_shot(menu, "10-stop-asked");
  EXPECT_TRUE(w.menu_click("Stop and return"));
  EXPECT_TRUE(w.frames_until([&] { return !find_game_process() && !w.app->game_running; }, milliseconds(5000)));
  EXPECT_FALSE(w.app->ingame_menu_open);
  EXPECT_EQ(w.app->page, Page::Overview);
  EXPECT_TRUE(w.toasted("The game was stopped", Tone::Success)) << w.toasts();
  w.draw();
  w.shot("11-stopped");
  step_done("11-stopped");

  app_on_exit(*w.app);
  for (int i = 0; i < 400 && running_game_watchers.load() != 0; ++i) std::this_thread::sleep_for(milliseconds(5));
  while (take_game_notice()) {
  }
  return std::chrono::duration<double>(Steady::now() - road_started).count();
}

}  // namespace tarnwick::road
