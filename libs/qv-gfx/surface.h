#pragma once
// The window surface's rules, free of Vulkan objects: the swap chain's extent,
// its image count and its image format.

#include <cstdint>
#include <optional>
#include <span>

namespace qv::gfx {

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

}  // namespace qv::gfx
