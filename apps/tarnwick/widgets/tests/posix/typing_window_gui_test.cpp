// Text typed into the launcher's fields through the X server, as a player
// types it, while the window's frames come slower than the keys: a click,
// Ctrl+A, the text and Enter reach the field in the order they were typed,
// so the text replaces the selection whole, and an Enter inside a cheat
// text breaks the line where it was pressed.

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tarnwick/gui/window.h"
#include "tarnwick/widgets/palette.h"
#include "tarnwick/widgets/text_area.h"
#include "tarnwick/widgets/text_field.h"
#include "tests/support/command_output.h"

// Last: Xlib's macros (None, Bool, Status) would rename words in the headers above.
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

namespace {

using namespace tarnwick;
using qv::test::command_output;
using std::chrono::milliseconds;

constexpr int kRounds = 50;
constexpr int kKeyDelayMs = 15;
constexpr int kF5 = 294;  // GLFW's F5: ends a cheat text in the test, as a key the fields do nothing with

// The Game data field and the Add codes box as Game Setup and Cheats draw them.
struct Fields {
  std::string path, codes;
  std::vector<std::string> entered_paths, finished_codes;
  ImVec2 path_at, codes_at;
};

void draw_fields(Fields& f, const Palette& p) {
  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(p.background.r / 255.f, p.background.g / 255.f,
                                                  p.background.b / 255.f, 1));
  ImGui::Begin("typing", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
  ImGui::SetCursorPos(ImVec2(40, 40));
  const ui::TextFieldResponse field =
      ui::text_field(p, f.path, {.name = "Game data", .hint = "A game file or folder", .width = 700});
  if (field.entered) f.entered_paths.push_back(f.path);
  f.path_at = field.rect.GetCenter();
  ImGui::SetCursorPos(ImVec2(40, 120));
  const ImVec2 top = ImGui::GetCursorScreenPos();
  (void)ui::text_area(p, f.codes, {.name = "Codes to add", .hint = "", .rows = 6, .width = 700, .monospace = true});
  f.codes_at = ImVec2(top.x + 100, top.y + 30);
  if (gui::GuiContext::current().key_pressed(kF5)) f.finished_codes.push_back(f.codes);
  ImGui::End();
  ImGui::PopStyleColor();
}

// xdotool's words for `text`, typed at the test's pace: the run's last words
// (xdotool takes every word after "type" as text).
std::string typed(std::string_view text) { return fmt::format("type --delay {} '{}'; ", kKeyDelayMs, text); }

// Runs `script` (xdotool runs) on its own thread while the window draws
// frames of uneven length, slower than the keys come, until the script ends
// and the window has taken all of its input (or the bound passes).
void drive(gui::Window& win, Fields& f, const Palette& p, const std::string& script) {
  std::atomic<bool> done = false;
  std::thread typist([&] {
    (void)command_output(script);
    done = true;
  });
  const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  int quiet = 0;
  for (unsigned n = 0; quiet < 20 && std::chrono::steady_clock::now() < bound; ++n) {
    glfwPollEvents();
    win.frame([&] { draw_fields(f, p); });
    // 5 to 50 ms: two or three keys often come between two frames.
    std::this_thread::sleep_for(milliseconds(5 + (n * 37) % 46));
    quiet = done && !win.input().presses_waiting() ? quiet + 1 : 0;
  }
  typist.join();
}

TEST(TypingWindow, ShortcutsAndTheTextAfterThemKeepTheirOrder) {
  gui::WindowOptions o;
  o.title = "Tarnwick typing";
  o.width = 1120;
  o.height = 720;
  o.vsync = false;
  auto opened = gui::Window::open(o, gui::standard_font_definitions());
  ASSERT_TRUE(opened) << opened.error().text();
  gui::Window& win = **opened;
  const uint64_t id = glfwGetX11Window(win.handle());
  const Palette p = palette_for(Theme{});
  Fields f;
  f.path = "/an/old/path/to/replace.nsp";
  f.codes = "[Old code]\n04000000 00000000 00000001";
  // The keyboard goes where the pointer is on a display with no window manager.
  (void)command_output(fmt::format("xdotool mousemove --window {} 600 600", id));
  for (int i = 0; i < 5; ++i) {
    glfwPollEvents();
    win.frame([&] { draw_fields(f, p); });
    std::this_thread::sleep_for(milliseconds(10));
  }
  const auto click = [&](ImVec2 at) {
    return fmt::format("xdotool mousemove --window {} {} {} click 1", id, int(at.x), int(at.y));
  };

  // Click the field, select all, type a path, Enter: 50 times in one go.
  std::vector<std::string> paths;
  std::string script;
  for (int i = 0; i < kRounds; ++i) {
    paths.push_back(fmt::format("/g{:02}/Run {}.nsp", i, (i * 37) % 1000));
    script += fmt::format("{} key --delay {} ctrl+a {} xdotool key Return; ", click(f.path_at), kKeyDelayMs,
                          typed(paths.back()));
  }
  drive(win, f, p, script);
  EXPECT_EQ(f.entered_paths, paths);

  // A cheat text with Enter inside it, ended by F5: 50 times in one go.
  std::vector<std::string> codes;
  script.clear();
  for (int i = 0; i < kRounds; ++i) {
    const std::string name = fmt::format("[Code {}]", i), words = fmt::format("04000000 {:08X}", i * 97);
    codes.push_back(name + "\n" + words);
    script += fmt::format("{} key --delay {} ctrl+a {} xdotool key Return {} xdotool key F5; ", click(f.codes_at),
                          kKeyDelayMs, typed(name), typed(words));
  }
  drive(win, f, p, script);
  EXPECT_EQ(f.finished_codes, codes);
}

}  // namespace
