#pragma once
// A native window's input as its events left it, so that a frame asks the
// window system nothing: under X each question (size, focus, pointer) is a
// round trip to the server, in every frame. The window's callbacks fill it;
// the frame hands it to the toolkit instead of the backend's frame start.

#include <iterator>
#include <optional>
#include <vector>

#include <imgui.h>

struct GLFWwindow;

namespace tarnwick::gui {

struct EventInput {
  // Sizes: points, and pixels of the framebuffer.
  int width = 0, height = 0, pixel_width = 0, pixel_height = 0;
  std::optional<ImVec2> pointer;              // in the window, or anywhere while a button is held
  bool pressed[ImGuiMouseButton_COUNT] = {};  // since the last frame, even if released again
  // Where the first of those presses was. The pointer may have moved on by
  // the frame: the frame that counts the press counts it there, so that a
  // drag measures from the point pressed, not from where the frame found it.
  std::optional<ImVec2> pressed_at;
  double frame_time = 0;
  // Key presses not yet seen down by a frame, oldest first, and the keys a
  // frame was shown down for only because of them. The toolkit reads a key's
  // state once a frame: a press released before the frame (a quick tap, or a
  // press and release in one batch of events) would otherwise never be seen.
  struct Press {
    int key = 0, mods = 0;  // GLFW's modifier bits held with it
  };
  std::vector<Press> keys_pressed;
  std::vector<int> keys_shown_down;

  // The sizes once, as the window opens; events keep them from then on.
  void read_sizes(GLFWwindow* window);
  void on_press(int button) {
    if (button < 0 || button >= ImGuiMouseButton_COUNT) return;
    pressed[button] = true;
    if (!pressed_at) pressed_at = pointer;
  }
  void on_key_press(int key, int mods) {
    if (key >= 0 && key < int(std::size(ImGuiIO{}.KeysDown))) keys_pressed.push_back({key, mods});
  }
  // The toolkit's frame start from what the events said: size, time step,
  // pointer, buttons and keys. A press counts for the frame after it even
  // when released before that frame, as the backend counts it, and at its
  // place. A key pressed twice before a frame is shown down, up, then down
  // again in the frames that follow. The modifiers held with a press count in
  // its frame (Ctrl+A tapped is still Ctrl+A).
  void begin_frame(GLFWwindow* window);
  // Whether presses wait for the frames after this one.
  bool presses_waiting() const { return !keys_pressed.empty(); }
};

}  // namespace tarnwick::gui
