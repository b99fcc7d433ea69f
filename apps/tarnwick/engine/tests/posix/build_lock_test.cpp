// The engine folder's lock: what an existing lock file means, and two
// launchers taking it at the same moment.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "qv-platform/process.h"
#include "qv-platform/system.h"
#include "tarnwick/engine/build.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;
using qv::test::read_file_text;
using qv::test::TempDir;
using qv::test::write_file;

// The id of a child that has ended and been waited for.
int64_t ended_pid() {
  qv::platform::ProcessOptions options;
  options.argv = {"true"};
  auto child = qv::platform::Process::start(std::move(options));
  EXPECT_TRUE(child);
  const int64_t pid = child->pid();
  // Waiting also reaps the child. Until then an ended process keeps its entry in the process table
  // and its id could still look alive.
  child->wait();
  return pid;
}

TEST(BuildLock, StaleLocksAreReplacedAndTheLockGoesWithTheBuild) {
  // The shape of a lock file: process id, a number and the program's path, parted by single spaces
  // and closed by a line end.
  const std::string own = fmt::format("{} 1700000000 /opt/tarnwick\n", qv::platform::current_process_id());
  // A lock with this process's own id counts as stale although that process is plainly alive.
  // 99999999999 does not fit in 32 bits and is treated like text without an id. "no lock" and
  // "empty" have the same content here; the loop tells them apart by name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no lock", ""},
      {"own id", own},
      {"garbage", "not a pid at all"},
      {"empty", ""},
      {"blank", " \n\t "},
      {"too big", "99999999999 1 x\n"},
      {"not UTF-8", "\xff\xfe 1 2\n"},
      {"ended process", fmt::format("{} 1700000000 C:/tarnwick.exe\n", ended_pid())},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    TempDir dir;
    const fs::path lock = dir / ".build.lock";
    if (name != "no lock") write_file(lock, content);
    {
      // The inner block ends the lock's life before the checks after it, which expect the file to
      // be gone.
      auto taken = BuildLock::take(lock);
      ASSERT_TRUE(taken) << taken.error();
      const std::string text = read_file_text(lock);
      EXPECT_TRUE(text.starts_with(fmt::format("{} ", qv::platform::current_process_id()))) << text;
      EXPECT_TRUE(text.ends_with("\n"));
      // Two spaces mean three fields, the same shape as the text in own.
      EXPECT_EQ(std::count(text.begin(), text.end(), ' '), 2) << text;
    }
    EXPECT_FALSE(fs::exists(lock));
    // Nothing but the lock was left in the folder (no temporaries).
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

TEST(BuildLock, LiveHolderRefusesAndKeepsTheFile) {
  qv::platform::ProcessOptions options;
  // Has to stay alive until the checks are over, as its id is what makes the lock valid.
  options.argv = {"sleep", "60"};
  auto holder = qv::platform::Process::start(std::move(options));
  ASSERT_TRUE(holder);
  TempDir dir;
  const fs::path lock = dir / ".build.lock";
  // The leading blanks must not hide the id from the reader.
  const std::string content = fmt::format("  {} 1700000000 C:/Games/tarnwick.exe\n", holder->pid());
  write_file(lock, content);
  auto taken = BuildLock::take(lock);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(),
            fmt::format("another Tarnwick build is already running (process {}) and is using this engine folder. "
                        "Wait for it to finish; if no build window is open, end that process or delete {}",
                        holder->pid(), lock.string()));
  // A refused take must leave the other launcher's file exactly as it was.
  EXPECT_EQ(read_file_text(lock), content);
  holder->stop();
}

TEST(BuildLock, UnwritableLockIsAWritingErrorAndLeavesNothing) {
  TempDir dir;
  // With a file in place of the parent folder, nothing can be created at the lock's path. The
  // error must then speak of writing, not of another build.
  write_file(dir / "work", "a file where the folder should be");
  const fs::path lock = dir / "work" / ".build.lock";
  auto taken = BuildLock::take(lock);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().starts_with(fmt::format("writing {}: ", lock.string()))) << taken.error();
  EXPECT_EQ(read_file_text(dir / "work"), "a file where the folder should be");
}

// Two launchers released at the same moment: exactly one holds the lock, the
// other is refused with the holder's id.
TEST(BuildLock, TwoLaunchersAtOnceExactlyOneBuilds) {
  // A race may go well by chance, so it is run ten times, each in a new folder.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    const fs::path lock = dir / ".build.lock", go = dir / "go", release = dir / "release";
    std::vector<qv::platform::Process> launchers;
    for (int i = 0; i < 2; ++i) {
      qv::platform::ProcessOptions options;
      // The helper program expects exactly these three paths in this order and ends with code 2
      // otherwise.
      options.argv = {QV_BUILD_LOCK_HOLDER, lock.string(), go.string(), release.string()};
      options.queue_lines = true;
      auto p = qv::platform::Process::start(std::move(options));
      ASSERT_TRUE(p);
      launchers.push_back(std::move(*p));
    }
    // Written only once both helpers have been started; each waits for this file before it tries
    // the lock.
    write_file(go, "");
    // The refused one ends by itself; then the holder may go.
    auto line0 = launchers[0].next_line(std::chrono::seconds(60));
    auto line1 = launchers[1].next_line(std::chrono::seconds(60));
    ASSERT_TRUE(line0 && line1);
    const bool zero_took = line0->text == "took";
    const bool one_took = line1->text == "took";
    EXPECT_NE(zero_took, one_took) << line0->text << " / " << line1->text;
    auto& refused = zero_took ? launchers[1] : launchers[0];
    auto& holder = zero_took ? launchers[0] : launchers[1];
    const std::string refusal = zero_took ? line1->text : line0->text;
    // 3 is the helper's exit code for a refused lock.
    EXPECT_EQ(refused.wait().code, 3);
    EXPECT_TRUE(refusal.starts_with(fmt::format("refused: another Tarnwick build is already running (process {})",
                                                holder.pid())))
        << refusal;
    write_file(release, "");
    EXPECT_TRUE(holder.wait().success());
    // The holder removes the lock by leaving main normally, which ends the lifetime of its lock
    // object.
    EXPECT_FALSE(fs::exists(lock));
  }
}

}  // namespace
