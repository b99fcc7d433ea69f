// The repair task on real .nup files: the packed files written once into the
// engine's overlay, checked against the zstd tool, and ravk.ini pointed at it.

#include <functional>

#include <gtest/gtest.h>

#include "apps/tarnwick/engine/tests/posix/overlay_fixture.h"
#include "tarnwick/jobs/repair.h"
#include "tests/support/engine_stand_in.h"
#include "tests/support/env_vars.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
using qv::test::read_file_text;

// romfs_overlay is the fourth line, with another key after it in the same section and other
// sections on both sides. A repair may change that line and nothing else.
constexpr std::string_view kRavkIni =
    "[window]\nwidth = 1280\n[fs]\nromfs_overlay = C:/old/overlay\nsave = C:/saves\n[audio]\nvolume = 80\n";

// Comparable as a whole, so a test can state all the steps of a run in one list.
struct Step {
  StepState state;
  std::string detail;
  bool operator==(const Step&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Step.
// Without it a failed comparison would not show the state and detail as readable text.
void PrintTo(const Step& s, std::ostream* os) { *os << step_state_text(s.state) << " \"" << s.detail << '"'; }

// A copy of what the task left behind, so the tests can read it without holding the state's lock.
struct RepairOutcome {
  std::vector<Step> steps;
  std::optional<std::string> error;
  std::optional<RepairOutput> output;
};

struct RepairRun {
  LauncherEnv env;
  qv::test::EnvVars vars;
  fs::path engine = env.root() / "engine";
  fs::path nup = env.root() / "game.nup";
  fs::path overlay = engine / "work" / "romfs-overlay";
  fs::path ini = env.per_user() / "play" / "ravk.ini";

  // The default arrangement is a package with two packed files and an engine that QV_ENGINE names.
  // No ravk.ini is written, so a test that needs one adds it itself.
  RepairRun() {
    make_stand_in_engine(engine);
    vars.set("QV_ENGINE", engine.string());
    write_overlay_game(nup, 2);
  }

  RepairOutcome run(const fs::path& game_data) {
    TaskCtx ctx = task_ctx(TaskKind::Repair);
    // Called directly on this thread, so the task has ended by the next line; the finished flag is
    // still checked below.
    repair_task_thread(game_data, ctx);
    RepairOutcome out;
    std::lock_guard lock(ctx.state->mutex);
    const TaskState& st = ctx.state->state;
    EXPECT_TRUE(st.finished);
    for (const auto& s : st.steps) out.steps.push_back({s.state, s.detail});
    out.error = st.error;
    if (st.output) out.output = std::get<RepairOutput>(*st.output);
    return out;
  }
  RepairOutcome run() { return run(nup); }
};

// Gives the output of the diff tool, which is empty for equal files. The paths are put in single
// quotes for the shell, so they must not contain one.
std::string diff_of(const fs::path& a, const fs::path& b) {
  return shell_output(fmt::format("diff '{}' '{}'", a.string(), b.string()));
}

TEST(RepairTask, WritesThePackedFilesAndChangesOnlyTheFsLineOfRavkIni) {
  RepairRun r;
  qv::test::write_file(r.ini, kRavkIni);
  qv::test::write_file(r.env.root() / "ravk.ini.before", kRavkIni);
  // Taken from the package before the repair runs, to compare with the overlay afterwards.
  const auto expected = zstd_of_packed(r.nup, r.env.root() / "frame.zst");
  ASSERT_EQ(expected.size(), 2u);

  const RepairOutcome out = r.run();
  ASSERT_EQ(out.error, std::nullopt);
  ASSERT_TRUE(out.output);
  EXPECT_EQ(out.output->folder, r.overlay);
  EXPECT_EQ(out.steps, (std::vector<Step>{{StepState::Done, "2 files are packed with zstd (0.0 GB)"},
                                          {StepState::Done, fmt::format("2 files, 0.0 GB in {}", r.overlay.string())},
                                          {StepState::Done, r.ini.string()}}));
  EXPECT_EQ(overlay_files(r.overlay), expected);
  EXPECT_TRUE(read_file_text(r.overlay / ".written").starts_with(fmt::format("{}|2 files|", r.nup.string())));
  EXPECT_EQ(diff_of(r.env.root() / "ravk.ini.before", r.ini),
            fmt::format("4c4\n< romfs_overlay = C:/old/overlay\n---\n> romfs_overlay = {}\n", r.overlay.string()));
}

TEST(RepairTask, TheStampSkipsTheWritingUntilThePackageChanges) {
  RepairRun r;
  qv::test::write_file(r.ini, kRavkIni);
  ASSERT_EQ(r.run().error, std::nullopt);
  const auto ini_text = read_file_text(r.ini);
  // Taken after the first run, so any file the second run writes again in either folder would show
  // up as a difference.
  const auto before = stamps(r.ini.parent_path());
  const auto overlay_before = stamps(r.overlay);
  const Step skipped{StepState::Skipped, fmt::format("already written in {}", r.overlay.string())};

  // Again: step 1 skipped, ravk.ini already holds the value and is not rewritten.
  RepairOutcome again = r.run();
  EXPECT_EQ(again.steps.at(1), skipped);
  EXPECT_EQ(again.steps.at(2), (Step{StepState::Done, r.ini.string()}));
  EXPECT_EQ(stamps(r.ini.parent_path()), before);
  EXPECT_EQ(stamps(r.overlay), overlay_before);
  EXPECT_EQ(read_file_text(r.ini), ini_text);

  // A stamp between blanks and line ends still matches.
  const std::string stamp = read_file_text(r.overlay / ".written");
  qv::test::write_file(r.overlay / ".written", " \t\r\n" + stamp + "\r\n\n  ");
  EXPECT_EQ(r.run().steps.at(1), skipped);

  // The same path holding a package with one more packed file: only that one is written.
  write_overlay_game(r.nup, 3);
  RepairOutcome grown = r.run();
  EXPECT_EQ(grown.steps.at(0).detail, "3 files are packed with zstd (0.0 GB)");
  EXPECT_EQ(grown.steps.at(1).state, StepState::Done);
  EXPECT_TRUE(grown.steps.at(1).detail.starts_with("1 files, 0.0 GB in ")) << grown.steps.at(1).detail;
  EXPECT_EQ(overlay_files(r.overlay), zstd_of_packed(r.nup, r.env.root() / "frame.zst"));
  EXPECT_TRUE(read_file_text(r.overlay / ".written").starts_with(fmt::format("{}|3 files|", r.nup.string())));
}

TEST(RepairTask, GameDataAndRunFolderCases) {
  // The folder QV_ENGINE names is the one the text sends the player to.
  const std::string no_engine =
      "the engine folder {} that QV_ENGINE names holds no engine (no game-build folder in it), and none is beside "
      "the launcher; point QV_ENGINE at the engine/ravk-recomp folder itself";
  const Step nothing_to_write{StepState::Skipped, "nothing to write"};
  const Step nothing_to_change{StepState::Skipped, "nothing to change"};
  // One arrangement and what must come of it. `arrange` changes the fresh setup where needed and
  // returns the path to repair; a case without `error` must succeed.
  struct Case {
    const char* name;
    std::function<fs::path(RepairRun&)> arrange;  // gives the game data
    std::vector<Step> steps;                       // only the details' starts are checked for "*"
    bool overlay_written;
    std::optional<std::string> error = std::nullopt;
  };
  const Case cases[] = {
      {"a folder as game data",
       [](RepairRun& r) {
         fs::create_directories(r.env.root() / "romfs" / "Data");
         return r.env.root() / "romfs";
       },
       {{StepState::Done, "the game files are a folder, which is read as it is"}, nothing_to_write, nothing_to_change},
       false},
      {"a package with only stored files",
       [](RepairRun& r) {
         write_overlay_game(r.nup, 0);
         return r.nup;
       },
       {{StepState::Done, "the package holds only stored files, which are read as it is"},
        nothing_to_write,
        nothing_to_change},
       false},
      {"no ravk.ini yet", [](RepairRun& r) { return r.nup; },
       {{StepState::Done, "2 files are packed with zstd (0.0 GB)"},
        {StepState::Done, "*"},
        {StepState::Skipped, "the game has not been built yet: the next build writes it"}},
       true},
      {"no data folder",
       [](RepairRun& r) {
         // The overlay is in the engine folder, so it is still written without a data folder; only
         // the ini step has nothing to work on.
         r.env.set_appdata(std::nullopt);
         return r.nup;
       },
       {{StepState::Done, "2 files are packed with zstd (0.0 GB)"},
        {StepState::Done, "*"},
        {StepState::Skipped, "no run folder yet"}},
       true},
      {"no engine folder",
       [](RepairRun& r) {
         // The folder is never created, so the lookup fails before the first step, and all three
         // steps end as skipped with no detail.
         r.vars.set("QV_ENGINE", (r.env.root() / "nowhere").string());
         return r.nup;
       },
       {{StepState::Skipped, ""}, {StepState::Skipped, ""}, {StepState::Skipped, ""}},
       false,
       no_engine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so a changed variable or package does not carry over into the next
    // one.
    RepairRun r;
    const fs::path game_data = c.arrange(r);
    const RepairOutcome out = r.run(game_data);
    // The table holds this text with its placeholder still open, because the temporary folder is
    // only known once the case runs.
    if (c.error == no_engine)
      EXPECT_EQ(out.error, fmt::format(fmt::runtime(no_engine), (r.env.root() / "nowhere").string()));
    else
      EXPECT_EQ(out.error, c.error);
    ASSERT_EQ(out.steps.size(), c.steps.size());
    for (size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(out.steps[i].state, c.steps[i].state) << i;
      // "*" stands for a detail that names the temporary overlay folder; its state is still
      // compared.
      if (c.steps[i].detail != "*") {
        EXPECT_EQ(out.steps[i].detail, c.steps[i].detail) << i;
      }
    }
    // .written is the overlay's stamp, so its presence tells whether the second step wrote
    // anything.
    EXPECT_EQ(fs::exists(r.overlay / ".written"), c.overlay_written);
    if (!c.error) {
      ASSERT_TRUE(out.output);
      // Success without an overlay must give no folder at all, not the path of one that was never
      // written.
      EXPECT_EQ(out.output->folder, c.overlay_written ? std::optional(r.overlay) : std::nullopt);
    }
    // No case puts an ini in place, and the repair must not create one.
    EXPECT_FALSE(fs::exists(r.ini));
  }
}

TEST(RepairTask, AnOverlayPathWithALineBreakNeverReachesRavkIni) {
  RepairRun r;
  // Written as it is, this folder name would end the romfs_overlay line early and start a second
  // one reading "fs.extra = 1/work/romfs-overlay".
  const fs::path engine = r.env.root() / "engine\nfs.extra = 1";
  make_stand_in_engine(engine);
  r.vars.set("QV_ENGINE", engine.string());
  qv::test::write_file(r.ini, kRavkIni);
  const RepairOutcome out = r.run();
  // The line break appears as \x0a, which keeps the message on one line.
  EXPECT_EQ(out.error, fmt::format("writing {}: the path {}/engine\\x0afs.extra = 1/work/romfs-overlay holds a line break",
                                   r.ini.string(), r.env.root().string()));
  // The ini must stay exactly as it was: the path is refused before the file is even read.
  EXPECT_EQ(read_file_text(r.ini), kRavkIni);
}

}  // namespace
