#pragma once
// The GUI host's per-window state around the toolkit's context: fonts by
// family, textures, the accessibility tree, key presses of the frame and
// timed repaint requests. Widgets reach it through `GuiContext::current()`
// on the UI thread, as the toolkit's own functions reach their context.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "qv-core/error.h"
#include "tarnwick/gui/access_tree.h"
#include "tarnwick/gui/fonts.h"
#include "tarnwick/gui/viewport.h"

struct ImGuiContext;

namespace tarnwick::gui {

using Clock = std::chrono::steady_clock;

// A texture the painter can sample: the toolkit's texture id.
using TextureId = void*;

// Where textures live: the OpenGL painter in a window, a stand-in headless.
class TextureBackend {
 public:
  virtual ~TextureBackend() = default;
  // `rgba` is unmultiplied, rows top to bottom; `name` labels it for debugging.
  virtual qv::Result<TextureId> create_texture(const uint8_t* rgba, int width, int height, std::string_view name) = 0;
};

// GLFW's key numbering: printable keys are their ASCII upper-case letter or digit.
inline constexpr int kKeyEscape = 256, kKeyEnter = 257, kKeyTab = 258, kKeyRight = 262, kKeyLeft = 263, kKeyDown = 264,
                     kKeyUp = 265, kKeyF1 = 290, kKeyF10 = 299, kKeyPadEnter = 335;
inline constexpr int kModShift = 1, kModControl = 2, kModAlt = 4;
struct KeyPress {
  int key = 0;
  int mods = 0;
  bool repeat = false;
};

class SecondWindowHost;

class GuiContext {
 public:
  // Creates the toolkit context (writing no ini file) and bakes the fonts.
  static qv::Result<std::unique_ptr<GuiContext>> create(FontDefinitions fonts, TextureBackend& textures);
  ~GuiContext();
  GuiContext(const GuiContext&) = delete;
  GuiContext& operator=(const GuiContext&) = delete;

  // The context of the frame being drawn on this thread.
  static GuiContext& current();
  static bool has_current();
  void make_current();

  ImGuiContext* imgui() const { return imgui_; }
  const FontTable& fonts() const { return fonts_; }
  AccessTree& tree() { return tree_; }
  TextureBackend& textures() { return textures_; }

  // Whether a text field has the keyboard: what it holds is still being typed.
  bool typing() const;

  // Frame bookkeeping, called by the host around the caller's drawing.
  void begin_frame();
  void end_frame();

  // Key presses delivered since the last frame began.
  const std::vector<KeyPress>& key_presses() const { return keys_this_frame_; }
  bool key_pressed(int key) const;
  void push_key(KeyPress k) { keys_pending_.push_back(k); }

  // Asks for another frame no later than `after` from now; the earliest
  // request of a frame wins. Zero means the next frame.
  void request_repaint(std::chrono::milliseconds after = std::chrono::milliseconds(0));
  // When the next frame is due, or none to wait for input alone.
  std::optional<Clock::time_point> repaint_deadline() const { return deadline_; }

  // How long the host waited for input or a timed repaint before this frame
  // began (none for a frame that followed at once); the host adds its waits.
  Clock::duration idle_before_frame() const { return idle_this_frame_; }
  void add_idle(Clock::duration waited) { idle_pending_ += waited; }

  // Seconds since the context was made; the animations' clock.
  double time() const;

  // The window requests of the frame being drawn (cleared as a frame begins;
  // the host reads them after it).
  ViewportCommands& commands() { return commands_; }
  // Whether the window is maximised, as the host last saw it; none when the
  // host cannot tell.
  std::optional<bool> maximized() const { return maximized_; }
  void set_maximized(std::optional<bool> m) { maximized_ = m; }
  // Where second windows go (second_window.h); none draws them inline.
  SecondWindowHost* second_windows() const { return second_windows_; }
  void set_second_windows(SecondWindowHost* host) { second_windows_ = host; }

 private:
  GuiContext(FontDefinitions fonts, TextureBackend& textures);

  FontDefinitions font_defs_;  // the atlas reads the font bytes from here
  FontTable fonts_;
  TextureBackend& textures_;
  ImGuiContext* imgui_ = nullptr;
  AccessTree tree_;
  std::vector<KeyPress> keys_pending_, keys_this_frame_;
  std::optional<Clock::time_point> deadline_, next_deadline_;
  Clock::duration idle_pending_{}, idle_this_frame_{};
  Clock::time_point started_ = Clock::now();
  ViewportCommands commands_;
  std::optional<bool> maximized_;
  SecondWindowHost* second_windows_ = nullptr;
};

}  // namespace tarnwick::gui
