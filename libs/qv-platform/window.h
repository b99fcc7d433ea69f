#pragma once
// A plain top-level window for showing frames through a Vulkan surface: an
// XCB window on Linux, a Win32 window on Windows. Events are handled only when
// the owner pumps them, on the thread that opened the window. Capturing what
// the window shows serves tests.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv-core/error.h"

namespace qv::platform {

struct WindowSize {
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

// What a window shows: 4 bytes per pixel (blue, green, red, alpha), rows from the top.
struct WindowPixels {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> bytes;
};

class NativeWindow {
 public:
  // Opens and shows a window whose client area is about width by height.
  // Fails with "the game's window could not be created: {}" and the system's reason.
  static Result<std::unique_ptr<NativeWindow>> open(const std::string& title, uint32_t width, uint32_t height);

  virtual ~NativeWindow() = default;

  // Handles every pending event. A close request (the title bar's close
  // button, WM_DELETE_WINDOW) marks this window closed and hides it.
  virtual void pump() = 0;
  virtual bool closed() const = 0;
  // Whether pumping saw the client area change size since the last call; on
  // X asking for the size is a round trip, so a presenter asks only then.
  virtual bool take_resized() = 0;
  // The client area's size now; none when the system cannot say.
  virtual std::optional<WindowSize> client_size() const = 0;
  // Asks for a new client size (tests; a user drags the frame instead).
  virtual Result<void> resize(uint32_t width, uint32_t height) = 0;
  // The client area as the display server holds it.
  virtual Result<WindowPixels> capture() const = 0;

  // Makes a Vulkan surface for the window on `instance` (a VkInstance),
  // resolving the system's surface function through `get_instance_proc`
  // (vkGetInstanceProcAddr). Returns the VkResult; `surface` gets the VkSurfaceKHR.
  virtual int32_t create_vulkan_surface(void* instance, void* get_instance_proc, uint64_t& surface) const = 0;
  // The system's id of the window: the xcb_window_t, or the HWND.
  virtual uint64_t native_id() const = 0;
};

// The instance extension that makes surfaces for these windows.
const char* window_surface_extension();

}  // namespace qv::platform
