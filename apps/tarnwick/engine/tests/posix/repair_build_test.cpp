// Repairing the game build: the build root goes, links in it without their
// targets, and nothing happens while the game or a build runs.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "qv-platform/process.h"
#include "qv-platform/system.h"
#include "tarnwick/engine/repair_build.h"
#include "tests/support/engine_stand_in.h"
#include "tests/support/launcher_env.h"
#include "tests/support/stand_ins.h"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

class Repair : public ::testing::Test {
 protected:
  LauncherEnv env;
  fs::path engine = make_stand_in_engine(env.launcher() / "engine" / "ravk-recomp", {.built = true});
  fs::path root = game_build_root(engine);
  std::vector<TaskSlot> tasks;
};

TEST_F(Repair, EmptiesTheBuildRootAndLeavesLinkTargets) {
  const fs::path outside = env.root() / "outside";
  qv::test::write_file(outside / "keep.txt", "kept");
  qv::test::write_file(root / "release" / "CMakeCache.txt", "cache");
  fs::create_directory_symlink(outside, root / "release" / "linked");
  ASSERT_TRUE(repair_build(tasks));
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(qv::test::read_file_text(outside / "keep.txt"), "kept");
  EXPECT_TRUE(fs::exists(engine / "game-build"));

  // Nothing left to clear is no failure.
  EXPECT_TRUE(repair_build(tasks));
}

TEST_F(Repair, RefusesWithoutAnEngineFolder) {
  fs::remove_all(engine);
  auto r = repair_build(tasks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the engine folder engine/ravk-recomp was not found");
}

TEST_F(Repair, RefusesWhileTheGameRuns) {
  const fs::path release = root / "release";
  qv::test::install_stand_in(release, "ravk", {.sleep_ms = 30000});
  fs::rename(release / "ravk", release / "ravk.exe");
  qv::platform::ProcessOptions o;
  o.argv = {(release / "ravk.exe").string()};
  o.working_dir = release;
  auto game = qv::platform::Process::start(std::move(o));
  ASSERT_TRUE(game) << game.error().text();
  // The stand-in records its run as soon as it starts.
  for (int i = 0; i < 500 && qv::test::stand_in_runs(release).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto r = repair_build(tasks);
  game->stop();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Close the game before repairing the build");
  EXPECT_TRUE(fs::exists(release / "ravk.exe"));
}

TEST_F(Repair, RefusesWhileABuildRuns) {
  qv::test::write_file(root / "release" / "ravk.obj", "obj");
  const fs::path lock = engine / "work" / "build" / ".build.lock";

  // An unfinished engine task of this launcher.
  TaskSlot slot;
  slot.kind = TaskKind::Engine;
  slot.state = std::make_shared<SharedTaskState>();
  tasks.push_back(slot);
  auto r = repair_build(tasks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Finish the current build before repairing it");
  slot.state->state.finished = true;

  // Another launcher's lock, held by a live process.
  qv::platform::ProcessOptions o;
  o.argv = {"sleep", "30"};
  auto other = qv::platform::Process::start(std::move(o));
  ASSERT_TRUE(other) << other.error().text();
  qv::test::write_file(lock, fmt::format("{} 1700000000 /opt/tarnwick\n", other->pid()));
  r = repair_build(tasks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Finish the current build before repairing it");
  other->stop();
  (void)other->wait();
  EXPECT_TRUE(fs::exists(root / "release" / "ravk.obj"));

  // A stale lock (its process ended), our own id, or garbage: the repair goes on.
  for (const std::string& text : {fmt::format("{} 1 x\n", other->pid()),
                                 fmt::format("{}\n", qv::platform::current_process_id()), std::string("garbage")}) {
    qv::test::write_file(lock, text);
    qv::test::write_file(root / "release" / "ravk.obj", "obj");
    EXPECT_TRUE(repair_build(tasks)) << text;
    EXPECT_FALSE(fs::exists(root)) << text;
  }
}

}  // namespace
}  // namespace tarnwick::test
