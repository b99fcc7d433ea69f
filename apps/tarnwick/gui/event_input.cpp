#include "tarnwick/gui/event_input.h"

#include <algorithm>
#include <cfloat>
#include <cstring>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

namespace tarnwick::gui {

void EventInput::read_sizes(GLFWwindow* window) {
  glfwGetWindowSize(window, &width, &height);
  glfwGetFramebufferSize(window, &pixel_width, &pixel_height);
}

void EventInput::begin_frame(GLFWwindow* window) {
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(float(width), float(height));
  if (width > 0 && height > 0)
    io.DisplayFramebufferScale = ImVec2(float(pixel_width) / float(width), float(pixel_height) / float(height));
  const double now = glfwGetTime();
  io.DeltaTime = frame_time > 0 && now > frame_time ? float(now - frame_time) : 1.0f / 60.0f;
  frame_time = now;
  // GLFW keeps the buttons' state from their events: no question to the system.
  for (int i = 0; i < ImGuiMouseButton_COUNT; ++i) {
    io.MouseDown[i] = pressed[i] || glfwGetMouseButton(window, i) == GLFW_PRESS;
    pressed[i] = false;
  }
  io.MousePos = (pressed_at ? pressed_at : pointer).value_or(ImVec2(-FLT_MAX, -FLT_MAX));
  pressed_at.reset();
  // GLFW keeps the keys' state from their events, as it does the buttons'.
  for (int key : keys_shown_down) io.KeysDown[key] = glfwGetKey(window, key) == GLFW_PRESS;
  std::vector<int> shown;
  std::vector<Press> later;
  int mods = 0;
  for (const Press& press : keys_pressed) {
    const bool down_before = std::ranges::find(keys_shown_down, press.key) != keys_shown_down.end();
    // A key down in the last frame or already in this one needs a frame up
    // first; a press with other modifiers than this frame's waits for a frame
    // of its own; and presses keep their order.
    if (down_before || !later.empty() || std::ranges::find(shown, press.key) != shown.end() ||
        (!shown.empty() && press.mods != mods)) {
      if (down_before) io.KeysDown[press.key] = false;
      later.push_back(press);
      continue;
    }
    if (shown.empty()) mods = press.mods;
    io.KeysDown[press.key] = true;
    shown.push_back(press.key);
  }
  keys_pressed = std::move(later);
  keys_shown_down = std::move(shown);
  auto down = [&](int a, int b) { return io.KeysDown[a] || io.KeysDown[b]; };
  io.KeyCtrl = down(GLFW_KEY_LEFT_CONTROL, GLFW_KEY_RIGHT_CONTROL) || (mods & GLFW_MOD_CONTROL);
  io.KeyShift = down(GLFW_KEY_LEFT_SHIFT, GLFW_KEY_RIGHT_SHIFT) || (mods & GLFW_MOD_SHIFT);
  io.KeyAlt = down(GLFW_KEY_LEFT_ALT, GLFW_KEY_RIGHT_ALT) || (mods & GLFW_MOD_ALT);
  io.KeySuper = down(GLFW_KEY_LEFT_SUPER, GLFW_KEY_RIGHT_SUPER) || (mods & GLFW_MOD_SUPER);
  std::memset(io.NavInputs, 0, sizeof io.NavInputs);
}

}  // namespace tarnwick::gui
