#pragma once
// Windows of the launcher besides its main one (the in-game menu, the popped-
// out Game Log). A frame asks for each window it wants shown by a fixed
// identity; the host draws them once the main frame is done, each in a native
// window with a toolkit context of its own (the toolkit has no viewports).
// Where the host has no such windows (headless), or one could not be opened,
// the body is drawn inside the current window instead, as a floating area.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/gui/context.h"
#include "tarnwick/gui/image.h"

struct GLFWwindow;

namespace tarnwick::gui {

struct SecondWindowSetup {
  std::string identity;  // one native window per identity, kept while shown
  std::string title;
  int width = 0, height = 0;  // inner size, points
  bool floating = false;      // kept above other windows
  std::vector<Image> icons;   // the window's icon at its sizes; empty for none
  // Draws the content into the window's root area; `close_requested` is true
  // in the frame after the system asked the window to close.
  std::function<void(bool close_requested)> body;
};

class SecondWindowHost {
 public:
  virtual ~SecondWindowHost() = default;
  // Takes the window for drawing after this frame; false when it has no
  // native window for it (the caller draws it inline).
  virtual bool request(SecondWindowSetup setup) = 0;
  // Gives the launcher's main window the input focus once this frame is done.
  virtual void focus_main() {}
};

// Shows the window for this frame, in its own native window when the current
// context's host offers them, else inline.
void show_second_window(SecondWindowSetup setup);

// The GLFW host of second windows, owned by the main Window and drawn by it
// after each of its frames.
class GlfwSecondWindows final : public SecondWindowHost {
 public:
  GlfwSecondWindows(GLFWwindow* main, FontDefinitions fonts);
  ~GlfwSecondWindows() override;

  bool request(SecondWindowSetup setup) override;
  void focus_main() override { focus_main_ = true; }
  // Draws every window requested since the last call and hides the others;
  // the main window's contexts are current again afterwards.
  void draw_requested(GuiContext& main_context);
  // Whether a window's input waits for its next frames.
  bool input_waiting() const;

  // For tests: the window of an identity while it exists, and its context.
  GLFWwindow* window_of(std::string_view identity) const;
  GuiContext* context_of(std::string_view identity) const;
  // The system's id of that window (the X window, or the HWND); 0 when it has none.
  uint64_t native_id_of(std::string_view identity) const;
  // How many frames were painted into that window: a frame that would paint
  // the picture the window already shows is left out.
  uint64_t paints_of(std::string_view identity) const;

  struct Entry;

 private:
  GLFWwindow* main_;
  FontDefinitions fonts_;
  std::vector<std::unique_ptr<Entry>> windows_;
  std::vector<SecondWindowSetup> requested_;
  std::vector<std::string> failed_;  // identities whose window could not be opened
  bool focus_main_ = false;
};

}  // namespace tarnwick::gui
