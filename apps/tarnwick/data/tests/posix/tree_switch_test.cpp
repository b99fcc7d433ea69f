// The switch of a staged tree and what the next start makes of every state a
// kill can leave: on real folders, with writer records of real processes.

#include "tarnwick/data/tree_switch.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "qv-core/files.h"
#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using qv::test::TempDir;
using qv::test::write_file;

// A file that cannot be read gives a text no test writes, so it shows up as an ordinary mismatch.
std::string read(const fs::path& p) { return qv::read_text_file(p).value_or("<missing>"); }

// The id of a process that has ended: what a killed writer leaves in its record.
int64_t ended_pid() {
  // The child leaves through _exit so that it runs none of the test program's exit handlers.
  // Without waitpid it would stay a zombie, whose id still looks like that of an existing process.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return child;
}

// play/ with mods/Old (the tree in place) and a staging folder holding the
// new tree, as a writer made it before the kill.
struct Kill {
  TempDir dir;
  fs::path play() const { return dir / "play"; }
  fs::path mods() const { return play() / "mods"; }
  fs::path staging() const { return play() / "mods-incoming" / "100"; }  // as an older launcher named it
  // Neither a writer record nor a marker is made here; each test adds what its state calls for.
  Kill() {
    write_file(mods() / "Sample" / "tarnwick.json", "old");
    write_file(staging() / "units" / "0" / "tarnwick.json", "new");
  }
  void writer(int64_t pid) {
    // Recovery reads the pid to learn whether the writer has ended, and hands "what" back for the
    // message to the user.
    write_file(staging() / std::string(kStagingWriterFile), fmt::format(R"({{"pid":{},"what":"mod install"}})", pid));
  }
  void marker() {
    // The paths are relative to play, not to the staging folder. The order matters: the old tree
    // has to leave mods/Sample before the new one can take its name. The old tree moves into the
    // staging folder, so it disappears with it once the switch is done.
    write_file(staging() / std::string(kSwitchMarkerFile),
               R"({"renames":[{"from":"mods/Sample","to":"mods-incoming/100/old"},)"
               R"({"from":"mods-incoming/100/units/0","to":"mods/Sample"}]})");
  }
};

TEST(TreeSwitch, TheNextStartFinishesAMarkedSwitchAndDropsAnUnmarkedStaging) {
  // The marker decides the direction. Without it the new tree may be incomplete and is dropped;
  // with it the renames are carried through, however many were already done.
  struct Case {
    std::string name;
    std::function<void(Kill&)> before;  // the state the kill left
    std::string sample;                 // mods/Sample/tarnwick.json afterwards
    bool completed;
  };
  const Case cases[] = {
      {"killed while copying", [](Kill& k) { k.writer(ended_pid()); }, "old", false},
      {"marker written, nothing renamed", [](Kill& k) { k.writer(ended_pid()); k.marker(); }, "new", true},
      {"the old tree moved out",
       [](Kill& k) {
         k.writer(ended_pid());
         k.marker();
         // In this state mods/Sample does not exist at all, and only the marker tells where the
         // new tree is.
         fs::rename(k.mods() / "Sample", k.staging() / "old");
       },
       "new", true},
      {"every rename done",
       [](Kill& k) {
         k.writer(ended_pid());
         k.marker();
         fs::rename(k.mods() / "Sample", k.staging() / "old");
         // Both sources are gone now, so recovery has to take a rename that already happened as
         // done, not as a failure.
         fs::rename(k.staging() / "units" / "0", k.mods() / "Sample");
       },
       "new", true},
  };
  for (const Case& c : cases) {
    Kill k;
    c.before(k);
    const auto recovered = recover_staging(k.play() / "mods-incoming");
    ASSERT_EQ(recovered.size(), 1u) << c.name;
    EXPECT_EQ(recovered[0].what, "mod install") << c.name;
    EXPECT_EQ(recovered[0].completed, c.completed) << c.name;
    EXPECT_FALSE(recovered[0].problem) << c.name;
    EXPECT_EQ(read(k.mods() / "Sample" / "tarnwick.json"), c.sample) << c.name;
    EXPECT_FALSE(fs::exists(k.staging())) << c.name;
    EXPECT_EQ(recovered_write_text(recovered[0]),
              c.completed ? "Finished the mod install that was interrupted"
                          : "Undid the mod install that was interrupted; the files are as they were before it")
        << c.name;
  }
}

TEST(TreeSwitch, AStagingWhoseWriterMayStillRunStays) {
  Kill alive;
  // The parent of the test process is alive while the test runs. A living writer outweighs even a
  // complete marker: nothing is renamed, and nothing is reported.
  alive.writer(getppid());  // a process that runs
  alive.marker();
  EXPECT_TRUE(recover_staging(alive.play() / "mods-incoming").empty());
  EXPECT_EQ(read(alive.mods() / "Sample" / "tarnwick.json"), "old");

  // No record: a writer between making the folder and writing it, until it is a minute old.
  Kill unrecorded;
  EXPECT_TRUE(recover_staging(unrecorded.play() / "mods-incoming").empty());
  // The time is set back after the contents are in place, since adding an entry to the folder
  // would renew it. Five minutes is past the one-minute grace.
  fs::last_write_time(unrecorded.staging(), fs::file_time_type::clock::now() - std::chrono::minutes(5));
  const auto old = recover_staging(unrecorded.play() / "mods-incoming");
  ASSERT_EQ(old.size(), 1u);
  EXPECT_FALSE(old[0].completed);
  EXPECT_EQ(old[0].what, "");
  EXPECT_FALSE(fs::exists(unrecorded.staging()));
}

TEST(TreeSwitch, AFailedRenameUndoesTheOnesBeforeIt) {
  TempDir dir;
  write_file(dir / "play" / "mods" / "A" / "f", "old A");
  // A rename cannot replace a folder that holds something, so this file is what makes the third
  // rename fail; an empty folder would simply be replaced.
  write_file(dir / "play" / "mods" / "Taken" / "f", "someone else's");
  auto staging = StagingFolder::create(dir / "play" / "mods-incoming", "mod install");
  ASSERT_TRUE(staging) << staging.error().text();
  write_file(staging->path() / "a" / "f", "new A");
  write_file(staging->path() / "b" / "f", "new B");
  // The first two renames succeed and have to be undone last first: the new A goes back to staging
  // before the old one can return to mods/A.
  const SwitchRename renames[] = {{dir / "play" / "mods" / "A", staging->path() / "old"},
                                  {staging->path() / "a", dir / "play" / "mods" / "A"},
                                  {staging->path() / "b", dir / "play" / "mods" / "Taken"}};
  auto switched = switch_trees(*staging, renames);
  ASSERT_FALSE(switched);
  EXPECT_TRUE(switched.error().text().starts_with(
      fmt::format("moving {} to {}: ", (staging->path() / "b").string(), (dir / "play" / "mods" / "Taken").string())))
      << switched.error().text();
  EXPECT_EQ(read(dir / "play" / "mods" / "A" / "f"), "old A");
  EXPECT_EQ(read(dir / "play" / "mods" / "Taken" / "f"), "someone else's");
  // A marker left behind would make the next start carry out a switch that was already reported as
  // failed.
  EXPECT_FALSE(fs::exists(staging->path() / std::string(kSwitchMarkerFile)));
  const fs::path made = staging->path();
  // Assigning an error destroys the StagingFolder held until now, and its folder goes with it. The
  // path was copied beforehand because staging has no value to ask afterwards.
  staging = std::unexpected(qv::Error("dropped"));
  EXPECT_FALSE(fs::exists(made)) << "a staging folder goes with its value";
}

TEST(TreeSwitch, StaleTemporariesGoFromEveryFolderButLiveWritersKeepTheirs) {
  TempDir dir;
  const int64_t dead = ended_pid();
  // The number after the first dot is the writer's pid. The two files differ in whether that
  // process still runs, and they lie in separate branches, so the search has to go down from the
  // common root.
  const fs::path stale = dir / "save" / "account" / fmt::format("x.{}-0-0000abcd.qvtmp", dead);
  const fs::path live = dir / "play" / "mods" / "M" / fmt::format("y.{}-0-0000abcd.qvtmp", getppid());
  write_file(stale, "half");
  write_file(live, "being written");
  EXPECT_EQ(remove_stale_temporaries_below(dir.path()), 1u);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(live));
}

}  // namespace
}  // namespace tarnwick
