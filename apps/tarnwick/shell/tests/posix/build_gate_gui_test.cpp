// The buttons that start the engine build, clicked in a real window with
// X events from xdotool: this system does not build the game, so each is
// drawn disabled with the Overview hero's reason, and no click starts the
// engine task.

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <imgui.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "apps/tarnwick/pages/tests/picture_window.h"
#include "apps/tarnwick/shell/tests/build_entries.h"
#include "tarnwick/gui/window.h"
#include "tarnwick/shell/shell.h"
#include "tests/support/command_output.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
using gui::Role;
using qv::test::command_output;
namespace fs = std::filesystem;

constexpr const char* kTitle = "Tarnwick build gate";

struct GateWindow {
  LauncherEnv env;
  std::unique_ptr<gui::Window> window;
  std::optional<LauncherApp> app;
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);

  explicit GateWindow(std::unique_ptr<gui::Window> w) : window(std::move(w)) {
    fs::create_directories(env.launcher() / "data");
    std::ofstream(env.launcher() / "portable.txt");
    set_dependency_checker([] { return std::vector<DependencyCheck>{}; });
    // The count goes up when a body is asked for, so a start shows even before the task runs. The
    // body finishes its task at once, which lets wait_for_tasks end.
    set_task_body(TaskKind::Engine, [s = started](const TaskHost&) -> TaskBody {
      ++*s;
      return [](TaskCtx ctx) { finish_task(*ctx.state, *ctx.log, std::string("stopped by the test")); };
    });
    app.emplace(app_new({"tarnwick"}));
    app->config.onboarding.dismissed = true;
    settle();
    app->toasts.clear();
  }
  ~GateWindow() {
    wait_for_tasks();
    set_task_body(TaskKind::Engine, {});
    set_dependency_checker({});
  }
  void wait_for_tasks() {
    // Idle slots must read as finished too. There is no time limit, and the sleep is outside the
    // lock so that a task can take the mutex to finish.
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
    wait_for_tasks();
    for (int i = 0; i < frames; ++i) {
      glfwPollEvents();
      window->frame([&] { app_update(*app); });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::optional<gui::AccessNode> button(const BuildEntry& entry) {
    // Returned as a copy, so that the caller can keep it across frames that change the tree.
    const gui::AccessNode* n = entry_button(window->context().tree(), entry);
    return n ? std::optional(*n) : std::nullopt;
  }
  std::string x_window() {
    // xdotool reads the name as a pattern; the anchors keep longer titles out.
    std::string id = command_output(fmt::format("xdotool search --name '^{}$' | head -1", kTitle));
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
  }
};

TEST(BuildGateWindow, RealClicksStartNoBuild) {
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  ASSERT_EQ(std::system("command -v xdotool >/dev/null"), 0) << "xdotool is needed";
  const auto reason = engine_build_refusal();
  ASSERT_TRUE(reason) << "this system builds the game";
  auto opened = open_picture_window(kTitle, 1440, 900);
  ASSERT_TRUE(opened) << opened.error().text();
  std::unique_ptr<gui::Window> window = std::move(*opened);
  for (const BuildEntry& entry : build_entries()) {
    SCOPED_TRACE(entry.what);
    GateWindow w(std::move(window));
    entry.show(*w.app, w.env.launcher());
    w.settle();
    // Some pages read the disk at most twice a second: a few frames until the button shows.
    std::optional<gui::AccessNode> b;
    // Up to 50 rounds of 3 frames with 20 ms after each, so at least 3 s before giving up.
    for (int i = 0; i < 50 && !(b = w.button(entry)); ++i) w.settle(3);
    ASSERT_TRUE(b) << entry.button;
    EXPECT_FALSE(b->enabled);
    EXPECT_TRUE(b->hover == *reason || tree_shows(w.window->context().tree(), *reason)) << b->hover;
    const std::string id = w.x_window();
    ASSERT_FALSE(id.empty());
    // The middle in window coordinates, cut to whole pixels: edges at 100 and 221 give 160.
    const int x = int((b->rect.left + b->rect.right) / 2), y = int((b->rect.top + b->rect.bottom) / 2);
    command_output(fmt::format("xdotool windowfocus --sync {} mousemove --window {} {} {} click 1", id, id, x, y));
    w.settle(10);
    // The X events reached the toolkit: its pointer rests on the button.
    const ImVec2 at = ImGui::GetIO().MousePos;
    EXPECT_NEAR(at.x, x, 2.0f);
    EXPECT_NEAR(at.y, y, 2.0f);
    EXPECT_FALSE(w.button(entry).value_or(gui::AccessNode{}).enabled);
    EXPECT_EQ(engine_tasks(*w.app), 0u);
    EXPECT_EQ(w.started->load(), 0);
    // Handed back before `w` goes out of scope, or the window would be closed with it and the next
    // entry would have none.
    window = std::move(w.window);
  }
}

}  // namespace
