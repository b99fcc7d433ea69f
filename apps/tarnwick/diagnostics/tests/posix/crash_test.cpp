// The crash hook in a child process: an exception nobody catches, or a fatal
// signal, leaves one report in the data folder and one notice on standard error.

#include <fcntl.h>
#include <signal.h>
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

std::vector<fs::path> report_folders(const fs::path& data) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(data / "crashes", ec), end; !ec && it != end; it.increment(ec))
    found.push_back(it->path());
  return found;
}

// Runs `fail` in a child with the crash hook installed and its standard error
// in `err`, after noting `recent`; gives the child's wait status.
int crash_child(const fs::path& err, std::initializer_list<const char*> recent, void (*fail)()) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    install_panic_hook();
    for (const char* line : recent) note_recent_activity(line);
    fail();
    _exit(0);
  }
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  return status;
}

TEST(Crash, UncaughtExceptionOnAThreadLeavesAReport) {
  LauncherEnv env;
  const fs::path data = env.per_user();
  fs::create_directories(data);
  std::ofstream(data / "config.json") << R"({"theme": "frost"})";
  const fs::path err = env.root() / "stderr.txt";

  const int status =
      crash_child(err, {"Launcher started"}, [] { std::thread([] { throw std::runtime_error("boom"); }).join(); });
  EXPECT_TRUE(WIFSIGNALED(status));  // the previous hook (abort) still runs

  // The abort that follows raises SIGABRT, which must not leave a second report.
  const auto reports = report_folders(data);
  ASSERT_EQ(reports.size(), 1u);
  const fs::path report = reports[0];
  const std::string summary = read_file_text(report / "summary.txt");
  EXPECT_NE(summary.find("message: unhandled exception: boom\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("Before it stopped:\n  Launcher started\n"), std::string::npos) << summary;
  EXPECT_EQ(read_file_text(report / "config.json"), R"({"theme": "frost"})");
  EXPECT_TRUE(read_file_text(err).starts_with(
      fmt::format("Tarnwick stopped unexpectedly. A report is in {}\n", report.string())))
      << read_file_text(err);
}

TEST(Crash, AFatalSignalLeavesOneReportNamingIt) {
  struct Case {
    int number;
    const char* name;
    void (*fail)();
  };
  const Case cases[] = {
      {SIGSEGV, "SIGSEGV", [] { *static_cast<volatile int*>(nullptr) = 1; }},  // a real bad access
      {SIGBUS, "SIGBUS", [] { raise(SIGBUS); }},
      {SIGILL, "SIGILL", [] { raise(SIGILL); }},
      {SIGFPE, "SIGFPE", [] { raise(SIGFPE); }},
      {SIGABRT, "SIGABRT", [] { std::abort(); }},
  };
  for (const auto& c : cases) {
    LauncherEnv env;
    const fs::path data = env.per_user();
    fs::create_directories(data);
    std::ofstream(data / "config.json") << R"({"theme": "ember"})";
    const fs::path err = env.root() / "stderr.txt";
    const int status = crash_child(err, {"Launcher started", "Boot test started"}, c.fail);
    ASSERT_TRUE(WIFSIGNALED(status)) << c.name;
    EXPECT_EQ(WTERMSIG(status), c.number) << c.name;  // it still ends by its signal

    const auto reports = report_folders(data);
    ASSERT_EQ(reports.size(), 1u) << c.name;
    const std::string summary = read_file_text(reports[0] / "summary.txt");
    EXPECT_TRUE(summary.starts_with("Tarnwick crash report\n")) << summary;
    EXPECT_NE(summary.find(fmt::format("\nlocation: unknown:0:0\nmessage: fatal signal {}\n", c.name)),
              std::string::npos)
        << summary;
    EXPECT_TRUE(summary.ends_with("Before it stopped:\n  Launcher started\n  Boot test started\n")) << summary;
    // The folder is named by the same UTC stamp as the time line.
    EXPECT_NE(summary.find(fmt::format("time: {} UTC\n", reports[0].filename().string())), std::string::npos)
        << summary;
    EXPECT_EQ(read_file_text(reports[0] / "config.json"), R"({"theme": "ember"})");
    EXPECT_FALSE(fs::exists(reports[0] / "summary.txt.tmp"));
    EXPECT_EQ(read_file_text(err),
              fmt::format("Tarnwick stopped unexpectedly. A report is in {}\n", reports[0].string()));
  }
}

TEST(Crash, OldReportsArePrunedAndTheSettingsCopyIsBounded) {
  LauncherEnv env;
  const fs::path data = env.per_user();
  for (int i = 0; i < 30; ++i) fs::create_directories(data / "crashes" / fmt::format("2020-01-01 00.00.{:02}", i));
  // A settings file far larger than any real one.
  std::ofstream(data / "config.json") << std::string(3 * 1024 * 1024, ' ');
  auto report = write_crash_report(data, "unknown:0:0", "test");
  ASSERT_TRUE(report);
  const auto reports = report_folders(data);
  EXPECT_EQ(reports.size(), kCrashReportsKept);
  EXPECT_TRUE(fs::exists(*report / "summary.txt"));
  EXPECT_FALSE(fs::exists(data / "crashes" / "2020-01-01 00.00.10"));  // the oldest went first
  EXPECT_TRUE(fs::exists(data / "crashes" / "2020-01-01 00.00.11"));
  EXPECT_EQ(fs::file_size(*report / "config.json"), 1024u * 1024u);
}

}  // namespace
