// The stand-in named cmd, which does the little of cmd the launcher relies on.
#include <filesystem>

#include <gtest/gtest.h>

#include "qv-platform/process.h"
#include "tests/support/stand_ins.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace qv::test;
namespace fs = std::filesystem;

TEST(FakeCmd, RunsFilesAsShRecordsStartAndListsSet) {
  TempDir dir;
  const fs::path cmd = install_stand_in(dir / "bin", "cmd", {.set = {"INCLUDE=C:\\VS\\include", "Path=C:\\VS\\bin"}});
  write_file(dir / "script.cmd", "echo ran \"$1\"\nexit 4\n");
  write_file(dir / "vcvars64.bat", "echo banner\necho noise >&2\nexit 0\n");
  write_file(dir / "tarnwick-vcvars-1.cmd",
             "@echo off\r\ncall \"" + (dir / "vcvars64.bat").string() + "\" 1>nul 2>nul\r\nset\r\n");

  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int code;
  };
  // The order matters, since the `start` case is looked up below as runs[1]. In the first case "x
  // y" must arrive as one argument: script.cmd then prints `ran x y`, and its exit 4 becomes cmd's
  // own.
  const Case cases[] = {
      {{"/C", (dir / "script.cmd").string(), "x y"}, "ran x y", "", 4},
      {{"/C", "start", "\"Install\"", "cmd", "/K", "install.cmd"}, "", "", 0},
      {{"/C", (dir / "tarnwick-vcvars-1.cmd").string()}, "INCLUDE=C:\\VS\\include\nPath=C:\\VS\\bin", "", 0},
  };
  for (const auto& c : cases) {
    qv::platform::ProcessOptions options{.argv = {cmd.string()}};
    options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
    auto done = qv::platform::run(options);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(done->text(qv::platform::Stream::Stdout), c.out) << c.args[1];
    EXPECT_EQ(done->text(qv::platform::Stream::Stderr), c.err) << c.args[1];
    EXPECT_EQ(done->status.code, c.code) << c.args[1];
  }
  const auto runs = stand_in_runs(dir / "bin");
  ASSERT_EQ(runs.size(), 3u);
  // argv[0] is compared with itself, so just the arguments count; the quotes around Install must
  // survive literally.
  EXPECT_EQ(runs[1].argv, (std::vector<std::string>{runs[1].argv[0], "/C", "start", "\"Install\"", "cmd", "/K",
                                                     "install.cmd"}));
}

}  // namespace
