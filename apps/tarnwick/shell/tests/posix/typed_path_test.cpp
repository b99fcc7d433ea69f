// A path typed into Game Setup is checked once, when the field is left:
// typing a prefix that is a folder holding another game, pausing past the
// settings autosave, then the rest, runs one check, of the final path, and
// the other game is never shown.

#include <thread>

#include <gtest/gtest.h>

#include "tarnwick/data/data_folder.h"
#include "tarnwick/gui/headless.h"
#include "tarnwick/app/app.h"
#include "tarnwick/jobs/bodies.h"
#include "tarnwick/tasks/task_log.h"
#include "tarnwick/toolchain/deps.h"
#include "tarnwick/shell/shell.h"
#include "tests/support/launcher_env.h"
#include "tests/support/package_writer.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;
using gui::Role;
using std::chrono::milliseconds;

size_t detect_logs() {
  size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(logs_dir(), ec), end; !ec && it != end; it.increment(ec))
    if (task_log_kind(it->path().filename().string()) == TaskKind::Detect) ++n;
  return n;
}

struct SetupWindow {
  test::LauncherEnv env;
  std::unique_ptr<gui::HeadlessHost> host;
  std::optional<LauncherApp> app;
  fs::path other_exefs;  // the game the prefix would find
  bool other_shown = false;

  SetupWindow() {
    fs::create_directories(env.launcher() / "data");
    std::ofstream(env.launcher() / "portable.txt");
    auto made = gui::HeadlessHost::create(1440, 900);
    EXPECT_TRUE(made) << made.error().text();
    host = std::move(*made);
    host->context().make_current();
    set_dependency_checker([] { return std::vector<DependencyCheck>{}; });
    install_task_bodies();
    app.emplace(app_new({"tarnwick", "--page", "game-setup"}));
    app->config.onboarding.dismissed = true;
    settle();
  }
  ~SetupWindow() {
    wait_for_tasks();
    for (int k = 0; k < kTaskKindCount; ++k) set_task_body(TaskKind(k), {});
  }
  void wait_for_tasks() {
    for (auto& slot : app->tasks)
      for (;;) {
        {
          std::lock_guard lock(slot.state->mutex);
          if (slot.state->state.finished) break;
        }
        std::this_thread::sleep_for(milliseconds(2));
      }
  }
  void frame() {
    host->frame([&] { app_update(*app); });
    if (app->game_report.exefs && *app->game_report.exefs == other_exefs) other_shown = true;
  }
  void settle() {
    wait_for_tasks();
    frame();
    wait_for_tasks();
    frame();
    frame();
  }
  // Frames for `span` of real time: the autosave looks every 0.4 s.
  void frames_for(milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
      frame();
      std::this_thread::sleep_for(milliseconds(20));
    }
  }
  const gui::AccessNode* find(Role role, std::string_view name) { return host->context().tree().find(role, name); }
};

TEST(TypedGamePath, CheckedOnceWhenTheFieldIsLeft) {
  SetupWindow w;
  // games/ holds another extracted game four levels down; games.nsp is the one meant.
  const fs::path root = w.env.root() / "dumps";
  w.other_exefs = root / "games" / "Other Game" / "exefs";
  qv::test::write_file(w.other_exefs / "main", "another game's module");
  fs::create_directories(root / "games" / "Other Game" / "romfs");
  const fs::path nsp = root / "games.nsp";
  qv::test::write_file(nsp, qv::test::build_nsp(qv::test::sample_game_ncas()));
  const size_t logs_before = detect_logs();

  const gui::AccessNode* field = w.find(Role::TextField, "Game data");
  ASSERT_NE(field, nullptr);
  const float x = (field->rect.left + field->rect.right) / 2, y = (field->rect.top + field->rect.bottom) / 2;
  w.host->click(x, y, [&] { app_update(*w.app); });
  w.host->type_text((root / "games").string());
  w.frames_for(milliseconds(1500));  // a pause long enough for three autosaves
  EXPECT_EQ(w.app->config.paths.game_root, (root / "games").string()) << "typed into the field";
  EXPECT_TRUE(w.app->tasks.empty()) << "no check of a path still being typed";
  w.host->type_text(".nsp");
  w.frames_for(milliseconds(900));
  EXPECT_TRUE(w.app->tasks.empty());

  // Leaving the field (a press on the page's empty background) checks the path once.
  w.host->click(228, 600, [&] { app_update(*w.app); });  // the page's left margin
  w.wait_for_tasks();
  w.frames_for(milliseconds(900));
  w.wait_for_tasks();
  w.frame();
  EXPECT_EQ(detect_logs(), logs_before + 1);
  EXPECT_EQ(w.app->game_report.nsp_package, nsp);
  EXPECT_FALSE(w.other_shown);
  EXPECT_EQ(w.app->config.paths.game_root, nsp.string());
}

// A check asked for while one runs is remembered and runs after it; a result
// for paths the settings no longer hold is not shown.
TEST(TypedGamePath, ACheckAskedForWhileOneRunsRunsAfterIt) {
  SetupWindow w;
  std::atomic<int> started{0};
  std::atomic<bool> release{false};
  set_task_body(TaskKind::Detect, [&](const TaskHost& host) -> TaskBody {
    return [&, paths = host.config.paths](TaskCtx ctx) {
      ++started;
      while (!release.load()) std::this_thread::sleep_for(milliseconds(2));
      GameDataReport report;
      report.exefs = fs::path(paths.game_root) / "exefs";
      finish_task(*ctx.state, *ctx.log, TaskOutput(std::move(report)));
    };
  });
  w.app->config.paths.game_root = "/first";
  start_app_task(*w.app, TaskKind::Detect);
  w.app->config.paths.game_root = "/second";
  start_app_task(*w.app, TaskKind::Detect);  // while the first runs
  EXPECT_EQ(w.app->tasks.size(), 1u);
  EXPECT_TRUE(w.app->detect_again);
  release = true;
  w.wait_for_tasks();
  w.frame();  // the first ends: its report is of /first, which the settings no longer hold
  EXPECT_NE(w.app->game_report.exefs, fs::path("/first/exefs"));
  ASSERT_EQ(w.app->tasks.size(), 1u) << "the remembered check started";
  w.wait_for_tasks();
  EXPECT_EQ(started.load(), 2);
  w.frame();
  EXPECT_EQ(w.app->game_report.exefs, fs::path("/second/exefs"));
  EXPECT_FALSE(w.app->detect_again);
}

}  // namespace
