// Texels in guest memory: uploads and read-backs, texture-to-texture copies,
// clears and the window's picture of a presented texture. All work in place
// on the texture's storage.
//
// A GOB keeps 16 bytes of x contiguous, so a row moves as runs of up to 16
// bytes whose storage offsets come from one GOB base per row. A row whose
// whole span passes the checks moves without a test per run; any other row
// goes block by block, so a failing block stops the work with the blocks
// before it written, exactly as a block-by-block walk would.
//
// Sections: shared pieces; transfers; copies; clears; the window's picture.

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "qv-boot/hle/abi.h"
#include "qv-boot/nvn/tex.h"

namespace qv::boot {

namespace {

// ---- Shared pieces ------------------------------------------------------------------------------------

uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

bool disjoint(uint64_t a, uint64_t b, uint64_t length) { return a + length <= b || b + length <= a; }

// A texture with its layout and storage, the start of every operation.
struct TextureAt {
  TextureDesc desc;
  TextureLayout layout;
  uint64_t storage = 0;  // guest address of the storage
};

// The texture's record (or `missing`), its layout, then its storage.
template <typename... Args>
Result<TextureAt> texture_at(lift::Interpreter& interp, uint64_t texture, fmt::format_string<Args...> missing,
                             Args&&... args) {
  const auto desc = texture_record(interp, texture);
  if (!desc) return fail(missing, std::forward<Args>(args)...);
  TextureAt at{*desc, QV_TRY(compute_texture_layout(*desc))};
  const auto storage = texture_storage_address(interp, *desc);
  if (!storage) return fail("texture {:#x} has no CPU-visible storage", texture);
  at.storage = *storage;
  return at;
}

// The offsets of one row's first and last block, when the row's span does
// not wrap: then every block of the row lies between them.
struct RowSpan {
  uint64_t first = 0;
  uint64_t end = 0;  // one past the last block's bytes
  bool whole = false;
};

RowSpan row_span(const LevelAddressing& addressing, uint64_t row_base, uint64_t x0, uint64_t cols, uint64_t bytes) {
  const uint64_t first = row_base + addressing.column(x0 * bytes);
  const uint64_t last = row_base + addressing.column((x0 + cols - 1) * bytes);
  const uint64_t end = last + bytes;
  return {first, end, first >= row_base && last >= first && end > last};
}

// The runs of one row of `cols` blocks from block column x0, in order:
// move(storage offset from the row base, byte in the packed row, length).
// Where blocks divide 16 bytes a GOB column's four 16-byte runs sit at +0,
// +32, +256 and +288, so whole GOB columns move without any lookup.
template <typename Move>
void for_each_run(const LevelAddressing& addressing, uint64_t x0, uint64_t cols, uint64_t bytes, Move&& move) {
  if (addressing.linear()) {
    move(addressing.column(x0 * bytes), 0, cols * bytes);
    return;
  }
  if (16 % bytes != 0) {
    for (uint64_t i = 0; i < cols;) {
      const uint64_t n = addressing.contiguous_blocks(x0 + i, cols - i);
      move(addressing.column((x0 + i) * bytes), i * bytes, n * bytes);
      i += n;
    }
    return;
  }
  const uint64_t start = x0 * bytes, end = (x0 + cols) * bytes;
  uint64_t xb = start;
  const auto partial = [&](uint64_t until) {
    while (xb < until) {
      const uint64_t run_end = std::min((xb | 15) + 1, until);
      move(addressing.column(xb), xb - start, run_end - xb);
      xb = run_end;
    }
  };
  partial(std::min((start + 63) & ~uint64_t{63}, end));
  for (; end - xb >= 64; xb += 64) {
    const uint64_t gob = addressing.column(xb), packed = xb - start;
    move(gob, packed, 16);
    move(gob + 32, packed + 16, 16);
    move(gob + 256, packed + 32, 16);
    move(gob + 288, packed + 48, 16);
  }
  partial(end);
}

// The runs of eight rows that share their GOBs (row bases `bases`, blocks
// dividing 16 bytes), GOB by GOB in storage order: move(storage offset, row,
// byte in the packed row, length). Partial GOB columns at either end go row by row.
template <typename Move>
void for_each_band_run(const LevelAddressing& addressing, const uint64_t (&bases)[8], uint64_t x0, uint64_t cols,
                       uint64_t bytes, Move&& move) {
  const uint64_t start = x0 * bytes, end = (x0 + cols) * bytes;
  const auto partial = [&](uint64_t from, uint64_t until) {
    for (unsigned j = 0; j < 8; ++j)
      for (uint64_t xb = from; xb < until;) {
        const uint64_t run_end = std::min((xb | 15) + 1, until);
        move(bases[j] + addressing.column(xb), j, xb - start, run_end - xb);
        xb = run_end;
      }
  };
  const uint64_t body = std::min((start + 63) & ~uint64_t{63}, end), body_end = body + (end - body) / 64 * 64;
  partial(start, body);
  for (uint64_t xb = body; xb < body_end; xb += 64) {
    const uint64_t gob = bases[0] + addressing.column(xb);
    // Ascending GOB bytes: x bit 5, row bits 1-2, x bit 4, row bit 0.
    for (unsigned c_hi = 0; c_hi < 2; ++c_hi)
      for (unsigned j_hi = 0; j_hi < 4; ++j_hi)
        for (unsigned c_lo = 0; c_lo < 2; ++c_lo)
          for (unsigned j_lo = 0; j_lo < 2; ++j_lo)
            move(gob + 256 * c_hi + 64 * j_hi + 32 * c_lo + 16 * j_lo, 2 * j_hi + j_lo,
                 (xb - start) + 16 * (2 * c_hi + c_lo), 16);
  }
  partial(body_end, end);
}

// ---- Transfers ---------------------------------------------------------------------------------------

struct Transfer {
  lift::GuestMemory& memory;
  TexelDirection direction;
  uint64_t texture = 0;
  uint64_t storage = 0;
  uint64_t storage_size = 0;
  uint64_t bytes = 0;
};

// Block by block, with every test: the path of rows that do not pass whole.
Result<void> transfer_blocks(const Transfer& t, const LevelAddressing& addressing, uint64_t row_base, uint64_t x0,
                             uint64_t cols, uint64_t data) {
  for (uint64_t i = 0; i < cols; ++i) {
    const uint64_t offset = row_base + addressing.column((x0 + i) * t.bytes);
    if (offset + t.bytes > t.storage_size) return fail("texel transfer outside texture {:#x}", t.texture);
    const uint64_t texel = t.storage + offset, packed = data + i * t.bytes;
    const bool write = t.direction == TexelDirection::Write;
    const uint64_t source = write ? packed : texel, destination = write ? texel : packed;
    if (!t.memory.fits(source, t.bytes) || !t.memory.fits(destination, t.bytes))
      return fail("texel transfer at {:#x} or {:#x} is outside guest memory", source, destination);
    std::memmove(t.memory.data() + destination, t.memory.data() + source, t.bytes);
  }
  return {};
}

Result<void> transfer_row(const Transfer& t, const LevelAddressing& addressing, uint64_t row_base, uint64_t x0,
                          uint64_t cols, uint64_t data) {
  const RowSpan span = row_span(addressing, row_base, x0, cols, t.bytes);
  const uint64_t texel_first = t.storage + span.first, data_bytes = cols * t.bytes;
  const bool whole = span.whole && span.end <= t.storage_size && texel_first >= t.storage &&
                     t.memory.fits(texel_first, span.end - span.first) && t.memory.fits(data, data_bytes) &&
                     disjoint(texel_first, data, std::max(span.end - span.first, data_bytes));
  if (!whole) return transfer_blocks(t, addressing, row_base, x0, cols, data);
  uint8_t* const texels = t.memory.data() + t.storage + row_base;
  uint8_t* const packed = t.memory.data() + data;
  if (t.direction == TexelDirection::Write)
    for_each_run(addressing, x0, cols, t.bytes,
                 [&](uint64_t texel, uint64_t at, uint64_t length) { std::memcpy(texels + texel, packed + at, length); });
  else
    for_each_run(addressing, x0, cols, t.bytes,
                 [&](uint64_t texel, uint64_t at, uint64_t length) { std::memcpy(packed + at, texels + texel, length); });
  return {};
}

// Eight rows that share their GOBs, moved GOB by GOB so that storage is
// walked in order (the packed side is the scattered one). Only when every
// row passes whole and the band's storage and packed spans are apart, so the
// order of the moves cannot show; otherwise false, and the rows go one by one.
bool transfer_band(const Transfer& t, const LevelAddressing& addressing, uint64_t layer, uint64_t y, uint64_t slice,
                   uint64_t x0, uint64_t cols, uint64_t data, uint64_t row_stride) {
  if (addressing.linear() || 16 % t.bytes != 0 || y % 8 != 0) return false;
  const uint64_t data_bytes = cols * t.bytes;
  uint64_t bases[8], packed[8];
  uint64_t low = UINT64_MAX, high = 0, data_low = UINT64_MAX, data_high = 0;
  for (unsigned j = 0; j < 8; ++j) {
    bases[j] = addressing.row_base(layer, y + j, slice);
    packed[j] = data + j * row_stride;
    const RowSpan span = row_span(addressing, bases[j], x0, cols, t.bytes);
    const uint64_t first = t.storage + span.first;
    if (!span.whole || span.end > t.storage_size || first < t.storage || !t.memory.fits(first, span.end - span.first) ||
        !t.memory.fits(packed[j], data_bytes))
      return false;
    low = std::min(low, first);
    high = std::max(high, first + (span.end - span.first));
    data_low = std::min(data_low, packed[j]);
    data_high = std::max(data_high, packed[j] + data_bytes);
  }
  if (!(high <= data_low || data_high <= low)) return false;
  uint8_t* const memory = t.memory.data();
  const bool write = t.direction == TexelDirection::Write;
  for_each_band_run(addressing, bases, x0, cols, t.bytes, [&](uint64_t texel, unsigned j, uint64_t at, uint64_t length) {
    if (write) std::memcpy(memory + t.storage + texel, memory + packed[j] + at, length);
    else std::memcpy(memory + packed[j] + at, memory + t.storage + texel, length);
  });
  return true;
}

}  // namespace

Result<void> transfer_texels(lift::Interpreter& interp, TexelDirection direction, uint64_t row_stride,
                             uint64_t image_stride) {
  const uint64_t texture = arg_u64(interp, 0), view = arg_u64(interp, 1);
  const uint64_t region_address = arg_u64(interp, 2), data = arg_u64(interp, 3);
  const TextureAt at =
      QV_TRY(texture_at(interp, texture, "texel transfer on texture {:#x}, which was never initialized", texture));
  auto& memory = interp.machine.memory;
  const auto region_bytes = QV_TRY(guest_read_view(memory, region_address, 24));
  const TexelRegion region = clamp_region(CopyRegion::from_bytes(region_bytes.first<24>()));
  const auto [level, view_layer] = view_level_and_layer(interp, view);
  if (level >= at.layout.level_count)
    return fail("texel transfer on level {} of a {}-level texture", level, at.layout.level_count);

  const TextureLayout& layout = at.layout;
  const uint64_t bytes = layout.bytes_per_block;
  const uint64_t x0 = region.x / layout.block_width, y0 = region.y / layout.block_height;
  const uint64_t cols = ceil_div(region.width, layout.block_width), rows = ceil_div(region.height, layout.block_height);
  if (cols == 0 || rows == 0) return {};
  if (row_stride == 0) row_stride = cols * bytes;
  if (image_stride == 0) image_stride = row_stride * rows;
  const Transfer t{memory, direction, texture, at.storage, texture_storage_size(layout), bytes};
  const LevelAddressing addressing(layout, level);
  const bool is_3d = at.desc.target == kTarget3D;
  for (uint64_t s = 0; s < region.depth; ++s) {
    const uint64_t layer = is_3d ? 0 : view_layer + region.z + s, slice = is_3d ? region.z + s : 0;
    for (uint64_t r = 0; r < rows; ++r) {
      const uint64_t packed = data + s * image_stride + r * row_stride;
      if (r + 8 <= rows && transfer_band(t, addressing, layer, y0 + r, slice, x0, cols, packed, row_stride)) {
        r += 7;
        continue;
      }
      QV_TRY(transfer_row(t, addressing, addressing.row_base(layer, y0 + r, slice), x0, cols, packed));
    }
  }
  return {};
}

// ---- Copies --------------------------------------------------------------------------------------------

namespace {

struct CopySide {
  uint64_t texture = 0;
  uint64_t storage = 0;
  uint64_t storage_size = 0;
};

// `blocks` blocks from source offset to destination offset, each tested
// before it moves; a piece that passes whole moves at once.
Result<void> copy_blocks(lift::GuestMemory& memory, const CopySide& to, uint64_t to_offset, const CopySide& from,
                         uint64_t from_offset, uint64_t blocks, uint64_t bytes) {
  const uint64_t length = blocks * bytes;
  const uint64_t destination = to.storage + to_offset, source = from.storage + from_offset;
  if (to_offset <= to.storage_size && length <= to.storage_size - to_offset && from_offset <= from.storage_size &&
      length <= from.storage_size - from_offset && memory.fits(destination, length) && memory.fits(source, length) &&
      disjoint(destination, source, length)) {
    std::memcpy(memory.data() + destination, memory.data() + source, length);
    return {};
  }
  for (uint64_t j = 0; j < blocks; ++j) {
    const uint64_t d = to_offset + j * bytes, s = from_offset + j * bytes;
    if (d + bytes > to.storage_size) return fail("copy outside texture {:#x}", to.texture);
    if (s + bytes > from.storage_size) return fail("copy outside texture {:#x}", from.texture);
    const uint64_t dst = to.storage + d, src = from.storage + s;
    if (!memory.fits(src, bytes) || !memory.fits(dst, bytes))
      return fail("copying {:#x} to {:#x} is outside guest memory", src, dst);
    std::memmove(memory.data() + dst, memory.data() + src, bytes);
  }
  return {};
}

}  // namespace

Result<void> copy_texture_to_texture(lift::Interpreter& interp, uint64_t destination, uint64_t destination_view,
                                     std::span<const uint8_t> destination_region, uint64_t source,
                                     uint64_t source_view, std::span<const uint8_t> source_region) {
  const auto to_desc = texture_record(interp, destination);
  if (!to_desc) return fail("copying into texture {:#x}, which was never initialized", destination);
  const auto from_desc = texture_record(interp, source);
  if (!from_desc) return fail("copying from texture {:#x}, which was never initialized", source);
  const TextureLayout to_layout = QV_TRY(compute_texture_layout(*to_desc));
  const TextureLayout from_layout = QV_TRY(compute_texture_layout(*from_desc));
  if (to_layout.bytes_per_block != from_layout.bytes_per_block || to_layout.block_width != from_layout.block_width ||
      to_layout.block_height != from_layout.block_height)
    return fail("a {:#x} texture cannot be copied block for block into a {:#x} one", from_desc->format,
                to_desc->format);
  const auto to_storage = texture_storage_address(interp, *to_desc);
  if (!to_storage) return fail("texture {:#x} has no CPU-visible storage", destination);
  const auto from_storage = texture_storage_address(interp, *from_desc);
  if (!from_storage) return fail("texture {:#x} has no CPU-visible storage", source);
  if (destination_region.size() < 24) return fail("a copy needs a 24-byte destination region");
  if (source_region.size() < 24) return fail("a copy needs a 24-byte source region");
  const TexelRegion to_region = clamp_region(CopyRegion::from_bytes(destination_region.first<24>()));
  const TexelRegion from_region = clamp_region(CopyRegion::from_bytes(source_region.first<24>()));
  if (to_region.width != from_region.width || to_region.height != from_region.height ||
      to_region.depth != from_region.depth)
    return fail("the copy's regions differ: {}x{}x{} into {}x{}x{}", from_region.width, from_region.height,
                from_region.depth, to_region.width, to_region.height, to_region.depth);
  const ViewLevelLayer to_view = view_level_and_layer(interp, destination_view);
  const ViewLevelLayer from_view = view_level_and_layer(interp, source_view);
  // The block offsets exist only for levels the textures have.
  if (to_view.level >= to_layout.level_count)
    return fail("copy on level {} of a {}-level texture", to_view.level, to_layout.level_count);
  if (from_view.level >= from_layout.level_count)
    return fail("copy on level {} of a {}-level texture", from_view.level, from_layout.level_count);
  auto to_blocks = QV_TRY(region_block_offsets(to_layout, to_view.level, to_view.layer, to_desc->target == kTarget3D,
                                             to_desc->width, to_desc->height, to_region));
  auto from_blocks = QV_TRY(region_block_offsets(from_layout, from_view.level, from_view.layer,
                                               from_desc->target == kTarget3D, from_desc->width, from_desc->height,
                                               from_region));
  const CopySide to{destination, *to_storage, texture_storage_size(to_layout)};
  const CopySide from{source, *from_storage, texture_storage_size(from_layout)};
  const uint64_t bytes = to_layout.bytes_per_block;
  // The two lists walked together, in pieces as long as both runs go on.
  std::optional<BlockRun> d = to_blocks.next(), s = from_blocks.next();
  while (d && s) {
    if (d->index != s->index) return fail("the copy's blocks do not line up");
    const uint64_t n = std::min(d->blocks, s->blocks);
    QV_TRY(copy_blocks(interp.machine.memory, to, d->offset, from, s->offset, n, bytes));
    for (auto* run : {&*d, &*s}) {
      run->offset += n * bytes;
      run->index += n;
      run->blocks -= n;
    }
    if (d->blocks == 0) d = to_blocks.next();
    if (s->blocks == 0) s = from_blocks.next();
  }
  return {};
}

// ---- Clears ---------------------------------------------------------------------------------------------

namespace {

enum class ColourLayout { Rgba8, Bgra8, Rgb10A2 };

std::optional<ColourLayout> colour_layout(uint32_t format) {
  if ((format >= 37 && format <= 40) || format == 55 || format == 56) return ColourLayout::Rgba8;
  if (format == 154 || format == 156) return ColourLayout::Bgra8;
  if (format == 61 || format == 62) return ColourLayout::Rgb10A2;
  return std::nullopt;
}

// One component at `top` (255, 1023 or 3): a float clamped to [0, 1] and
// scaled, rounding half away from zero (NaN gives 0); an integer saturated.
uint32_t component(uint32_t word, bool float_colour, uint32_t top) {
  if (!float_colour) return std::min(word, top);
  const float value = std::bit_cast<float>(word);
  if (std::isnan(value)) return 0;
  return static_cast<uint32_t>(std::round(std::clamp(value, 0.0f, 1.0f) * static_cast<float>(top)));
}

uint32_t pack_colour(ColourLayout layout, std::span<const uint8_t> colour, bool float_colour) {
  uint32_t words[4];
  std::memcpy(words, colour.data(), sizeof words);
  if (layout == ColourLayout::Rgb10A2)
    return component(words[0], float_colour, 1023) | component(words[1], float_colour, 1023) << 10 |
           component(words[2], float_colour, 1023) << 20 | component(words[3], float_colour, 3) << 30;
  uint32_t c[4];
  for (unsigned i = 0; i < 4; ++i) c[i] = component(words[i], float_colour, 255);
  if (layout == ColourLayout::Bgra8) std::swap(c[0], c[2]);
  return c[0] | c[1] << 8 | c[2] << 16 | c[3] << 24;
}

}  // namespace

Result<void> clear_texture(lift::Interpreter& interp, uint64_t texture, uint64_t view,
                           std::span<const uint8_t> region_bytes, std::span<const uint8_t> colour, bool float_colour) {
  const TextureAt at = QV_TRY(texture_at(interp, texture, "clearing texture {:#x}, which was never initialized", texture));
  if (region_bytes.size() < 24) return fail("a clear needs a 24-byte region");
  const TexelRegion region = clamp_region(CopyRegion::from_bytes(region_bytes.first<24>()));
  const auto layout = colour_layout(at.desc.format);
  if (colour.size() < 16 || !layout) return fail("clearing a {:#x} texture is not modelled", at.desc.format);
  const uint32_t packed = pack_colour(*layout, colour, float_colour);
  uint8_t value[4];
  std::memcpy(value, &packed, 4);
  const auto [level, layer] = view_level_and_layer(interp, view);
  if (level >= at.layout.level_count)
    return fail("clear on level {} of a {}-level texture", level, at.layout.level_count);
  auto blocks = QV_TRY(region_block_offsets(at.layout, level, layer, at.desc.target == kTarget3D, at.desc.width,
                                          at.desc.height, region));
  auto& memory = interp.machine.memory;
  const uint64_t storage_size = texture_storage_size(at.layout);
  while (const auto run = blocks.next()) {
    const uint64_t length = run->blocks * 4, address = at.storage + run->offset;
    if (run->offset <= storage_size && length <= storage_size - run->offset && memory.fits(address, length)) {
      uint8_t* out = memory.data() + address;
      for (uint64_t j = 0; j < run->blocks; ++j) std::memcpy(out + 4 * j, value, 4);
      continue;
    }
    for (uint64_t j = 0; j < run->blocks; ++j) {
      const uint64_t offset = run->offset + 4 * j, at_address = at.storage + offset;
      if (offset + 4 > storage_size) return fail("clear outside texture {:#x}", texture);
      if (at_address > UINT64_MAX - 4 || !memory.fits(at_address, 4))
        return fail("clearing {:#x} outside guest memory", at_address);
      std::memcpy(memory.data() + at_address, value, 4);
    }
  }
  return {};
}

// ---- The window's picture ---------------------------------------------------------------------------------

namespace {

// `texels` texels of the format's layout as blue, green, red, alpha.
template <ColourLayout Layout>
void convert_texels(const uint8_t* in, uint8_t* out, uint64_t texels) {
  if constexpr (Layout == ColourLayout::Bgra8) {
    std::memcpy(out, in, texels * 4);
    return;
  }
  const auto one = [](uint32_t v) {
    if constexpr (Layout == ColourLayout::Rgba8) return (v & 0xFF00FF00u) | std::rotl(v & 0x00FF00FFu, 16);
    else return (v >> 22 & 0xFFu) | (v >> 12 & 0xFFu) << 8 | (v >> 2 & 0xFFu) << 16 | ((v >> 30) * 85) << 24;
  };
  uint64_t i = 0;
  for (; i + 4 <= texels; i += 4) {  // a GOB's 16-byte run at once
    uint32_t v[4];
    std::memcpy(v, in + i * 4, 16);
    for (auto& texel : v) texel = one(texel);
    std::memcpy(out + i * 4, v, 16);
  }
  for (; i < texels; ++i) {
    uint32_t v;
    std::memcpy(&v, in + i * 4, 4);
    v = one(v);
    std::memcpy(out + i * 4, &v, 4);
  }
}

void convert_texels(ColourLayout layout, const uint8_t* in, uint8_t* out, uint64_t texels) {
  switch (layout) {
    case ColourLayout::Rgba8: return convert_texels<ColourLayout::Rgba8>(in, out, texels);
    case ColourLayout::Bgra8: return convert_texels<ColourLayout::Bgra8>(in, out, texels);
    case ColourLayout::Rgb10A2: return convert_texels<ColourLayout::Rgb10A2>(in, out, texels);
  }
}

std::unexpected<Error> picture_outside(uint64_t address) {
  return fail("the swap texture's storage at {:#x} is outside guest memory", address);
}

// One row of the picture; `out` is null while the picture cannot fit guest
// memory and so only the failing texel is looked for.
Result<void> picture_row(const lift::GuestMemory& memory, ColourLayout layout, const LevelAddressing& addressing,
                         uint64_t storage, uint64_t row_base, uint64_t width, uint8_t* out) {
  const RowSpan span = row_span(addressing, row_base, 0, width, 4);
  const uint64_t first = storage + span.first;
  if (span.whole && first >= storage && memory.fits(first, span.end - span.first)) {
    if (!out) return {};
    const uint8_t* texels = memory.data() + storage + row_base;
    const auto convert = [&](auto kind) {
      for_each_run(addressing, 0, width, 4, [&](uint64_t texel, uint64_t at, uint64_t length) {
        convert_texels<kind.value>(texels + texel, out + at, length / 4);
      });
    };
    switch (layout) {
      case ColourLayout::Rgba8: convert(std::integral_constant<ColourLayout, ColourLayout::Rgba8>{}); break;
      case ColourLayout::Bgra8: convert(std::integral_constant<ColourLayout, ColourLayout::Bgra8>{}); break;
      case ColourLayout::Rgb10A2: convert(std::integral_constant<ColourLayout, ColourLayout::Rgb10A2>{}); break;
    }
    return {};
  }
  for (uint64_t x = 0; x < width; ++x) {
    const uint64_t address = storage + row_base + addressing.column(x * 4);
    if (!memory.fits(address, 4)) return picture_outside(address);
    if (out) convert_texels(layout, memory.data() + address, out + x * 4, 1);
  }
  return {};
}

// Eight rows of the picture that share their GOBs, read GOB by GOB; false
// when the layout or a row's storage does not allow it.
bool picture_band(const lift::GuestMemory& memory, ColourLayout layout, const LevelAddressing& addressing,
                  uint64_t storage, uint64_t y, uint64_t width, uint8_t* pixels) {
  if (addressing.linear() || y % 8 != 0) return false;
  uint64_t bases[8];
  for (unsigned j = 0; j < 8; ++j) {
    bases[j] = addressing.row_base(0, y + j, 0);
    const RowSpan span = row_span(addressing, bases[j], 0, width, 4);
    const uint64_t first = storage + span.first;
    if (!span.whole || first < storage || !memory.fits(first, span.end - span.first)) return false;
  }
  const uint8_t* texels = memory.data() + storage;
  uint8_t* rows = pixels + y * width * 4;
  const auto convert = [&](auto kind) {
    for_each_band_run(addressing, bases, 0, width, 4, [&](uint64_t texel, unsigned j, uint64_t at, uint64_t length) {
      convert_texels<kind.value>(texels + texel, rows + j * width * 4 + at, length / 4);
    });
  };
  switch (layout) {
    case ColourLayout::Rgba8: convert(std::integral_constant<ColourLayout, ColourLayout::Rgba8>{}); break;
    case ColourLayout::Bgra8: convert(std::integral_constant<ColourLayout, ColourLayout::Bgra8>{}); break;
    case ColourLayout::Rgb10A2: convert(std::integral_constant<ColourLayout, ColourLayout::Rgb10A2>{}); break;
  }
  return true;
}

}  // namespace

Result<WindowPicture> swap_texture_pixels(lift::Interpreter& interp, uint64_t texture) {
  const TextureAt at = QV_TRY(texture_at(interp, texture, "texture {:#x} was never initialized", texture));
  const uint32_t format = at.desc.format;
  if (at.layout.block_width != 1 || at.layout.block_height != 1)
    return fail("a {:#x} swap texture is compressed, which the window cannot show yet", format);
  const auto& memory = interp.machine.memory;
  const LevelAddressing addressing(at.layout, 0);
  const auto layout = colour_layout(format);
  if (!layout) {
    // The format is looked at once the first texel's storage is known to be there.
    const uint64_t first = at.storage + texel_offset(at.layout, 0, 0, 0, 0, 0);
    if (!memory.fits(first, at.layout.bytes_per_block)) return picture_outside(first);
    return fail("a {:#x} swap texture cannot be shown yet", format);
  }
  const uint64_t width = std::max(at.desc.width, 1u), height = std::max(at.desc.height, 1u);
  // Distinct texels take distinct 4-byte slots, so a picture larger than
  // guest memory fails at a texel outside it: only then is nothing reserved.
  const bool fits = width <= memory.size() / 4 / height;
  WindowPicture picture{at.desc.width, at.desc.height, {}};
  if (fits) picture.pixels.resize(width * height * 4);
  for (uint64_t y = 0; y < height; ++y) {
    if (fits && y + 8 <= height && picture_band(memory, *layout, addressing, at.storage, y, width, picture.pixels.data())) {
      y += 7;
      continue;
    }
    QV_TRY(picture_row(memory, *layout, addressing, at.storage, addressing.row_base(0, y, 0), width,
                       fits ? picture.pixels.data() + y * width * 4 : nullptr));
  }
  if (!fits) return fail("a {}x{} swap texture does not fit in guest memory", width, height);
  return picture;
}

}  // namespace qv::boot
