#include "tarnwick/gui/event_input.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

namespace tarnwick::gui {

void EventInput::read_sizes(GLFWwindow* window) {
  glfwGetWindowSize(window, &width, &height);
  glfwGetFramebufferSize(window, &pixel_width, &pixel_height);
}

void EventInput::on_press(int button) {
  if (button < 0 || button >= ImGuiMouseButton_COUNT) return;
  buttons_pressed.push_back({button, glfwGetTime(), pointer});
}

void EventInput::after_new_frame() const {
  // The toolkit times successive clicks by its frames, which on a slow frame
  // split a quick double-click; the events' own times decide instead.
  // Presses that reach us in one batch share its time, so they count as quick.
  ImGuiIO& io = ImGui::GetIO();
  for (int i = 0; i < ImGuiMouseButton_COUNT; ++i) {
    if (!io.MouseClicked[i] || click_counts[i] == 0) continue;
    io.MouseClickedCount[i] = io.MouseClickedLastCount[i] = ImU16(click_counts[i]);
    io.MouseDoubleClicked[i] = click_counts[i] == 2;
  }
}

void EventInput::begin_frame(GLFWwindow* window) {
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(float(width), float(height));
  if (width > 0 && height > 0)
    io.DisplayFramebufferScale = ImVec2(float(pixel_width) / float(width), float(pixel_height) / float(height));
  const double now = glfwGetTime();
  io.DeltaTime = frame_time > 0 && now > frame_time ? float(now - frame_time) : 1.0f / 60.0f;
  frame_time = now;
  std::ranges::fill(click_counts, 0);
  std::optional<MousePress> pressed_now;
  if (!buttons_pressed.empty() && !buttons_shown_down[buttons_pressed.front().button]) {
    pressed_now = buttons_pressed.front();
    buttons_pressed.erase(buttons_pressed.begin());
  }
  // GLFW keeps the buttons' state from their events: no question to the system.
  for (int i = 0; i < ImGuiMouseButton_COUNT; ++i) {
    const bool by_press = pressed_now && pressed_now->button == i;
    // A press still waiting means the button was released after the one
    // before it; its own hold shows from its frame on.
    const bool waiting = std::ranges::any_of(buttons_pressed, [i](const MousePress& p) { return p.button == i; });
    io.MouseDown[i] = by_press || (!waiting && glfwGetMouseButton(window, i) == GLFW_PRESS);
    buttons_shown_down[i] = by_press;
  }
  if (pressed_now) {
    Click& last = last_clicks[pressed_now->button];
    const float reach = io.MouseDoubleClickMaxDist;
    const bool near = last.at && pressed_now->at && std::abs(last.at->x - pressed_now->at->x) <= reach &&
                      std::abs(last.at->y - pressed_now->at->y) <= reach;
    const bool on = near && pressed_now->time - last.time <= io.MouseDoubleClickTime;
    last = {pressed_now->time, pressed_now->at, on ? last.count + 1 : 1};
    click_counts[pressed_now->button] = last.count;
  }
  io.MousePos = (pressed_now ? pressed_now->at : pointer).value_or(ImVec2(-FLT_MAX, -FLT_MAX));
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
