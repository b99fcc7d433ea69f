// A disk that fills while a task log is opened leaves no empty or cut log:
// writes fail past a file-size limit set in a child (RLIMIT_FSIZE), the
// same EFBIG/ENOSPC path a full disk takes.

#include <gtest/gtest.h>

#include "tarnwick/tasks/task_log.h"
#include "tests/support/child_process.h"
#include "tests/support/launcher_env.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;

TEST(TaskLogFullDisk, AHeaderThatCannotBeWrittenLeavesNoLog) {
  tarnwick::test::LauncherEnv env;
  const fs::path logs = env.root() / "logs";
  auto finished = open_task_log(logs, TaskKind::Engine);
  ASSERT_TRUE(finished);
  std::fclose(finished->file);
  const uint64_t header = fs::file_size(finished->path);
  fs::remove_all(logs);
  ASSERT_TRUE(fs::create_directories(logs));

  struct Case {
    const char* what;
    uint64_t limit;
    bool opens;
  };
  const Case cases[] = {
      {"one byte fits", 1, false},
      {"all but the last byte fit", header - 1, false},
      {"the header fits, no line after it", header, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int code = qv::test::run_in_child({.file_size = c.limit}, [&] {
      auto opened = open_task_log(logs, TaskKind::Engine);
      if (!opened) return c.opens ? (std::fprintf(stderr, "%s\n", opened.error().text().c_str()), 10) : 0;
      // A line past the limit is lost; the header stays whole.
      std::fputs("a line the disk has no room for\n", opened->file);
      std::fclose(opened->file);
      return c.opens ? 0 : 11;
    });
    EXPECT_EQ(code, 0);
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(logs)) left.push_back(e.path());
    if (!c.opens) {
      EXPECT_EQ(left, std::vector<fs::path>{});  // neither a log nor its temporary
    } else {
      ASSERT_EQ(left.size(), 1u);
      EXPECT_EQ(fs::file_size(left[0]), header);
      fs::remove(left[0]);
    }
  }
}

}  // namespace
