#pragma once
// The CPU half of showing a frame: a picture of 4 bytes a pixel fitted to the
// swap chain's extent, straight into the mapped frame buffer.

#include <cstdint>
#include <optional>
#include <span>

#include "qv-gfx/surface.h"

namespace qv::gfx {

// Fills `out` (extent.width * extent.height * 4 bytes) with the frame fitted
// to the extent: copied when the sizes match, else nearest neighbour; black
// for a frame with a zero side. `swap_red_blue` trades bytes 0 and 2.
void fit_frame(std::span<const uint8_t> pixels, Extent frame, Extent extent, bool swap_red_blue, uint8_t* out);

// Bytes of a width x height frame at 4 bytes a pixel; none when that overflows.
std::optional<uint64_t> frame_bytes(uint32_t width, uint32_t height);

}  // namespace qv::gfx
