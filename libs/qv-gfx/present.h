#pragma once
// The Vulkan side of the game's graphics, in two independent halves:
// - one process-wide headless Vulkan 1.3 device, made on the first successful
//   request and kept for the life of the process. The NVN device and queue
//   handlers only ask whether it exists and what it is; nothing is submitted.
// - the `Presenter`: the game's window with its own instance, surface, device,
//   swap chain and host-visible frame buffer. It draws nothing: each frame is
//   a CPU picture copied into the buffer and from there into the swap image.
// The Vulkan loader is opened at run time; nothing links against it.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qv-core/error.h"
#include "qv-platform/window.h"

namespace qv::gfx {

struct PresenterDeviceHandles;  // the Vulkan objects and their entry points

class PresenterDevice {
 public:
  ~PresenterDevice();
  PresenterDevice(const PresenterDevice&) = delete;
  PresenterDevice& operator=(const PresenterDevice&) = delete;

  // What the chosen physical device says of itself.
  std::string device_name;  // up to its NUL, invalid UTF-8 replaced
  std::string driver_name;  // VkPhysicalDeviceDriverProperties; empty when its 256 bytes hold no NUL
  uint32_t api_major = 0;   // apiVersion bits 22 to 28
  uint32_t api_minor = 0;   // bits 12 to 21
  uint32_t api_patch = 0;   // bits 0 to 11
  uint32_t device_type = 0;   // VkPhysicalDeviceType
  uint32_t queue_family = 0;  // the family of the device's one queue

  const PresenterDeviceHandles& handles() const { return *handles_; }

 private:
  friend Result<std::shared_ptr<PresenterDevice>> create_presenter_device();
  explicit PresenterDevice(std::unique_ptr<PresenterDeviceHandles> handles);
  std::unique_ptr<PresenterDeviceHandles> handles_;
};

// The process-wide device, made on the first successful call while a
// process-wide lock is held; a failure is not remembered, so the next call
// tries again.
Result<std::shared_ptr<PresenterDevice>> presenter_device();

// Makes a new device without touching the process-wide slot.
Result<std::shared_ptr<PresenterDevice>> create_presenter_device();

// The rank by which a candidate physical device replaces the chosen one:
// discrete above integrated above every other type.
int device_type_rank(uint32_t device_type);

// Which of the candidates' device types is chosen: the first of the highest
// rank; none for no candidate.
std::optional<size_t> choose_ranked(std::span<const uint32_t> device_types);

// How a VkResult reads in failure texts: the registry's description for the
// core codes -13 to 5, the enumerant name without "VK_" for other known
// codes, the signed number otherwise.
std::string vk_result_text(int32_t result);

// The file name of the system's Vulkan loader.
const char* vulkan_loader_name();

// ---- The game window ----------------------------------------------------------------

struct Extent {
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const Extent&, const Extent&) = default;
};

// What a surface reports of its size.
struct SurfaceExtents {
  Extent current;  // 0xFFFFFFFF wide: the swap chain decides
  Extent min, max;
};

// The swap chain's extent: the surface's current extent exactly when it has
// one (0x0 while minimised), else the client size (1280x720 when unknown, each
// side at least 1) capped at the maximum, then raised to the minimum and to 1,
// so a minimum above the maximum wins.
Extent swap_extent(const SurfaceExtents& surface, std::optional<Extent> client);

// minImageCount + 1, at least 3, then capped at a maximum other than 0.
uint32_t swap_image_count(uint32_t min_images, uint32_t max_images);

struct SurfaceFormat {
  uint32_t format = 0;       // VkFormat
  uint32_t colour_space = 0;  // VkColorSpaceKHR
};
struct ChosenFormat {
  uint32_t format = 0;
  bool swap_red_blue = false;  // an R8G8B8A8 format: bytes 0 and 2 of each pixel trade places
  friend bool operator==(const ChosenFormat&, const ChosenFormat&) = default;
};
// B8G8R8A8 sRGB, B8G8R8A8 UNORM, R8G8B8A8 sRGB, R8G8B8A8 UNORM in the sRGB
// colour space, in that preference; else the first format offered (UNDEFINED
// reads as B8G8R8A8 sRGB); none for an empty list.
std::optional<ChosenFormat> choose_surface_format(std::span<const SurfaceFormat> offered);

// Fills `out` (extent.width * extent.height * 4 bytes) with the frame fitted
// to the extent: copied when the sizes match, else nearest neighbour; black
// for a frame with a zero side. `swap_red_blue` trades bytes 0 and 2.
void fit_frame(std::span<const uint8_t> pixels, Extent frame, Extent extent, bool swap_red_blue, uint8_t* out);

// Bytes of a width x height frame at 4 bytes a pixel; none when that overflows.
std::optional<uint64_t> frame_bytes(uint32_t width, uint32_t height);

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
