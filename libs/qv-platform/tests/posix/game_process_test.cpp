// The game looked up in /proc, paused with SIGSTOP and SIGCONT, and stopped
// so that its watcher reads a clean end; real processes of the stand-in game.

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <string>
#include <thread>

#include "qv-platform/game_process.h"
#include "tests/support/stand_in_game.h"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;
using qv::test::install_stand_in_game;
using qv::test::start_stand_in_game;
using qv::test::TempDir;

// The name in /proc/<pid>/stat stands in parentheses and may itself hold spaces or ")", so the
// last ")" is searched for and the state is two characters after it: "42 (a) b) S 1" gives S. A
// pid with no such file leaves the line empty and gives 0, which the tests read as gone.
char state_of(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// Waits for a signal to take effect: delivery is asynchronous.
char wait_for_state(int64_t pid, char wanted) {
  // Looks again every 10 ms, up to 500 times, so for about 5 seconds. The last state seen is
  // returned even if it is not the wanted one, so a failed check prints it.
  char s = state_of(pid);
  for (int i = 0; i < 500 && s != wanted; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    s = state_of(pid);
  }
  return s;
}

TEST(GameProcessName, WholeNameAsciiCaseOnly) {
  struct Case {
    std::string_view name;
    bool game;
  };
  // The match covers the whole name: an ending, a prefix, a missing letter, a path in front or a
  // non-ASCII character each make it another name.
  const Case cases[] = {{"ravk.exe", true},   {"RAVK.EXE", true},     {"Ravk.Exe", true},
                        {"ravk.exe.bak", false}, {"xravk.exe", false}, {"ravk.ex", false},
                        {"/x/ravk.exe", false},  {"ravk\xC4\xB1.exe", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(is_game_process_name(c.name), c.game) << c.name;
}

TEST(FindGameProcess, ByNameInTheGameFolderOnly) {
  struct Case {
    const char* name;
    bool found;
  };
  const Case cases[] = {{"RAVK.EXE", true}, {"Ravk.Exe", true}, {"ravk.exe", true},
                        {"ravk.exe.bak", false}, {"xravk.exe", false}};
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path game = dir / "game";
    const fs::path exe = install_stand_in_game(game, c.name);
    auto child = start_stand_in_game(exe, dir.path(), "hang\n");
    ASSERT_TRUE(child) << child.error().text();
    // Both the name and the folder have to match. The three spellings of ravk.exe are found, while
    // the other two names run from the same folder and are not.
    EXPECT_EQ(find_game_process(game), c.found ? std::optional(uint32_t(child->pid())) : std::nullopt) << c.name;
    // Another copy's ravk.exe is not the game of this folder.
    EXPECT_EQ(find_game_process(dir / "other"), std::nullopt) << c.name;
  }
}

TEST(FindGameProcess, SkipsAnEndedChildNobodyReaped) {
  TempDir dir;
  const fs::path exe = install_stand_in_game(dir / "game", "ravk.exe");
  auto child = start_stand_in_game(exe, dir.path(), "exit 0\n");
  ASSERT_TRUE(child);
  child->wait();  // the Process keeps the zombie until it is destroyed
  // Without this check the test could pass merely because the pid had left /proc. State Z shows
  // that the entry is still there and has to be skipped.
  ASSERT_EQ(state_of(child->pid()), 'Z');
  EXPECT_EQ(find_game_process(dir / "game"), std::nullopt);
}

TEST(SuspendProcess, PausesAndResumesEveryThread) {
  TempDir dir;
  const fs::path exe = install_stand_in_game(dir / "game", "ravk.exe");
  auto child = start_stand_in_game(exe, dir.path(), "hang\n");
  ASSERT_TRUE(child);
  const auto pid = uint32_t(child->pid());
  // The child must have come to rest first, so that the change to T, and later back to S, can be
  // told from its start-up.
  ASSERT_EQ(wait_for_state(pid, 'S'), 'S');
  EXPECT_EQ(suspend_process(pid, true), 1u);
  EXPECT_EQ(wait_for_state(pid, 'T'), 'T');
  EXPECT_EQ(suspend_process(pid, false), 1u);
  EXPECT_EQ(wait_for_state(pid, 'S'), 'S');

  child->stop();
  child->wait();
  // The child has ended but has not been reaped, so its pid still exists and a plain signal would
  // succeed; the result still has to be 0.
  EXPECT_EQ(suspend_process(pid, true), 0u) << "an ended game";
  child = std::move(*start_stand_in_game(exe, dir.path(), "exit 0\n"));
  const auto gone = uint32_t(child->pid());
  child->wait();
  { auto reaped = std::move(*child); }
  // Moving the Process into a local and leaving the block destroyed it, which reaped the child and
  // freed its pid.
  EXPECT_EQ(suspend_process(gone, true), 0u) << "a pid that is gone";
  // In kill, pid 0 means the caller's own process group, so passing it on would pause the test
  // itself.
  EXPECT_EQ(suspend_process(0, true), 0u);
}

TEST(StopGameProcess, KillsAndIsReadOnceAsOnPurpose) {
  TempDir dir;
  const fs::path exe = install_stand_in_game(dir / "game", "ravk.exe");
  auto child = start_stand_in_game(exe, dir.path(), "hang\n");
  ASSERT_TRUE(child);
  const auto pid = uint32_t(child->pid());
  // Before the stop there is no mark, so an end that nobody asked for would not be read as one on
  // purpose.
  EXPECT_FALSE(take_stopped_on_purpose(pid));
  ASSERT_TRUE(stop_game_process(pid));
  EXPECT_EQ(child->wait().signal, SIGKILL);
  EXPECT_TRUE(take_stopped_on_purpose(pid));
  EXPECT_FALSE(take_stopped_on_purpose(pid)) << "forgotten once read";
  { auto reaped = std::move(*child); }
  // A stop that fails must leave no mark either, or a later process given the same pid could be
  // misread.
  EXPECT_FALSE(stop_game_process(pid)) << "a gone pid";
  EXPECT_FALSE(take_stopped_on_purpose(pid));
}

TEST(PickLargestWindow, VisibleWindowsOfTheProcessByArea) {
  struct Step {
    WindowFacts window;
  };
  // The search starts with no window, an area of 0 and process 7. Window 1 sets 921600, 2 is
  // hidden, 3 belongs to process 8, and 4 takes over with 1920 x 1080 = 2073600. Window 5 only
  // equals that, and 6 has no width.
  WindowSearch search{std::nullopt, 0, 7};
  const WindowFacts windows[] = {
      {1, 7, true, 0, 0, 1280, 720},    {2, 7, false, 0, 0, 3840, 2160}, {3, 8, true, 0, 0, 3840, 2160},
      {4, 7, true, 10, 10, 1930, 1090}, {5, 7, true, 0, 0, 1920, 1080},  {6, 7, true, 5, 5, 5, 900},
  };
  for (const auto& w : windows) pick_largest_window(w, search);
  EXPECT_EQ(search.best, WindowId(4)) << "equal areas keep the earlier window";
  EXPECT_EQ(search.area, 1920 * 1080);

  WindowSearch none{std::nullopt, 0, 7};
  // The area has to exceed the starting 0. The second window runs from left 10 to right 0, a width
  // of -10, and gives -100.
  pick_largest_window({9, 7, true, 0, 0, 0, 0}, none);
  pick_largest_window({9, 7, true, 10, 0, 0, 10}, none);
  EXPECT_EQ(none.best, std::nullopt) << "an area of 0 or less";
}

}  // namespace
}  // namespace qv::platform

namespace qv::platform {
namespace {

TEST(ReleasedProcess, OutlivesItsHandleAndIsReapedAtItsEnd) {
  qv::test::TempDir dir;
  const auto exe = qv::test::install_stand_in_game(dir / "game", "ravk.exe");
  auto child = qv::test::start_stand_in_game(exe, dir.path(), "hang\n");
  ASSERT_TRUE(child);
  const int64_t pid = child->pid();
  // After the release, destroying the Process in the next line no longer ends the child.
  child->release();
  { auto gone = std::move(*child); }
  EXPECT_TRUE(process_alive(pid));
  ASSERT_EQ(::kill(pid_t(pid), SIGKILL), 0);
  bool reaped = false;
  for (int i = 0; i < 500 && !reaped; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A zombie would keep its /proc entry and show Z until the loop ran out, so only 0 proves that
    // it was reaped.
    reaped = state_of(pid) == 0;  // no zombie left behind
  }
  EXPECT_TRUE(reaped);
}

}  // namespace
}  // namespace qv::platform
