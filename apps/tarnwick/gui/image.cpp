/*
 * Turns encoded pictures into RGBA pixels and back into PNG through the stb libraries. Pixels take
 * four bytes each, in rows with no padding, in both directions.
 */
#include "tarnwick/gui/image.h"

#include <climits>

#include <stb_image.h>
#include <stb_image_write.h>

#include "qv-core/files.h"

namespace tarnwick::gui {

qv::Result<Image> decode_png(std::span<const uint8_t> bytes) {
  if (bytes.size() > size_t(INT_MAX)) return qv::fail("a picture of {} bytes is too large to decode", bytes.size());
  int w = 0, h = 0, channels = 0;
  // The last argument asks for four channels whatever the file has, so the buffer is w * h * 4
  // bytes; stb allocates it, and it is freed once copied.
  stbi_uc* px = stbi_load_from_memory(bytes.data(), int(bytes.size()), &w, &h, &channels, 4);
  if (!px) return qv::fail("the picture could not be decoded: {}", stbi_failure_reason());
  Image img{w, h, std::vector<uint8_t>(px, px + size_t(w) * size_t(h) * 4)};
  stbi_image_free(px);
  return img;
}

qv::Result<std::vector<uint8_t>> encode_png(const Image& image) {
  // stb reads the buffer by the dimensions alone, so they must match it: 2 x 3 needs exactly 24
  // bytes.
  if (image.width <= 0 || image.height <= 0 || image.rgba.size() != size_t(image.width) * size_t(image.height) * 4)
    return qv::fail("a {} x {} picture with {} bytes of pixels cannot be encoded", image.width, image.height,
                    image.rgba.size());
  std::vector<uint8_t> out;
  auto sink = [](void* ctx, void* data, int size) {
    auto* v = static_cast<std::vector<uint8_t>*>(ctx);
    auto* p = static_cast<const uint8_t*>(data);
    v->insert(v->end(), p, p + size);
  };
  if (!stbi_write_png_to_func(sink, &out, image.width, image.height, 4, image.rgba.data(), image.width * 4))
    return qv::fail("the picture could not be encoded as PNG");
  return out;
}

qv::Result<void> write_png(const std::filesystem::path& path, const Image& image) {
  auto bytes = QV_TRY(encode_png(image));
  return qv::write_file_atomic(path, bytes);
}

}  // namespace tarnwick::gui
