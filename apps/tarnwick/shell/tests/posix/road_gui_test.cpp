// The player's road through the real launcher window on the test display:
// the project's own builders make a plaintext .nsp whose program NCA holds a
// RUDE-flagged main (a small real C guest program, its segments compressed
// for the stand-in `rude` package in the stand-in engine's tools venv), a
// RomFS, a control.nacp and an add-on pack. The window is driven through the
// toolkit's own mouse input, as a player's presses reach it: the package is
// chosen on Game Setup (a zenity stand-in answers the dialog), its rows are
// read, Decode runs the carried bridge, and the pipeline lifts, compiles and
// verifies every function. Each step's screen is saved under /tmp/road.

#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "qv-core/bytes.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/gui/fonts.h"
#include "tarnwick/gui/image.h"
#include "tarnwick/gui/window.h"
#include "tarnwick/app/app.h"
#include "tarnwick/jobs/bodies.h"
#include "tarnwick/toolchain/deps.h"
#include "tarnwick/shell/shell.h"
#include "tests/support/engine_stand_in.h"
#include "tests/support/env_vars.h"
#include "tests/support/guest/guest_module.h"
#include "tests/support/launcher_env.h"
#include "tests/support/nso_writer.h"
#include "tests/support/package_writer.h"
#include "tests/support/stand_in_rude.h"

namespace {

using namespace tarnwick;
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

// control.nacp: the title at 0, the display version at 0x3060.
qv::Bytes control_nacp(std::string_view title, std::string_view version) {
  qv::Bytes nacp(0x4000, 0);
  std::copy(title.begin(), title.end(), nacp.begin());
  std::copy(version.begin(), version.end(), nacp.begin() + 0x3060);
  return nacp;
}

// The package as a dump of the game would hold it.
qv::Bytes road_package(const qv::boot::testing::GuestModule& module) {
  qv::test::NsoContents nso;
  nso.module_name = "harrowmere";
  nso.rude = true;
  const auto round = [](size_t n) { return uint32_t((n + 0xFFF) / 0x1000 * 0x1000); };
  nso.text = {module.text, true, 0};
  nso.rodata = {module.rodata, true, round(module.text.size())};
  nso.data = {module.data, true, round(nso.rodata.memory_offset + module.rodata.size())};
  const std::vector<qv::test::NamedBytes> exefs = {{"main", qv::test::write_nso(nso)},
                                                   {"main.npdm", qv::test::write_npdm("Application", 0)}};
  const std::vector<qv::test::NamedBytes> romfs = {{"data/greeting.txt", qv::test::bytes_of("hello from the RomFS")},
                                                   {"Fs.bin.zst", qv::test::bytes_of("index")}};
  qv::test::NcaLayout meta;
  meta.content_type = uint8_t(qv::test::NcaContent::Meta);
  return qv::test::build_nsp(
      {{"0123456789abcdef0123456789abcdef.nca", qv::test::program_nca(exefs, romfs, kProgramId)},
       {"fedcba9876543210fedcba9876543210.nca",
        qv::test::control_nca(control_nacp("Brasswind: Harrowmere", "1.0.3"), kProgramId)},
       {"00112233445566778899aabbccddeeff.nca",
        qv::test::data_nca({{"dlc.txt", qv::test::bytes_of("an add-on")}}, kProgramId + 0x1001)},
       {"aabbccddeeff00112233445566778899.cnmt.nca", qv::test::build_nca(meta)}});
}

// The real window and the launcher in it; presses reach the toolkit the way
// the window's own events bring them.
struct RoadWindow {
  std::unique_ptr<gui::Window> window;
  std::optional<LauncherApp> app;
  fs::path shots = "/tmp/road";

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
};

TEST(PlayerRoad, ThePackageThroughGameSetupDecodeAndThePipeline) {
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  if (!qv::boot::testing::guest_tools_available()) GTEST_SKIP() << "clang-14 and ld.lld-14 are needed for guest code";
  const auto road_started = Steady::now();
  test::LauncherEnv env;
  qv::test::EnvVars vars;
  // A fresh portable copy with the stand-in engine beside it.
  fs::create_directories(env.launcher() / "data");
  std::ofstream(env.launcher() / "portable.txt");
  const fs::path engine = test::make_stand_in_engine(env.launcher() / "engine" / "ravk-recomp");
  const fs::path venv = engine_venv_dir(engine);
  auto made = qv::platform::run({.argv = {"python3", "-m", "venv", "--without-pip", venv.string()}});
  ASSERT_TRUE(made && made->status.success()) << "python3 -m venv";
  ASSERT_TRUE(qv::test::install_stand_in_rude(qv::platform::venv_python(venv)));

  // The dump, and the package dialog's answer.
  auto module = qv::boot::testing::build_guest_module("road-game", kGameSource);
  ASSERT_TRUE(module) << module.error().text();
  const fs::path nsp = env.root() / "dumps" / "Brasswind Harrowmere.nsp";
  qv::test::write_file(nsp, road_package(*module));
  const fs::path tools = env.root() / "tools";
  qv::test::write_file(tools / "zenity", fmt::format("#!/bin/sh\nprintf '%s\\n' '{}'\n", nsp.string()));
  fs::permissions(tools / "zenity", fs::perms::owner_all);
  vars.set("PATH", tools.string() + ":" + std::getenv("PATH"));

  RoadWindow w;
  fs::create_directories(w.shots);
  gui::WindowOptions options;
  options.vsync = false;
  auto opened = gui::Window::open(options, gui::standard_font_definitions());
  ASSERT_TRUE(opened) << opened.error().text();
  w.window = std::move(*opened);
  w.window->context().make_current();
  install_task_bodies();
  w.app.emplace(app_new({"tarnwick", "--page", "game-setup"}));
  // The player has chosen the advanced interface, where the Recompilation page is.
  w.app->config.interface_mode = InterfaceMode::Advanced;

  // A fresh data folder opens with the first-run guide; the player skips it.
  ASSERT_TRUE(w.click(Role::Button, "Skip for now"));
  ASSERT_TRUE(w.frames_until([&] { return w.idle(); }, milliseconds(10000)));
  w.shot("01-game-setup");

  // Game Setup: choose the package; the check reads it and the rows say what it found.
  ASSERT_TRUE(w.click(Role::Button, "Choose package\u2026"));
  ASSERT_TRUE(w.frames_until([&] { return w.idle() && w.app->game_report.nsp_package; }, milliseconds(30000)))
      << w.toasts();
  EXPECT_EQ(w.app->config.paths.game_root, nsp.string());
  EXPECT_EQ(w.app->game_report.nsp_package, nsp);
  w.draw();
  EXPECT_EQ(w.row("ExeFS"), "1 modules; `main` is `harrowmere` (rude + rude + rude)");
  EXPECT_EQ(w.row("RomFS"), "2 top-level entries, content index present");
  EXPECT_EQ(w.row("Title"), "Brasswind: Harrowmere, version 1.0.3");
  EXPECT_NE(w.row("Add-on content").find("1 pack(s) in "), std::string::npos) << w.row("Add-on content");
  EXPECT_EQ(w.row("Decoded module"), "not decoded yet; decode the RUDE-compressed main module once");
  w.shot("02-package-checked");

  // Decode: the carried bridge in the engine's venv, whose stand-in rude reads the segments.
  ASSERT_TRUE(w.click(Role::Button, "Decode main module"));
  ASSERT_TRUE(w.frames_until([&] { return w.idle() && w.app->game_report.decoded && !w.app->game_report.segment_checks.empty(); },
                             milliseconds(60000)))
      << w.toasts();
  EXPECT_TRUE(w.toasted("Main module decoded and verified", Tone::Success)) << w.toasts();
  const fs::path decoded = *w.app->data_dir / "work" / "decoded" / "main";
  EXPECT_EQ(w.app->config.paths.decoded, decoded.string());
  EXPECT_EQ(qv::test::read_file_text(decoded / "text.bin"),
            std::string(module->text.begin(), module->text.end()));
  w.draw();
  EXPECT_EQ(w.row("Decoded module"), "every segment matches the size its header declares");
  EXPECT_NE(w.row("text").find("matches the header"), std::string::npos) << w.row("text");
  w.shot("03-decoded");

  // The pipeline on the Recompilation page: every compared function identical.
  ASSERT_TRUE(w.click(Role::Button, "Recompilation"));
  ASSERT_TRUE(w.click(Role::Button, "Run pipeline"));
  ASSERT_TRUE(w.frames_until([&] { return w.idle() && w.app->pipeline_report; }, milliseconds(240000)))
      << w.toasts() << fmt::format("{}", fmt::join(w.app->last_task_lines, "\n"));
  const PipelineSummary& run = *w.app->pipeline_report;
  ASSERT_TRUE(run.verification);
  ASSERT_TRUE(run.lift_report);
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
  ASSERT_TRUE(w.app->last_task_lines_log);
  EXPECT_TRUE(w.app->last_task_lines_log->filename().string().starts_with("pipeline-"));
  EXPECT_TRUE(w.find(Role::Label, fmt::format("Written to {}", w.app->last_task_lines_log->string())));
  w.shot("04-pipeline");

  for (int k = 0; k < kTaskKindCount; ++k) set_task_body(TaskKind(k), {});
  std::cout << fmt::format("the road took {:.1f} s\n",
                           std::chrono::duration<double>(Steady::now() - road_started).count());
}

}  // namespace
