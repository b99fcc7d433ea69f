// The launcher's main window on the test display takes its size, the pointer
// and the buttons from the window's events rather than asking the X server
// each frame: what another program does to the window shows in the frames
// that follow, and a click between two frames still counts, at its place;
// so does a key tapped between two frames, with the modifiers held for it.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <imgui.h>

#include "tarnwick/gui/fonts.h"
#include "tarnwick/gui/window.h"
#include "tests/support/command_output.h"

// Last: Xlib's macros (None, Bool, Status) would rename words in the headers above.
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

namespace {

using namespace tarnwick;
using qv::test::command_output;

struct Seen {
  ImVec2 size, pointer;
  bool pointer_valid = false;
  int clicks = 0;
  ImVec2 clicked_at;
  bool dragging = false;
};

// A window of the test's size, shown without vsync so frames run at once.
qv::Result<std::unique_ptr<gui::Window>> open_input_window(const char* title, int width, int height) {
  gui::WindowOptions o;
  o.title = title;
  o.width = width;
  o.height = height;
  o.vsync = false;
  return gui::Window::open(o, gui::standard_font_definitions());
}

TEST(WindowInput, SizePointerAndClicksComeFromTheWindowsEvents) {
  auto opened = open_input_window("Tarnwick window input", 1200, 760);
  ASSERT_TRUE(opened) << opened.error().text();
  gui::Window& win = **opened;
  const uint64_t id = glfwGetX11Window(win.handle());
  Seen seen;
  const auto draw = [&] {
    const ImGuiIO& io = ImGui::GetIO();
    seen.size = io.DisplaySize;
    seen.pointer = io.MousePos;
    seen.pointer_valid = ImGui::IsMousePosValid();
    seen.clicks += ImGui::IsMouseClicked(ImGuiMouseButton_Left);
    seen.clicked_at = io.MouseClickedPos[ImGuiMouseButton_Left];
    seen.dragging = ImGui::IsMouseDragging(ImGuiMouseButton_Left);
  };
  // The server's events arrive a moment after the tool that caused them ends.
  const auto frames_until = [&](auto done) {
    for (int i = 0; i < 200 && !done(); ++i) {
      win.frame(draw);
      glfwPollEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  };
  const auto xdotool = [&](const std::string& args) { (void)command_output("xdotool " + args); };

  win.frame(draw);
  EXPECT_EQ(seen.size.x, 1200);
  EXPECT_EQ(seen.size.y, 760);

  xdotool(fmt::format("windowsize --sync {} 1300 800", id));
  EXPECT_TRUE(frames_until([&] { return seen.size.x == 1300 && seen.size.y == 800; }))
      << "resized from outside, the frame is " << seen.size.x << " x " << seen.size.y;
  auto shot = win.capture_frame(draw);
  ASSERT_TRUE(shot) << shot.error().text();
  EXPECT_EQ(shot->width, 1300) << "the picture covers the new size";
  EXPECT_EQ(shot->height, 800);

  xdotool(fmt::format("mousemove --window {} 200 150", id));
  EXPECT_TRUE(frames_until([&] { return seen.pointer_valid && seen.pointer.x == 200 && seen.pointer.y == 150; }))
      << "the pointer at " << seen.pointer.x << ", " << seen.pointer.y;

  // Pressed and released before the next frame.
  seen.clicks = 0;
  xdotool("click 1");
  EXPECT_TRUE(frames_until([&] { return seen.clicks > 0; }));
  for (int i = 0; i < 5; ++i) win.frame(draw);
  EXPECT_EQ(seen.clicks, 1) << "one click counts once";

  // Pressed, then moved on before the next frame (a slow frame, or a window
  // manager that holds the press back): the press counts where it was, and
  // the move after it is a drag from there.
  xdotool(fmt::format("mousemove --window {} 300 200", id));
  EXPECT_TRUE(frames_until([&] { return seen.pointer.x == 300 && seen.pointer.y == 200; }));
  seen.clicks = 0;
  xdotool(fmt::format("mousedown 1 mousemove --window {} 340 200", id));
  EXPECT_TRUE(frames_until([&] { return seen.dragging; })) << "no drag";
  EXPECT_EQ(seen.clicks, 1);
  EXPECT_EQ(seen.clicked_at.x, 300) << "pressed at 300, 200";
  EXPECT_EQ(seen.clicked_at.y, 200);
  EXPECT_EQ(seen.pointer.x, 340);
  xdotool("mouseup 1");
  EXPECT_TRUE(frames_until([&] { return !seen.dragging; }));

  xdotool(fmt::format("mousemove --window {} 1350 820", id));  // past the window's corner
  EXPECT_TRUE(frames_until([&] { return !seen.pointer_valid; })) << "the pointer left the window";

  // A move of our own reports no event: the window keeps the place itself.
  win.move_pointer(40, 30);
  win.frame(draw);
  EXPECT_TRUE(seen.pointer_valid);
  EXPECT_EQ(seen.pointer.x, 40);
  EXPECT_EQ(seen.pointer.y, 30);
}

// Keys tapped as xdotool taps them: press and release reach the window in
// one batch of events, before the frame that reads them.
TEST(WindowInput, KeysTappedBetweenFramesCountOnceEach) {
  auto opened = open_input_window("Tarnwick key input", 800, 600);
  ASSERT_TRUE(opened) << opened.error().text();
  gui::Window& win = **opened;
  const uint64_t id = glfwGetX11Window(win.handle());
  struct Keys {
    int enters = 0, ctrl_a = 0, plain_a = 0;
    bool enter_down = false;
  } seen;
  const auto draw = [&] {
    const ImGuiIO& io = ImGui::GetIO();
    seen.enters += ImGui::IsKeyPressed(GLFW_KEY_ENTER, false);
    if (ImGui::IsKeyPressed(GLFW_KEY_A, false)) ++(io.KeyCtrl ? seen.ctrl_a : seen.plain_a);
    seen.enter_down = ImGui::IsKeyDown(GLFW_KEY_ENTER);
  };
  const auto frames = [&](int n) {
    for (int i = 0; i < n; ++i) {
      glfwPollEvents();
      win.frame(draw);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  frames(2);
  // The keyboard goes where the pointer is on a display with no window manager.
  (void)command_output(fmt::format("xdotool mousemove --window {} 100 100", id));
  frames(5);
  // Each xdotool run ends before the frames that follow it see its events.
  const std::pair<std::string, Keys> cases[] = {
      {"key Return", {1, 0, 0}},
      {"key Return Return Return", {3, 0, 0}},  // three taps, one batch: three presses
      {"key ctrl+a", {0, 1, 0}},
      {"key a ctrl+a a", {0, 1, 2}},
  };
  for (const auto& [keys, want] : cases) {
    seen = {};
    (void)command_output(fmt::format("xdotool {}", keys));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // all of it at the server
    frames(30);
    EXPECT_EQ(seen.enters, want.enters) << keys;
    EXPECT_EQ(seen.ctrl_a, want.ctrl_a) << keys;
    EXPECT_EQ(seen.plain_a, want.plain_a) << keys;
    EXPECT_FALSE(seen.enter_down) << keys << ": a tapped key does not stay down";
  }
}

// Clicks as a slow machine meets them: several before a frame, and frames
// slower than a double-click. Each click counts, and a pair counts as a
// double-click by when it was made, not by the frames that showed it.
TEST(WindowInput, ClicksBetweenSlowFramesCountEachAndPairByTheirTime) {
  auto opened = open_input_window("Tarnwick click input", 800, 600);
  ASSERT_TRUE(opened) << opened.error().text();
  gui::Window& win = **opened;
  const uint64_t id = glfwGetX11Window(win.handle());
  struct Clicks {
    int clicks = 0, doubles = 0;
  } seen;
  const auto draw = [&] {
    seen.clicks += ImGui::IsMouseClicked(ImGuiMouseButton_Left);
    seen.doubles += ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left);
  };
  const auto frames = [&](int n, int ms) {
    for (int i = 0; i < n; ++i) {
      glfwPollEvents();
      win.frame(draw);
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
  };
  (void)command_output(fmt::format("xdotool mousemove --window {} 100 100", id));
  frames(5, 10);
  struct Case {
    const char* what;
    std::string clicks;
    int frame_ms;
    Clicks want;
  };
  const Case cases[] = {
      {"two clicks before a frame, quick frames", "click --repeat 2 --delay 40 1", 10, {2, 1}},
      {"two clicks before a frame, frames slower than a double-click", "click --repeat 2 --delay 40 1", 200, {2, 1}},
      {"three clicks before a frame", "click --repeat 3 --delay 40 1", 200, {3, 1}},
  };
  for (const Case& c : cases) {
    seen = {};
    (void)command_output("xdotool " + c.clicks);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // all of it at the server
    frames(8, c.frame_ms);
    EXPECT_EQ(seen.clicks, c.want.clicks) << c.what;
    EXPECT_EQ(seen.doubles, c.want.doubles) << c.what;
    frames(3, 200);  // the next case's first click pairs with none of these
  }
  // Two clicks with frames between them, further apart than a double-click.
  seen = {};
  (void)command_output("xdotool click 1");
  frames(5, 100);
  (void)command_output("xdotool click 1");
  frames(5, 10);
  EXPECT_EQ(seen.clicks, 2);
  EXPECT_EQ(seen.doubles, 0) << "clicks half a second apart";
}

}  // namespace
