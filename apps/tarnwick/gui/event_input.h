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
  // Button presses not yet seen down by a frame, oldest first, each with its
  // place and time. The toolkit reads the buttons once a frame: two clicks
  // before a frame would count as one, and a double-click across slow frames
  // as two single clicks. A frame shows one press, at its place (the pointer
  // may have moved on: a drag measures from the point pressed), and a button
  // shown down for a press is shown up for a frame before its next press.
  struct MousePress {
    int button = 0;
    double time = 0;
    std::optional<ImVec2> at;
  };
  std::vector<MousePress> buttons_pressed;
  bool buttons_shown_down[ImGuiMouseButton_COUNT] = {};
  // Presses of a button close in time and place count on (a double-click,
  // a triple-click), timed by when their events came, not by the frames that
  // showed them.
  struct Click {
    double time = -1e9;
    std::optional<ImVec2> at;
    int count = 0;
  };
  Click last_clicks[ImGuiMouseButton_COUNT];
  int click_counts[ImGuiMouseButton_COUNT] = {};  // of this frame's press; 0 without one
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
  void on_press(int button);
  void on_key_press(int key, int mods) {
    if (key >= 0 && key < int(std::size(ImGuiIO{}.KeysDown))) keys_pressed.push_back({key, mods});
  }
  // The toolkit's frame start from what the events said: size, time step,
  // pointer, buttons and keys. A press counts for the frame after it even
  // when released before that frame, as the backend counts it, and at its
  // place; a button pressed twice before a frame is shown down, up, then down. A key pressed twice before a frame is shown down, up, then down
  // again in the frames that follow. The modifiers held with a press count in
  // its frame (Ctrl+A tapped is still Ctrl+A).
  void begin_frame(GLFWwindow* window);
  // After the toolkit's frame start: the click counts the events made.
  void after_new_frame() const;
  // Whether presses wait for the frames after this one.
  bool presses_waiting() const { return !keys_pressed.empty() || !buttons_pressed.empty(); }
};

}  // namespace tarnwick::gui
