#pragma once
// A native window's input as its events left it, so that a frame asks the
// window system nothing: under X each question (size, focus, pointer) is a
// round trip to the server, in every frame. The window's callbacks fill it;
// the frame hands it to the toolkit instead of the backend's frame start.

#include <cstdint>
#include <iterator>
#include <optional>
#include <variant>
#include <vector>

#include <imgui.h>

#include "tarnwick/gui/context.h"

struct GLFWwindow;

namespace tarnwick::gui {

// The window events that ask for a frame, counted from every window's
// callbacks on the UI thread: the loop woken by anything else (a notice
// GLFW handles itself) goes back to waiting.
void note_event();
uint64_t events_noted();

struct EventInput {
  // Sizes: points, and pixels of the framebuffer.
  int width = 0, height = 0, pixel_width = 0, pixel_height = 0;
  std::optional<ImVec2> pointer;              // in the window, or anywhere while a button is held

  // Button presses, key presses and typed characters not yet seen by a
  // frame, in the order they came. The toolkit reads buttons and keys once a
  // frame and takes a frame's characters before its keys: two clicks before
  // a frame would count as one, a key tapped between frames not at all, and
  // a shortcut would swap with the text typed after it (Ctrl+A, then the
  // path that replaces the selection). Each frame takes what the toolkit
  // sees in the order it came, and the rest waits for the frames after it.
  struct MousePress {
    int button = 0;
    double time = 0;
    std::optional<ImVec2> at;  // the pointer as it was pressed
  };
  struct Press {
    int key = 0;
    int mods = 0;      // GLFW's modifier bits held with it, the modifier's own included
    int raw_mods = 0;  // as the event gave them, for the frame's key list
    bool repeat = false;  // the system's repeat of a held key: for the key list alone
  };
  struct Char {
    unsigned codepoint = 0;
  };
  using Event = std::variant<MousePress, Press, Char>;
  std::vector<Event> queue;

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
  std::vector<int> keys_held;  // shown down in the last frame

  // The sizes once, as the window opens; events keep them from then on.
  void read_sizes(GLFWwindow* window);
  void on_press(int button);
  // A key's press or repeat as GLFW reports it (releases are read from the
  // key's state by the frames).
  void on_key(int key, int action, int raw_mods);
  void on_char(unsigned codepoint) {
    note_event();
    queue.push_back(Char{codepoint});
  }
  // The toolkit's frame start from what the events said: size, time step,
  // pointer, buttons, keys and characters; the key presses the frame shows
  // go to `keys` in their order.
  //
  // A press counts for the frame after it even when released before that
  // frame, as the backend counts it, and a click at its place; a button or
  // key pressed twice before a frame is shown down, up, then down again in
  // the frames that follow. The modifiers held with a press count in its
  // frame (Ctrl+A tapped is still Ctrl+A). A click has a frame of its own.
  // Characters share a frame with the plain keys that typed them, and wait
  // for the next frame after any other key, which the toolkit would
  // otherwise handle after them; a key with Ctrl, Alt or Super shares no
  // frame with typed text, whose characters the toolkit drops while Ctrl is
  // down.
  void begin_frame(GLFWwindow* window, std::vector<KeyPress>& keys);
  // After the toolkit's frame start: the click counts the events made.
  void after_new_frame() const;
  // Whether input waits for the frames after this one.
  bool presses_waiting() const { return !queue.empty(); }
};

}  // namespace tarnwick::gui
