/*
 * Checks the text of the Windows swap script and the behaviour of the shell one. The command
 * script is compared as a string, with and without a failure note, and is tried with paths it can
 * and cannot hold. The shell script is really run, with a failing mv placed first on PATH, to
 * follow the route from repeated tries to the note, the restart of the old launcher and the
 * removal of the scripts.
 */
#include "tarnwick/diagnostics/update_script.h"

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qv-core/utf8.h"
#include "qv-platform/process.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;

TEST(UpdateScript, CommandScriptIsTheTwentyFourLines) {
  const UpdateScriptPaths paths{"C:/T/Tarnwick.exe.new", "C:/T/Tarnwick.exe", "C:/T/data/logs/update.log",
                                fs::path("C:/T/data/update-failed.txt")};
  // The wanted text is written out in full, so a change to the script has to be made here too. The
  // counter rises after each failed move and is then compared with 30, so the thirtieth failure
  // ends the loop.
  const std::string want =
      "@echo off\r\nsetlocal\r\nset \"NEW=C:/T/Tarnwick.exe.new\"\r\nset \"TARGET=C:/T/Tarnwick.exe\"\r\n"
      "set \"LOG=C:/T/data/logs/update.log\"\r\nset \"FAIL=C:/T/data/update-failed.txt\"\r\n"
      "ping -n 3 127.0.0.1 >nul\r\nset tries=0\r\n:again\r\nmove /y \"%NEW%\" \"%TARGET%\" >> \"%LOG%\" 2>&1\r\n"
      "if not errorlevel 1 goto installed\r\nset /a tries+=1\r\nif %tries% geq 30 goto failed\r\n"
      "ping -n 2 127.0.0.1 >nul\r\ngoto again\r\n:installed\r\n"
      "if not \"%FAIL%\"==\"\" if exist \"%FAIL%\" del \"%FAIL%\" >nul 2>&1\r\nstart \"\" \"%TARGET%\"\r\n"
      "goto done\r\n:failed\r\n"
      "if not \"%FAIL%\"==\"\" echo The update could not replace Tarnwick.exe. The previous launcher was started. "
      "See \"%LOG%\". > \"%FAIL%\"\r\nstart \"\" \"%TARGET%\"\r\n:done\r\ndel \"%~f0\"\r\n";
  EXPECT_EQ(update_cmd_script(paths).value(), want);
  auto no_note = update_cmd_script({paths.staged, paths.target, paths.log, std::nullopt}).value();
  // The line ends directly after "FAIL=", so the variable is empty and the script's tests on it
  // skip both deleting and writing a note.
  EXPECT_NE(no_note.find("\r\nset \"FAIL=\"\r\n"), std::string::npos);
}

TEST(UpdateScript, PathsTheScriptCannotCarryAreRefused) {
  struct Case {
    std::string path;
    bool carried;
  };
  // A percent sign starts a variable in a command script, a quote would end the quoted set, and a
  // line break would split the line. The characters & ^ ! are plain text inside the quotes.
  const Case cases[] = {
      {"/a/100%/T.exe", false}, {"/a/\"q\"/T.exe", false}, {"/a/b\r/T.exe", false}, {"/a/b\n/T.exe", false},
      {"/a/\xe6\x97\xa5/T.exe", false},  // not in the code page
      {"/a/\xff/T.exe", false},          // not text
      {"/a/R&D ^x!/T.exe", true},        {"/a/caf\xc3\xa9/T.exe", true},
  };
  for (const Case& c : cases) {
    auto script = update_cmd_script({c.path, "/a/T.exe", "/a/log", std::nullopt});
    EXPECT_EQ(bool(script), c.carried) << c.path;
    if (!script) {
      // The path may hold bytes that are not UTF-8, such as \xff, so the message carries a lossy
      // copy.
      EXPECT_EQ(script.error().text(), fmt::format("the update script cannot carry {}", qv::utf8_lossy(c.path)));
    }
  }
  // Code page 437: é is one byte.
  EXPECT_NE(update_cmd_script({"/a/caf\xc3\xa9", "/t", "/l", std::nullopt})->find("caf\x82"), std::string::npos);
}

// The shell script alone, with a `mv` on PATH that always fails.
TEST(UpdateScript, ThirtyFailedMovesLeaveTheNoteAndStartTheOldLauncher) {
  qv::test::TempDir dir;
  const fs::path bin = dir / "bin", marker = dir / "old-ran";
  qv::test::write_file(bin / "mv", "#!/bin/sh\necho \"mv: busy\" >&2\nexit 1\n");
  qv::test::write_file(dir / "Tarnwick.exe", fmt::format("#!/bin/sh\necho ran > '{}'\n", marker.string()));
  qv::test::write_file(dir / "Tarnwick.exe.new", "new");
  for (const fs::path& p : {bin / "mv", dir / "Tarnwick.exe"}) fs::permissions(p, fs::perms::owner_all);
  const UpdateScriptPaths paths{dir / "Tarnwick.exe.new", dir / "Tarnwick.exe", dir / "update.log",
                                dir / "update-failed.txt"};
  qv::test::write_file(dir / "u.cmd", "");
  // Both waits are zero so that thirty tries finish quickly.
  qv::test::write_file(dir / "u.sh", update_sh_script(paths, dir / "u.cmd", {std::chrono::seconds(0), std::chrono::seconds(0)}));
  qv::platform::ProcessOptions o;
  // In a session of its own, as the launcher leaves it: the run's end stops the
  // child's process group, which would take the launcher it starts along.
  o.argv = {"setsid", "-w", "/bin/sh", (dir / "u.sh").string()};
  o.env = {qv::platform::EnvEdit::set("PATH", bin.string() + ":/usr/bin:/bin")};
  auto done = qv::platform::run(o);
  ASSERT_TRUE(done && done->status.success());
  // The started launcher can still be on its way when the script has ended, so its marker gets up
  // to 1000 times 20 ms, or 20 seconds.
  for (int i = 0; i < 1000 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(fs::exists(marker)) << "the launcher in place was started";
  EXPECT_EQ(qv::test::read_file_text(dir / "update-failed.txt"),
            fmt::format("The update could not replace Tarnwick.exe. The previous launcher was started. See \"{}\".\n",
                        (dir / "update.log").string()));
  std::string log = qv::test::read_file_text(dir / "update.log");
  size_t tries = 0;
  // The fake mv prints "mv: busy" once per call, so counting it in the log counts the tries.
  for (size_t at = 0; (at = log.find("mv: busy", at)) != std::string::npos; ++at) ++tries;
  EXPECT_EQ(tries, 30u);
  EXPECT_FALSE(fs::exists(dir / "u.sh"));
  EXPECT_FALSE(fs::exists(dir / "u.cmd"));
  EXPECT_EQ(qv::test::read_file_text(dir / "Tarnwick.exe.new"), "new");
}

}  // namespace
