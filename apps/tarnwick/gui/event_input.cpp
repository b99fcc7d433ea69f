#include "tarnwick/gui/event_input.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <type_traits>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

namespace tarnwick::gui {

namespace {
uint64_t g_events = 0;
}

void note_event() { ++g_events; }
uint64_t events_noted() { return g_events; }

void EventInput::read_sizes(GLFWwindow* window) {
  glfwGetWindowSize(window, &width, &height);
  glfwGetFramebufferSize(window, &pixel_width, &pixel_height);
}

void EventInput::on_press(int button) {
  note_event();
  if (button < 0 || button >= ImGuiMouseButton_COUNT) return;
  queue.push_back(MousePress{button, glfwGetTime(), pointer});
}

void EventInput::on_key(int key, int action, int raw_mods) {
  note_event();
  if (action == GLFW_RELEASE || key < 0 || key >= int(std::size(ImGuiIO{}.KeysDown))) return;
  int mods = raw_mods;
  if (action == GLFW_PRESS) {
    // A modifier's own press reports the modifiers from before it: it counts with itself held.
    if (key == GLFW_KEY_LEFT_CONTROL || key == GLFW_KEY_RIGHT_CONTROL) mods |= GLFW_MOD_CONTROL;
    if (key == GLFW_KEY_LEFT_SHIFT || key == GLFW_KEY_RIGHT_SHIFT) mods |= GLFW_MOD_SHIFT;
    if (key == GLFW_KEY_LEFT_ALT || key == GLFW_KEY_RIGHT_ALT) mods |= GLFW_MOD_ALT;
    if (key == GLFW_KEY_LEFT_SUPER || key == GLFW_KEY_RIGHT_SUPER) mods |= GLFW_MOD_SUPER;
  }
  mods &= GLFW_MOD_CONTROL | GLFW_MOD_SHIFT | GLFW_MOD_ALT | GLFW_MOD_SUPER;
  queue.push_back(Press{key, mods, raw_mods, action == GLFW_REPEAT});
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

namespace {

constexpr int kCommandMods = GLFW_MOD_CONTROL | GLFW_MOD_ALT | GLFW_MOD_SUPER;

// A key the toolkit does nothing with beside the character it types: a
// printable key or Shift, without Ctrl, Alt or Super.
bool types_text(const EventInput::Press& p) {
  const bool printable = p.key >= GLFW_KEY_SPACE && p.key <= GLFW_KEY_WORLD_2;
  const bool shift = p.key == GLFW_KEY_LEFT_SHIFT || p.key == GLFW_KEY_RIGHT_SHIFT;
  return (printable || shift) && !(p.mods & kCommandMods);
}

}  // namespace

void EventInput::begin_frame(GLFWwindow* window, std::vector<KeyPress>& keys) {
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(float(width), float(height));
  if (width > 0 && height > 0)
    io.DisplayFramebufferScale = ImVec2(float(pixel_width) / float(width), float(pixel_height) / float(height));
  const double now = glfwGetTime();
  io.DeltaTime = frame_time > 0 && now > frame_time ? float(now - frame_time) : 1.0f / 60.0f;
  frame_time = now;
  std::ranges::fill(click_counts, 0);

  const auto press_waits = [&](auto matches) {
    return std::ranges::any_of(queue, [&](const Event& e) {
      return std::visit([&](const auto& ev) { return matches(ev); }, e);
    });
  };
  // A key shown down stays down while the system holds it, but is shown up
  // for a frame before a press of it still waiting.
  const auto key_waits = [&](int key) {
    return press_waits([key]<class E>(const E& e) {
      if constexpr (std::is_same_v<E, Press>) return e.key == key && !e.repeat;
      return false;
    });
  };
  const std::vector<int> held_before = std::move(keys_held);
  keys_held.clear();
  for (int key : held_before) io.KeysDown[key] = glfwGetKey(window, key) == GLFW_PRESS && !key_waits(key);

  // What this frame takes from the front of the queue, in order: it stops at
  // the first event that needs a frame after this one.
  std::optional<MousePress> pressed_now;
  std::vector<int> shown;
  int mods = 0;
  bool command = false, text = false;  // a key other than typing taken; text or a typing key taken
  size_t taken = 0;
  for (; taken < queue.size(); ++taken) {
    const Event& e = queue[taken];
    if (const auto* b = std::get_if<MousePress>(&e)) {
      if (taken > 0 || buttons_shown_down[b->button]) break;
      pressed_now = *b;
      ++taken;
      break;
    }
    if (const auto* c = std::get_if<Char>(&e)) {
      if (command) break;
      io.AddInputCharacter(c->codepoint);
      text = true;
      continue;
    }
    const Press& p = std::get<Press>(e);
    if (p.repeat) {
      keys.push_back({p.key, p.raw_mods, true});
      continue;
    }
    const bool down_before = std::ranges::find(held_before, p.key) != held_before.end();
    if (down_before || std::ranges::find(shown, p.key) != shown.end()) break;
    if (types_text(p)) {
      if (mods & kCommandMods) break;
      text = true;
    } else {
      if (command && p.mods != mods) break;
      if ((p.mods & kCommandMods) && text) break;
      mods = p.mods;
      command = true;
    }
    io.KeysDown[p.key] = true;
    shown.push_back(p.key);
    keys.push_back({p.key, p.raw_mods, false});
  }
  queue.erase(queue.begin(), queue.begin() + std::ptrdiff_t(taken));
  for (int key : held_before)
    if (io.KeysDown[key] && std::ranges::find(shown, key) == shown.end()) shown.push_back(key);
  keys_held = std::move(shown);

  // GLFW keeps the buttons' state from their events: no question to the system.
  for (int i = 0; i < ImGuiMouseButton_COUNT; ++i) {
    const bool by_press = pressed_now && pressed_now->button == i;
    // A press still waiting means the button was released after the one
    // before it; its own hold shows from its frame on.
    const bool waiting = press_waits([i]<class E>(const E& e) {
      if constexpr (std::is_same_v<E, MousePress>) return e.button == i;
      return false;
    });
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

  auto down = [&](int a, int b) { return io.KeysDown[a] || io.KeysDown[b]; };
  io.KeyCtrl = down(GLFW_KEY_LEFT_CONTROL, GLFW_KEY_RIGHT_CONTROL) || (mods & GLFW_MOD_CONTROL);
  io.KeyShift = down(GLFW_KEY_LEFT_SHIFT, GLFW_KEY_RIGHT_SHIFT) || (mods & GLFW_MOD_SHIFT);
  io.KeyAlt = down(GLFW_KEY_LEFT_ALT, GLFW_KEY_RIGHT_ALT) || (mods & GLFW_MOD_ALT);
  io.KeySuper = down(GLFW_KEY_LEFT_SUPER, GLFW_KEY_RIGHT_SUPER) || (mods & GLFW_MOD_SUPER);
  std::memset(io.NavInputs, 0, sizeof io.NavInputs);
}

}  // namespace tarnwick::gui
