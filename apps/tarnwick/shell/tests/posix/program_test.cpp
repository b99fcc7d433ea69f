// The launcher program's switches, run as the user runs them.

#include <fstream>

#include <gtest/gtest.h>

#include "apps/tarnwick/shell/tests/posix/program.h"
#include "tarnwick/toolchain/requirement_reports.h"
#include "tests/support/byte_noise.h"
#include "tests/support/nup_writer.h"
#include "tests/support/package_writer.h"

namespace {

using tarnwick::test::LauncherCopy;
namespace fs = std::filesystem;

// No display: a switch that failed to end the process would fail to open the
// window instead of waiting for a user.
constexpr const char* kNoDisplay = "DISPLAY= WAYLAND_DISPLAY=";

// Runs every case in one shared temporary folder, in order, comparing exit code, standard output
// and standard error in full. Anything a case leaves on disk is there for the later ones and for
// the last check on portable.txt.
TEST(Program, SwitchesDoTheirWorkOrSaySoAndExit) {
  LauncherCopy copy;
  // Without this folder the first run would turn the copy portable, as
  // FirstStartBecomesPortableBeforeTheSwitchRuns shows, and the bare --verify-log case would then
  // name launcher/data/logs instead of the logs below APPDATA.
  fs::create_directories(copy.appdata() / "Tarnwick");  // not a first start
  struct Case {
    std::string args;
    int code;
    std::string out, err;
  };
  // Exit codes are fixed per switch, not per kind of mistake: a missing value gives 2 for
  // --screenshot and --verify-log, but 1 for --import-save.
  const Case cases[] = {
      {"--print-requirements --portable", 0, tarnwick::requirements_markdown(), ""},  // the table, nothing added
      {"--apply-preset", 1, "", "the engine folder engine/ravk-recomp was not found\n"},
      {"--adopt-upscalers", 0,
       "No new upscaler files were found; still missing: AMD's FidelityFX DLLs, NVIDIA's Streamline DLLs\n", ""},
      {"--import-save saves", 1, "", "Import failed: saves is not a folder\n"},
      {"--import-save", 1, "", "import-save: name the save folder to import\n"},
      {"--screenshot", 2, "", "screenshot: name the PNG file to write\n"},
      {"--fetch-tools", 1, "",
       "fetching the toolchain: the carried tools are Windows programs, so none is fetched here; "
       "install clang, cmake, ninja and python3 with the system's package manager\n"},
      {"--verify-log", 2, "",
       fmt::format("no log file: name one, or run the pipeline once so a log exists in {}\n",
                   (copy.appdata() / "Tarnwick" / "logs").string())},
  };
  for (const auto& c : cases) {
    // The shell splits `args`, so "--import-save saves" arrives as two arguments; a value holding
    // spaces would need its own quotes.
    auto r = copy.run(c.args, kNoDisplay);
    EXPECT_EQ(r.code, c.code) << c.args;
    EXPECT_EQ(r.out, c.out) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
  }
  // The game is built on Windows: the report says its build's rows are not
  // needed here (the rest depends on the machine; main/tests/posix checks
  // them byte for byte).
  auto check = copy.run("--check-toolchain", kNoDisplay);
  EXPECT_EQ(check.code, 1);
  EXPECT_TRUE(check.out.starts_with("requirements:\n  Visual Studio C++ tools        Not needed  optional the game "
                                    "is built on Windows; "))
      << check.out;
  // The leading newline ties the match to the start of a line, so the tools' own row at the top of
  // the report cannot trip it.
  EXPECT_EQ(check.out.find("\nmissing: Visual Studio C++ tools"), std::string::npos) << check.out;
  EXPECT_EQ(check.err, "");
  // A bad value: a log that is not there.
  auto r = copy.run("--verify-log missing.log", kNoDisplay);
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.err.starts_with("missing.log: ")) << r.err;
  // The first case passed --portable along with --print-requirements; no marker file means the
  // printing switch won and portable mode stayed off.
  EXPECT_FALSE(fs::exists(copy.launcher() / "portable.txt"));
}

// The last field of each romfs entry decides the outcome: Data/b.bin and z.bin have true and are
// written, Data/raw.txt has false and is left out, hence "2 files". Together they hold 5000 + 300
// bytes, which prints as 0.0 GB.
TEST(Program, UnpackRomfsWritesThePackedFiles) {
  LauncherCopy copy;
  fs::create_directories(copy.appdata() / "Tarnwick");
  const qv::Bytes noise = qv::test::byte_noise(5000, 1);
  qv::test::NupEntryContents base;
  base.exefs = {{"main", qv::test::bytes_of("module"), false}};
  base.romfs = {{"Data/b.bin", noise, true}, {"Data/raw.txt", qv::test::bytes_of("raw"), false},
                {"z.bin", qv::test::byte_noise(300, 2), true}};
  // Saved in root() because run() changes to that folder first, so the bare name game.nup and the
  // relative output folders resolve there.
  qv::test::write_nup({base}).save(copy.root() / "game.nup");

  auto r = copy.run("--unpack-romfs game.nup", kNoDisplay);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "0 of 3 unpacked\n2 files, 0.0 GB written to romfs-unpacked\n");
  EXPECT_EQ(qv::test::read_file_text(copy.root() / "romfs-unpacked" / "Data" / "b.bin"),
            std::string(noise.begin(), noise.end()));
  EXPECT_EQ(fs::file_size(copy.root() / "romfs-unpacked" / "z.bin"), 300u);
  EXPECT_FALSE(fs::exists(copy.root() / "romfs-unpacked" / "Data" / "raw.txt"));

  // A second argument replaces the default output folder. Neither out nor out/here exists yet, so
  // the switch has to create both levels, and the message repeats the path as it was typed.
  auto again = copy.run("--unpack-romfs game.nup out/here", kNoDisplay);
  EXPECT_EQ(again.out, "0 of 3 unpacked\n2 files, 0.0 GB written to out/here\n");
  EXPECT_TRUE(fs::is_regular_file(copy.root() / "out" / "here" / "z.bin"));

  auto missing = copy.run("--unpack-romfs missing.nup", kNoDisplay);
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_TRUE(missing.err.starts_with("unpack-romfs: reading missing.nup: ")) << missing.err;
}

TEST(Program, PortableOnAndOff) {
  LauncherCopy copy;
  fs::create_directories(copy.appdata() / "Tarnwick");
  // The temporary stream closes at the end of this statement, so the settings are on disk before
  // the child process starts.
  std::ofstream(copy.appdata() / "Tarnwick" / "config.json") << R"({"theme": "ember"})";
  auto on = copy.run("--portable", kNoDisplay);
  EXPECT_EQ(on.code, 0) << on.err;
  EXPECT_EQ(on.out, fmt::format("portable mode is on: {} (restart to use it)\n", (copy.launcher() / "data").string()));
  EXPECT_TRUE(fs::is_directory(copy.launcher() / "data"));
  EXPECT_TRUE(fs::is_regular_file(copy.launcher() / "portable.txt"));
  EXPECT_TRUE(fs::is_regular_file(copy.launcher() / "data" / "config.json"));

  // Needs the state left by the run above: turning portable mode off removes only the marker, and
  // the data folder with its settings must survive.
  auto off = copy.run("--portable off", kNoDisplay);
  EXPECT_EQ(off.code, 0) << off.err;
  EXPECT_EQ(off.out, "portable mode is off; the data folder is left in place\n");
  EXPECT_FALSE(fs::exists(copy.launcher() / "portable.txt"));
  EXPECT_TRUE(fs::is_directory(copy.launcher() / "data"));
}

TEST(Program, FirstStartBecomesPortableBeforeTheSwitchRuns) {
  LauncherCopy copy;  // no APPDATA\Tarnwick: this PC never ran the launcher
  auto r = copy.run("--adopt-upscalers", kNoDisplay);
  EXPECT_EQ(r.code, 0) << r.err;  // the switch finds the new data folder
  EXPECT_TRUE(fs::is_directory(copy.launcher() / "data"));
  EXPECT_TRUE(fs::is_regular_file(copy.launcher() / "portable.txt"));
  // The marker counts by being there, not by its content, so an empty file is enough.
  EXPECT_EQ(fs::file_size(copy.launcher() / "portable.txt"), 0u);
  // Where a log would be looked for is where this copy keeps them now.
  LauncherCopy fresh;
  // A second copy is needed because the run above already made the first one portable; here
  // --verify-log itself is the first start.
  r = fresh.run("--verify-log", kNoDisplay);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, fmt::format("no log file: name one, or run the pipeline once so a log exists in {}\n",
                               (fresh.launcher() / "data" / "logs").string()));
}

// --size does not end the program, so it goes on to open a window and fails. Code 1 also rules out
// a hang, since `timeout 90` in run() would report 124.
TEST(Program, NoWindowSystemIsAnError) {
  LauncherCopy copy;
  fs::create_directories(copy.appdata() / "Tarnwick");
  auto r = copy.run("--size 800x600", kNoDisplay);
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
}

}  // namespace
