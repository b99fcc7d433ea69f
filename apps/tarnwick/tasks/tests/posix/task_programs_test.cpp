// verify_log and the task-log header checked on real runs: the test program
// starts itself as a child that plays the launcher's part.

#include <cstdlib>

#include <gtest/gtest.h>

#include "qv-platform/environment.h"
#include "qv-platform/process.h"
#include "qv-platform/system.h"
#include "tarnwick/tasks/diagnose.h"
#include "tarnwick/tasks/task_log.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;
using qv::test::TempDir;
using qv::test::write_file;
namespace fs = std::filesystem;

// --- verify_log as a program --------------------------------------------------

// In a child run this test becomes the program: it calls verify_log on the log
// named in QV_VERIFY_LOG_PATH (empty: none named) and exits with its code. It
// stands as a launcher in QV_VERIFY_LOG_LAUNCHER, not beside the build's own
// program, where a portable.txt would send it to another data folder.
TEST(VerifyLogChild, Run) {
  // The variable's presence is the switch: an ordinary run of the whole test program has it unset
  // and skips, while a value that is set but empty gets past the check and stands for "no log
  // named".
  auto path = qv::platform::env_text("QV_VERIFY_LOG_PATH");
  if (!path) GTEST_SKIP() << "runs only as a child of VerifyLog tests";
  if (auto launcher = qv::platform::env_text("QV_VERIFY_LOG_LAUNCHER"))
    qv::platform::override_executable_path(fs::path(*launcher) / "tarnwick");
  // _Exit need not flush stdio, so whatever gtest has buffered is pushed out before the program
  // ends that way.
  std::fflush(stdout);
  // The return value of verify_log becomes the exit code directly. Returning to gtest instead
  // would replace codes such as 2 and 3 with gtest's own result.
  std::_Exit(verify_log(path->empty() ? std::nullopt : std::optional<fs::path>(*path)));
}

// Starts this same executable with a filter that selects the child test, and hands back its status
// and output. The path travels in the environment, so an empty string can reach the child as "none
// named". The launcher folder is a local that lives until the run has completed, so it exists for
// as long as the child needs it.
qv::platform::Completed run_verify_log(const std::string& path, const std::optional<fs::path>& appdata = {}) {
  const TempDir launcher;
  qv::platform::ProcessOptions o;
  o.argv = {qv::platform::executable_path().value().string(), "--gtest_filter=VerifyLogChild.Run"};
  o.env = {qv::platform::EnvEdit::set("QV_VERIFY_LOG_PATH", path),
           qv::platform::EnvEdit::set("QV_VERIFY_LOG_LAUNCHER", launcher.path().string())};
  if (appdata) o.env.push_back(qv::platform::EnvEdit::set("APPDATA", appdata->string()));
  return qv::platform::run(std::move(o)).value();
}

// The output of a real failing tool, written as a task log.
fs::path failing_log(const TempDir& dir, const std::string& name, std::vector<std::string> argv) {
  qv::platform::ProcessOptions o;
  o.argv = std::move(argv);
  // The tools are given relative names such as bad.c and proj, which resolve against this folder.
  o.working_dir = dir.path();
  auto done = qv::platform::run(std::move(o)).value();
  // An EXPECT rather than an ASSERT, because gtest's fatal assertions need a function returning
  // void. The log is still written if the tool unexpectedly succeeds.
  EXPECT_FALSE(done.status.success()) << name;
  std::string text;
  for (const auto& l : done.lines) text += l.text + "\n";
  const fs::path log = dir / (name + ".log");
  write_file(log, text);
  return log;
}

std::string stdout_of(const qv::platform::Completed& c) { return c.text(qv::platform::Stream::Stdout); }

TEST(VerifyLog, RealCompilerAndCMakeFailures) {
  TempDir dir;
  write_file(dir / "bad.c", "int main(void) { return undeclared_name; }\n");
  // The message call stands on the third line of this file, which is where the ":3" in the
  // expected CMake excerpt comes from. With NONE, project enables no language, so the configure
  // step reaches the message without looking for a compiler.
  write_file(dir / "proj" / "CMakeLists.txt", "cmake_minimum_required(VERSION 3.20)\nproject(p NONE)\nmessage(FATAL_ERROR \"no toolchain here\")\n");
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::string excerpt_part;
  };
  // The gcc excerpt starts after the quoted identifier, since gcc chooses its quote characters by
  // locale.
  const Case cases[] = {
      {"gcc", {"gcc", "-c", "bad.c", "-o", "bad.o"}, "undeclared (first use in this function)"},
      {"clang", {"clang-14", "-c", "bad.c", "-o", "bad.o"}, "error: use of undeclared identifier 'undeclared_name'"},
      {"cmake", {"cmake", "-S", "proj", "-B", "proj/build"}, "CMake Error at CMakeLists.txt:3 (message):"},
  };
  for (const auto& c : cases) {
    if (!qv::platform::find_program(c.argv[0])) {
      // A tool that is not installed fails the test instead of skipping it, and the remaining
      // tools are still tried.
      ADD_FAILURE() << c.argv[0] << " is not installed";
      continue;
    }
    const fs::path log = failing_log(dir, c.name, c.argv);
    const auto run = run_verify_log(log.string());
    const std::string out = stdout_of(run);
    // Code 0 means an error line was found, not that the log was free of errors; a log without one
    // gives 3.
    EXPECT_EQ(run.status.code, 0) << c.name << "\n" << out;
    EXPECT_NE(out.find("log: " + log.string() + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nfirst error:\n"), std::string::npos) << out;
    EXPECT_NE(out.find(c.excerpt_part), std::string::npos) << c.name << "\n" << out;
    EXPECT_NE(out.find("\nlast line: "), std::string::npos) << out;
  }
}

TEST(VerifyLog, ExitCodesForCleanMissingAndNoLog) {
  TempDir dir;
  write_file(dir / "clean.log", "configured\nbuilt\n");
  auto clean = run_verify_log((dir / "clean.log").string());
  EXPECT_EQ(clean.status.code, 3);
  EXPECT_NE(stdout_of(clean).find("no error line in this log"), std::string::npos);
  EXPECT_NE(stdout_of(clean).find("last line: built"), std::string::npos);

  auto missing = run_verify_log((dir / "nope.log").string());
  EXPECT_EQ(missing.status.code, 2);
  EXPECT_TRUE(missing.text(qv::platform::Stream::Stderr).starts_with((dir / "nope.log").string() + ": "));

  // Nothing named and no task log yet.
  auto none = run_verify_log("", dir / "appdata");
  EXPECT_EQ(none.status.code, 2);
  EXPECT_EQ(none.text(qv::platform::Stream::Stderr),
            fmt::format("no log file: name one, or run the pipeline once so a log exists in {}",
                        (dir / "appdata" / "Tarnwick" / "logs").string()));
  // With task logs, the newest is taken.
  write_file(dir / "appdata" / "Tarnwick" / "logs" / "engine-a.log", "error: newest\n");
  // The same call as before now succeeds because the folder holds a log. The name engine-a.log has
  // a kind prefix but no time stamp, and that is enough to be picked up.
  auto newest = run_verify_log("", dir / "appdata");
  EXPECT_EQ(newest.status.code, 0);
  EXPECT_NE(stdout_of(newest).find("error: newest"), std::string::npos);
}

// The header of a log opened by a real run: its executable, folder and arguments.
TEST(TaskLogChild, Open) {
  auto folder = qv::platform::env_text("QV_TASK_LOG_FOLDER");
  if (!folder) GTEST_SKIP() << "runs only as a child of TaskLogHeader";
  auto opened = open_task_log(*folder, TaskKind::Pipeline);
  // The log is left unclosed and _Exit need not flush it, so the parent finds a full header only
  // if open_task_log has already written it out.
  std::_Exit(opened ? 0 : 1);
}

TEST(TaskLogHeader, NamesTheRealProgram) {
  TempDir dir;
  const fs::path exe = qv::platform::executable_path().value();
  qv::platform::ProcessOptions o;
  // The argument with a space shows how the header joins arguments: the expected line has plain
  // spaces and no quotes.
  o.argv = {exe.string(), "--gtest_filter=TaskLogChild.Open", "one arg"};
  o.working_dir = dir.path();
  o.env = {qv::platform::EnvEdit::set("QV_TASK_LOG_FOLDER", (dir / "logs").string())};
  auto done = qv::platform::run(std::move(o)).value();
  ASSERT_TRUE(done.status.success());
  fs::path log;
  for (const auto& e : fs::directory_iterator(dir / "logs")) log = e.path();
  const std::string text = qv::test::read_file_text(log);
  EXPECT_TRUE(log.filename().string().starts_with("pipeline-"));
  EXPECT_NE(text.find("\nRecompilation pipeline: "), std::string::npos) << text;
  EXPECT_NE(text.find("\nexe: " + exe.string() + "\n"), std::string::npos) << text;
  // The temporary folder may be reached through a symbolic link, while a process reports its
  // resolved working directory, so the expected path is made canonical.
  EXPECT_NE(text.find("\ncwd: " + fs::canonical(dir.path()).string() + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nargs: --gtest_filter=TaskLogChild.Open one arg\n\n"), std::string::npos) << text;
#if defined(__linux__)
  EXPECT_NE(text.find("\nos: linux x86_64\n"), std::string::npos) << text;
#endif
}

}  // namespace
