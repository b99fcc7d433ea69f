// The cheat tools on the Windows build of the stand-in game (under wine
// here): guard, copy-on-write, read-only and no-access pages are no writable
// region and take no write, reads agree with the game's own, the gold code
// reaches it through the live thread, and its exit is seen.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "qv-platform/game_process.h"
#include "qv-platform/thread.h"
#include "tarnwick/cheats/live_cheats.h"
#include "tarnwick/data/engine_folder.h"
#include "tests/support/cheat_game.h"
#include "tests/support/engine_stand_in.h"
#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint64_t kGold = 0x7801234567;

template <typename F>
bool wait_for(F ready, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return ready();
}

TEST(GameMemoryWindows, PagesReadsTheGoldCodeAndTheExit) {
  qv::test::TempDir dir;
  const fs::path engine = test::make_stand_in_engine(dir / "engine");
  const fs::path exe = built_game_exe_path(engine);
  set_game_finder([folder = exe.parent_path()] { return qv::platform::find_game_process(folder); });
  struct Reset {
    ~Reset() { set_game_finder({}); }
  } reset;
  auto game = qv::test::CheatGame::start(exe);
  ASSERT_TRUE(game.has_value());
  GameProcessRef process;
  ASSERT_TRUE(wait_for([&] { return (process = game_process_alive()) != nullptr; }));
  EXPECT_EQ(process->pid(), game->pid());

  const auto regions = writable_regions(*process, kGuestWindowStart, kGuestWindowEnd);
  const auto writable = [&](const std::string& name) {
    const auto r = game->region(name);
    return std::ranges::any_of(regions, [&](const MemoryRegion& m) { return m.start <= r.start && r.end <= m.end; });
  };
  for (const char* name : {"heap", "alias", "shared", "main_data"}) EXPECT_TRUE(writable(name)) << name;
  const uint8_t ones[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  const uint64_t readonly = game->region("readonly").start + 0x100, writecopy = game->region("writecopy").start + 0x100;
  const auto readonly_before = game->peek(readonly, 8), writecopy_before = game->peek(writecopy, 8);
  for (const char* name : {"readonly", "none", "guard", "writecopy", "main_code"}) {
    EXPECT_FALSE(writable(name)) << name;
    // WriteProcessMemory itself would lift a read-only or copy-on-write page's protection.
    EXPECT_FALSE(write_process_memory(*process, game->region(name).start + 0x100, ones, 8)) << name;
  }
  EXPECT_EQ(game->peek(readonly, 8), readonly_before);
  EXPECT_EQ(game->peek(writecopy, 8), writecopy_before);

  // Reads equal the game's own view: a planted record across the 64 MiB line.
  const uint64_t record = 0x7804000000 - 16;
  std::vector<uint8_t> bytes(48);
  ASSERT_TRUE(read_process_memory(*process, record, bytes.data(), bytes.size()));
  EXPECT_EQ(bytes, game->peek(record, 48));

  // The gold code through the live thread.
  auto state = std::make_shared<LiveCheats>();
  std::atomic<bool> running{true};
  LiveCheatsEnv env{.keys = [] { return KeyMask(0); }, .keep_running = [&] { return running.load(); }};
  const auto parsed = parse_cheat_codes("[Max gold]\n04100000 01234567 0098967F\n");
  ASSERT_TRUE(std::holds_alternative<std::vector<CheatCode>>(parsed));
  {
    std::lock_guard lock(state->mutex);
    state->codes = std::get<std::vector<CheatCode>>(parsed);
  }
  auto thread = qv::platform::JoinableThread::start("cheats", 8u << 20, [&] { live_cheats_thread(state, env); });
  ASSERT_TRUE(thread.has_value());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_for([&] { return game->peek(kGold, 4) == std::vector<uint8_t>{0x7F, 0x96, 0x98, 0x00}; }));
  std::printf("the gold code reached the game after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count()));
  running = false;
  thread->join();

  // The exit: the opened record says so, and no game is found any more.
  game->stop();
  EXPECT_FALSE(process->memory().alive());
  EXPECT_FALSE(read_process_memory(*process, kGold, bytes.data(), 4));
  EXPECT_TRUE(wait_for([&] { return game_process_alive() == nullptr; }));
}

}  // namespace
}  // namespace tarnwick
