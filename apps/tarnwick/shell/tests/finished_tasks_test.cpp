// What the frame does with the output of a finished decode or repair task.

#include <atomic>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tarnwick/app/app.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;

// Gives the slot the shape a worker thread leaves behind, output set and finished true, but starts
// no thread, so harvest_tasks can take it up on its first call.
TaskSlot finished_slot(TaskKind kind, TaskOutput output) {
  TaskSlot slot;
  slot.kind = kind;
  slot.state = std::make_shared<SharedTaskState>();
  slot.state->state.output = std::move(output);
  slot.state->state.finished = true;
  slot.cancel = std::make_shared<std::atomic<bool>>(false);
  return slot;
}

// Detect runs that end at once, so the decode's follow-up leaves nothing running.
struct QuickDetect {
  QuickDetect() {
    set_task_body(TaskKind::Detect, [](const TaskHost&) -> TaskBody {
      return [](TaskCtx ctx) { finish_task(*ctx.state, *ctx.log, TaskOutput(GameDataReport{})); };
    });
  }
  // set_task_body takes no app, so the replacement would reach later tests too; the empty body
  // takes it away again.
  ~QuickDetect() { set_task_body(TaskKind::Detect, {}); }
};

// Polls without a time limit, so it suits only tasks that end by themselves. The break leaves the
// inner loop alone and goes on to the next slot.
void wait_until_finished(const LauncherApp& app) {
  for (const auto& slot : app.tasks)
    for (;;) {
      {
        // The worker writes the flag under this mutex. The inner braces drop the lock before the
        // sleep, or the worker could hardly get in to set it.
        std::lock_guard lock(slot.state->mutex);
        if (slot.state->state.finished) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(FinishedTasks, ADecodedModuleIsRememberedAndCheckedAgain) {
  test::LauncherEnv env;
  // Declared before the app: destructors run in reverse, so the app is gone before the quick body
  // is taken away.
  QuickDetect detect;
  LauncherApp app;
  const fs::path folder = env.root() / "work" / "decoded" / "main";
  app.tasks.push_back(finished_slot(TaskKind::Decode, DecodeOutput{folder}));
  harvest_tasks(app);
  EXPECT_EQ(app.config.paths.decoded, folder.string());
  ASSERT_EQ(app.toasts.size(), 1u);
  EXPECT_EQ(app.toasts[0].text, "Main module decoded and verified");
  EXPECT_EQ(app.toasts[0].tone, Tone::Success);
  // The decode slot has been taken out and its follow-up put in. Detect may already be done, but
  // its slot stays, as harvest_tasks is not called again.
  ASSERT_EQ(app.tasks.size(), 1u);
  EXPECT_EQ(app.tasks[0].kind, TaskKind::Detect);
  // Detect runs on its own thread; it must end before the app and the folders go.
  wait_until_finished(app);
}

TEST(FinishedTasks, ARepairSaysWhereTheFilesAreReadAndEndsTheWaitForPlay) {
  test::LauncherEnv env;
  const fs::path overlay = env.root() / "engine" / "work" / "romfs-overlay";
  struct Case {
    // Empty means the package is read in place; a path names the folder with the packed files.
    std::optional<fs::path> folder;
    std::string toast;
  };
  const Case cases[] = {
      {std::nullopt, "Game folder ready: the package is read where it lies, nothing to prepare"},
      {overlay, "Game folder ready: the packed files are read from " + overlay.string()},
  };
  for (const auto& c : cases) {
    LauncherApp app;
    // Stands for a Play that was pressed and is waiting for the repair. The harvest clears it and
    // tries Play, which accounts for the second toast.
    app.play_after_repair = true;
    app.tasks.push_back(finished_slot(TaskKind::Repair, RepairOutput{c.folder}));
    harvest_tasks(app);
    // Then Play, once: here it finds no engine.
    ASSERT_EQ(app.toasts.size(), 2u);
    EXPECT_EQ(app.toasts[0].text, c.toast);
    EXPECT_EQ(app.toasts[0].tone, Tone::Success);
    EXPECT_EQ(app.toasts[1].text, "the engine was not found");
    EXPECT_EQ(app.toasts[1].tone, Tone::Error);
    EXPECT_FALSE(app.play_after_repair);
    EXPECT_TRUE(app.tasks.empty());
  }
}

// Every failure is kept where the player and a crash report look later, the
// engine build's too, whose toast alone carries the Build again button.
TEST(FinishedTasks, EveryFailureIsInTheActivityListAndTheCrashReportsLines) {
  test::LauncherEnv env;
  for (const TaskKind kind : {TaskKind::Engine, TaskKind::Decode, TaskKind::Pipeline, TaskKind::Boot}) {
    LauncherApp app;
    TaskSlot slot = finished_slot(kind, TaskOutput(GameDataReport{}));
    // A failed task is finished, has no output and carries an error text. The report given to
    // finished_slot only fills its parameter and is dropped here.
    slot.state->state.output.reset();
    slot.state->state.error = "the compiler stopped";
    app.tasks.push_back(std::move(slot));
    harvest_tasks(app);
    const std::string text = fmt::format("{}: the compiler stopped", task_title(kind));
    ASSERT_EQ(app.toasts.size(), 1u) << text;
    EXPECT_EQ(app.toasts[0].text, text);
    ASSERT_EQ(app.activity.size(), 1u) << text;
    EXPECT_EQ(app.activity[0].text, text);
    EXPECT_EQ(app.activity[0].tone, Tone::Error);
    // recent_activity takes no app, so its lines outlast each pass of the loop. Only the last one
    // can be checked, not their number.
    const auto recent = recent_activity();
    ASSERT_FALSE(recent.empty());
    EXPECT_EQ(recent.back(), text);
  }
}

}  // namespace
