// The crash hook in a child process: an exception nobody catches leaves a
// report in the data folder and one notice on standard error.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tarnwick/diagnostics/crash.h"
#include "tarnwick/tasks/activity.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
using tarnwick::test::LauncherEnv;
using qv::test::read_file_text;
namespace fs = std::filesystem;

TEST(Crash, UncaughtExceptionOnAThreadLeavesAReport) {
  LauncherEnv env;
  const fs::path data = env.per_user();
  fs::create_directories(data);
  std::ofstream(data / "config.json") << R"({"theme": "frost"})";
  const fs::path err = env.root() / "stderr.txt";

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    install_panic_hook();
    note_recent_activity("Launcher started");
    std::thread([] { throw std::runtime_error("boom"); }).join();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));  // the previous hook (abort) still runs

  ASSERT_TRUE(fs::is_directory(data / "crashes"));
  auto reports = fs::directory_iterator(data / "crashes");
  ASSERT_NE(reports, fs::directory_iterator());
  const fs::path report = reports->path();
  const std::string summary = read_file_text(report / "summary.txt");
  EXPECT_NE(summary.find("message: unhandled exception: boom\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("Before it stopped:\n  Launcher started\n"), std::string::npos) << summary;
  EXPECT_EQ(read_file_text(report / "config.json"), R"({"theme": "frost"})");
  EXPECT_TRUE(read_file_text(err).starts_with(
      fmt::format("Tarnwick stopped unexpectedly. A report is in {}\n", report.string())))
      << read_file_text(err);
}

}  // namespace
