#include "tarnwick/gui/event_input.h"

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
  std::memset(io.NavInputs, 0, sizeof io.NavInputs);
}

}  // namespace tarnwick::gui
