// Every button that starts the engine build, pressed through the toolkit's
// mouse input in headless frames of the whole window: where the game is built
// (Windows) each starts the engine task; elsewhere each is disabled, says why
// in the Overview hero's words, and starts nothing. Where the game is built
// but its tools are missing, a press names them and starts nothing.

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "apps/tarnwick/pages/tests/requirement_checks.h"
#include "apps/tarnwick/shell/tests/build_entries.h"
#include "tarnwick/tasks/task_log.h"
#include "tarnwick/toolchain/build_tools.h"
#include "tarnwick/gui/headless.h"
#include "tarnwick/shell/shell.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
using gui::Role;
namespace fs = std::filesystem;

struct GateFrame {
  LauncherEnv env;
  std::unique_ptr<gui::HeadlessHost> host;
  std::optional<LauncherApp> app;
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
  // The engine task runs until released, so its slot is still there to count.
  std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);

  // `checks`: what the dependency check finds on this PC.
  explicit GateFrame(std::vector<DependencyCheck> checks = {}) {
    fs::create_directories(env.launcher() / "data");
    std::ofstream(env.launcher() / "portable.txt");
    auto made = gui::HeadlessHost::create(1440, 900);
    EXPECT_TRUE(made) << made.error().text();
    host = std::move(*made);
    host->context().make_current();
    set_dependency_checker([checks] { return checks; });
    set_task_body(TaskKind::Engine, [s = started, r = release](const TaskHost&) -> TaskBody {
      ++*s;
      return [r](TaskCtx ctx) {
        while (!r->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        finish_task(*ctx.state, *ctx.log, std::string("stopped by the test"));
      };
    });
    app.emplace(app_new({"tarnwick"}));
    run_dependency_check();  // known before the first press, whenever the start-up re-check ends
    app->config.onboarding.dismissed = true;
    settle();
    app->toasts.clear();
  }
  ~GateFrame() {
    *release = true;
    wait_for_tasks();
    set_task_body(TaskKind::Engine, {});
    set_dependency_checker({});
  }
  // Other tasks (the start-up detection) finish first, so none holds the engine build back.
  void wait_for_tasks() {
    for (auto& slot : app->tasks)
      for (; slot.kind != TaskKind::Engine || *release;) {
        {
          std::lock_guard lock(slot.state->mutex);
          if (slot.state->state.finished) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
  }
  void draw() {
    host->frame([&] { app_update(*app); });
  }
  void settle() {
    wait_for_tasks();
    for (int i = 0; i < 4; ++i) draw();
  }
};

TEST(BuildGate, EveryBuildButtonAsksWhetherTheGameIsBuiltHere) {
  const auto reason = engine_build_refusal();
  ASSERT_EQ(reason.has_value(), !kBuildsGameHere);
  for (const BuildEntry& entry : build_entries()) {
    SCOPED_TRACE(entry.what);
    GateFrame f;
    entry.show(*f.app, f.env.launcher());
    f.settle();
    // Some pages read the disk at most twice a second: a few frames until the button shows.
    const gui::AccessNode* b = nullptr;
    for (int i = 0; i < 150 && !(b = entry_button(f.host->context().tree(), entry)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      f.draw();
    }
    ASSERT_NE(b, nullptr) << entry.button;
    const gui::AccessNode pressed = *b;
    EXPECT_EQ(pressed.enabled, !reason);
    if (reason) {
      EXPECT_TRUE(pressed.hover == *reason || tree_shows(f.host->context().tree(), *reason)) << pressed.hover;
    }
    ASSERT_TRUE(f.host->click(pressed, [&] { app_update(*f.app); })) << "off the screen";
    f.settle();
    EXPECT_EQ(engine_tasks(*f.app), reason ? 0u : 1u);
    EXPECT_EQ(f.started->load(), reason ? 0 : 1);
  }
}

// Visual Studio and CMake missing where the game is built: every button
// still offered names them in one sentence and opens Requirements; no engine
// task starts, and a task log holds the detail (the install lines, what each
// check found, the build-tools scan's own messages).
TEST(BuildGate, ABuildWhoseToolsAreMissingIsNotStarted) {
  struct BuildsHere {
    BuildsHere() { set_builds_game_here(true); }
    ~BuildsHere() { set_builds_game_here(std::nullopt); }
  } builds_here;
  std::vector<DependencyCheck> checks = all_found_checks();
  check_of(checks, RequirementKind::vs).status = DependencyStatus::missing();
  check_of(checks, RequirementKind::cmake).status = DependencyStatus::missing();
  const std::string sentence =
      "Building the game needs Visual Studio C++ tools and CMake first; Requirements shows how to install them.";
  ASSERT_EQ(missing_tools_sentence(missing_build_dependencies(checks)), sentence);
  size_t pressed = 0;
  for (const BuildEntry& entry : build_entries()) {
    SCOPED_TRACE(entry.what);
    GateFrame f(checks);
    entry.show(*f.app, f.env.launcher());
    f.settle();
    const gui::AccessNode* b = nullptr;
    for (int i = 0; i < 50 && !(b = entry_button(f.host->context().tree(), entry)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      f.draw();
    }
    if (!b || !b->enabled) continue;  // this one already waits for the tools
    ++pressed;
    const gui::AccessNode button = *b;
    ASSERT_TRUE(f.host->click(button, [&] { app_update(*f.app); })) << "off the screen";
    f.settle();
    EXPECT_EQ(engine_tasks(*f.app), 0u);
    EXPECT_EQ(f.started->load(), 0);
    EXPECT_TRUE(std::ranges::any_of(f.app->toasts, [&](const Toast& t) { return t.text == sentence; }));
    EXPECT_EQ(f.app->page, Page::Requirements);
    EXPECT_FALSE(f.app->overview_popup.has_value());
    std::vector<fs::path> logs;
    for (const auto& e : fs::directory_iterator(logs_dir()))
      if (e.path().filename().string().starts_with("engine-")) logs.push_back(e.path());
    ASSERT_EQ(logs.size(), 1u);
    const std::string log = qv::test::read_file_text(logs[0]);
    EXPECT_NE(log.find(fmt::format("missing: CMake (`{}`)\n",
                                   requirements()[size_t(RequirementKind::cmake)].install->text)),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("missing: Visual Studio C++ tools"), std::string::npos) << log;
    for (const std::string& problem : cached_build_tools_scan().problems)
      EXPECT_NE(log.find(problem), std::string::npos) << problem;
    EXPECT_TRUE(log.ends_with(fmt::format("failed: {}\n", sentence))) << log;
  }
  // All but two: the Build status popup of a game not built offers Review
  // requirements instead, and the first-run guide's button waits itself.
  EXPECT_GE(pressed, build_entries().size() - 2);
}

}  // namespace
