// The running game's window and the in-game menu on Windows (wine on a
// virtual X server here): Play starts the stand-in game, which opens a real
// Win32 window and counts while it runs; the launcher's menu window (a real
// second window) pauses and resumes it, a close message to the menu window
// closes the menu, and a capture goes through PrintWindow.

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "qv-core/bytes.h"
#include "qv-platform/game_process.h"
#include "tarnwick/engine/game_watch.h"
#include "tarnwick/engine/play.h"
#include "tarnwick/gui/fonts.h"
#include "tarnwick/gui/image.h"
#include "tarnwick/gui/window.h"
#include "tarnwick/shell/game_window.h"
#include "tarnwick/tasks/activity.h"
#include "tests/support/engine_stand_in.h"
#include "tests/support/env_vars.h"
#include "tests/support/launcher_env.h"
#include "tests/support/stand_in_game.h"

// Last: the system header's macros would rename words in the headers above.
#include <windows.h>

namespace {

using namespace tarnwick;
using gui::Role;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using qv::test::write_file;

constexpr std::string_view kMenu = "tarnwick-ingame-menu";

HWND hwnd_of(uint64_t id) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(id)); }

// A launcher with a built stand-in game that Play starts; the game counts into beat.txt.
struct LiveGame {
  tarnwick::test::LauncherEnv env;
  qv::test::EnvVars vars;
  fs::path engine = env.launcher() / "engine" / "ravk-recomp";
  fs::path play = env.per_user() / "play";
  fs::path record = env.root() / "record.txt";
  fs::path pictures = env.root() / "profile" / "Pictures" / "Tarnwick";
  GameWindowSeams saved = game_window_seams();
  LauncherApp app;

  explicit LiveGame(std::string_view fill) {
    tarnwick::test::make_stand_in_engine(engine, {.stand_in_game = true});
    write_file(play / "ravk.ini", "[engine]\nbuilt_by = 0.1.40\n");
    write_file(env.root() / "script.txt", fmt::format("window 640 360 fill {}\ntouch ready\nbeat beat.txt\n", fill));
    vars.set("RAVK_STAND_IN_SCRIPT", (env.root() / "script.txt").string());
    vars.set("RAVK_STAND_IN_RECORD", record.string());
    vars.set("USERPROFILE", (env.root() / "profile").string());
    app.data_dir = env.per_user();
    game_window_seams().start_presence = [](std::string, uint32_t, PresenceStop) {
      return std::optional<qv::platform::JoinableThread>();
    };
  }
  ~LiveGame() {
    if (auto pid = find_game_process()) {
      (void)qv::platform::suspend_process(*pid, false);
      (void)qv::platform::stop_game_process(*pid);
    }
    for (int i = 0; i < 1000 && running_game_watchers.load() != 0; ++i) std::this_thread::sleep_for(milliseconds(5));
    while (take_game_notice()) {
    }
    game_window_seams() = saved;
  }
  uint32_t start() {
    play_game(app);
    EXPECT_TRUE(qv::test::wait_for_file(record));
    EXPECT_TRUE(qv::test::wait_for_file(play / "ready"));
    auto pid = find_game_process();
    EXPECT_TRUE(pid);
    return pid.value_or(0);
  }
  // The game's count, read twice 300 ms apart: whether it went on.
  bool counting() const {
    auto read = [&] { return std::strtoul(qv::test::read_file_text(play / "beat.txt").c_str(), nullptr, 10); };
    const unsigned long before = read();
    std::this_thread::sleep_for(milliseconds(300));
    return read() > before;
  }
  size_t toasts_with(std::string_view text) const {
    return size_t(std::ranges::count_if(app.toasts, [&](const Toast& t) { return t.text == text; }));
  }
  std::vector<fs::path> pictures_taken() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(pictures, ec)) out.push_back(e.path());
    return out;
  }
};

struct WindowRig {
  LiveGame& g;
  std::unique_ptr<gui::Window> window;
  explicit WindowRig(LiveGame& game) : g(game) {
    gui::WindowOptions o;
    o.width = 1120;
    o.height = 720;
    o.vsync = false;
    auto w = gui::Window::open(o, gui::standard_font_definitions());
    EXPECT_TRUE(w) << w.error().text();
    if (w) window = std::move(*w);
  }
  void frames(int n) {
    for (int i = 0; i < n; ++i) {
      window->frame([&] { watch_running_game(g.app, window->context()); });
      glfwPollEvents();
    }
  }
  void frames_for(milliseconds ms) {
    const auto end = Clock::now() + ms;
    while (Clock::now() < end) {
      frames(1);
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
  gui::GuiContext* menu() { return window->second_windows().context_of(kMenu); }
  const gui::AccessNode* node(Role role, std::string_view name) {
    gui::GuiContext* c = menu();
    return c ? c->tree().find(role, name) : nullptr;
  }
  void activate(Role role, std::string_view name) {
    const gui::AccessNode* n = node(role, name);
    ASSERT_TRUE(n) << name;
    ASSERT_TRUE(menu()->tree().request_for(*n)) << name;
    frames(3);
  }
  HWND menu_window() { return hwnd_of(window->second_windows().native_id_of(kMenu)); }
};

TEST(IngameMenuWindowOnWindows, ItsWindowPauseResumeAndClose) {
  LiveGame g("3366cc");
  WindowRig rig(g);
  ASSERT_TRUE(rig.window);
  const uint32_t pid = g.start();
  ASSERT_NE(pid, 0u);
  const auto game = qv::platform::find_game_window(pid);
  ASSERT_TRUE(game) << "the stand-in's window";
  rig.frames(2);
  ASSERT_TRUE(g.app.game_running);
  EXPECT_EQ(g.toasts_with(kGameStartedToast), 1u);

  // The menu's own window: its inner size and title.
  g.app.ingame_menu_open = true;
  rig.frames(3);
  ASSERT_TRUE(rig.menu());
  const HWND menu = rig.menu_window();
  ASSERT_TRUE(menu);
  RECT inner{};
  ASSERT_TRUE(GetClientRect(menu, &inner));
  EXPECT_EQ(inner.right - inner.left, 560);
  EXPECT_EQ(inner.bottom - inner.top, 680);
  wchar_t title[128] = {};
  GetWindowTextW(menu, title, 128);
  EXPECT_EQ(std::wstring(title), L"Tarnwick \u2014 in-game menu");

  // Pause stops the game's count; Resume lets it go on and gives the game the focus.
  ASSERT_TRUE(g.counting()) << "the game counts into " << (g.play / "beat.txt").string() << ": \""
                            << qv::test::read_file_text(g.play / "beat.txt") << "\"";
  rig.activate(Role::Button, "\u23F8 Pause");
  EXPECT_TRUE(g.app.game_paused);
  EXPECT_FALSE(g.counting()) << "paused";
  ASSERT_TRUE(rig.node(Role::Button, "\U0001F4F7 Screenshot"));
  EXPECT_FALSE(rig.node(Role::Button, "\U0001F4F7 Screenshot")->enabled) << "no capture while paused";
  rig.activate(Role::Button, "\u25B6 Resume");
  EXPECT_FALSE(g.app.game_paused);
  EXPECT_TRUE(g.counting()) << "resumed";
  EXPECT_EQ(GetForegroundWindow(), hwnd_of(*game)) << "the game is in front again";

  // The system's close message to the menu window closes the menu.
  ASSERT_TRUE(rig.menu_window());
  PostMessageW(rig.menu_window(), WM_CLOSE, 0, 0);
  for (int i = 0; i < 200 && g.app.ingame_menu_open; ++i) rig.frames_for(milliseconds(10));
  EXPECT_FALSE(g.app.ingame_menu_open);

  // Stop and return ends the game.
  g.app.ingame_menu_open = true;
  rig.frames(3);
  rig.activate(Role::Button, "\u23F9 Stop");
  rig.activate(Role::Button, "Stop and return");
  EXPECT_FALSE(g.app.ingame_menu_open);
  EXPECT_EQ(g.toasts_with("The game was stopped"), 1u);
  for (int i = 0; i < 200 && find_game_process(); ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_FALSE(find_game_process());
}

// Wine keeps drawing surfaces per process: PrintWindow cannot draw another
// program's window there, so the capture is checked on Windows itself.
bool under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

TEST(IngameMenuWindowOnWindows, TheCaptureThroughPrintWindowIsTheGamesPicture) {
  if (under_wine()) GTEST_SKIP() << "wine's PrintWindow cannot draw another process's window";
  LiveGame g("3366cc");
  WindowRig rig(g);
  ASSERT_TRUE(rig.window);
  const uint32_t pid = g.start();
  ASSERT_NE(pid, 0u);
  const auto game = qv::platform::find_game_window(pid);
  ASSERT_TRUE(game);
  rig.frames(2);
  g.app.ingame_menu_open = true;
  rig.frames(3);
  // The capture through PrintWindow: the stand-in's fill, every pixel.
  rig.activate(Role::Button, "\U0001F4F7 Screenshot");
  rig.frames_for(milliseconds(600));
  EXPECT_TRUE(g.app.ingame_menu_open) << "back after the capture";
  const auto taken = g.pictures_taken();
  ASSERT_EQ(taken.size(), 1u) << "last toast: " << (g.app.toasts.empty() ? std::string() : g.app.toasts.back().text);
  EXPECT_TRUE(taken[0].filename().string().starts_with("Harrowmere-")) << taken[0];
  EXPECT_EQ(g.toasts_with(fmt::format("Screenshot saved to {}", taken[0].string())), 1u);
  auto bytes = qv::read_file(taken[0]);
  ASSERT_TRUE(bytes);
  auto picture = gui::decode_png(*bytes);
  ASSERT_TRUE(picture);
  RECT client{};
  ASSERT_TRUE(GetClientRect(hwnd_of(*game), &client));
  EXPECT_EQ(picture->width, client.right - client.left) << "the client area";
  EXPECT_EQ(picture->height, client.bottom - client.top);
  size_t other = 0;
  for (size_t i = 0; i < picture->rgba.size(); i += 4)
    other += picture->rgba[i] != 0x33 || picture->rgba[i + 1] != 0x66 || picture->rgba[i + 2] != 0xcc;
  EXPECT_EQ(other, 0u) << picture->width << " x " << picture->height;

}

TEST(IngameMenuWindowOnWindows, ABlackWindowGivesTheCaptureFailure) {
  LiveGame g("000000");
  const uint32_t pid = g.start();
  ASSERT_NE(pid, 0u);
  check_running_game(g.app);
  capture_game_window(g.app);
  EXPECT_EQ(g.toasts_with(kCaptureFailedToast), 1u);
  EXPECT_TRUE(g.pictures_taken().empty());
}

}  // namespace
