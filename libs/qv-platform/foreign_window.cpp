/*
 * Picks one square image out of an icon's bytes by walking its directory entries in order. The
 * first entry that has the asked size and holds a plain 32-bit bitmap is copied out with its rows
 * turned over. An entry of another size or format is passed over, while a directory that ends
 * early ends the whole search with none.
 */
#include "qv-platform/foreign_window.h"

namespace qv::platform {

std::optional<std::vector<uint32_t>> ico_image_argb(ByteSpan ico, uint32_t size) {
  ByteReader dir(ico);
  const auto reserved = dir.u16(), type = dir.u16(), count = dir.u16();
  if (!reserved || !type || !count || *reserved != 0 || *type != 1) return std::nullopt;
  for (uint16_t i = 0; i < *count; ++i) {
    // The directory header takes 6 bytes and each entry 16, so entry 2 starts at byte 38.
    ByteReader entry(ico, 6 + uint64_t(i) * 16);
    const auto width = entry.u8(), height = entry.u8();
    if (!width || !height || !entry.skip(6)) return std::nullopt;
    const auto bytes = entry.u32(), offset = entry.u32();
    if (!bytes || !offset) return std::nullopt;
    // 0 stands for 256 in the directory.
    if ((*width ? *width : 256u) != size || (*height ? *height : 256u) != size) continue;
    // A matching entry that points outside the data returns none at once; later entries are not
    // tried.
    auto image = sub_span(ico, *offset, *bytes);
    if (!image) return std::nullopt;
    ByteReader dib(*image);
    const auto header = dib.u32();
    const auto w = dib.i32(), h = dib.i32();
    const auto planes = dib.u16(), bits = dib.u16();
    const auto compression = dib.u32();
    if (!header || !w || !h || !planes || !bits || !compression) continue;  // a PNG entry or a short one
    // The height counts the colour rows and the mask's rows.
    if (*header < 40 || *w != int32_t(size) || *h != int32_t(2 * size) || *bits != 32 || *compression != 0) continue;
    // Pixels start right after the header, whose own length field gives the offset, as it may
    // exceed 40 bytes.
    auto pixels = sub_span(*image, *header, uint64_t(size) * size * 4);
    if (!pixels) continue;
    std::vector<uint32_t> argb(size_t(size) * size);
    for (uint32_t y = 0; y < size; ++y)
      for (uint32_t x = 0; x < size; ++x) {
        // For size 32, output row 0 reads stored row 31, which starts at byte 3968.
        const uint8_t* px = pixels->data() + (size_t(size - 1 - y) * size + x) * 4;  // rows from the bottom
        argb[size_t(y) * size + x] = uint32_t(px[3]) << 24 | uint32_t(px[2]) << 16 | uint32_t(px[1]) << 8 | px[0];
      }
    return argb;
  }
  return std::nullopt;
}

}  // namespace qv::platform
