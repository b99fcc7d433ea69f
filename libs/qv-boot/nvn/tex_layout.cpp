// The console GPU's texture layout: the formats the host knows, the linear
// and block-linear layouts of a texture's levels and layers, block offsets,
// and the walk over the blocks a region covers. Pure computation.

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "qv-boot/nvn/tex.h"

namespace qv::boot {

// ---- Formats ----------------------------------------------------------------------------------

namespace {

// Turns a texture description into byte offsets within its storage. compute_texture_layout takes
// the block size from format_block_info and fills one entry per level. LevelAddressing is built
// from one such entry and splits an offset into a row part and a column part that are simply
// added, so a row needs its base only once. region_block_offsets checks a region and sets up a
// RegionBlocks walk, whose next() hands out runs of blocks until the region is used up. A level
// must be below the layout's level_count before it is used for addressing, since the level list is
// indexed without a test.
struct FormatRange {
  uint32_t first, last;
  FormatBlock block;
};

constexpr FormatRange kFormats[] = {
    {1, 4, {1, 1, 1}},     {49, 49, {1, 1, 1}},   {5, 9, {1, 1, 2}},     {13, 16, {1, 1, 2}},
    {50, 50, {1, 1, 2}},   {57, 60, {1, 1, 2}},   {149, 149, {1, 1, 2}}, {151, 152, {1, 1, 2}},
    {25, 28, {1, 1, 3}},   {10, 12, {1, 1, 4}},   {17, 21, {1, 1, 4}},   {37, 40, {1, 1, 4}},
    {51, 53, {1, 1, 4}},   {55, 56, {1, 1, 4}},   {61, 64, {1, 1, 4}},   {154, 154, {1, 1, 4}},
    {156, 156, {1, 1, 4}}, {29, 33, {1, 1, 6}},   {22, 24, {1, 1, 8}},   {41, 45, {1, 1, 8}},
    {54, 54, {1, 1, 8}},   {34, 36, {1, 1, 12}},  {46, 48, {1, 1, 16}},  {65, 66, {4, 4, 8}},
    {69, 70, {4, 4, 8}},   {73, 74, {4, 4, 8}},   {67, 68, {4, 4, 16}},  {71, 72, {4, 4, 16}},
    {75, 80, {4, 4, 16}},
};

// Ids 121-134 and again 135-148, in this order.
constexpr std::pair<uint32_t, uint32_t> kAstcBlocks[14] = {
    {4, 4}, {5, 4}, {5, 5}, {6, 5}, {6, 6}, {8, 5}, {8, 6}, {8, 8}, {10, 5}, {10, 6}, {10, 8}, {10, 10}, {12, 10}, {12, 12},
};

// Adding the remainder test instead of b - 1 to a keeps large values from wrapping; 10 by 4 gives
// 2 + 1 = 3.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }
// The mask works only for powers of two: 65 rounded to 64 gives 128.
uint64_t round_up(uint64_t value, uint64_t power_of_two) { return (value + power_of_two - 1) & ~(power_of_two - 1); }

// GOBs per block for `rows` block rows: the smallest of 1, 2, 4, 8, 16 that holds them.
uint64_t gobs_for_rows(uint64_t rows) {
  // 17 rows exceed 8 and 16 but not 32, so they give 4; beyond 128 rows the answer stays 16.
  uint64_t gobs = 1;
  while (gobs < 16 && rows > gobs * 8) gobs *= 2;
  return gobs;
}

}  // namespace

std::optional<FormatBlock> format_block_info(uint32_t format) {
  // The ranges do not overlap, so their order in the table does not affect the result.
  for (const auto& range : kFormats)
    if (format >= range.first && format <= range.last) return range.block;
  // Both runs of 14 ids share one table: id 140 is 19 past 121, and 19 % 14 = 5 picks 8x5. An ASTC
  // block takes 16 bytes whatever its footprint.
  if (format >= 121 && format <= 148) {
    const auto [w, h] = kAstcBlocks[(format - 121) % 14];
    return FormatBlock{w, h, 16};
  }
  return std::nullopt;
}

// ---- Layout ------------------------------------------------------------------------------------

Result<TextureLayout> compute_texture_layout(const TextureDesc& desc) {
  const auto block = format_block_info(desc.format);
  if (!block) return fail("texture format {:#x} is not established", desc.format);
  TextureLayout layout;
  layout.block_width = block->width;
  layout.block_height = block->height;
  layout.bytes_per_block = block->bytes;
  const bool is_3d = desc.target == kTarget3D;
  const uint64_t samples = std::max(desc.samples, 1u);
  const uint64_t depth = std::max(desc.depth, 1u);
  // Depth means slices only for a 3D texture, where it shrinks with each level; for other targets
  // it counts layers, which all levels keep.
  const uint64_t depth3d = is_3d ? depth : 1;
  layout.layer_count = is_3d ? 1 : depth;
  const uint64_t width = std::max(desc.width, 1u), height = std::max(desc.height, 1u);

  if (desc.flags & kLinearFlag) {
    // A stride given in the description is used as it stands. Otherwise 10 texels of 4 bytes make
    // 40 bytes, rounded up to 64.
    const uint64_t stride = desc.stride ? desc.stride : round_up(ceil_div(width, block->width) * block->bytes, 32);
    const uint64_t pitch = stride * samples;
    const uint64_t rows = ceil_div(height, block->height);
    layout.level_list[0] = {.offset = 0, .pitch = pitch, .rows = rows};
    layout.level_count = 1;
    layout.layer_size = pitch * rows;
    layout.linear = true;
    return layout;
  }

  const uint32_t levels = std::max(desc.levels, 1u);
  // This bound also protects the writes to level_list in the loop below.
  if (levels > kMaxTextureLevels) return fail("texture of {} levels is not established", desc.levels);
  const uint64_t gobs0 = gobs_for_rows(ceil_div(height, block->height));
  // Block depth is the smallest power of two that holds the depth, at most 32: depth 5 gives 8.
  uint64_t depth0 = 1;
  if (is_3d) {
    while (depth0 < 32 && desc.depth > depth0) depth0 *= 2;
  }
  uint64_t offset = 0;
  for (uint32_t i = 0; i < levels; ++i) {
    const uint64_t w = std::max<uint64_t>(width >> i, 1), h = std::max<uint64_t>(height >> i, 1);
    const uint64_t d = std::max<uint64_t>(depth3d >> i, 1);
    const uint64_t cols = ceil_div(w, block->width), rows = ceil_div(h, block->height);
    // Blocks get shorter as levels shrink. With 100 rows level 0 uses 16 GOBs; level 1 has 50
    // rows, which fit in 8 GOBs but not in 4, so it uses 8.
    uint64_t gobs = gobs0;
    while (gobs >= 2 && rows <= gobs / 2 * 8) gobs /= 2;
    uint64_t slices = depth0;
    while (slices >= 2 && d <= slices / 2) slices /= 2;
    const uint64_t pitch = round_up(cols * block->bytes * samples, 64);
    // Rows are padded to whole blocks, which LevelAddressing relies on when it divides them into
    // block rows: 50 rows at 8 GOBs become 64.
    const uint64_t padded = ceil_div(rows, 8 * gobs) * 8 * gobs;
    layout.level_list[i] = {offset, pitch, padded, d, gobs, slices};
    offset += ceil_div(d, slices) * slices * padded * pitch;
  }
  layout.level_count = levels;
  // With several layers, each must start on a boundary of level 0's block size; a single layer
  // keeps its unpadded size.
  layout.layer_size = layout.layer_count <= 1 ? offset : round_up(offset, gobs0 * depth0 * kGobBytes);
  return layout;
}

uint64_t texture_storage_size(const TextureLayout& layout) { return layout.layer_size * layout.layer_count; }

// ---- Block offsets --------------------------------------------------------------------------------
// Inside a GOB, x bytes 0-15 sit at bits 0-3, x bit 4 at bit 5, x bit 5 at
// bit 8, row bit 0 at bit 4 and row bits 1-2 at bits 6-7. A block of GOBs is
// one GOB wide, C high and Dl slices deep, GOBs going down first, then
// through the slices; blocks go across, then down, then through the slices.

LevelAddressing::LevelAddressing(const TextureLayout& layout, uint32_t level)
    : level_(layout.level_list[level]),
      layer_size_(layout.layer_size),
      bytes_(layout.bytes_per_block),
      gob_column_bytes_(level_.gobs_per_block * level_.block_depth * kGobBytes),
      block_rows_(level_.rows / (8 * level_.gobs_per_block)),
      gob_columns_(level_.pitch / 64),
      linear_(layout.linear) {}

// Here y counts block rows, not texels. With 2 GOBs per block and one slice, y 13 falls in the
// second GOB; its low bits 5 add 16 and 128, so the row starts 144 bytes into that GOB.
uint64_t LevelAddressing::row_base(uint64_t layer, uint64_t y, uint64_t z) const {
  const uint64_t base = level_.offset + layer * layer_size_;
  if (linear_) return base + (y + z * level_.rows) * level_.pitch;
  const uint64_t gobs = level_.gobs_per_block, slices = level_.block_depth;
  const uint64_t block_row = (z / slices) * block_rows_ + y / (8 * gobs);
  const uint64_t gob = block_row * gob_columns_ * slices * gobs + (z % slices) * gobs + (y / 8) % gobs;
  return base + ((y & 1) << 4) + ((y & 6) << 5) + gob * kGobBytes;
}

// Takes a byte position, not a block index. Byte 100 is 64 + 32 + 4: one GOB column across, then
// 256 + 4 bytes inside the GOB. These bits never overlap those set by row_base, so the two can be
// added.
uint64_t LevelAddressing::column(uint64_t xb) const {
  if (linear_) return xb;
  return (xb & 15) + ((xb & 16) << 1) + ((xb & 32) << 3) + (xb / 64) * gob_column_bytes_;
}

uint64_t LevelAddressing::contiguous_blocks(uint64_t x, uint64_t remaining) const {
  if (linear_) return remaining;
  const uint64_t xb = x * bytes_;
  // With 4-byte blocks, x 1 starts at byte 4, leaving 12 bytes to the end of its 16-byte run, so 3
  // blocks.
  const uint64_t to_run_end = (xb | 15) + 1 - xb;
  return std::min(ceil_div(to_run_end, bytes_), remaining);
}

uint64_t texel_offset(const TextureLayout& layout, uint32_t level, uint64_t layer, uint64_t x, uint64_t y,
                      uint64_t z) {
  const LevelAddressing addressing(layout, level);
  return addressing.row_base(layer, y, z) + addressing.column(x * layout.bytes_per_block);
}

// ---- Regions ---------------------------------------------------------------------------------------

CopyRegion CopyRegion::from_bytes(std::span<const uint8_t, 24> bytes) {
  // Copying into a local array avoids any alignment demand on the source bytes.
  int32_t fields[6];
  std::memcpy(fields, bytes.data(), sizeof fields);
  return {fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]};
}

TexelRegion clamp_region(const CopyRegion& r) {
  // The limit is applied while the value is still signed; cast first, a width of -5 would become a
  // huge number instead of 0.
  const auto at_least = [](int32_t v, int32_t low) { return static_cast<uint64_t>(std::max(v, low)); };
  return {at_least(r.x, 0),     at_least(r.y, 0),      at_least(r.z, 0),
          at_least(r.width, 0), at_least(r.height, 0), at_least(r.depth, 1)};
}

Result<RegionBlocks> region_block_offsets(const TextureLayout& layout, uint32_t level, uint64_t layer, bool is_3d,
                                          uint32_t texture_width, uint32_t texture_height, const TexelRegion& region) {
  const uint64_t tw = ceil_div(std::max(texture_width, 1u), layout.block_width);
  const uint64_t th = ceil_div(std::max(texture_height, 1u), layout.block_height);
  RegionBlocks walk(layout, level);
  walk.bytes_ = layout.bytes_per_block;
  // The origin rounds down to a block and the size rounds up: with 4x4 blocks, x 4 and width 6
  // give block column 1 and 2 columns.
  walk.x0_ = region.x / layout.block_width;
  walk.y0_ = region.y / layout.block_height;
  walk.cols_ = ceil_div(region.width, layout.block_width);
  walk.rows_ = ceil_div(region.height, layout.block_height);
  if (walk.x0_ + walk.cols_ > tw || walk.y0_ + walk.rows_ > th)
    return fail("region {}x{} at {},{} runs outside a {}x{} texture", region.width, region.height, region.x, region.y,
                texture_width, texture_height);
  // Layer, z and depth are not tested here; the copy and the clear test the resulting offsets
  // against the storage size.
  walk.layer_ = layer;
  walk.z_ = region.z;
  walk.is_3d_ = is_3d;
  // An empty row or column makes the whole list empty, however many slices.
  walk.slices_ = walk.cols_ == 0 || walk.rows_ == 0 ? 0 : region.depth;
  // next() reads row_base_ before it ever computes one, so the first row must be prepared here.
  if (walk.slices_ != 0) walk.start_row();
  return walk;
}

void RegionBlocks::start_row() {
  // On a 3D texture, successive slices move through z inside one layer; on other targets they move
  // through layers, with z added to the view's layer.
  const uint64_t layer = is_3d_ ? layer_ : layer_ + z_ + s_;
  const uint64_t slice = is_3d_ ? z_ + s_ : 0;
  row_base_ = addressing_.row_base(layer, y0_ + r_, slice);
}

// A caller must pass a nonzero limit, since a run of 0 blocks would leave the walk where it is.
std::optional<BlockRun> RegionBlocks::next(uint64_t most) {
  if (s_ >= slices_) return std::nullopt;
  const uint64_t x = x0_ + i_;
  BlockRun run{.offset = row_base_ + addressing_.column(x * bytes_),
               .index = (s_ * rows_ + r_) * cols_ + i_,
               .blocks = addressing_.contiguous_blocks(x, std::min(cols_ - i_, most))};
  // The run was capped at the columns left, so i_ can reach cols_ but not pass it, and the
  // equality test finds the end of each row.
  i_ += run.blocks;
  if (i_ == cols_) {
    i_ = 0;
    if (++r_ == rows_) {
      r_ = 0;
      ++s_;
    }
    // After the last slice there is no row to prepare, and the next call returns nullopt.
    if (s_ < slices_) start_row();
  }
  return run;
}

}  // namespace qv::boot
