#pragma once
// A GUI host with no window and no painter: the toolkit runs its frames,
// layout and input on a screen of a given size, fed by scripted mouse and
// keys. Tests and benchmarks draw through it.

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "tarnwick/gui/context.h"

struct ImDrawData;

namespace tarnwick::gui {

class HeadlessTextures final : public TextureBackend {
 public:
  struct Made {
    int width, height;
    std::string name;
  };
  qv::Result<TextureId> create_texture(const uint8_t* rgba, int width, int height, std::string_view name) override;
  std::vector<Made> made;
};

class HeadlessHost {
 public:
  static qv::Result<std::unique_ptr<HeadlessHost>> create(float width, float height);

  GuiContext& context() { return *context_; }
  HeadlessTextures& textures() { return textures_; }

  // Input that the next frame sees.
  void move_mouse(float x, float y);
  void set_mouse_down(bool down);
  void set_key_down(int imgui_key, bool down);  // an ImGuiKey_ value
  // UTF-8 text typed into the focused field, seen by the next frame.
  void type_text(std::string_view text);
  // Wheel steps (positive: away from the user, scrolling up), seen by the next frame.
  void scroll_wheel(float steps);
  void resize(float width, float height);

  // One whole frame: begin, `draw`, render.
  void frame(const std::function<void()>& draw);
  // Moves to (x, y), then presses and releases over three frames.
  void click(float x, float y, const std::function<void()>& draw);
  // Clicks `node` as a player does, through the toolkit's own mouse input:
  // the pointer to the middle of its rectangle, pressed on one frame and
  // released on the next, so the toolkit hit-tests the press itself. Frames
  // are drawn first until the node stands still (a modal sizing itself, a
  // toast sliding in); the pointer leaves the window after the release.
  // False, with no press, when the middle lies off the screen.
  bool click(const AccessNode& node, const std::function<void()>& draw);
  // The last frame's painter output.
  ImDrawData* draw_data() const;

 private:
  HeadlessHost() = default;
  HeadlessTextures textures_;
  std::unique_ptr<GuiContext> context_;
  float width_ = 0, height_ = 0;
};

}  // namespace tarnwick::gui
