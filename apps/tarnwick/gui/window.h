#pragma once
// The launcher's window: GLFW with an OpenGL 3.3 core context, the toolkit's
// GLFW and OpenGL3 backends, textures from pictures, and a screenshot of the
// frame. The frame loop waits for input or a repaint deadline; it never spins.

#include <filesystem>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>

#include "tarnwick/gui/context.h"
#include "tarnwick/gui/event_input.h"
#include "tarnwick/gui/image.h"
#include "tarnwick/gui/second_window.h"

struct GLFWwindow;
struct GLFWcursor;

namespace tarnwick::gui {

struct WindowOptions {
  std::string title = "Tarnwick";
  int width = 1440, height = 900;          // inner size, points
  int min_width = 1120, min_height = 720;
  bool decorated = false;                  // the launcher draws its own frame
  bool visible = true;  // shown once its first frame is drawn
  bool vsync = true;
  std::vector<Image> icons;  // the window's icon, largest first; none leaves the system's
};

// The picture of our diagonal resize cursors (this GLFW has none), hot spot
// at its centre; `rising` for the north-east to south-west one.
Image diagonal_cursor_image(bool rising);

// The host's cursors in Cursor's order (ours for the diagonals), and the one
// that shows the toolkit's wish (an ImGuiMouseCursor); second windows share them.
std::array<GLFWcursor*, 7> create_host_cursors();
Cursor host_cursor_for(int toolkit_cursor);

// show_waiting / end_waiting on the launcher's window, if one is open on
// this thread (nothing in headless frames).
void show_waiting(std::string_view what);
void end_waiting();

class Window final : public TextureBackend {
 public:
  static qv::Result<std::unique_ptr<Window>> open(const WindowOptions& options, FontDefinitions fonts);
  ~Window() override;

  GuiContext& context() { return *context_; }
  GLFWwindow* handle() const { return window_; }
  // The launcher's other windows, drawn after each frame of this one.
  GlfwSecondWindows& second_windows() { return *second_windows_; }

  // Draws one frame with `draw` and shows it.
  void frame(const std::function<void()>& draw);
  // Blocks until input arrives, a repaint is due or `wake` is called.
  void wait();
  // Frames until the window is asked to close: a frame, then a wait.
  void run(const std::function<void()>& draw);
  bool close_requested() const;
  void request_close();

  // Draws one frame and returns its picture, in the window's pixel size.
  qv::Result<Image> capture_frame(const std::function<void()>& draw);

  // Wakes `wait` from any thread.
  static void wake();

  // While the UI thread waits inside a frame for something outside the
  // launcher (a system file dialog): shows the window's last picture dimmed,
  // with `what` on it near the window's foot, clear of a dialog centred over
  // the window, so that the window is never a stale picture the dialog
  // tears. Called again and again while the wait lasts; end_waiting after it.
  static constexpr int kWaitingDimAlpha = 140;      // the black laid over the picture
  static constexpr float kWaitingNoteFromFoot = 56;  // the note's text ends this far above the window's foot
  void show_waiting(std::string_view what);
  void end_waiting();

  qv::Result<TextureId> create_texture(const uint8_t* rgba, int width, int height, std::string_view name) override;

  // Puts the pointer at (x, y) in the window. The frame takes the pointer
  // from events, and the system reports no event for a move of our own.
  void move_pointer(double x, double y);

  // The host's callbacks: what the window's events say. A real press or
  // release also ends the "button up" the host assumes after a hand-over to
  // the system.
  void on_button_event(int button, int action);
  EventInput& input() { return input_; }
  void on_maximized(bool maximized) { maximized_ = maximized; }

 private:
  Window() = default;
  // Waits for an event that asks for a frame, a wake, or `due`.
  void wait_for_frame(std::optional<Clock::time_point> due);
  // After the frame: the frame's window requests and its cursor.
  void act_on_commands();
  // While our own move or resize runs: follows the pointer.
  void follow_own_drag();
  void set_cursor(Cursor c);

  // Our own move or resize where the system offers none: where it started.
  struct OwnDrag {
    std::optional<ResizeDirection> edge;  // none: a move
    double pointer_x, pointer_y;          // on the screen
    int x, y, width, height;
  };
  std::optional<OwnDrag> own_drag_;
  int min_width_ = 1120, min_height_ = 720;
  bool button_forced_up_ = false;
  EventInput input_;
  bool maximized_ = false;
  std::array<GLFWcursor*, 7> cursors_{};
  std::optional<Cursor> shown_cursor_;
  GLFWwindow* window_ = nullptr;
  std::unique_ptr<GuiContext> context_;
  std::unique_ptr<GlfwSecondWindows> second_windows_;
  std::vector<unsigned> textures_;
  Image last_frame_;
  bool capture_next_ = false;
  struct WaitingScreen;
  std::unique_ptr<WaitingScreen> waiting_;
  struct ShownFrame;
  std::unique_ptr<ShownFrame> shown_frame_;
  int settle_frames_ = 2;  // the toolkit needs a frame or two after input to settle hover and layout
  bool show_after_frame_ = false;
  // The last frame's layout digest, and whether it differed from the one before.
  std::optional<uint64_t> last_digest_;
  bool layout_changed_ = true;
  int changing_frames_ = 0;  // frames in a row drawn only because the layout changed
  static constexpr int kMaxChangingFrames = 30;
};

}  // namespace tarnwick::gui
