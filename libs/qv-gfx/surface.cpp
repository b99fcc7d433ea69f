// The window surface's rules.

#include "qv-gfx/surface.h"

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#include <algorithm>
#include <array>
#include <utility>

namespace qv::gfx {

Extent swap_extent(const SurfaceExtents& surface, std::optional<Extent> client) {
  // The width alone is tested, since Vulkan sets both sides to this value together.
  if (surface.current.width != 0xFFFFFFFFu) return surface.current;
  Extent size = client.value_or(Extent{1280, 720});
  // Not std::clamp, which is undefined when low exceeds high. A side of 5000 with limits 1 and
  // 4096 gives 4096; a side of 0 gives 1.
  const auto fit = [](uint32_t side, uint32_t low, uint32_t high) {
    side = std::max(side, 1u);
    return std::max(std::max(std::min(side, high), low), 1u);
  };
  return {fit(size.width, surface.min.width, surface.max.width),
          fit(size.height, surface.min.height, surface.max.height)};
}

uint32_t swap_image_count(uint32_t min_images, uint32_t max_images) {
  // Adding 1 to the largest value would wrap to 0.
  uint32_t count = min_images == 0xFFFFFFFFu ? min_images : min_images + 1;
  count = std::max(count, 3u);
  // A minimum of 2 gives 3 with no maximum (0), but 2 if the maximum is 2.
  if (max_images != 0) count = std::min(count, max_images);
  return count;
}

std::optional<ChosenFormat> choose_surface_format(std::span<const SurfaceFormat> offered) {
  if (offered.empty()) return std::nullopt;
  constexpr std::array<std::pair<uint32_t, bool>, 4> kPreferred{{
      {VK_FORMAT_B8G8R8A8_SRGB, false},
      {VK_FORMAT_B8G8R8A8_UNORM, false},
      {VK_FORMAT_R8G8B8A8_SRGB, true},
      {VK_FORMAT_R8G8B8A8_UNORM, true},
  }};
  // Preferences form the outer loop, so their order decides and not the order in which the surface
  // lists its formats.
  for (const auto& [format, swap] : kPreferred)
    for (const auto& f : offered)
      if (f.format == format && f.colour_space == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) return ChosenFormat{format, swap};
  const uint32_t first = offered.front().format;
  return ChosenFormat{first == VK_FORMAT_UNDEFINED ? static_cast<uint32_t>(VK_FORMAT_B8G8R8A8_SRGB) : first, false};
}

}  // namespace qv::gfx
