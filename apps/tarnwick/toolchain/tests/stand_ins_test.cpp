// The tool stand-in itself: what the toolchain tests rely on when they put it
// in the place of an outside program.
#include <filesystem>

#include <gtest/gtest.h>

#include "qv-platform/process.h"
#include "tests/support/env_vars.h"
#include "tests/support/stand_ins.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace qv::test;
namespace fs = std::filesystem;

TEST(ToolStandIn, ActsByItsNameAndRecordsEachRun) {
  TempDir dir;
  const fs::path bin = dir / "bin";
  install_stand_in(bin, "cmake", {.out = "cmake version 3.29.2\n", .exit = 0});
  install_stand_in(bin, "ninja", {.out = "1.12.1\n", .err = "warn\n", .exit = 3});
  fs::create_directories(dir / "work");
  EnvVars vars;
  vars.set("QV_STAND_IN_MARK", "marked");

  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::string out, err;
    int code;
  };
  // The outputs are expected without the final newline they were installed with. The argument "a
  // b" has to arrive as one argument, not be split at its space.
  const Case cases[] = {
      {"cmake", {"--version"}, "cmake version 3.29.2", "", 0},
      {"ninja", {"a b", ""}, "1.12.1", "warn", 3},
  };
  for (const auto& c : cases) {
    qv::platform::ProcessOptions options{.argv = {(bin / qv::platform::program_file_name(c.program)).string()},
                                         .working_dir = dir / "work"};
    options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
    auto done = qv::platform::run(options);
    // A non-zero exit is not an error of run(): ninja's 3 passes here and is checked through
    // status.code.
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(done->text(qv::platform::Stream::Stdout), c.out) << c.program;
    EXPECT_EQ(done->text(qv::platform::Stream::Stderr), c.err) << c.program;
    EXPECT_EQ(done->status.code, c.code) << c.program;
  }
  const auto runs = stand_in_runs(bin);
  // Stops the test on a wrong count, since the loop below indexes both runs.
  ASSERT_EQ(runs.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(runs[i].program, cases[i].program);
    // The recorded argv starts with the program itself, so cmake's one argument makes two entries
    // and the comparison skips the first.
    ASSERT_EQ(runs[i].argv.size(), cases[i].args.size() + 1);
    EXPECT_EQ(std::vector<std::string>(runs[i].argv.begin() + 1, runs[i].argv.end()), cases[i].args);
    // Compares the folders themselves, not their spelling, so a temporary folder reached through a
    // link still matches.
    EXPECT_TRUE(fs::equivalent(runs[i].cwd, dir / "work"));
    EXPECT_EQ(runs[i].env.at("QV_STAND_IN_MARK"), "marked");
  }

  // Installing a name again changes what it does; the others keep theirs.
  install_stand_in(bin, "cmake", {.exit = 1});
  auto again = qv::platform::run({.argv = {(bin / qv::platform::program_file_name("cmake")).string()}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status.code, 1);
  EXPECT_EQ(detail::read_behaviours(bin).at("ninja").exit, 3);
}

}  // namespace
