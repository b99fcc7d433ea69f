// The crash hook in a child process: an exception nobody catches, or a fatal
// signal, leaves one report in the data folder and one notice on standard error.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qv-core/version.h"
#include "qv-platform/process.h"
#include "qv-platform/thread.h"
#include "tarnwick/diagnostics/crash.h"
#include "tarnwick/tasks/activity.h"
#include "tests/support/launcher_env.h"
#include "tests/support/temp_dir.h"
#include "tarnwick/tasks/task_log.h"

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
  // No source position is known: no location lines.
  EXPECT_EQ(summary, crash_summary_head() +
                         "\nunhandled exception: boom\n\n"
                         "Before it stopped:\nLauncher started\n");
  EXPECT_EQ(read_file_text(report / "config.json"), R"({"theme": "frost"})");
  EXPECT_TRUE(read_file_text(err).starts_with(
      fmt::format("Tarnwick stopped unexpectedly. A report is in {}\n", report.string())))
      << read_file_text(err);
}

TEST(Crash, TheHeadNamesTheBuildsOwnTargetAndProfile) {
  // The same two facts About's Build card and report.txt print, from the compiler, not a fixed text.
  EXPECT_EQ(crash_summary_head(), fmt::format("Tarnwick crash report\n{}\nversion: {} ({})\nbuilt: linux x86_64\n"
                                              "profile: {}\n",
                                              std::string(24, '='), qv::kVersion, qv::build_id(), kBuildProfile));
#ifdef NDEBUG
  EXPECT_EQ(kBuildProfile, "release");
#else
  EXPECT_EQ(kBuildProfile, "debug");
#endif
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
    const auto before = std::chrono::system_clock::now();
    const int status = crash_child(err, {"Launcher started", "Boot test started"}, c.fail);
    const auto after = std::chrono::system_clock::now();
    ASSERT_TRUE(WIFSIGNALED(status)) << c.name;
    EXPECT_EQ(WTERMSIG(status), c.number) << c.name;  // it still ends by its signal

    const auto reports = report_folders(data);
    ASSERT_EQ(reports.size(), 1u) << c.name;
    const std::string summary = read_file_text(reports[0] / "summary.txt");
    EXPECT_TRUE(summary.starts_with(crash_summary_head() + "\n" + fmt::format("fatal signal {} at address 0x", c.name)))
        << summary;
    EXPECT_TRUE(summary.ends_with("\n\nBefore it stopped:\nLauncher started\nBoot test started\n")) << summary;
    // crash-<seconds since 1970>, taken between the start and the end of the child.
    const std::string name = reports[0].filename().string();
    ASSERT_TRUE(name.starts_with("crash-")) << name;
    const int64_t seconds = std::stoll(name.substr(6));
    EXPECT_GE(seconds, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
    EXPECT_LE(seconds, std::chrono::duration_cast<std::chrono::seconds>(after.time_since_epoch()).count());
    EXPECT_EQ(read_file_text(reports[0] / "config.json"), R"({"theme": "ember"})");
    EXPECT_FALSE(fs::exists(reports[0] / "summary.txt.tmp"));
    EXPECT_EQ(read_file_text(err),
              fmt::format("Tarnwick stopped unexpectedly. A report is in {}\n", reports[0].string()));
  }
}

// Faults on threads started through the platform's thread helper, the main
// thread waiting: an overflow of a worker's own stack, and two workers that
// fault at once while the first report copies a large play file. Each run
// must leave one whole report (summary, copies, notice) and end by SIGSEGV.
volatile bool g_never = false;

[[gnu::noinline]] int overflow_stack(int depth) {
  volatile char frame[512];
  frame[0] = char(depth);
  if (g_never) return 0;
  return overflow_stack(depth + 1) + frame[0];
}

void null_write() { *static_cast<volatile int*>(nullptr) = 1; }

void fault_on_workers(int workers, void (*fault)()) {
  static std::atomic<int> ready{0};
  for (int i = 0; i < workers; ++i) {
    auto started = qv::platform::start_thread("faulting", 256u << 10, [workers, fault] {
      ready.fetch_add(1);
      while (ready.load() < workers) {
      }
      fault();
    });
    if (!started) _exit(4);
  }
  for (;;) pause();
}

// A child process started, and the overflow on one of the threads that
// follow it: its waiter (through the waiter hook) or its reader, in the line
// callback the owner gives.
void overflow_following_a_process(bool on_waiter) {
  qv::platform::ProcessOptions o;
  if (on_waiter) {
    qv::platform::set_process_waiter_hook([] { (void)overflow_stack(0); });
    o.argv = {"sleep", "30"};
  } else {
    o.argv = {"echo", "a line"};
    o.on_line = [](const qv::platform::OutputLine&) { (void)overflow_stack(0); };
  }
  auto started = qv::platform::Process::start(std::move(o));
  if (!started) _exit(4);
  for (;;) pause();
}

TEST(Crash, FaultsOnWorkerThreadsLeaveOneWholeReport) {
  struct Case {
    const char* what;
    void (*fail)();
  };
  const Case cases[] = {
      {"a stack overflow on a worker", [] { fault_on_workers(1, [] { (void)overflow_stack(0); }); }},
      {"two workers faulting together", [] { fault_on_workers(2, null_write); }},
      {"a stack overflow on a process's waiter", [] { overflow_following_a_process(true); }},
      {"a stack overflow on a process's reader", [] { overflow_following_a_process(false); }},
  };
  LauncherEnv env;
  const fs::path data = env.per_user();
  fs::create_directories(data / "play");
  std::ofstream(data / "config.json") << R"({"theme": "ember"})";
  const std::string log(8u << 20, 'x');  // long enough to copy that the second fault comes during the report
  std::ofstream(data / "play" / "hrtm.log", std::ios::binary) << log;
  const fs::path err = env.root() / "stderr.txt";
  const testing::TestResult& result = *testing::UnitTest::GetInstance()->current_test_info()->result();
  for (const Case& c : cases) {
    const int failures_before = result.total_part_count();
    for (int run = 0; run < 20 && result.total_part_count() == failures_before; ++run) {
      fs::remove_all(data / "crashes");
      const int status = crash_child(err, {"Launcher started"}, c.fail);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << c.what << ", run " << run << ": " << status;
      const auto reports = report_folders(data);
      EXPECT_EQ(reports.size(), 1u) << c.what << ", run " << run;
      if (reports.size() != 1) continue;
      EXPECT_FALSE(fs::exists(reports[0] / "summary.txt.tmp")) << c.what << ", run " << run;
      const std::string summary = read_file_text(reports[0] / "summary.txt");
      EXPECT_TRUE(summary.starts_with(crash_summary_head() + "\nfatal signal SIGSEGV at address 0x")) << summary;
      EXPECT_TRUE(summary.ends_with("\n\nBefore it stopped:\nLauncher started\n")) << summary;
      EXPECT_EQ(read_file_text(reports[0] / "config.json"), R"({"theme": "ember"})") << c.what;
      std::error_code ec;
      EXPECT_EQ(fs::file_size(reports[0] / "hrtm.log", ec), log.size()) << c.what << ", run " << run;
      EXPECT_EQ(read_file_text(err), fmt::format("Tarnwick stopped unexpectedly. A report is in {}\n", reports[0].string()))
          << c.what << ", run " << run;
    }
  }
}

// A real program failing six ways, one per run, driven by python3's
// subprocess: each ends by its signal and leaves one report whose name,
// summary, notice and copies python3 checks; without a data folder it prints
// nothing and still hands over to the hook it had before.
TEST(Crash, AProgramFailingSixWaysAsPythonSeesIt) {
  LauncherEnv env;
  // A copy: beside the built one a portable.txt and data/ may lie (one start
  // of the launcher there makes them), and it would report into those.
  const fs::path program = env.root() / "program" / "crash_program";
  fs::create_directories(program.parent_path());
  fs::copy_file(QV_CRASH_PROGRAM, program);
  qv::platform::ProcessOptions o;
  o.argv = {"python3", std::string(QV_SOURCE_DIR) + "/apps/tarnwick/diagnostics/tests/posix/crash_driver.py",
            program.string(), crash_summary_head(), env.root().string()};
  auto done = qv::platform::run(std::move(o));
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_TRUE(done->status.success()) << done->text(qv::platform::Stream::Stdout)
                                      << done->text(qv::platform::Stream::Stderr);
}

TEST(Crash, OldReportsArePrunedAndTheSettingsCopyIsBounded) {
  LauncherEnv env;
  const fs::path data = env.per_user();
  for (int i = 0; i < 30; ++i) fs::create_directories(data / "crashes" / fmt::format("crash-15778368{:02}", i));
  // A settings file far larger than any real one.
  std::ofstream(data / "config.json") << std::string(3 * 1024 * 1024, ' ');
  auto report = write_crash_report(data, "unknown:0:0", "test");
  ASSERT_TRUE(report);
  const auto reports = report_folders(data);
  EXPECT_EQ(reports.size(), kCrashReportsKept);
  EXPECT_TRUE(fs::exists(*report / "summary.txt"));
  EXPECT_FALSE(fs::exists(data / "crashes" / "crash-1577836810"));  // the oldest went first
  EXPECT_TRUE(fs::exists(data / "crashes" / "crash-1577836811"));
  EXPECT_EQ(fs::file_size(*report / "config.json"), 1024u * 1024u);
}

TEST(Crash, FailuresInOneSecondGetFoldersOfTheirOwnWithThePlayFiles) {
  LauncherEnv env;
  const fs::path data = env.per_user();
  fs::create_directories(data / "play");
  std::ofstream(data / "play" / "ravk.ini") << "[ravk]\n";
  std::ofstream(data / "play" / "hrtm.log") << "runtime\n";
  fs::create_directories(data / "play" / "controls.ini");  // a folder is no file to copy
  std::vector<fs::path> made;
  for (int i = 0; i < 3; ++i) made.push_back(*write_crash_report(data, "saved on request", fmt::format("n{}", i)));
  EXPECT_EQ(std::set<fs::path>(made.begin(), made.end()).size(), 3u);
  for (const fs::path& folder : made) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"hrtm.log", "ravk.ini", "summary.txt"}));
    EXPECT_EQ(read_file_text(folder / "hrtm.log"), "runtime\n");
  }
  // No activity yet: "Before it stopped:", its line feed and one more.
  EXPECT_TRUE(read_file_text(made[2] / "summary.txt").ends_with("location: saved on request\n\nn2\n\nBefore it stopped:\n\n"));
}

TEST(Crash, ASecondReportInTheSameSecondIsNumbered) {
  LauncherEnv env;
  const fs::path data = env.per_user();
  // The folders of this second and the next are taken already.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  for (int64_t s = now; s <= now + 1; ++s) fs::create_directories(data / "crashes" / fmt::format("crash-{}", s));
  const auto report = write_crash_report(data, "unknown:0:0", "x");
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->filename().string().ends_with(" (2)")) << *report;
  EXPECT_TRUE(fs::is_empty(report->parent_path() / report->filename().string().substr(0, report->filename().string().size() - 4)));
}

}  // namespace

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;

TEST(ReportBuildTools, DotnetListingsGiveTheNewestMajor) {
  const std::pair<const char*, std::optional<uint32_t>> cases[] = {
      {"8.0.100 [/x]\n", 8},
      {"8.0.100 [/x]\r\n9.0.1 [/y]\r\n+9.1\n", 9},
      {"+10.2.3 [/usr/share/dotnet/sdk]\n6.0.4\n", 10},
      {"abc\n\n  \n", std::nullopt},
      {"-1.0\n4294967296.0\n", std::nullopt},  // a sign other than + and a major past 32 bits
      {"4294967295\n", 4294967295u},
      {"", std::nullopt},
  };
  for (const auto& [listing, major] : cases) EXPECT_EQ(newest_sdk_major(listing), major) << listing;
}

TEST(ReportBuildTools, AFakeDotnetOnThePathAndOneThatHangs) {
  qv::test::TempDir bin;
  const auto dotnet = [&](std::string script) {
    const fs::path file = bin.path() / "dotnet";
    std::ofstream(file) << "#!/bin/sh\n" << script;
    fs::permissions(file, fs::perms::owner_all);
  };
  dotnet("printf '8.0.100 [/x]\\n+9.1\\nabc\\n'\n");
  EXPECT_EQ(dotnet_sdk_text(bin.path().string()), ".NET SDK 9");
  dotnet("[ \"$1\" = --list-sdks ] && echo 7.0.1 || echo 99.0\n");
  EXPECT_EQ(dotnet_sdk_text(bin.path().string()), ".NET SDK 7") << "asked with --list-sdks";
  dotnet("exec sleep 60\n");
  EXPECT_EQ(dotnet_sdk_text(bin.path().string(), std::chrono::milliseconds(200)), "no .NET SDK");
  fs::remove(bin.path() / "dotnet");
  EXPECT_EQ(dotnet_sdk_text(bin.path().string()), "no .NET SDK");
}

TEST(ReportBuildTools, NewestTaskLogAndCrashListing) {
  tarnwick::test::LauncherEnv env;
  const fs::path logs = logs_dir();
  fs::create_directories(logs);
  EXPECT_EQ(newest_task_log(), std::nullopt);
  const auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // Not task logs: another extension, its case, no name, and logs of no task kind.
  for (const char* name : {"notes.txt", "A.LOG", ".log", "mod-site.log", "update.log"}) {
    std::ofstream(logs / name) << "x";
    fs::last_write_time(logs / name, stamp + std::chrono::minutes(30));
  }
  EXPECT_EQ(newest_task_log(), std::nullopt);
  for (const char* name : {"engine-1.log", "engine-2.log"}) {
    std::ofstream(logs / name) << "x";
    fs::last_write_time(logs / name, stamp);
  }
  // A tie: the one the listing gives later.
  fs::path later;
  for (const auto& e : fs::directory_iterator(logs))
    if (e.path().filename().string().starts_with("engine-")) later = e.path();
  EXPECT_EQ(newest_task_log(), later);

  EXPECT_TRUE(list_crash_reports().empty());
  const fs::path crashes = env.per_user() / "crashes";
  for (const char* name : {"crash-1700000001", "crash-1700000003", "other", "crash-1700000002"})
    fs::create_directories(crashes / name);
  std::ofstream(crashes / "crash-1700000009") << "a file";
  EXPECT_EQ(list_crash_reports(), (std::vector<fs::path>{crashes / "other", crashes / "crash-1700000003",
                                                         crashes / "crash-1700000002", crashes / "crash-1700000001"}));
}

}  // namespace
