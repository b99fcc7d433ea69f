// The run-and-watch thread over the stand-in game's real log and exit, with
// the poll at 20 ms and the no-frame limit at 2 s; and the log readers in
// 1 MiB pieces against a plain whole-file reading.

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "qv-core/utf8.h"
#include "qv-platform/game_process.h"
#include "tarnwick/engine/game_watch.h"
#include "tarnwick/tasks/activity.h"
#include "tests/support/stand_in_game.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using qv::test::TempDir;
using qv::test::write_file;

constexpr WatchTiming kFast{std::chrono::milliseconds(20), std::chrono::milliseconds(2000)};

std::vector<std::pair<std::string, bool>> take_notices() {
  std::vector<std::pair<std::string, bool>> out;
  while (auto n = take_game_notice()) out.push_back(std::move(*n));
  return out;
}

// Waits for every watcher to finish its watching (bounded), then takes the notices.
std::vector<std::pair<std::string, bool>> notices_when_done() {
  for (int i = 0; i < 1000 && running_game_watchers.load() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(running_game_watchers.load(), 0u);
  return take_notices();
}

// A notice's seconds count how long a loaded machine took to run the game:
// at most the whole seconds since `since`. They read as "N" for comparison.
std::vector<std::pair<std::string, bool>> seconds_at_most(std::vector<std::pair<std::string, bool>> notices,
                                                          std::chrono::steady_clock::time_point since) {
  const auto bound = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - since);
  for (auto& [text, success] : notices) {
    const size_t from = text.find(" after ");
    if (from == std::string::npos) continue;
    const size_t digits = from + 7;
    size_t end = digits;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end == digits) continue;
    EXPECT_LE(std::stoll(text.substr(digits, end - digits)), bound.count()) << text;
    text.replace(digits, end - digits, "N");
  }
  return notices;
}

// The readers' answers from the whole text, as the notices' rules put them.
std::vector<std::string> plain_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.ends_with('\r')) line.pop_back();
    lines.push_back(qv::utf8_lossy(line));
  }
  return lines;
}

TEST(PresentPassFps, FigureAfterFps) {
  struct Case {
    const char* line;
    std::optional<float> fps;
  };
  const Case cases[] = {
      {"[gfx] present pass 3: fps 59.94, frame 16.7 ms", 59.94f},
      {"present pass fps  60 ", 60.0f},
      {"present pass fps 30 fps 99", 30.0f},
      {"present pass, 60 frames", std::nullopt},
      {"present pass fps ", std::nullopt},
      {"present pass fps fast, 1", std::nullopt},
      {"presented fps 60", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(present_pass_fps(c.line), c.fps) << c.line;
  EXPECT_EQ(first_frame_notice(3, 59.94f), "The game presented its first frame after 3 s (59.9 fps).");
}

TEST(GpuName, BetweenTheMarkers) {
  struct Case {
    const char* line;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"[info] using GPU 0: Lavapipe Card (llvmpipe, 4 cores)", "Lavapipe Card"},
      {"using GPU 1: Big Card", "Big Card"},
      {"using GPU 1: Big Card: discrete", "Big Card"},
      {"using GPU Big Card", std::nullopt},
      {"using GPU 0: Card using GPU 1: Other", "Card"},
      {"the GPU: Card", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(gpu_name_in(c.line), c.name) << c.line;
}

// Logs where the lines that matter sit on and around the 1 MiB piece
// boundaries; the piecewise answers equal the whole-text ones.
TEST(WholeLogReaders, PiecesGiveTheWholeTextsAnswers) {
  TempDir dir;
  const fs::path log = dir / "ravk.log";
  std::mt19937 random(7);
  const std::string fillers[] = {"[info] frame\n", "[warn] slow\r\n", "bad \xff\xfe bytes\n", "\n"};
  for (int round = 0; round < 6; ++round) {
    std::string text;
    const uint64_t target = kLogPieceBytes * (1 + round % 3) + (round * 977) % 5000;
    const size_t error_at = random() % 3;
    size_t written_errors = 0;
    while (text.size() < target) {
      const uint64_t boundary = (text.size() / kLogPieceBytes + 1) * kLogPieceBytes;
      if (boundary - text.size() < 40 && written_errors <= error_at) {
        // a long line that straddles the boundary
        text += fmt::format("  vulkan: device lost {} {}  \n", written_errors++, std::string(60, 'x'));
        text += fmt::format("[info] using GPU {}: Card {} (driver)\n", round, round);
      } else {
        text += fillers[random() % 4];
      }
    }
    if (round % 2) text += "last ERR \xc3 without a line feed";
    write_file(log, text);

    std::optional<std::string> want_error, want_gpu;
    for (const auto& line : plain_lines(text)) {
      if (!want_gpu) want_gpu = gpu_name_in(line);
      if (line.find("error") != std::string::npos || line.find("ERR") != std::string::npos ||
          line.find("failed") != std::string::npos || line.find("vulkan") != std::string::npos)
        want_error = std::string(qv::trim_whitespace(line));
    }
    EXPECT_EQ(last_error_line(log), want_error) << "round " << round;
    EXPECT_EQ(first_gpu_name(log), want_gpu) << "round " << round;
  }
  EXPECT_EQ(last_error_line(dir / "none.log"), std::nullopt);
  EXPECT_EQ(first_gpu_name(dir / "none.log"), std::nullopt);
}

TEST(ReadNewLogText, OneMebibyteAPollAndFromZeroWhenShorter) {
  TempDir dir;
  const fs::path log = dir / "ravk.log";
  uint64_t offset = 0;
  EXPECT_EQ(read_new_log_text(log, offset), std::nullopt) << "no log yet";
  EXPECT_EQ(offset, 0u);
  write_file(log, std::string(3 * kLogPieceBytes, 'a') + "tail");
  for (uint64_t poll = 1; poll <= 3; ++poll) {
    auto text = read_new_log_text(log, offset);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), kLogPieceBytes);
    EXPECT_EQ(offset, poll * kLogPieceBytes);
  }
  EXPECT_EQ(read_new_log_text(log, offset), "tail");
  EXPECT_EQ(read_new_log_text(log, offset), "");
  write_file(log, "new \xff log");
  EXPECT_EQ(read_new_log_text(log, offset), "new \xEF\xBF\xBD log") << "replaced: read from 0, invalid bytes replaced";
  EXPECT_EQ(offset, 9u);
}

struct WatchCase {
  const char* what;
  std::string before;  // in the log before the start (skipped by the start offset)
  std::string script;
  std::vector<std::pair<std::string, bool>> notices;
  WatchTiming timing = kFast;
};

class GameWatch : public ::testing::Test {
 protected:
  void SetUp() override { take_notices(); }
  // A watch still waiting for a game the test killed posts later: its notice
  // and its count are this test's, not the next one's.
  void TearDown() override {
    for (int i = 0; i < 1000 && (running_game_watchers.load() != 0 || watchers_awaiting_exit.load() != 0); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(running_game_watchers.load(), 0u);
    EXPECT_EQ(watchers_awaiting_exit.load(), 0u);
    take_notices();
  }
  TempDir dir;
  fs::path exe = qv::test::install_stand_in_game(dir / "game", "ravk.exe");

  qv::platform::Process start(const std::string& before, const std::string& script, uint64_t* offset) {
    if (!before.empty()) write_file(dir / "ravk.log", before);
    std::error_code ec;
    *offset = before.empty() ? 0 : fs::file_size(dir / "ravk.log", ec);
    auto child = qv::test::start_stand_in_game(exe, dir.path(), script);
    EXPECT_TRUE(child);
    return std::move(*child);
  }
};

TEST_F(GameWatch, OneNoticePerOutcome) {
  const std::string black =
      "The game has been running for 90 s and has not presented a single frame: the window looks black while the "
      "sound plays. It is running on {}. Try Windowed or Borderless on Graphics, update that card's Vulkan driver, "
      "and if it stays black send the Game Log.";
  const WatchCase cases[] = {
      {"first frame", "", "log [gfx] present pass 1: fps 59.94, 16 ms\nsleep 3000\n",
       {{"The game presented its first frame after N s (59.9 fps).", true}}},
      {"a frame before the start offset is not this run's", "present pass fps 30\n", "sleep 100\nexit 0\n", {}},
      // A poll long enough for both to happen before it, however the stand-in is scheduled.
      {"exit 0 in the poll of its first frame: the exit comes first", "",
       "log present pass fps 60\nexit 0\n", {}, {std::chrono::milliseconds(1000), std::chrono::milliseconds(2000)}},
      {"exit 1 quotes the last matching line", "",
       "log ERR one\nlog [x] failed two\nlog   vulkan: device lost  \nlog bye\nexit 1\n",
       {{"The game exited after N s without finishing (code 1). Last line: vulkan: device lost The Game Log has "
         "everything it printed.",
         false}}},
      {"of two ERR lines the later one", "", "log ERR first\nlog ERR second\nexit 3\n",
       {{"The game exited after N s without finishing (code 3). Last line: ERR second The Game Log has everything it "
         "printed.",
         false}}},
      {"a crash is a signal, printed as -11", "", "log \\xff\\xfe\ncrash\n",
       {{"The game exited after N s without finishing (code -11). The Game Log has everything it printed.", false}}},
      {"no frame, no GPU line", "", "log [info] started\nhang\n",
       {{fmt::format(fmt::runtime(black), "the graphics card it picked"), false}}},
      {"no frame, the card named", "", "log [info] using GPU 0: Lavapipe Card (llvmpipe)\nhang\n",
       {{fmt::format(fmt::runtime(black), "Lavapipe Card"), false}}},
  };
  for (const auto& c : cases) {
    uint64_t offset = 0;
    const auto began = std::chrono::steady_clock::now();
    auto child = start(c.before, c.script, &offset);
    const int64_t pid = child.pid();
    spawn_game_watcher(std::move(child), dir / "ravk.log", offset, c.timing);
    EXPECT_EQ(seconds_at_most(notices_when_done(), began), c.notices) << c.what;
    ::kill(pid_t(pid), SIGKILL);  // the watcher left the game alone
    // A watcher past its first notice still waits for the end, and a kill
    // from outside is a failed exit to it: that notice is not the next case's.
    for (int i = 0; i < 1000 && watchers_awaiting_exit.load() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (const auto& [text, success] : take_notices())
      EXPECT_TRUE(text.contains("(code -9)")) << c.what << ": " << text;
    fs::remove(dir / "ravk.log");
  }
}

TEST_F(GameWatch, AFailedExitAfterTheFirstFrameHasItsNoticeToo) {
  uint64_t offset = 0;
  const auto began = std::chrono::steady_clock::now();
  // The game fails only once the watch has seen its frame: a poll that came
  // after both would rightly see the exit first.
  auto child = start("", "log present pass fps 60\nawait seen\nlog ERR lost the device\nexit 2\n", &offset);
  spawn_game_watcher(std::move(child), dir / "ravk.log", offset, kFast);
  std::vector<std::pair<std::string, bool>> notices;
  for (int i = 0; i < 1000 && notices.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    notices = take_notices();
  }
  write_file(dir / "seen", "");
  for (int i = 0; i < 1000 && (running_game_watchers.load() != 0 || watchers_awaiting_exit.load() != 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(watchers_awaiting_exit.load(), 0u);
  for (auto& n : take_notices()) notices.push_back(std::move(n));
  EXPECT_EQ(seconds_at_most(notices, began),
            (std::vector<std::pair<std::string, bool>>{
                {"The game presented its first frame after N s (60.0 fps).", true},
                {"The game exited after N s without finishing (code 2). Last line: ERR lost the device The "
                 "Game Log has everything it printed.",
                 false}}));
}

TEST_F(GameWatch, AStopByTheLauncherIsACleanExit) {
  uint64_t offset = 0;
  auto child = start("", "hang\n", &offset);
  const auto pid = uint32_t(child.pid());
  spawn_game_watcher(std::move(child), dir / "ravk.log", offset, kFast);
  ASSERT_TRUE(qv::platform::stop_game_process(pid));
  EXPECT_EQ(notices_when_done(), (std::vector<std::pair<std::string, bool>>{}));
}

// The launcher going ends the watch at its next poll, before the first frame
// and while it waits for the end after it; the game plays on, and no notice
// comes of a watch nobody reads.
TEST_F(GameWatch, ItsOwnerGoingEndsTheWatchAndLeavesTheGame) {
  struct Case {
    const char* what;
    const char* script;
    std::atomic<uint32_t>* watching;  // the counter the watch is in when its owner goes
    size_t notices_before;
  };
  const Case cases[] = {
      {"before the first frame", "hang\n", &running_game_watchers, 0},
      {"waiting for the end", "log present pass fps 60\nhang\n", &watchers_awaiting_exit, 1},
  };
  for (const Case& c : cases) {
    uint64_t offset = 0;
    auto child = start("", c.script, &offset);
    const auto pid = pid_t(child.pid());
    std::optional<qv::platform::WorkerOwner> owner(std::in_place);
    const qv::platform::StopToken stop = owner->token();
    spawn_game_watcher(std::move(child), dir / "ravk.log", offset, {std::chrono::milliseconds(20), std::chrono::hours(1)},
                       stop);
    for (int i = 0; i < 1000 && c.watching->load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(c.watching->load(), 1u) << c.what;
    owner.reset();
    EXPECT_TRUE(stop.wait_workers_done(std::chrono::seconds(5))) << c.what;
    EXPECT_EQ(running_game_watchers.load(), 0u) << c.what;
    EXPECT_EQ(watchers_awaiting_exit.load(), 0u) << c.what;
    EXPECT_EQ(::kill(pid, 0), 0) << c.what << ": the game was stopped with its watch";
    EXPECT_EQ(take_notices().size(), c.notices_before) << c.what;
    ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(take_notices().size(), 0u) << c.what << ": a notice after the watch ended";
    fs::remove(dir / "ravk.log");
  }
}

TEST_F(GameWatch, NewLogOverSeveralPollsAndTwoWatchersOverlap) {
  // 3 MiB of new text: the frame line lies in the third piece.
  const auto began = std::chrono::steady_clock::now();
  uint64_t offset = 0;
  auto first = start("", "hang\n", &offset);
  const int64_t first_pid = first.pid();
  spawn_game_watcher(std::move(first), dir / "ravk.log", 0, {std::chrono::milliseconds(20), std::chrono::hours(1)});
  // A restart: a second game and watcher while the first one still watches.
  TempDir other;
  const auto other_exe = qv::test::install_stand_in_game(other / "game", "ravk.exe");
  auto second = qv::test::start_stand_in_game(other_exe, other.path(), "hang\n");
  ASSERT_TRUE(second);
  const int64_t second_pid = second->pid();
  spawn_game_watcher(std::move(*second), other / "ravk.log", 0, {std::chrono::milliseconds(20), std::chrono::hours(1)});
  EXPECT_EQ(running_game_watchers.load(), 2u);
  // Whole at once, so that the pieces fall at 1 and 2 MiB.
  write_file(dir / "ravk.log.tmp", std::string(2 * kLogPieceBytes + 100, '.') + "\npresent pass fps 144\n" +
                                       std::string(kLogPieceBytes, '.'));
  fs::rename(dir / "ravk.log.tmp", dir / "ravk.log");
  write_file(other / "ravk.log", "present pass fps 30\n");
  const auto notices = seconds_at_most(notices_when_done(), began);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_NE(std::find(notices.begin(), notices.end(),
                      std::pair<std::string, bool>("The game presented its first frame after N s (144.0 fps).", true)),
            notices.end());
  ::kill(pid_t(first_pid), SIGKILL);
  ::kill(pid_t(second_pid), SIGKILL);
}

// The launcher exits without joining a watch. One that posts after the exit
// handlers ran must still find the queue it posts into (the address
// sanitizer's build reports it otherwise).
std::atomic<pid_t> g_game_at_exit{0};
const fs::path* g_folder_at_exit = nullptr;

void end_the_game_and_wait_for_its_notice() {
  ::kill(g_game_at_exit.load(), SIGKILL);
  for (int i = 0; i < 1000 && running_game_watchers.load() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::error_code ec;
  fs::remove_all(*g_folder_at_exit, ec);
}

TEST(GameWatchAtExit, ANoticePostedAfterTheExitHandlersRan) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a new process: the queue is first made in it
  EXPECT_EXIT(
      {
        TempDir dir;  // std::exit leaves it: the handler removes it
        g_folder_at_exit = new fs::path(dir.path());
        const fs::path exe = qv::test::install_stand_in_game(dir / "game", "ravk.exe");
        auto child = qv::test::start_stand_in_game(exe, dir.path(), "hang\n");
        if (!child) std::exit(2);
        g_game_at_exit = pid_t(child->pid());
        // Registered before the queue exists, so it runs after the queue's own end would.
        std::atexit(end_the_game_and_wait_for_its_notice);
        post_game_notice("the queue is made", true);
        spawn_game_watcher(std::move(*child), dir / "ravk.log", 0, {std::chrono::milliseconds(20), std::chrono::hours(1)});
        std::exit(running_game_watchers.load() == 1 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarnwick
