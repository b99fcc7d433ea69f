// The crash hook of a real Windows program: an access violation leaves one
// report naming it and the line on standard error.

#include <gtest/gtest.h>

#include "qv-platform/process.h"
#include "tarnwick/diagnostics/crash.h"
#include "tests/support/launcher_env.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;

TEST(CrashProgram, AnAccessViolationLeavesItsReport) {
  test::LauncherEnv env;
  const fs::path data = env.per_user();
  fs::create_directories(data / "play");
  // Written before the crash, because the report has to hold copies of both files; the same texts
  // are compared again below.
  qv::test::write_file(data / "config.json", R"({"theme": "ember"})");
  qv::test::write_file(data / "play" / "ravk.ini", "[ravk]\r\nscale=2\r\n");
  qv::platform::ProcessOptions o;
  o.argv = {QV_CRASH_PROGRAM, "null-write"};
  auto done = qv::platform::run(std::move(o));
  ASSERT_TRUE(done) << done.error().text();
  // Two separate things: run() gives a value because the program could be started, while the crash
  // shows in its exit status.
  EXPECT_FALSE(done->status.success());

  std::vector<fs::path> reports;
  for (const auto& e : fs::directory_iterator(data / "crashes")) reports.push_back(e.path());
  // Stops the test here on any other count, because reports[0] is read next.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].filename().string().starts_with("crash-"));
  const std::string summary = qv::test::read_file_text(reports[0] / "summary.txt");
  EXPECT_TRUE(summary.starts_with(crash_summary_head())) << summary;
  // The zero address is that of the null write; 0xc0000005 is the Windows status code for an
  // access violation.
  EXPECT_NE(summary.find("exception access violation (0xc0000005) at address 0x0\n"), std::string::npos) << summary;
  // The last line logged before the fault must also be the summary's last line.
  EXPECT_TRUE(summary.ends_with("Before it stopped:\nLauncher started\nFailing by null-write\n")) << summary;
  EXPECT_EQ(qv::test::read_file_text(reports[0] / "config.json"), R"({"theme": "ember"})");
  EXPECT_EQ(qv::test::read_file_text(reports[0] / "ravk.ini"), "[ravk]\r\nscale=2\r\n");
  EXPECT_NE(done->text(qv::platform::Stream::Stderr).find("Tarnwick stopped unexpectedly. A report is in "),
            std::string::npos)
      << done->text(qv::platform::Stream::Stderr);
}

}  // namespace
