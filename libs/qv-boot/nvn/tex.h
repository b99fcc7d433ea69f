#pragma once
// NVN textures. A texture is never uploaded to a host GPU: it is a
// TextureDesc kept under the guest address of the game's texture object,
// and its texels stay in the guest memory of the pool it was built over, in
// the console GPU's block-linear layout. Everything that touches texels
// (uploads, read-backs, copies, clears, the window's picture) goes through
// the layout here.
//
// Sections: the block-linear layout (pure); regions and their blocks;
// texture records and lookups; texels in guest memory.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "qv-core/bytes.h"
#include "qv-core/error.h"
#include "qv-lift/interpreter.h"

namespace qv::boot {

// ---- The block-linear layout -------------------------------------------------------------
// A GOB is 64 bytes by 8 block rows (512 bytes) with its bytes swizzled;
// GOBs stack into blocks of C GOBs high and Dl slices deep.

inline constexpr uint64_t kGobBytes = 512;
inline constexpr uint64_t kTextureStorageAlignment = kGobBytes;
// A 32-bit size halves to 1 within 32 levels; more is not a texture.
inline constexpr uint32_t kMaxTextureLevels = 32;

struct FormatBlock {
  uint32_t width = 1;   // texels
  uint32_t height = 1;  // texels
  uint32_t bytes = 0;   // per block (per texel for 1x1 blocks)
};

// The block of an NVN format id; none for a format the host does not know.
std::optional<FormatBlock> format_block_info(uint32_t format);

// The host record of a texture builder or a texture; the defaults are a
// builder's before any setter.
struct TextureDesc {
  std::array<uint32_t, 4> swizzle{2, 3, 4, 5};  // r, g, b, a as the game gives them
  uint64_t memory_pool = 0;                     // the NVN memory pool object holding the storage
  uint64_t memory_offset = 0;                   // bytes into that pool
  uint32_t target = 1;                          // 2 is a 3D texture; any other is layered
  uint32_t width = 1;                           // texels
  uint32_t height = 1;                          // texels
  uint32_t depth = 1;                           // slices (3D) or layers
  uint32_t levels = 1;
  uint32_t format = 0;
  uint32_t samples = 0;
  uint32_t flags = 0;   // 0x10: linear layout
  uint32_t stride = 0;  // row bytes of a linear texture; 0 computes it
  uint32_t depth_stencil_mode = 0;

  bool operator==(const TextureDesc&) const = default;
};

inline constexpr uint32_t kTarget3D = 2;
inline constexpr uint32_t kLinearFlag = 0x10;

// One mip level inside one layer; all sizes in bytes or block rows.
struct LevelLayout {
  uint64_t offset = 0;          // from the start of the layer
  uint64_t pitch = 0;           // from one row of blocks to the next
  uint64_t rows = 0;            // block rows per slice, padded to whole blocks of GOBs
  uint64_t depth = 1;           // slices of this level
  uint64_t gobs_per_block = 1;  // C: 1, 2, 4, 8 or 16
  uint64_t block_depth = 1;     // Dl: slices per block, 1 to 32

  bool operator==(const LevelLayout&) const = default;
};

struct TextureLayout {
  std::array<LevelLayout, kMaxTextureLevels> level_list{};
  uint32_t level_count = 0;
  uint64_t layer_size = 0;   // bytes from one array layer to the next
  uint64_t layer_count = 1;
  uint32_t block_width = 1;  // texels
  uint32_t block_height = 1;
  uint32_t bytes_per_block = 0;
  bool linear = false;

  std::span<const LevelLayout> levels() const { return std::span(level_list).first(level_count); }
};

// Fails with "texture format 0x{} is not established" or, for more than 32
// block-linear levels, "texture of {} levels is not established".
Result<TextureLayout> compute_texture_layout(const TextureDesc& desc);

// layer size x layer count (64-bit wrapping, as the guest's sizes are).
uint64_t texture_storage_size(const TextureLayout& layout);

// The byte offset, from the start of the storage, of the block at block
// column x, block row y and slice z of `level` (below the level count) and `layer`.
uint64_t texel_offset(const TextureLayout& layout, uint32_t level, uint64_t layer, uint64_t x, uint64_t y,
                      uint64_t z);

// Block offsets split as the walks use them: texel_offset is row_base(layer,
// y, z) + column(x x bytes per block); both parts wrap at 64 bits.
class LevelAddressing {
 public:
  LevelAddressing(const TextureLayout& layout, uint32_t level);
  uint64_t row_base(uint64_t layer, uint64_t y, uint64_t z) const;
  uint64_t column(uint64_t xb) const;
  // How many blocks from block column x on lie one after another in storage,
  // at most `remaining`: a whole row when linear, else to the end of the
  // 16-byte run of x bytes that a GOB keeps contiguous.
  uint64_t contiguous_blocks(uint64_t x, uint64_t remaining) const;
  bool linear() const { return linear_; }

 private:
  LevelLayout level_;
  uint64_t layer_size_ = 0;
  uint64_t bytes_ = 0;
  uint64_t gob_column_bytes_ = 0;  // storage between two GOB columns: C x Dl GOBs
  uint64_t block_rows_ = 0;        // blocks of GOBs per slice, down
  uint64_t gob_columns_ = 0;       // pitch / 64
  bool linear_ = false;
};

// ---- Regions and their blocks -----------------------------------------------------------------

// The game's 24-byte region: six little-endian signed 32-bit fields.
struct CopyRegion {
  int32_t x = 0, y = 0, z = 0, width = 0, height = 0, depth = 0;
  static CopyRegion from_bytes(std::span<const uint8_t, 24> bytes);
};

// A region after clamping: x, y, width, height in texels, z and depth in
// slices (3D) or layers; depth at least 1.
struct TexelRegion {
  uint64_t x = 0, y = 0, z = 0, width = 0, height = 0, depth = 1;
};
TexelRegion clamp_region(const CopyRegion& region);

// Consecutive entries of a region's block list that lie one after another in
// storage: block `index` is at `offset`, the next at offset + bytes per block.
struct BlockRun {
  uint64_t offset = 0;
  uint64_t index = 0;
  uint64_t blocks = 0;
};

class RegionBlocks;

// The (offset, block index) list of a region's blocks as a walk: its entries
// in order (slices, then block rows, then blocks, x fastest) handed out as
// runs, never built, since a guest region may cover 2^31 slices. Fails with
// "region {}x{} at {},{} runs outside a {}x{} texture" when the region's
// blocks pass the level-0 size in blocks.
Result<RegionBlocks> region_block_offsets(const TextureLayout& layout, uint32_t level, uint64_t layer, bool is_3d,
                                          uint32_t texture_width, uint32_t texture_height, const TexelRegion& region);

class RegionBlocks {
 public:
  // The next run, never longer than `most` blocks; none past the last entry.
  std::optional<BlockRun> next(uint64_t most = UINT64_MAX);
  uint64_t bytes_per_block() const { return bytes_; }

 private:
  friend Result<RegionBlocks> region_block_offsets(const TextureLayout&, uint32_t, uint64_t, bool, uint32_t, uint32_t,
                                                   const TexelRegion&);
  RegionBlocks(const TextureLayout& layout, uint32_t level) : addressing_(layout, level) {}
  void start_row();

  LevelAddressing addressing_;
  uint64_t bytes_ = 0;
  uint64_t layer_ = 0, z_ = 0, x0_ = 0, y0_ = 0;
  uint64_t cols_ = 0, rows_ = 0, slices_ = 0;
  bool is_3d_ = false;
  uint64_t s_ = 0, r_ = 0, i_ = 0;  // the walk's position
  uint64_t row_base_ = 0;
};

// ---- Texture records and lookups ----------------------------------------------------------------

struct DescriptorPoolRecord {
  uint64_t memory_pool = 0;  // the NVN memory pool object holding the descriptors
  uint64_t memory_offset = 0;
  uint32_t descriptors = 0;
};

struct TextureRegistration {
  uint64_t texture = 0;
  uint64_t view = 0;
};

using PoolSlot = std::pair<uint64_t, uint32_t>;  // (pool object, slot id)

struct TextureFamilyState {
  std::map<uint64_t, TextureDesc> builders;  // by builder address
  std::map<uint64_t, TextureDesc> textures;  // by texture address
  std::map<uint64_t, DescriptorPoolRecord> texture_pools;
  std::map<uint64_t, DescriptorPoolRecord> sampler_pools;
  std::map<PoolSlot, TextureRegistration> texture_registrations;  // textures and images share slots
  std::map<PoolSlot, uint64_t> sampler_registrations;             // a sampler or a sampler builder
};

// The builder's description, or the defaults; never creates a record.
TextureDesc builder_desc(lift::Interpreter& interp, uint64_t builder);
// The texture's description; none when it was never initialized.
std::optional<TextureDesc> texture_record(lift::Interpreter& interp, uint64_t texture);
// One field by its getter's name ("Width", "MemoryPool"...); none for other names.
std::optional<uint64_t> texture_desc_field(const TextureDesc& desc, std::string_view name);
// The low 32 bits of a recorded view setter's argument; 0 when not recorded.
uint32_t recorded_view_argument(lift::Interpreter& interp, uint64_t view, std::string_view setter, unsigned index);

struct ViewLevelLayer {
  uint32_t level = 0;
  uint32_t layer = 0;
};
// The view's base level and first layer; (0, 0) for view 0.
ViewLevelLayer view_level_and_layer(lift::Interpreter& interp, uint64_t view);

// The guest address of the texture's storage; none when its pool is unknown
// or has no storage.
std::optional<uint64_t> texture_storage_address(lift::Interpreter& interp, const TextureDesc& desc);

// ---- Texels in guest memory ------------------------------------------------------------------
// Each run of blocks is range-checked before it is touched; on a failing
// block the blocks before it stay written.

enum class TexelDirection { Write, Read };

// nvnTextureWriteTexels and the three others: x0 texture, x1 view, x2 region,
// x3 data; a row or image stride of 0 takes the packed one.
Result<void> transfer_texels(lift::Interpreter& interp, TexelDirection direction, uint64_t row_stride,
                             uint64_t image_stride);

// Replay's CopyTextureToTexture: the region bytes are the captured regions.
Result<void> copy_texture_to_texture(lift::Interpreter& interp, uint64_t destination, uint64_t destination_view,
                                     std::span<const uint8_t> destination_region, uint64_t source,
                                     uint64_t source_view, std::span<const uint8_t> source_region);

// Replay's ClearTexture (float colour) and ClearTexturei/ui (integer colour).
Result<void> clear_texture(lift::Interpreter& interp, uint64_t texture, uint64_t view,
                           std::span<const uint8_t> region, std::span<const uint8_t> colour, bool float_colour);

// The presented texture as the window shows it: max(width, 1) x max(height, 1)
// pixels of blue, green, red, alpha, rows from the top; width and height as recorded.
struct WindowPicture {
  uint32_t width = 0;
  uint32_t height = 0;
  Bytes pixels;
};
Result<WindowPicture> swap_texture_pixels(lift::Interpreter& interp, uint64_t texture);

}  // namespace qv::boot
