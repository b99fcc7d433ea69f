#pragma once
// The game's window: its own Vulkan instance, surface, device, swap chain and
// host-visible frame buffer. It draws nothing: each frame is a CPU picture
// fitted into the buffer (frame_copy.h) and copied from there into the swap
// image (frame_upload.h).

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "qv-core/error.h"
#include "qv-gfx/surface.h"
#include "qv-platform/window.h"

namespace qv::gfx {

struct PresenterHandles;  // the window's Vulkan objects and their entry points

class Presenter {
 public:
  // Opens the window (title, a client area of about width x height) and every
  // Vulkan object it needs. A failure after the window opened destroys it.
  static Result<Presenter> open_window(const std::string& title, uint32_t width, uint32_t height);

  Presenter(Presenter&&) noexcept;
  Presenter& operator=(Presenter&&) noexcept;
  // Tears the Vulkan objects down, then the window.
  ~Presenter();

  // Shows one frame: 4 bytes a pixel (blue, green, red, alpha), rows from the
  // top, fitted to the window. False once the window has been closed (nothing
  // drawn). A minimised window skips the frame. After a failure text only
  // pump() and teardown are fit.
  Result<bool> present(std::span<const uint8_t> pixels, uint32_t width, uint32_t height);
  // Handles the window's events without drawing; false once it was closed.
  bool pump();

  Extent extent() const;
  ChosenFormat format() const;
  platform::NativeWindow& window();

 private:
  explicit Presenter(std::unique_ptr<PresenterHandles> handles);
  std::unique_ptr<PresenterHandles> h_;
};

// Seconds a fence or an acquisition may take before the frame fails.
inline constexpr uint64_t kPresentWaitNs = 5'000'000'000;

}  // namespace qv::gfx
