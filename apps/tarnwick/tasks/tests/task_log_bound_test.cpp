// Which task log is "the newest", and the bound that old logs are pruned to.

#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tarnwick/tasks/task_log.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;
using qv::test::TempDir;
using qv::test::write_file;

// A log named as the launcher names them, written `age` before `now`.
fs::path plant_log(const fs::path& folder, std::string_view kind, int index, std::chrono::hours age,
                   fs::file_time_type now, std::string_view last_line = "(Done) something") {
  const fs::path path = folder / fmt::format("{}-2026-01-01 00.00.{:02} ({}).log", kind, index % 60, index);
  write_file(path, fmt::format("Tarnwick 0.1.40\nheader\n\n{}\n", last_line));
  fs::last_write_time(path, now - age);
  return path;
}

TEST(TaskLogs, TheNewestIsATaskThatDidSomething) {
  TempDir dir;
  const auto now = fs::file_time_type::clock::now();
  EXPECT_EQ(newest_task_log_in(dir.path()), std::nullopt);
  const fs::path only_check = plant_log(dir.path(), "detect", 1, std::chrono::hours(1), now);
  EXPECT_EQ(newest_task_log_in(dir.path()), only_check) << "nothing else: the check's";
  const fs::path decode = plant_log(dir.path(), "decode", 2, std::chrono::hours(3), now);
  plant_log(dir.path(), "detect", 3, std::chrono::hours(0), now);  // this start's
  EXPECT_EQ(newest_task_log_in(dir.path()), decode);
  // Logs of no task, written later, never win: the mod site's and the update's raw lines.
  for (const char* other : {"mod-site.log", "update.log"}) {
    write_file(dir.path() / other, "curl: (7) Failed to connect\n");
    fs::last_write_time(dir.path() / other, now + std::chrono::hours(1));
  }
  EXPECT_EQ(newest_task_log_in(dir.path()), decode);
  EXPECT_EQ(task_log_kind("engine-2026-01-01 10.00.00.log"), TaskKind::Engine);
  EXPECT_EQ(task_log_kind("detective-2026.log"), std::nullopt);
  EXPECT_EQ(task_log_kind("decode-2026.txt"), std::nullopt);
}

TEST(TaskLogs, PrunedToTheNewestOfEachKindAndRecentFailures) {
  TempDir dir;
  const auto now = fs::file_time_type::clock::now();
  using std::chrono::hours;
  std::vector<fs::path> detects, kept_failures, old_failures, cancels;
  for (int i = 0; i < 30; ++i) detects.push_back(plant_log(dir.path(), "detect", i, hours(i), now));
  // Engine builds: 20 recent ones, then older failures on both sides of the bound and a cancel.
  for (int i = 0; i < 20; ++i) plant_log(dir.path(), "engine", i, hours(i), now);
  kept_failures.push_back(plant_log(dir.path(), "engine", 40, hours(24 * 13), now, "failed: the build broke"));
  old_failures.push_back(plant_log(dir.path(), "engine", 41, hours(24 * 15), now, "failed: the build broke"));
  cancels.push_back(plant_log(dir.path(), "engine", 42, hours(30), now, "failed: cancelled"));
  write_file(dir / "notes.log", "not a task's");
  write_file(dir / "decode-keep.txt", "not a log");

  EXPECT_EQ(prune_task_logs(dir.path(), now), 10u + 2u);
  for (size_t i = 0; i < detects.size(); ++i) EXPECT_EQ(fs::exists(detects[i]), i < kKeptLogsPerKind) << i;
  EXPECT_TRUE(fs::exists(kept_failures[0]));
  EXPECT_FALSE(fs::exists(old_failures[0]));
  EXPECT_FALSE(fs::exists(cancels[0]));
  EXPECT_TRUE(fs::exists(dir / "notes.log"));
  EXPECT_TRUE(fs::exists(dir / "decode-keep.txt"));
  EXPECT_EQ(prune_task_logs(dir.path(), now), 0u) << "within the bound now";
}

}  // namespace
