// The three compiler probes, with real gcc and with a scripted compiler.

#include "tarnwick/pipeline/compiler_probe.h"

#include <gtest/gtest.h>

#include "apps/tarnwick/pipeline/tests/posix/pipeline_task.h"
#include "tarnwick/tasks/task_log.h"
#include "tarnwick/toolchain/tool_run.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
using tarnwick::test::LauncherEnv;
using tarnwick::test::PipelineTask;
using qv::test::read_file_text;
using qv::test::write_file;
namespace fs = std::filesystem;

// Looks at one fixed path, while the test starts plain `gcc`; with gcc installed only elsewhere
// the test is skipped.
bool gcc_installed() { return is_existing_file("/usr/bin/gcc"); }

// Pins the exact command line of each stage with a script that appends its arguments to runs.txt.
// The script succeeds without writing an object, so the passes expected here rest on the exit code
// and not on an object file being there.
TEST(ProbeCCompiler, ProbeFilesAndArgumentOrder) {
  LauncherEnv env;
  PipelineTask task(env.root() / "task.log");
  const fs::path c = env.root() / "lift";
  tarnwick::test::write_generated_headers(c);
  // Records every run's arguments, one line each.
  write_file(env.root() / "cc", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$(dirname \"$0\")/runs.txt\"\n");
  ::chmod((env.root() / "cc").c_str(), 0755);
  // The command's own argument, "lead", has to come before those the probe adds, as it would for a
  // compiler started through another program.
  const CompilerCommand cc{(env.root() / "cc").string(), "lead"};

  EXPECT_EQ(probe_c_compiler(task.ctx, cc, c, std::nullopt), std::nullopt);
  EXPECT_EQ(read_file_text(c / "qv_cc_probe.c"), kCcProbeText);
  // The file is compared with the constant itself, which would also hold after an edit to the
  // constant; the fixed size makes many such edits show up.
  EXPECT_EQ(kCcProbeText.size(), 36u);
  EXPECT_EQ(read_file_text(c / "qv_header_probe.c"), kHeaderProbeText);
  EXPECT_EQ(kHeaderProbeText.size(), 89u);
  const std::string d = c.string();
  // Comparing the whole file checks the order of the stages and also that no further compiler was
  // started.
  EXPECT_EQ(read_file_text(env.root() / "runs.txt"),
            fmt::format("lead -std=c99 -c -o {0}/qv_cc_probe.o {0}/qv_cc_probe.c\n"
                        "lead -std=c99 -c -I {0} {0}/qv_header_probe.c -o {0}/qv_header_probe.o\n",
                        d));  // no shard: two stages only

  write_file(c / "app_lift_000.c", "");
  EXPECT_EQ(probe_c_compiler(task.ctx, cc, c, c / "app_lift_000.c"), std::nullopt);
  // runs.txt still holds the lines of the first probe, because the script appends, so only its end
  // is compared.
  EXPECT_TRUE(read_file_text(env.root() / "runs.txt")
                  .ends_with(fmt::format("lead -std=c99 -O0 -c -w -I {0} {0}/app_lift_000.c -o {0}/app_lift_000.o\n", d)));
  // Passing probes add no line to the task's state.
  EXPECT_TRUE(task.lines().empty());
}

// The bad include sits in front of the runtime header's text, so the plain one-line file still
// compiles and the failure belongs to the second stage. gcc's own wording differs between
// versions, so the message is checked by its start, its end and the header name within it.
TEST(ProbeCCompiler, RealGccWithADamagedRuntimeHeaderFailsAtTheHeaders) {
  if (!gcc_installed()) GTEST_SKIP() << "gcc is not installed";
  LauncherEnv env;
  PipelineTask task(env.root() / "task.log");
  const fs::path c = env.root() / "lift";
  tarnwick::test::write_generated_headers(c, "#include <qv_no_such_system_header.h>\n");

  const auto failure = probe_c_compiler(task.ctx, {"gcc"}, c, std::nullopt);
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->starts_with(fmt::format("`gcc` cannot build the generated headers in {}: ", c.string()))) << *failure;
  EXPECT_NE(failure->find("qv_no_such_system_header.h"), std::string::npos) << *failure;  // the excerpt
  EXPECT_TRUE(failure->ends_with(fmt::format("or a recent LLVM: {}", logs_dir_text()))) << *failure;
  EXPECT_TRUE(fs::exists(c / "qv_cc_probe.o"));  // stage 1 passed
  const auto lines = task.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("the compiler cannot build the generated headers: ")) << lines[0];
  // The log is still open for writing while it is read here, so this finds only what has already
  // been flushed.
  EXPECT_NE(task.log_text().find("qv_no_such_system_header.h"), std::string::npos);

  // The sound header passes every stage.
  tarnwick::test::write_generated_headers(c);
  // Same folder as the failed probe, so whatever that one left behind must not affect the next.
  EXPECT_EQ(probe_c_compiler(task.ctx, {"gcc"}, c, std::nullopt), std::nullopt);
}

// Fails the third stage with chosen error output and checks the three places it reaches: the
// returned message, the task's line and the log file. The message takes the first line that is not
// blank, trimmed, while the log takes up to 60 of the 500 lines in the first case.
TEST(ProbeCCompiler, FailingStagesAndWhatTheyLeaveInTheLog) {
  struct Case {
    const char* what;
    std::string err;         // the first shard's standard error
    std::string want;        // the reason in the message
    size_t log_lines;        // "error line" lines in the log
  };
  std::string many;
  for (int i = 1; i <= 500; ++i) many += fmt::format("error line {}\n", i);
  const std::vector<Case> cases = {
      {"500 error lines", many, "error line 1", 60},
      {"only blank lines", "\n   \n\t\n", "no output", 0},
      {"the first line that is not blank, trimmed", "\n\nerror line x: bad \t\n", "error line x: bad", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder and log for each case, so neither marker files nor counted lines carry over.
    LauncherEnv env;
    PipelineTask task(env.root() / "task.log");
    const fs::path folder = env.root() / "lift";
    tarnwick::test::write_generated_headers(folder);
    const fs::path shard = folder / "app_lift_000.c";
    write_file(shard, "");
    // The suffix goes after the full name, giving app_lift_000.c.err, which is where the script
    // looks. The file's presence alone makes the script exit with 1, so the blank case fails too.
    write_file(fs::path(shard.string() + ".err"), c.err);
    const CompilerCommand cc{tarnwick::test::write_scripted_compiler(env.root() / "cc").string()};

    const auto failure = probe_c_compiler(task.ctx, cc, folder, shard);
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, fmt::format("`{}` cannot compile the lifted code (app_lift_000.c): {}. Every line the compiler "
                                    "printed is in {}. If it names a missing header, install Visual Studio Build Tools "
                                    "with the \"Desktop development with C++\" workload and press Build the game again.",
                                    cc[0], c.want, logs_dir_text()));
    // The task's line gives the shard's full path, whereas the returned message has just the file
    // name.
    EXPECT_EQ(task.lines(), std::vector<std::string>{fmt::format("the compiler cannot build {}: {}", shard.string(), c.want)});
    EXPECT_EQ(task.log_lines_starting("error line"), c.log_lines);
  }
}

// Covers the first stage failing in two ways: the program cannot be started, or it starts and
// exits with 1. The advice to install a compiler is expected only in the first message.
TEST(ProbeCCompiler, ACompilerThatCannotStartOrBuildOneLine) {
  LauncherEnv env;
  PipelineTask task(env.root() / "task.log");
  const fs::path c = env.root() / "lift";
  tarnwick::test::write_generated_headers(c);
  // Nothing creates this path in the fresh temporary folder, so starting it has to fail.
  const std::string missing = (env.root() / "no-cc").string();
  const auto not_started = probe_c_compiler(task.ctx, {missing}, c, std::nullopt);
  ASSERT_TRUE(not_started);
  EXPECT_TRUE(not_started->starts_with(fmt::format("running `{}`: ", missing))) << *not_started;
  EXPECT_TRUE(not_started->ends_with(". Install a C compiler: `pip install ziglang` (zig cc), or LLVM's clang"));

  // Five lines are printed and four are expected in the reason, joined as "a | b | c | d"; the
  // fifth, "e", shows where the excerpt stops.
  write_file(env.root() / "cc", "#!/bin/sh\nprintf 'a\\nb\\nc\\nd\\ne\\n' >&2\nexit 1\n");
  ::chmod((env.root() / "cc").c_str(), 0755);
  const std::string cc = (env.root() / "cc").string();
  // The message is expected to quote the command with its arguments, joined by a space.
  const auto failure = probe_c_compiler(task.ctx, {cc, "x"}, c, std::nullopt);
  EXPECT_EQ(failure, fmt::format("`{} x` cannot build C: a | b | c | d. Every line it printed is in {}", cc, logs_dir_text()));
  EXPECT_EQ(task.lines(), std::vector<std::string>{"the compiler cannot build a one-line file: a | b | c | d"});
}

}  // namespace
