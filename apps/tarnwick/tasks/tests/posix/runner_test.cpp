/*
 * Runs real shell scripts through run_task_command and checks what the user gets from them: the
 * failure text, the task's lines, the effect of a cancel and the environment the child sees. Each
 * CommandRun has its own folder, log, state and cancel flag, so one script's output cannot leak
 * into another's result. A few checks call the helpers behind the failure text directly, where a
 * script would be slow or could not give the input. The environment test changes variables of this
 * process and clears them at its end.
 */
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qv-core/utf8.h"
#include "qv-platform/environment.h"
#include "qv-platform/process.h"
#include "tarnwick/tasks/runner.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;
using qv::test::TempDir;

// Does by hand what start_task does for a real task, without a thread or steps. `dir` is declared
// before `ctx` and so destroyed after it: the log file is closed while the folder's object still
// exists.
struct CommandRun {
  TempDir dir;
  TaskCtx ctx;
  CommandRun() {
    ctx.state = std::make_shared<SharedTaskState>();
    ctx.log = std::make_shared<TaskLog>();
    ctx.log->file = std::fopen((dir / "task.log").c_str(), "wb");
    ctx.cancel = std::make_shared<std::atomic<bool>>(false);
    ctx.progress = std::make_shared<std::atomic<uint64_t>>(0);
  }
  // Gives none when the script succeeds and the failure text otherwise. The script is a single
  // argument to sh, which is why the expected texts quote it whole after "sh -c".
  std::optional<std::string> sh(const std::string& script, const std::vector<EnvPair>& env = {}) {
    return run_task_command(ctx, dir.path(), "sh", {"-c", script}, env);
  }
  std::vector<std::string> lines() {
    // Copied under the lock, so the checks work on a list that no longer changes.
    std::lock_guard lock(ctx.state->mutex);
    return ctx.state->state.lines;
  }
};

TEST(TaskCommand, FailureTexts) {
  const std::string printed_nothing =
      "`sh -c exit 1` failed (exit code: 1) and printed nothing at all. That is what a script looks like when "
      "machine policy or security software stops it before its first line; the log has the command and the lines "
      "around it";
  struct Case {
    std::string script;
    std::optional<std::string> want;
  };
  // Without an error line the text quotes the last lines, newest first and without blank ones:
  // "second | first". A "not recognized" line takes precedence and names the missing command
  // instead of quoting the output.
  const std::vector<Case> cases = {
      {"exit 0", std::nullopt},
      {"exit 1", printed_nothing},
      {"echo \"'cmake' is not recognized as an internal or external command,\"; exit 127",
       "`sh -c echo \"'cmake' is not recognized as an internal or external command,\"; exit 127` called `cmake`, "
       "which is not installed or not on PATH (exit 127). Install it, restart the launcher, then press Build the "
       "game again"},
      {"echo first; echo; echo second; echo '   '; exit 2",
       "`sh -c echo first; echo; echo second; echo '   '; exit 2` failed (exit code: 2): second | first"},
      {"echo only; exit 3", "`sh -c echo only; exit 3` failed (exit code: 3): only"},
  };
  for (const auto& c : cases) {
    CommandRun run;
    EXPECT_EQ(run.sh(c.script), c.want) << c.script;
  }
}

TEST(TaskCommand, ErrorBlockAndTheLastLines) {
  CommandRun run;
  // An error line and ten more, one blank among them: eight kept, then the blank dropped.
  auto eight = run.sh("echo lead; echo 'error: boom'; echo a; echo; for i in 1 2 3 4 5 6 7 8; do echo l$i; done; exit 4");
  EXPECT_EQ(eight, "`sh -c echo lead; echo 'error: boom'; echo a; echo; for i in 1 2 3 4 5 6 7 8; do echo l$i; done; "
                   "exit 4` failed (exit code: 4): error: boom | a | l1 | l2 | l3 | l4 | l5");

  // 5000 lines with the error at line 10: the block still starts there, while
  // only the last 4000 lines are held for the excerpt.
  RunCollections c;
  // Feeds the collector directly, as run_task_command would do with a child's output.
  for (int i = 1; i <= 5000; ++i) collect_output_line(c, i == 10 ? "error: at ten" : fmt::format("line {}", i));
  ASSERT_EQ(c.recent_lines.size(), kRecentLinesKept);
  EXPECT_EQ(c.recent_lines.front(), "line 1001");
  ASSERT_TRUE(c.error_block);
  EXPECT_EQ(c.error_block->size(), kErrorBlockLines);
  EXPECT_EQ(c.error_block->front(), "error: at ten");
  EXPECT_EQ(command_failure_text("x", 1, "exit code: 1", c),
            "`x` failed (exit code: 1): error: at ten | line 11 | line 12 | line 13 | line 14 | line 15 | line 16 | "
            "line 17");
}

TEST(TaskCommand, LinesLoseTheirEndsAndInvalidBytes) {
  CommandRun run;
  // The shell's printf turns \377 into the byte 0xFF, which is not valid in UTF-8 and must come
  // out as U+FFFD. Both carriage returns before the first line feed must go, not just one.
  EXPECT_EQ(run.sh("printf 'one\\r\\r\\ntwo\\377three\\n'"), std::nullopt);
  const auto lines = run.lines();
  // Stops the test here when lines are missing, since the checks below index up to 3.
  ASSERT_GE(lines.size(), 4u);
  // A command's lines are framed: the command itself, its folder, the output, and last the exit
  // code with the time taken.
  EXPECT_EQ(lines[0], "> sh -c printf 'one\\r\\r\\ntwo\\377three\\n'");
  EXPECT_EQ(lines[1], fmt::format("  in {}", run.dir.path().string()));
  EXPECT_EQ(lines[2], "one");
  EXPECT_EQ(lines[3], "two\xEF\xBF\xBDthree");
  EXPECT_TRUE(lines.back().starts_with("< exit 0 in ")) << lines.back();
}

TEST(TaskCommand, MissingCommandNames) {
  // A name is found only when it stands in quotes and the "is not recognized" phrase follows, in
  // upper or lower case. Empty quotes give an empty name, which is not the same as none.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"'cmake' is not recognized as an internal or external command", "cmake"},
      {"The term 'ninja' IS NOT RECOGNIZED as the name of a cmdlet", "ninja"},
      {"'' is not recognized", ""},
      {"cmake is not recognized", std::nullopt},
      {"'cmake' is missing", std::nullopt},
      {"it's not recognized", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(missing_command_name(text), want) << text;
  EXPECT_EQ(exit_status_text(1), "exit code: 1");
  // Windows exception codes such as this one are known by their hexadecimal form, so a large code
  // is not shown in decimal.
  EXPECT_EQ(exit_status_text(0xC0000005u), "exit code: 0xc0000005");
}

TEST(TaskCommand, ASignalIsANegativeExitAndItsName) {
  CommandRun run;
  // $$ is the script's own shell, so the signal ends the very process that the runner waits for.
  // The log line has the signal as -11, the failure text its number and name.
  auto failure = run.sh("echo going; kill -SEGV $$");
  EXPECT_EQ(failure, "`sh -c echo going; kill -SEGV $$` failed (signal 11 (Segmentation fault)): going");
  const auto lines = run.lines();
  EXPECT_TRUE(lines.back().starts_with("< exit -11 in ")) << lines.back();
}

TEST(TaskCommand, CancelStopsTheWholeTree) {
  CommandRun run;
  const fs::path pid_file = run.dir / "grandchild.pid";
  std::thread canceller([&] {
    while (!fs::exists(pid_file) || fs::file_size(pid_file) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    run.ctx.cancel->store(true);
  });
  // The grandchild ignores SIGTERM; the script would end with 0 by itself.
  auto result = run.sh(fmt::format("sh -c 'trap \"\" TERM; sleep 30' & echo $! > {}; wait; exit 0", pid_file.string()));
  canceller.join();
  // The cancel decides the result, whatever exit code the stopped script leaves.
  EXPECT_EQ(result, "cancelled");
  const auto lines = run.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("cancelling: stopping the process tree of ")) << lines.back();
  // A killed process may take a moment to disappear from the process list.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string pid(qv::trim_whitespace(qv::test::read_file_text(pid_file)));
  // A state starting with Z is a zombie, dead but not yet collected by its parent, and counts as
  // gone.
  auto alive = qv::platform::run({.argv = {"sh", "-c", fmt::format("ps -o stat= -p {} | grep -q '^[^Z]' && echo alive || echo gone", pid)}});
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->text(qv::platform::Stream::Stdout), "gone");
}

TEST(TaskCommand, TheChildsEnvironment) {
  // Gives this process values that the child must not inherit, so that finding one in the child
  // shows a leak.
  for (std::string_view name : kBuildEnvNames) qv::platform::set_env_text(name, "from-launcher");
  // Unset here, so the "1" found in the child below can only come from the runner.
  qv::platform::set_env_text("PYTHONNOUSERSITE", std::nullopt);
  set_build_env_source([] { return std::vector<EnvPair>{{"PATH", "/usr/bin:/bin"}, {"VSCMD_VER", "17.9"}}; });

  auto env_of = [](const std::vector<EnvPair>& extra) {
    CommandRun run;
    // The command runs in the run's own folder, so the relative env.txt lands where it is read
    // back.
    EXPECT_EQ(run.sh("env > env.txt", extra), std::nullopt);
    std::map<std::string, std::string> vars;
    std::istringstream in(qv::test::read_file_text(run.dir / "env.txt"));
    for (std::string line; std::getline(in, line);)
      if (auto eq = line.find('='); eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
    return vars;
  };
  auto vars = env_of({});
  for (std::string_view name : kBuildEnvNames) EXPECT_FALSE(vars.contains(std::string(name))) << name;
  EXPECT_EQ(vars["PYTHONNOUSERSITE"], "1");
  EXPECT_EQ(vars["PATH"], "/usr/bin:/bin");
  EXPECT_EQ(vars["VSCMD_VER"], "17.9");
  EXPECT_FALSE(vars.contains("PSExecutionPolicyPreference"));
  // The command's own variables win over the build environment: PATH is "/bin" here and not
  // "/usr/bin:/bin". CC, kept from the child above, gets through when the command names it itself.
  EXPECT_EQ(env_of({{"PATH", "/bin"}, {"CC", "mine"}})["PATH"], "/bin");
  EXPECT_EQ(env_of({{"CC", "mine"}})["CC"], "mine");

  // This reads the launcher's own variables, the ones withheld from the child, with one entry for
  // each name in the order of kBuildEnvNames.
  const auto inherited = inherited_build_env();
  ASSERT_EQ(inherited.size(), std::size(kBuildEnvNames));
  EXPECT_EQ(inherited[3], (EnvPair{"INCLUDE", "from-launcher"}));
  // Both are global to the process and would otherwise change the commands of tests that run
  // later.
  for (std::string_view name : kBuildEnvNames) qv::platform::set_env_text(name, std::nullopt);
  set_build_env_source(nullptr);
}

}  // namespace
