// The game's largest visible window among the X root's children, checked
// against xwininfo; the stand-in game opens real windows on the test display.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "qv-platform/game_process.h"
#include "tests/support/command_output.h"
#include "tests/support/stand_in_game.h"

namespace qv::platform {
namespace {

using qv::test::install_stand_in_game;
using qv::test::start_stand_in_game;
using qv::test::TempDir;

TEST(GameWindow, TheLargestVisibleOneNeverAHiddenOne) {
  struct Case {
    const char* script;
    std::optional<const char*> size;  // as xwininfo prints it
  };
  const Case cases[] = {
      {"window 1280 720\nwindow 1920 1080\nwindow 3840 2160 hidden\ntouch ready\nhang\n", "1920x1080"},
      {"window 1920 1080 hidden\ntouch ready\nhang\n", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto exe = install_stand_in_game(dir / "game", "ravk.exe");
    auto child = start_stand_in_game(exe, dir.path(), c.script);
    ASSERT_TRUE(child);
    ASSERT_TRUE(qv::test::wait_for_file(dir / "ready"));
    const auto window = find_game_window(uint32_t(child->pid()));
    ASSERT_EQ(window.has_value(), c.size.has_value()) << c.script;
    if (!window) continue;
    const std::string info = qv::test::command_output(fmt::format("xwininfo -id {}", *window));
    EXPECT_NE(info.find(fmt::format("-geometry {}+", *c.size)), std::string::npos) << info;
    EXPECT_TRUE(raise_window(*window));
  }
}

}  // namespace
}  // namespace qv::platform
