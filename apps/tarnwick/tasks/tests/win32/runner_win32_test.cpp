// The runner's failure texts for what only Windows programs report: cmd's
// unknown-command code and a crash's NTSTATUS code.

#include <atomic>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tarnwick/tasks/runner.h"
#include "tests/support/stand_ins.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;

TEST(TaskCommandWindows, UnknownCommandsAndCrashes) {
  qv::test::TempDir dir;
  struct Case {
    const char* name;
    qv::test::StandInBehaviour behaviour;
    std::string note;     // the "< exit" note's start
    std::string failure;  // with {} for the command text
  };
  // The crash code appears in two forms: 0xC0000005 cast to int is -1073741819, which the note
  // shows in decimal, while the failure text shows the same 32 bits in hex.
  const std::vector<Case> cases = {
      {"notfound", {.out = "'cmake' is not recognized as an internal or external command,\n", .exit = 9009},
       "< exit 9009 in ",
       "`{}` called `cmake`, which is not installed or not on PATH (exit 9009). Install it, restart the launcher, "
       "then press Build the game again"},
      {"crash", {.out = "starting\n", .exit = static_cast<int>(0xC0000005u)}, "< exit -1073741819 in ",
       "`{}` failed (exit code: 0xc0000005): starting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto program = qv::test::install_stand_in(dir.path(), c.name, c.behaviour);
    TaskCtx ctx{std::make_shared<SharedTaskState>(), std::make_shared<std::atomic<bool>>(false),
                std::make_shared<TaskLog>(), std::make_shared<std::atomic<uint64_t>>(0)};
    const std::string command = program.string() + " build";
    EXPECT_EQ(run_task_command(ctx, dir.path(), program.string(), {"build"}, {}),
              fmt::format(fmt::runtime(c.failure), command));
    const auto& lines = ctx.state->state.lines;
    // An ASSERT, because back() on an empty list is undefined.
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with(c.note)) << lines.back();
  }
}

}  // namespace
