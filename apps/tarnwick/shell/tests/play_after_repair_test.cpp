// Play hands its start to a running repair and is called again once when that
// repair succeeds, never when it fails.

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "tarnwick/app/app.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;

// The toasts' texts in list order, so a comparison checks wording, order and number at once.
std::vector<std::string> texts(const LauncherApp& app) {
  std::vector<std::string> out;
  for (const auto& t : app.toasts) out.push_back(t.text);
  return out;
}

TEST(PlayAfterRepair, OnceAfterSuccessNeverAfterFailure) {
  test::LauncherEnv env;
  const std::string wait = "Writing the files this package keeps packed: the game starts when that finishes";
  for (bool succeeds : {true, false}) {
    // A fresh app for each outcome, so no toast or pending start carries over from the pass
    // before.
    LauncherApp app;
    app.repair_package_path = env.root() / "stored.nup";
    TaskSlot slot;
    slot.kind = TaskKind::Repair;
    slot.state = std::make_shared<SharedTaskState>();
    slot.cancel = std::make_shared<std::atomic<bool>>(false);
    // The list gets a copy of the slot, but both point to the same shared state. The test can
    // therefore finish the task through its own slot, with no worker thread behind it.
    app.tasks.push_back(slot);

    play_game(app);
    // A second Play while the repair runs repeats the notice but adds no task and no second start.
    play_game(app);
    EXPECT_EQ(texts(app), (std::vector<std::string>{wait, wait})) << succeeds;
    EXPECT_EQ(app.tasks.size(), 1u) << "one repair";
    EXPECT_TRUE(app.play_after_repair);
    EXPECT_EQ(app.repair_package_path, env.root() / "stored.nup") << "the stored package stays";

    {
      // The result is filled in before finished is set, all under the lock, as the harvest takes a
      // finished task's result as complete.
      std::lock_guard lock(slot.state->mutex);
      if (succeeds) slot.state->state.output = RepairOutput{};
      else slot.state->state.error = "the package cannot be read";
      slot.state->state.finished = true;
    }
    harvest_tasks(app);
    // The second harvest must find nothing left to do: a repeated result or a second Play would
    // add toasts to the list compared below.
    harvest_tasks(app);
    EXPECT_FALSE(app.play_after_repair);
    const auto all = texts(app);
    // Skips the two waiting notices checked above, leaving what the harvests added.
    const std::vector<std::string> after(all.begin() + 2, all.end());
    if (succeeds) {
      EXPECT_EQ(after, (std::vector<std::string>{
                           "Game folder ready: the package is read where it lies, nothing to prepare",
                           "the engine was not found"}))
          << "Play once, which finds no engine here";
    } else {
      // A failed repair drops the waiting start: its error is the only new toast, and Play's
      // message about the engine does not follow.
      EXPECT_EQ(after, (std::vector<std::string>{"Checking the game folder: the package cannot be read"}));
    }
  }
}

}  // namespace
