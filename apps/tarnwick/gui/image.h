#pragma once
// PNG pictures in and out, through stb_image and stb_image_write.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "qv-core/error.h"

namespace tarnwick::gui {

// Unmultiplied RGBA, rows top to bottom.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

qv::Result<Image> decode_png(std::span<const uint8_t> bytes);
qv::Result<std::vector<uint8_t>> encode_png(const Image& image);
// Written through a temporary file, so a crash never leaves half a picture.
qv::Result<void> write_png(const std::filesystem::path& path, const Image& image);

}  // namespace tarnwick::gui
