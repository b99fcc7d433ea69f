// The game build's retries through a scripted pwsh stand-in, the PowerShell
// probe, and the clean-up of the linker's temporary files.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tarnwick/engine/build_retries.h"
#include "tests/support/build_rig.h"

namespace {

using namespace tarnwick;
using tarnwick::test::BuildRig;
namespace fs = std::filesystem;
using qv::test::write_file;

// Output that the cases below expect to set off the remedy of kNote1 alone: by itself it gives two
// runs, the first attempt and one more after the remedy.
const std::string kHalfFetched = "CMake Error at _deps/astc-src/CMakeLists.txt: does not exist";

// Each case builds its own RetryRun, because the remedies delete parts of the tree and a second
// case would find them already gone.
struct RetryRun {
  BuildRig rig;
  // Initialised from rig.engine, so rig has to stay declared before it.
  fs::path root = rig.engine / "game-build" / "ravk" / "build";
  RetryRun() {
    // Two build folders, each with what every remedy removes, and a file entry.
    for (auto name : {"release", "debug"}) {
      // The three entries tell the remedies apart: _deps goes with kNote1, CMakeCache.txt and
      // CMakeFiles go with kNote2, and the whole folder goes with kNote3.
      write_file(root / name / "_deps" / "astc-src" / "x.c", "");
      write_file(root / name / "CMakeCache.txt", "");
      write_file(root / name / "CMakeFiles" / "x", "");
    }
    write_file(root / "notes.txt", "");
  }
  // Scripted through Windows PowerShell: a pwsh acting the same would fail its --version.
  StepResult run(const std::string& output, int exit) {
    // fs::remove only returns false when the file is already gone, so run() also works when pwsh
    // was removed before.
    fs::remove(rig.bin / "pwsh");
    qv::test::install_stand_in(rig.bin, "powershell", {.out = output, .exit = exit});
    return build_with_retries(root, {rig.ctx, rig.engine, {{"NX_VCVARS", "C:/vc/vcvars64.bat"}}, rig.tool_path()});
  }
  // Counts script runs only. The --version probe of pwsh is not among them, so the number is that
  // of build attempts.
  size_t builds() const { return rig.script_runs().size(); }
  std::vector<std::string> remedy_notes() const {
    std::vector<std::string> out;
    // Keeps the log's order and any repeats, so a remedy applied twice or out of turn shows up in
    // the comparison. The two openings cover all three notes: "a fetched" is kNote1, "the build
    // folder" is kNote2 and kNote3.
    for (auto& l : rig.lines())
      if (l.starts_with("a fetched") || l.starts_with("the build folder")) out.push_back(l);
    return out;
  }
};

// The notes are compared word for word. A changed wording has to be changed here too, and a
// changed opening also in the filter of remedy_notes().
const std::string kNote1 = "a fetched dependency is incomplete; clearing it and fetching again";
const std::string kNote2 =
    "the build folder was made by a different toolchain; clearing its CMake cache and configuring again";
const std::string kNote3 =
    "the build folder is configured for the clang++ driver and rejects clang-cl flags; deleting it and compiling again";

// The script's output decides; the stand-in prints the same each run, so a
// cause stays visible after its remedy and the later causes get their turn.
TEST(BuildWithRetries, KnownCausesInOrderEachOnce) {
  // In every case runs is the number of notes plus one: each remedy earns one more attempt, and
  // the failure after the last remedy is final.
  struct Case {
    std::string name, output;
    size_t runs;
    std::vector<std::string> notes;
  };
  // Traced for "all three": run 1 fails and kNote1 is applied, run 2 fails and kNote2 follows, run
  // 3 fails and kNote3 follows, run 4 fails with no remedy left, so 4 runs and 3 notes.
  const std::vector<Case> cases = {
      {"unknown failure", "error C2065: undeclared identifier", 1, {}},
      {"half-fetched", kHalfFetched, 2, {kNote1}},
      {"causes 1 and 2", kHalfFetched + "\nerror: CMAKE_CXX_COMPILER changed", 3, {kNote1, kNote2}},
      {"clang driver", "clang: error: unknown argument: '/W3'", 2, {kNote3}},
      {"all three", "error: _deps/x CMAKE_C_COMPILER unknown argument: '-fmacro-prefix-map=a=b'", 4,
       {kNote1, kNote2, kNote3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RetryRun r;
    auto built = r.run(c.output, 1);
    ASSERT_FALSE(built);
    // After the remedies are used up the caller gets the failed command's own error, not the text
    // of a remedy.
    EXPECT_TRUE(built.error().starts_with("`powershell -NoProfile")) << built.error();
    EXPECT_EQ(r.builds(), c.runs);
    EXPECT_EQ(r.remedy_notes(), c.notes);
    const auto applied = [&](const std::string& note) {
      return std::find(c.notes.begin(), c.notes.end(), note) != c.notes.end();
    };
    // Deleting a build folder takes its _deps and cache with it, so each check on the contents
    // below has to allow for kNote3 as well as for its own note.
    const bool gone = applied(kNote3);  // the folders themselves
    for (auto name : {"release", "debug"}) {
      EXPECT_EQ(fs::exists(r.root / name / "_deps"), !gone && !applied(kNote1));
      EXPECT_EQ(fs::exists(r.root / name / "CMakeCache.txt"), !gone && !applied(kNote2));
      EXPECT_EQ(fs::exists(r.root / name / "CMakeFiles"), !gone && !applied(kNote2));
      EXPECT_EQ(fs::exists(r.root / name), !gone);
    }
    EXPECT_TRUE(fs::exists(r.root / "notes.txt"));  // a file entry stays
  }
}

TEST(BuildWithRetries, CommandLineEnvironmentAndProgram) {
  RetryRun r;
  // Calls the function directly instead of through run(), which would remove the rig's pwsh; this
  // half needs it to be chosen.
  ASSERT_TRUE(build_with_retries(r.root, {r.rig.ctx, r.rig.engine, {{"NX_VCVARS", "C:/vc/vcvars64.bat"}},
                                          r.rig.tool_path()}));
  auto runs = r.rig.script_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].program, "pwsh");
  // The script path is relative, so it only resolves when the working folder is the engine folder,
  // which the next check covers.
  EXPECT_EQ(runs[0].argv, (std::vector<std::string>{"pwsh", "-NoProfile", "-ExecutionPolicy", "Bypass", "-File",
                                                    "game-build/scripts/build_ravk.ps1"}));
  // Compared in canonical form, so that a temporary folder reached through a link does not make
  // the two texts differ.
  EXPECT_EQ(runs[0].cwd, fs::canonical(r.rig.engine).string());
  EXPECT_EQ(runs[0].env.at("NX_VCVARS"), "C:/vc/vcvars64.bat");
  // Not in the map passed above, which holds NX_VCVARS only, so this covers a variable the caller
  // never asked for.
  EXPECT_EQ(runs[0].env.at("PSExecutionPolicyPreference"), "Bypass");

  // pwsh that answers --version with a failure: Windows PowerShell builds.
  r.rig.clear_runs();
  qv::test::install_stand_in(r.rig.bin, "pwsh", {.exit = 1});
  ASSERT_TRUE(build_with_retries(r.root, {r.rig.ctx, r.rig.engine, {}, r.rig.tool_path()}));
  runs = r.rig.script_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].program, "powershell");
}

TEST(BuildWithRetries, CancelledIsReturnedAtOnce) {
  RetryRun r;
  // Set before the build starts. The output would otherwise call for kNote1's remedy and a second
  // run, so the test shows that a cancel wins over a known cause.
  r.rig.ctx.cancel->store(true);
  auto built = r.run(kHalfFetched, 1);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "cancelled");
  // Leaves open whether the cancel is noticed before the script starts or while it runs; only a
  // retry is ruled out.
  EXPECT_LE(r.builds(), 1u);
  EXPECT_TRUE(r.remedy_notes().empty());
}

TEST(ProgramRuns, ByExitCodeOfVersion) {
  BuildRig rig;
  qv::test::install_stand_in(rig.bin, "good");
  qv::test::install_stand_in(rig.bin, "bad", {.exit = 2});
  EXPECT_TRUE(program_runs("good", rig.tool_path()));
  EXPECT_FALSE(program_runs("bad", rig.tool_path()));
  EXPECT_FALSE(program_runs("not-installed-anywhere", rig.tool_path()));
  const auto runs = rig.runs();
  // Three programs were asked for but only two ran: the one that is not installed gives false
  // without leaving a record.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].argv, (std::vector<std::string>{"good", "--version"}));
  // The probe has to search the same path the build will use, not the PATH of the test process.
  EXPECT_EQ(runs[0].env.at("PATH"), rig.tool_path());
}

TEST(IsClangDriverMismatch, Phrases) {
  // The match is case-sensitive and needs a flag the clang++ driver cannot know: '-O2' is valid
  // for both drivers, so its rejection proves nothing. The second case has no "unknown argument"
  // because clang++ takes '/W3' for a file name.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"clang++: error: unknown argument: '-clang:-MD'", true},
      {"clang: error: no such file or directory: '/W3'", true},
      {"x unknown argument: '/W3' y", true},
      {"unknown argument: '-fmacro-prefix-map=C:/src=.'", true},
      {"Unknown argument: '/W3'", false},
      {"unknown argument: '-O2'", false},
      {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(is_clang_driver_mismatch(text), want) << text;
}

TEST(RemoveLinkerTempFiles, OnlyRcxTmpInReleaseFolders) {
  qv::test::TempDir dir;
  const fs::path root = dir / "build";
  // <build root>/<build folder>/release is where the linker leaves them.
  const std::vector<std::string> go = {"ninja/release/RCX1234.tmp", "ninja/release/RCXabc.tmp",
                                       "other/release/RCX9.tmp"};
  // Each name misses the pattern in one way: lower-case prefix, extra ending, extra beginning, a
  // folder too high, a folder too deep, a folder not called release, and the build root itself.
  const std::vector<std::string> stay = {"ninja/release/rcx1.tmp",      "ninja/release/RCX1.tmp.bak",
                                         "ninja/release/xRCX1.tmp",     "ninja/RCX1.tmp",
                                         "ninja/release/deeper/RCX1.tmp", "ninja/debug/RCX2.tmp",
                                         "RCX3.tmp"};
  for (const auto& s : go) write_file(root / s, "");
  for (const auto& s : stay) write_file(root / s, "");
  // The name matches but it is a folder, so it must neither be deleted nor raise the count above
  // the three files.
  fs::create_directories(root / "ninja" / "release" / "RCXdir.tmp");
  EXPECT_EQ(remove_linker_temp_files(root), 3u);
  for (const auto& s : go) EXPECT_FALSE(fs::exists(root / s)) << s;
  for (const auto& s : stay) EXPECT_TRUE(fs::exists(root / s)) << s;
  EXPECT_TRUE(fs::is_directory(root / "ninja" / "release" / "RCXdir.tmp"));
  // A build root that does not exist yet counts as nothing to remove, not as an error.
  EXPECT_EQ(remove_linker_temp_files(dir / "missing"), 0u);
}

}  // namespace
