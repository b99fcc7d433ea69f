// Fitting a frame: a straight copy at the same size, nearest neighbour otherwise.

#include "qv-gfx/frame_copy.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace qv::gfx {

std::optional<uint64_t> frame_bytes(uint32_t width, uint32_t height) {
  const uint64_t pixels = static_cast<uint64_t>(width) * height;
  if (pixels > UINT64_MAX / 4) return std::nullopt;
  return pixels * 4;
}

namespace {

// One pixel moved as a 32-bit word; bytes 0 and 2 (blue and red) trade places when asked.
template <bool Swap>
inline void move_pixel(const uint8_t* from, uint8_t* to) {
  uint32_t v;
  std::memcpy(&v, from, 4);
  if constexpr (Swap) v = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
  std::memcpy(to, &v, 4);
}

template <bool Swap>
void fit_rows(const uint8_t* pixels, Extent frame, Extent extent, uint8_t* out) {
  const size_t src_row = size_t{frame.width} * 4, dst_row = size_t{extent.width} * 4;
  if (frame == extent) {
    if constexpr (!Swap) {
      std::memcpy(out, pixels, dst_row * extent.height);
    } else {
      const size_t count = size_t{extent.width} * extent.height;
      for (size_t i = 0; i < count; ++i) move_pixel<true>(pixels + i * 4, out + i * 4);
    }
    return;
  }
  std::vector<uint32_t> columns(extent.width);
  for (uint32_t x = 0; x < extent.width; ++x)
    columns[x] = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{x} * frame.width / extent.width, frame.width - 1));
  uint64_t previous = UINT64_MAX;
  for (uint32_t y = 0; y < extent.height; ++y) {
    const uint64_t sy = std::min<uint64_t>(uint64_t{y} * frame.height / extent.height, frame.height - 1);
    uint8_t* row = out + y * dst_row;
    if (sy == previous) {
      // An enlarged frame repeats source rows: the finished row above is copied whole.
      std::memcpy(row, row - dst_row, dst_row);
      continue;
    }
    previous = sy;
    const uint8_t* source = pixels + sy * src_row;
    for (uint32_t x = 0; x < extent.width; ++x) move_pixel<Swap>(source + size_t{columns[x]} * 4, row + size_t{x} * 4);
  }
}

}  // namespace

void fit_frame(std::span<const uint8_t> pixels, Extent frame, Extent extent, bool swap_red_blue, uint8_t* out) {
  if (frame.width == 0 || frame.height == 0) {
    std::memset(out, 0, size_t{extent.width} * 4 * extent.height);
    return;
  }
  if (swap_red_blue) fit_rows<true>(pixels.data(), frame, extent, out);
  else fit_rows<false>(pixels.data(), frame, extent, out);
}

}  // namespace qv::gfx
