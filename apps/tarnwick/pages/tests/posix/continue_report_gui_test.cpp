// Two pages in a real window, clicked through X events from xdotool.
// Overview's Continue: picking a profile asks first (the confirm modal, the
// current save untouched until "Load profile"), Keep leaves everything as it
// was, and an empty profile loads as a fresh save slot. Diagnostics: the
// Frame times card stands at its full height before any frame is measured,
// so "Save a report now" is still under the pointer when the figures come,
// and its toast names the report by its time. The pictures are saved below
// the build folder (screenshots/continue-report).

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <imgui.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "apps/tarnwick/pages/tests/picture_window.h"
#include "qv-core/bytes.h"
#include "tarnwick/data/file_tree.h"
#include "tarnwick/gui/window.h"
#include "tarnwick/pages/hero.h"
#include "tarnwick/diagnostics/crash.h"
#include "tarnwick/saves/tests/slot_fixture.h"
#include "tarnwick/shell/shell.h"
#include "tarnwick/toolchain/deps.h"
#include "tests/support/command_output.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
using gui::Role;
using qv::test::command_output;
namespace fs = std::filesystem;

constexpr const char* kContinueTitle = "Tarnwick continue";

std::string continue_trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

struct ContinueWindow {
  LauncherEnv env;
  std::unique_ptr<gui::Window> window;
  std::optional<LauncherApp> app;
  std::string x_id;

  fs::path save() const { return env.launcher() / "data" / "save"; }
  fs::path account() const { return save() / "account" / std::string(kSaveUserId); }

  explicit ContinueWindow(std::unique_ptr<gui::Window> w) : window(std::move(w)) {
    fs::create_directories(env.launcher() / "data");
    std::ofstream(env.launcher() / "portable.txt");
    set_dependency_checker([] { return std::vector<DependencyCheck>{}; });
    qv::test::write_file(account() / "000" / "Auto", slot_bytes(qv::Bytes(64, 1)));
    qv::test::write_file(save() / "profiles" / "Run A" / "000" / "Manual0", slot_bytes(qv::Bytes(64, 2)));
    qv::test::write_file(save() / "profiles" / "Run B" / ".tarnwick-empty", std::string("Tarnwick empty profile\n"));
    app.emplace(app_new({"tarnwick"}));
    app->config.onboarding.dismissed = true;
    app->game_report.save_owner_id = 0x0100ABCD00010000;
    settle(8);
    app->toasts.clear();
    x_id = continue_trimmed(command_output(fmt::format("xdotool search --name '^{}$' | head -1", kContinueTitle)));
  }
  ~ContinueWindow() {
    wait_for_tasks();
    set_dependency_checker({});
  }
  void wait_for_tasks() {
    for (auto& slot : app->tasks)
      for (;;) {
        {
          std::lock_guard lock(slot.state->mutex);
          if (slot.state->state.finished) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
  }
  void settle(int frames = 6) {
    for (int i = 0; i < frames; ++i) {
      glfwPollEvents();
      window->frame([&] { app_update(*app); });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  const gui::AccessNode* find(Role role, std::string_view name) { return window->context().tree().find(role, name); }
  // The pointer moved there, the button held over a few frames and let go: a press as a player's.
  void click(Role role, std::string_view name) {
    const gui::AccessNode* n = find(role, name);
    ASSERT_NE(n, nullptr) << name;
    const int x = int((n->rect.left + n->rect.right) / 2), y = int((n->rect.top + n->rect.bottom) / 2);
    command_output(fmt::format("xdotool windowfocus --sync {0} mousemove --window {0} {1} {2} mousedown 1", x_id, x, y));
    settle(3);
    command_output("xdotool mouseup 1");
    settle(10);  // a popup or the modal's fade-in
    const ImVec2 at = ImGui::GetIO().MousePos;
    EXPECT_NEAR(at.x, x, 2.0f) << "the X events reached the toolkit";
    EXPECT_NEAR(at.y, y, 2.0f);
  }
  void pick(std::string_view profile) {
    click(Role::Button, "Choose a save profile\u2026");
    click(Role::Option, profile);
  }
  std::vector<fs::path> backups() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(save() / "backups", ec), end; !ec && it != end; it.increment(ec))
      out.push_back(it->path());
    return out;
  }
};

TEST(ProfileContinueWindow, AsksBeforeItReplacesTheSaveThenLoadsAFreshSlot) {
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  ASSERT_EQ(std::system("command -v xdotool >/dev/null && command -v import >/dev/null"), 0)
      << "xdotool and ImageMagick's import are needed";
  auto opened = open_picture_window(kContinueTitle, 1440, 900);
  ASSERT_TRUE(opened) << opened.error().text();
  ContinueWindow w(std::move(*opened));
  ASSERT_FALSE(w.x_id.empty());
  ASSERT_EQ(w.app->page, Page::Overview);
  ASSERT_NE(w.find(Role::Label, "2 saved"), nullptr);

  // Picking asks; nothing is loaded yet.
  w.pick("Run B");
  ASSERT_TRUE(w.app->pending_confirm);
  const gui::AccessNode* dialog = w.find(Role::Dialog, kLoadProfileTitle);
  ASSERT_NE(dialog, nullptr);
  const std::string body = load_profile_confirm_body("Run B", w.save() / "profiles" / "Run B");
  EXPECT_TRUE(body.starts_with("Run B holds no save yet: the game gets a fresh save slot")) << body;
  EXPECT_NE(w.find(Role::Label, body), nullptr);
  EXPECT_TRUE(fs::is_regular_file(w.account() / "000" / "Auto"));
  const fs::path shots = fs::path(QV_BINARY_DIR) / "screenshots" / "continue-report";
  fs::create_directories(shots);
  const fs::path png = shots / "confirm-empty-profile.png";
  fs::remove(png);
  command_output(fmt::format("import -window {} '{}'", w.x_id, png.string()));
  EXPECT_TRUE(fs::is_regular_file(png));

  // Keep: the modal goes and the current save stays as it was.
  w.click(Role::Button, "Keep");
  EXPECT_FALSE(w.app->pending_confirm);
  EXPECT_EQ(w.find(Role::Dialog, kLoadProfileTitle), nullptr);
  EXPECT_TRUE(fs::is_regular_file(w.account() / "000" / "Auto"));
  EXPECT_TRUE(w.backups().empty());
  EXPECT_TRUE(w.app->toasts.empty());

  // Load profile: the empty profile gives a fresh, empty save; the old one is in the backups.
  w.pick("Run B");
  w.click(Role::Button, kLoadProfileConfirm);
  EXPECT_FALSE(w.app->pending_confirm);
  ASSERT_FALSE(w.app->toasts.empty());
  EXPECT_EQ(w.app->toasts.back().tone, Tone::Success) << w.app->toasts.back().text;
  EXPECT_TRUE(w.app->toasts.back().text.starts_with("Loaded Run B (0 files; the previous save is in "))
      << w.app->toasts.back().text;
  EXPECT_TRUE(fs::is_directory(w.account()));
  EXPECT_EQ(tree_file_stats(w.account()).files, 0u);
  const auto moved = w.backups();
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_TRUE(fs::is_regular_file(moved[0] / "000" / "Auto"));
  const fs::path after = shots / "loaded-empty-profile.png";
  command_output(fmt::format("import -window {} '{}'", w.x_id, after.string()));

  // A profile with a slot asks the same way, then is copied in.
  w.pick("Run A");
  ASSERT_NE(w.find(Role::Dialog, kLoadProfileTitle), nullptr);
  EXPECT_NE(w.find(Role::Label, load_profile_confirm_body("Run A", w.save() / "profiles" / "Run A")), nullptr);
  w.click(Role::Button, kLoadProfileConfirm);
  ASSERT_FALSE(w.app->toasts.empty());
  EXPECT_EQ(w.app->toasts.back().text, "Loaded Run A (1 files)");
  EXPECT_TRUE(fs::is_regular_file(w.account() / "000" / "Manual0"));
  EXPECT_EQ(w.app->saves_view.loaded_profile, "Run A");
}

TEST(ReportWindow, SaveAReportNowStaysUnderThePointerWhileFramesAreMeasured) {
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  ASSERT_EQ(std::system("command -v xdotool >/dev/null && command -v import >/dev/null"), 0)
      << "xdotool and ImageMagick's import are needed";
  auto opened = open_picture_window(kContinueTitle, 1440, 1060);  // the Crash reports card in view
  ASSERT_TRUE(opened) << opened.error().text();
  ContinueWindow w(std::move(*opened));
  ASSERT_FALSE(w.x_id.empty());
  w.app->config.interface_mode = InterfaceMode::Advanced;
  w.app->config.nav.collapsed.clear();  // the rail shows the System group's entries
  w.settle(3);
  w.click(Role::Button, "Diagnostics");
  ASSERT_EQ(w.app->page, Page::Diagnostics);
  ASSERT_TRUE(w.app->frame_times.empty()) << "still inside the first 30 updates";
  ASSERT_NE(w.find(Role::Label, "No frames measured yet."), nullptr);
  const gui::AccessNode* save = w.find(Role::Button, "Save a report now");
  ASSERT_NE(save, nullptr);
  const gui::AccessRect waiting = save->rect;
  const fs::path shots = fs::path(QV_BINARY_DIR) / "screenshots" / "continue-report";
  fs::create_directories(shots);
  command_output(fmt::format("import -window {} '{}'", w.x_id, (shots / "frame-times-waiting.png").string()));

  // Past the warm-up the card shows its figures, at the same height.
  w.settle(40);
  ASSERT_FALSE(w.app->frame_times.empty());
  EXPECT_EQ(w.find(Role::Label, "No frames measured yet."), nullptr);
  ASSERT_NE(w.find(Role::Image, "Frame time graph"), nullptr);
  save = w.find(Role::Button, "Save a report now");
  ASSERT_NE(save, nullptr);
  EXPECT_EQ(save->rect.top, waiting.top);
  EXPECT_EQ(save->rect.left, waiting.left);
  command_output(fmt::format("import -window {} '{}'", w.x_id, (shots / "frame-times-measured.png").string()));

  w.click(Role::Button, "Save a report now");
  ASSERT_FALSE(w.app->toasts.empty());
  const auto reports = list_crash_reports();
  ASSERT_EQ(reports.size(), 1u) << w.app->toasts.back().text;
  const std::string toast = w.app->toasts.back().text;
  EXPECT_TRUE(toast.starts_with("Report of 20") && toast.find(" UTC written to ") != std::string::npos) << toast;
  EXPECT_TRUE(reports[0].filename().string().starts_with("crash-")) << reports[0];
  command_output(fmt::format("import -window {} '{}'", w.x_id, (shots / "report-saved.png").string()));
}

}  // namespace
