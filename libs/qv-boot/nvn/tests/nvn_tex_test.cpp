// The texture layout against an independent model and the layout's own
// worked values; texel transfers, copies, clears, pictures and command replay
// on a bare interpreter, each call standing on its proc's slot as the run
// driver would place it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

#include <fmt/format.h>

#include "libs/qv-boot/nvn/tests/nvn_handler_calls.h"
#include "qv-boot/hle/abi.h"
#include "qv-boot/hle/host_state.h"
#include "qv-boot/hle/registry.h"
#include "qv-boot/nvn/cmd.h"
#include "qv-boot/nvn/mem.h"
#include "qv-boot/nvn/nvn.h"
#include "qv-boot/nvn/tex.h"

namespace qv::boot {
namespace {

// Checks where texels lie in guest memory and what transfers, copies, clears, window pictures and
// replayed commands do with them. Layouts are compared with an external model and with worked
// numbers first, since later tests use texel_offset to find the bytes they expect. Texture
// descriptions and pools are mostly placed straight into the host state, which lets a test use
// sizes and offsets that no builder call set up. The replay tests record commands into a handle,
// submit it and then look at guest memory, the per-command counts and the error text. Many
// refusals are paired with a check that nearby bytes did not change.
TextureDesc desc_of(uint32_t target, uint32_t width, uint32_t height, uint32_t depth, uint32_t levels, uint32_t format,
                    uint32_t flags = 0, uint32_t stride = 0, uint32_t samples = 0) {
  TextureDesc d;
  d.target = target;
  d.width = width;
  d.height = height;
  d.depth = depth;
  d.levels = levels;
  d.format = format;
  d.flags = flags;
  d.stride = stride;
  d.samples = samples;
  return d;
}

// ---- The layout against the model -------------------------------------------------------------

TEST(TextureLayout, MatchesTheModelOverASeededGrid) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  // The last argument is the number of descriptions the model prints and must agree with the count
  // expected at the end of the test.
  const std::string command =
      fmt::format("python3 '{}/libs/qv-boot/nvn/tests/texture_layout_model.py' 20261215 600", QV_SOURCE_DIR);
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string text;
  char chunk[65536];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, n);
  // The output is read to its end before this point, so the model cannot block on a full pipe.
  // Checking the exit status turns a model that broke off early into a failure, not a shorter
  // comparison.
  ASSERT_EQ(pclose(pipe), 0);

  std::istringstream lines(text);
  std::string line;
  // Holds the layout of the latest D line. The S, V and O lines that follow are checked against
  // it, so the model has to print a D line first.
  std::optional<TextureLayout> layout;
  std::string described;
  size_t descriptions = 0, offsets = 0;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    char kind;
    in >> kind;
    if (kind == 'D') {
      // The model's order is target, width, height, depth, levels, format, samples, flags, stride.
      // desc_of takes samples last, hence f[7], f[8], f[6] in the call below.
      uint32_t f[9];
      for (auto& v : f) in >> v;
      auto made = compute_texture_layout(desc_of(f[0], f[1], f[2], f[3], f[4], f[5], f[7], f[8], f[6]));
      ASSERT_TRUE(made) << line << ": " << made.error().text();
      layout = *made;
      described = line;
      ++descriptions;
    } else if (kind == 'S') {
      uint64_t linear, layer_size, layers, storage, count;
      in >> linear >> layer_size >> layers >> storage >> count;
      EXPECT_EQ(layout->linear, linear == 1) << described;
      EXPECT_EQ(layout->layer_size, layer_size) << described;
      EXPECT_EQ(layout->layer_count, layers) << described;
      EXPECT_EQ(texture_storage_size(*layout), storage) << described;
      EXPECT_EQ(layout->level_count, count) << described;
    } else if (kind == 'V') {
      uint32_t i;
      LevelLayout want;
      in >> i >> want.offset >> want.pitch >> want.rows >> want.depth >> want.gobs_per_block >> want.block_depth;
      // Has to be an ASSERT: the index comes from the model's text and is used on level_list in
      // the next line.
      ASSERT_LT(i, layout->level_count) << described;
      EXPECT_EQ(layout->level_list[i], want) << described << " level " << i;
    } else if (kind == 'O') {
      uint32_t level;
      uint64_t layer, x, y, z, want;
      in >> level >> layer >> x >> y >> z >> want;
      // The x and y passed here count blocks, not texels, which matters for the compressed
      // formats.
      EXPECT_EQ(texel_offset(*layout, level, layer, x, y, z), want) << described << ": " << line;
      ++offsets;
    }
  }
  EXPECT_EQ(descriptions, 600u);
  // Without this, a model that printed descriptions but hardly any offsets would let the test pass
  // with little compared.
  EXPECT_GT(offsets, 5000u);
}

// ---- The layout's own worked values ------------------------------------------------------------

TEST(TextureLayout, WorkedValues) {
  struct Case {
    const char* what;
    TextureDesc desc;
    uint64_t storage;
    std::vector<LevelLayout> first_levels;  // checked as far as given
    uint64_t layer_size;
    uint64_t layers;
  };
  // A level reads offset, pitch, rows, depth, gobs per block, block depth. For 1280x720 at 4 bytes
  // a texel the pitch is 5120; rows round up to a block of 16 gobs of 8 rows, so 720 becomes 768,
  // and 5120 * 768 is 3'932'160. The layered case pads 400 bytes to 448 and 100 rows to 128,
  // giving 57'344 for each of its 6 layers. The linear case pads 400 only to 416 and leaves its 50
  // rows alone.
  const Case cases[] = {
      {"1x1 format 37", desc_of(1, 1, 1, 1, 1, 37), 512, {{0, 64, 8, 1, 1, 1}}, 512, 1},
      {"1280x720", desc_of(1, 1280, 720, 1, 1, 37), 3'932'160, {{0, 5120, 768, 1, 16, 1}}, 3'932'160, 1},
      {"256x256 with 9 levels",
       desc_of(1, 256, 256, 1, 9, 37),
       351'232,
       {{0, 1024, 256, 1, 16, 1}, {262'144, 512, 128, 1, 16, 1}, {327'680, 256, 64, 1, 8, 1}, {344'064, 128, 32, 1, 4, 1}},
       351'232,
       1},
      {"256x256 format 65", desc_of(1, 256, 256, 1, 1, 65), 32'768, {{0, 512, 64, 1, 8, 1}}, 32'768, 1},
      {"3D 64x64x6", desc_of(2, 64, 64, 6, 1, 37), 131'072, {{0, 256, 64, 6, 8, 8}}, 131'072, 1},
      {"layered 100x100x6", desc_of(4, 100, 100, 6, 1, 37), 344'064, {{0, 448, 128, 1, 16, 1}}, 57'344, 6},
      {"linear 100x50", desc_of(1, 100, 50, 1, 1, 37, kLinearFlag), 20'800, {{0, 416, 50, 1, 1, 1}}, 20'800, 1},
  };
  for (const auto& c : cases) {
    const auto layout = compute_texture_layout(c.desc);
    ASSERT_TRUE(layout) << c.what;
    EXPECT_EQ(texture_storage_size(*layout), c.storage) << c.what;
    EXPECT_EQ(layout->layer_size, c.layer_size) << c.what;
    EXPECT_EQ(layout->layer_count, c.layers) << c.what;
    for (size_t i = 0; i < c.first_levels.size(); ++i) EXPECT_EQ(layout->level_list[i], c.first_levels[i]) << c.what;
  }
  const auto big = compute_texture_layout(desc_of(1, 256, 256, 1, 1, 37)).value();
  // Steps through one block of 4-byte texels. One texel right is 4 bytes, one row down 16 and two
  // rows 64. Eight rows down is the next gob, 512 bytes on. Sixteen texels right leaves the
  // 64-byte width of the block, so the offset jumps by 16 gobs of 512, which is 8192.
  const std::pair<std::pair<uint64_t, uint64_t>, uint64_t> blocks[] = {
      {{1, 0}, 4}, {{0, 1}, 16}, {{0, 2}, 64}, {{0, 8}, 512}, {{16, 0}, 8192}};
  for (const auto& [xy, offset] : blocks) EXPECT_EQ(texel_offset(big, 0, 0, xy.first, xy.second, 0), offset);
}

TEST(TextureLayout, RefusesWhatItDoesNotEstablish) {
  // Formats print in hexadecimal and level counts in decimal, so 150 reads 0x96. 33 is the first
  // level count refused.
  const std::pair<TextureDesc, std::string_view> cases[] = {
      {desc_of(1, 8, 8, 1, 1, 0), "texture format 0x0 is not established"},
      {desc_of(1, 8, 8, 1, 1, 150), "texture format 0x96 is not established"},
      {desc_of(1, 8, 8, 1, 1, 200), "texture format 0xc8 is not established"},
      {desc_of(1, 8, 8, 1, 33, 37), "texture of 33 levels is not established"},
      {desc_of(1, 8, 8, 1, 0xFFFFFFFF, 37), "texture of 4294967295 levels is not established"},
  };
  for (const auto& [desc, text] : cases) EXPECT_EQ(compute_texture_layout(desc).error().text(), text);
  // 32 levels are a texture; a linear one ignores the field.
  EXPECT_TRUE(compute_texture_layout(desc_of(1, 8, 8, 1, 32, 37)));
  EXPECT_TRUE(compute_texture_layout(desc_of(1, 8, 8, 1, 0xFFFFFFFF, 37, kLinearFlag)));
  // Each entry is block width, block height and bytes per block. The 3-byte format and the 12x12
  // blocks matter most, because their sizes are not powers of two and shifts cannot replace
  // division.
  const std::pair<uint32_t, FormatBlock> formats[] = {
      {121, {4, 4, 16}}, {134, {12, 12, 16}}, {135, {4, 4, 16}}, {142, {8, 8, 16}}, {25, {1, 1, 3}}, {75, {4, 4, 16}}};
  for (const auto& [id, block] : formats) {
    const auto info = format_block_info(id);
    ASSERT_TRUE(info) << id;
    EXPECT_EQ(info->width, block.width) << id;
    EXPECT_EQ(info->height, block.height) << id;
    EXPECT_EQ(info->bytes, block.bytes) << id;
  }
}

// ---- Region walks ------------------------------------------------------------------------------------

std::vector<std::pair<uint64_t, uint64_t>> expand(RegionBlocks walk, uint64_t bytes, uint64_t most = UINT64_MAX) {
  // Flattens the runs into one pair of storage offset and packed index per block. Inside a run
  // both advance together, the offset by the block size and the index by one. The walk is taken by
  // value, so a caller can expand the same one again with another limit.
  std::vector<std::pair<uint64_t, uint64_t>> entries;
  while (const auto run = walk.next(most)) {
    // An empty run would add no entry and so go unnoticed in the comparison; it is ruled out here.
    EXPECT_GE(run->blocks, 1u);
    for (uint64_t j = 0; j < run->blocks; ++j) entries.emplace_back(run->offset + j * bytes, run->index + j);
  }
  return entries;
}

TEST(RegionBlocks, RunsListEveryBlockInOrder) {
  struct Case {
    TextureDesc desc;
    uint32_t level;
    uint64_t layer;
    TexelRegion region;
  };
  const Case cases[] = {
      {desc_of(1, 200, 90, 1, 3, 37), 1, 0, {3, 5, 0, 97, 40, 1}},
      {desc_of(4, 64, 64, 5, 1, 25), 0, 1, {7, 1, 1, 50, 9, 3}},      // 3-byte blocks across 16-byte runs
      {desc_of(2, 40, 24, 9, 2, 46), 0, 0, {1, 2, 3, 30, 20, 5}},     // 16-byte blocks, 3D
      {desc_of(1, 120, 60, 1, 1, 66), 0, 0, {5, 9, 0, 101, 47, 1}},    // 4x4 blocks
      {desc_of(1, 300, 20, 1, 1, 41, kLinearFlag), 0, 0, {2, 3, 0, 250, 11, 1}},
  };
  for (const auto& c : cases) {
    const auto layout = compute_texture_layout(c.desc).value();
    // For a 3D texture z picks a slice inside the layout, while for other targets z is added to
    // the layer. The expected offsets below make the same choice.
    const bool is_3d = c.desc.target == kTarget3D;
    // Passes the size of level 0 even when the case walks level 1, so the bounds test is made
    // against the whole texture.
    auto walk = region_block_offsets(layout, c.level, c.layer, is_3d, c.desc.width, c.desc.height, c.region);
    ASSERT_TRUE(walk) << walk.error().text();
    std::vector<std::pair<uint64_t, uint64_t>> want;
    const uint64_t bw = layout.block_width, bh = layout.block_height;
    // Sizes round up to whole blocks: the 101x47 region with 4x4 blocks covers 26 columns and 12
    // rows.
    const uint64_t cols = (c.region.width + bw - 1) / bw, rows = (c.region.height + bh - 1) / bh;
    for (uint64_t s = 0; s < c.region.depth; ++s)
      for (uint64_t r = 0; r < rows; ++r)
        for (uint64_t i = 0; i < cols; ++i)
          want.emplace_back(texel_offset(layout, c.level, is_3d ? c.layer : c.layer + c.region.z + s,
                                         c.region.x / bw + i, c.region.y / bh + r, is_3d ? c.region.z + s : 0),
                            (s * rows + r) * cols + i);
    // Unlimited runs first, then runs of at most one block. Both have to list the same blocks in
    // the same order, row by row within a slice and slice by slice.
    EXPECT_EQ(expand(*walk, layout.bytes_per_block), want) << c.desc.format;
    EXPECT_EQ(expand(*walk, layout.bytes_per_block, 1), want) << c.desc.format;  // runs cut short
  }
}

TEST(RegionBlocks, EdgesEmptyRegionsAndRefusals) {
  const auto layout = compute_texture_layout(desc_of(1, 100, 100, 1, 1, 65)).value();  // 25x25 blocks
  const auto walk = [&](TexelRegion r) { return region_block_offsets(layout, 0, 0, false, 100, 100, r); };
  EXPECT_EQ(expand(walk({96, 96, 0, 4, 4, 1}).value(), 8).size(), 1u);
  EXPECT_EQ(expand(walk({0, 0, 0, 100, 100, 1}).value(), 8).size(), 625u);
  // 101 texels round up to 26 block columns, one more than the 25 of this texture.
  EXPECT_EQ(walk({0, 0, 0, 101, 4, 1}).error().text(), "region 101x4 at 0,0 runs outside a 100x100 texture");
  EXPECT_TRUE(walk({97, 3, 0, 4, 4, 1}));  // block column 24 is the last
  // Five texels from x = 97 need columns 24 and 25, and 25 does not exist. The case above ends at
  // texel 101 and still passes, because the bound is tested in blocks.
  EXPECT_EQ(walk({97, 3, 0, 5, 4, 1}).error().text(), "region 5x4 at 97,3 runs outside a 100x100 texture");
  // No columns or no rows: nothing, however many slices.
  EXPECT_TRUE(expand(walk({0, 0, 0, 0, 50, 1u << 31}).value(), 8).empty());
  EXPECT_TRUE(expand(walk({0, 0, 0, 50, 0, 1u << 31}).value(), 8).empty());
}

// ---- Handlers on a bare interpreter ---------------------------------------------------------------------

constexpr uint64_t kNvnTexMemory = 0x400000;
// The slots begin 64 KiB below the end of memory, so buffers placed at the edge have to stay near
// the last bytes.
constexpr uint64_t kSlotBase = 0x3F0000;
// kPool is only the key of the pool object. Its storage runs from 0x10000 up to 0x210000, clear of
// the small objects below it and of the transfer buffers at 0x300000.
constexpr uint64_t kPool = 0x100, kPoolStorage = 0x10000, kPoolSize = 0x200000;

class NvnTex : public testing::NvnHandlerCalls<kNvnTexMemory, kSlotBase> {
 protected:
  // Adds two pools directly to the memory state: kPool, whose GPU address equals its guest
  // address, and 0x200, which has an address above guest memory but no storage.
  void SetUp() override {
    NvnHandlerCalls::SetUp();
    // A failed ASSERT in the base only leaves the base's SetUp, so this has to be tested before
    // interp_ is used.
    if (HasFatalFailure()) return;
    interp_->hooks.extensions->with<NvnMemoryState>([](NvnMemoryState& s) {
      s.pools[kPool] = {kPoolStorage, kPoolSize, 0, kPoolStorage};
      s.pools[0x200] = {0, 0x10000, 0, kVirtualPoolBase};
    });
  }

  // No bounds check. mem(kNvnTexMemory) is one past the last byte and serves only as the end of a
  // range.
  uint8_t* mem(uint64_t address = 0) { return interp_->machine.memory.data() + address; }
  // A region is six 32-bit integers, x, y, z, width, height, depth, which makes the 24 bytes the
  // error texts speak of.
  void put_region(uint64_t at, std::array<int32_t, 6> region) { std::memcpy(mem(at), region.data(), 24); }
  // Stores the description without going through nvnTextureInitialize, so a test can also place
  // textures that a builder would have refused or whose storage runs out of memory.
  void texture(uint64_t address, TextureDesc desc, uint64_t pool = kPool, uint64_t offset = 0) {
    desc.memory_pool = pool;
    desc.memory_offset = offset;
    interp_->hooks.extensions->with<TextureFamilyState>([&](TextureFamilyState& s) { s.textures[address] = desc; });
  }
  // Gives the view one level and one layer; only the starting values vary between tests.
  void view(uint64_t address, uint32_t level, uint32_t layer) {
    ok("nvn:nvnTextureViewSetLevels", {address, level, 1});
    ok("nvn:nvnTextureViewSetLayers", {address, layer, 1});
  }

};

TEST_F(NvnTex, BuildersTexturesViewsAndPools) {
  constexpr uint64_t kBuilder = 0x500, kTexture = 0x600, kFresh = 0x700;
  // A builder that was never set answers with defaults, width 1 and format 0. The storage size
  // needs a layout, and format 0 has none, so that getter fails.
  EXPECT_EQ(ok("nvn:nvnTextureBuilderGetWidth", {kFresh}), 1u);
  EXPECT_EQ(ok("nvn:nvnTextureBuilderGetFormat", {kFresh}), 0u);
  EXPECT_EQ(err("nvn:nvnTextureBuilderGetStorageSize", {kFresh}),
            "nvnTextureBuilderGetStorageSize: texture format 0x0 is not established");
  ok("nvn:nvnTextureBuilderSetSize2D", {kBuilder, 0x1'0000'0500, 720});
  ok("nvn:nvnTextureBuilderSetFormat", {kBuilder, 37});
  EXPECT_EQ(ok("nvn:nvnTextureBuilderGetWidth", {kBuilder}), 1280u);  // low 32 bits
  // 1280 texels of 4 bytes by 768 padded rows, the same number as in the worked values.
  EXPECT_EQ(ok("nvn:nvnTextureBuilderGetStorageSize", {kBuilder}), 3'932'160u);
  EXPECT_EQ(ok("nvn:nvnTextureBuilderGetStorageAlignment", {kBuilder}), 512u);
  // Sets the width only: the height of 720 from the 2D call stays, and the storage size of the
  // texture below depends on it.
  ok("nvn:nvnTextureBuilderSetSize1D", {kBuilder, 64});
  EXPECT_EQ(ok("nvn:nvnTextureBuilderGetHeight", {kBuilder}), 720u);
  // The offset keeps all 64 bits, unlike the width above, of which only the low 32 count.
  ok("nvn:nvnTextureBuilderSetStorage", {kBuilder, kPool, 0x1'0000'0200});
  EXPECT_EQ(ok("nvn:nvnTextureBuilderGetMemoryOffset", {kBuilder}), 0x1'0000'0200u);
  ok("nvn:nvnTextureBuilderSetPackagedTextureData", {kBuilder, 99});
  // Names with no handling of their own are refused by name, not ignored, while the packaged-data
  // setter just above is accepted.
  EXPECT_EQ(err("nvn:nvnTextureBuilderSetMystery", {kBuilder, 1}), "nvnTextureBuilderSetMystery is not modelled");
  EXPECT_EQ(err("nvn:nvnTextureBuilderGetSwizzle", {kBuilder}), "nvnTextureBuilderGetSwizzle is not modelled");

  // Puts the offset back inside the pool before the texture is made from the builder.
  ok("nvn:nvnTextureBuilderSetStorage", {kBuilder, kPool, 0x200});
  EXPECT_EQ(ok("nvn:nvnTextureInitialize", {kTexture, kBuilder}), 1u);
  EXPECT_EQ(ok("nvn:nvnTextureGetTextureAddress", {kTexture}), kPoolStorage + 0x200);
  // 64 texels of 4 bytes give a pitch of 256, and the 720 rows are padded to 768.
  EXPECT_EQ(ok("nvn:nvnTextureGetStorageSize", {kTexture}), 256u * 768);
  EXPECT_EQ(ok("nvn:nvnTextureGetWidth", {kTexture}), 64u);
  EXPECT_EQ(err("nvn:nvnTextureGetSwizzle", {kTexture}), "nvnTextureGetSwizzle is not modelled");
  ok("nvn:nvnTextureBuilderSetDefaults", {kBuilder});
  EXPECT_EQ(ok("nvn:nvnTextureBuilderGetMemoryPool", {kBuilder}), 0u);
  // The defaults took the format away, so a layout can no longer be computed and the texture
  // cannot be initialized again.
  EXPECT_EQ(err("nvn:nvnTextureInitialize", {kTexture, kBuilder}),
            "nvnTextureInitialize: texture format 0x0 is not established");
  ok("nvn:nvnTextureFinalize", {kTexture});
  EXPECT_EQ(err("nvn:nvnTextureGetWidth", {kTexture}), "nvnTextureGetWidth on texture 0x600, which was never initialized");

  // View getters write what the setter recorded, skipping null outputs.
  constexpr uint64_t kView = 0x800, kOut = 0x900;
  std::memset(mem(kOut), 0xEE, 8);
  // A view without recorded levels returns 0 and writes nothing, so the 0xEE bytes stay. Once the
  // setter has run, the getter returns 1.
  EXPECT_EQ(ok("nvn:nvnTextureViewGetLevels", {kView, kOut, kOut + 4}), 0u);
  ok("nvn:nvnTextureViewSetLevels", {kView, 2, 3});
  EXPECT_EQ(ok("nvn:nvnTextureViewGetLevels", {kView, 0, kOut + 4}), 1u);
  // The first output was null, so its place keeps 0xEE; the count 3 lands in the second as a
  // 32-bit word.
  EXPECT_EQ(std::vector<uint8_t>(mem(kOut), mem(kOut + 8)), (std::vector<uint8_t>{0xEE, 0xEE, 0xEE, 0xEE, 3, 0, 0, 0}));
  EXPECT_EQ(err("nvn:nvnTextureViewGetLevels", {kView, kNvnTexMemory - 3, 0}),
            fmt::format("host write of 4 bytes at {:#x} is outside guest memory", kNvnTexMemory - 3));
  EXPECT_EQ(err("nvn:nvnTextureViewGetMystery", {kView}), "nvnTextureViewGetMystery is not modelled");

  // Descriptor pools and their handles.
  EXPECT_EQ(ok("nvn:nvnTexturePoolInitialize", {0xA00, 0x999, 0x40, 0x1'0000'0010}), 1u);
  // The size is taken from the low 32 bits of its argument, so 0x1'0000'0010 reads 0x10.
  EXPECT_EQ(ok("nvn:nvnTexturePoolGetSize", {0xA00}), 0x10u);
  EXPECT_EQ(ok("nvn:nvnTexturePoolGetMemoryOffset", {0xA00}), 0x40u);
  // The address holds a texture pool, and a sampler pool getter does not accept it.
  EXPECT_EQ(err("nvn:nvnSamplerPoolGetSize", {0xA00}), "nvnSamplerPoolGetSize on pool 0xa00, which was never initialized");
  ok("nvn:nvnSamplerPoolInitialize", {0xA00, 0x998, 0, 4});
  // One address holds at most one pool, whichever kind was initialized last. The sampler pool
  // replaced the texture pool here, so finalizing under the texture name removes it, as the next
  // getter shows.
  ok("nvn:nvnTexturePoolFinalize", {0xA00});
  EXPECT_EQ(err("nvn:nvnSamplerPoolGetMemoryPool", {0xA00}),
            "nvnSamplerPoolGetMemoryPool on pool 0xa00, which was never initialized");
  ok("nvn:nvnTexturePoolRegisterImage", {0xA00, 3, 0x111, 0});
  // Registers a texture at the index the image used. Registrations are keyed by pool and index, so
  // the later one stands.
  ok("nvn:nvnTexturePoolRegisterTexture", {0xA00, 3, 0x222, 0x333});
  interp_->hooks.extensions->with<TextureFamilyState>([](TextureFamilyState& s) {
    EXPECT_EQ(s.texture_registrations.at({0xA00, 3}).texture, 0x222u);
  });
  // A handle packs the texture index into the low 20 bits and the sampler index above them: 3 <<
  // 20 | 5 is 0x300005.
  EXPECT_EQ(ok("nvn:nvnDeviceGetTextureHandle", {0, 5, 3}), 0x300005u);
  // Both indices are cut to their fields. 0x100005 keeps 5 in 20 bits, and the sampler 0x1000
  // needs a 13th bit where only 12 are left, so it becomes 0.
  EXPECT_EQ(ok("nvn:nvnDeviceGetTextureHandle", {0, 0x100005, 0x1000}), 5u);
  EXPECT_EQ(ok("nvn:nvnDeviceGetSeparateSamplerHandle", {0, 0x123456}), 0x23456u);
}

// Distinct bytes written come back, land where the layout puts each block,
// and nothing else of guest memory changes.
TEST_F(NvnTex, TransfersRoundTrip) {
  struct Case {
    const char* what;
    TextureDesc desc;
    uint32_t level, layer;
    std::array<int32_t, 6> region;
    uint64_t row_stride = 0, image_stride = 0;
  };
  // Each case is there for a different path: linear storage, compressed blocks, slices, layers, a
  // lower level, texels of 2, 3 and 16 bytes, and explicit strides. Regions mostly start off the
  // block corners, so partial runs are covered too.
  const Case cases[] = {
      {"linear", desc_of(1, 100, 50, 1, 1, 37, kLinearFlag), 0, 0, {3, 2, 0, 20, 10, 1}},
      {"4x4 blocks", desc_of(1, 64, 64, 1, 1, 65), 0, 0, {4, 8, 0, 24, 16, 1}},
      {"3D", desc_of(2, 32, 32, 6, 1, 37), 0, 0, {1, 2, 1, 17, 9, 3}},
      {"layered", desc_of(4, 40, 40, 4, 1, 38), 0, 1, {5, 5, 1, 30, 20, 2}},
      {"mip 2", desc_of(1, 256, 256, 1, 9, 37), 2, 0, {8, 4, 0, 40, 30, 1}},
      {"strided", desc_of(4, 70, 33, 2, 1, 41), 0, 0, {3, 1, 0, 60, 30, 2}, 700, 30'000},
      {"3-byte texels", desc_of(1, 90, 20, 1, 1, 25), 0, 0, {1, 0, 0, 77, 19, 1}},
      {"16-byte texels", desc_of(1, 33, 17, 1, 1, 46), 0, 0, {0, 1, 0, 33, 16, 1}},
      {"bands of eight rows", desc_of(1, 200, 40, 1, 1, 37), 0, 0, {5, 0, 0, 150, 33, 1}},
      {"bands of 2-byte texels", desc_of(1, 300, 24, 1, 1, 5), 0, 0, {7, 8, 0, 281, 16, 1}, 640},
  };
  constexpr uint64_t kTexture = 0x1000, kView = 0x1100, kRegion = 0x1200, kData = 0x300000, kBack = 0x380000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Fills all of guest memory with one value, so a write to a wrong place shows in the full
    // comparison.
    std::memset(mem(), 0xA5, kNvnTexMemory);
    texture(kTexture, c.desc, kPool, 0x400);
    view(kView, c.level, c.layer);
    put_region(kRegion, c.region);
    const auto layout = compute_texture_layout(c.desc).value();
    const uint64_t b = layout.bytes_per_block;
    const uint64_t cols = (c.region[3] + layout.block_width - 1) / layout.block_width;
    const uint64_t rows = (c.region[4] + layout.block_height - 1) / layout.block_height;
    // A stride of 0 means tightly packed: a row is its blocks and nothing more, and an image is
    // the row stride times the rows. The test needs the resolved values to place the bytes itself.
    const uint64_t row_stride = c.row_stride ? c.row_stride : cols * b;
    const uint64_t image_stride = c.image_stride ? c.image_stride : row_stride * rows;
    // Scatters the index so that neighbouring bytes differ and swapped blocks are noticed. The
    // 0x40000 bytes end well before kBack.
    for (uint64_t i = 0; i < 0x40000; ++i) mem(kData)[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    // Copied after the pattern is in place, so want equals guest memory until place() changes it.
    std::vector<uint8_t> want(mem(), mem(kNvnTexMemory));
    const bool is_3d = c.desc.target == kTarget3D;
    // Repeats the transfer one block at a time on the copy, using texel_offset for the texture
    // side and plain strides for the packed side. It takes no shortcuts for runs, so it is an
    // independent answer for the handler's faster paths.
    const auto place = [&](uint8_t* image, uint64_t packed, bool into_texture) {
      for (uint64_t s = 0; s < static_cast<uint64_t>(c.region[5]); ++s)
        for (uint64_t r = 0; r < rows; ++r)
          for (uint64_t i = 0; i < cols; ++i) {
            // For the layered case the view starts at layer 1 and the region at z = 1, so its two
            // slices come from layers 2 and 3.
            const uint64_t off = texel_offset(layout, c.level, is_3d ? 0 : c.layer + c.region[2] + s,
                                              c.region[0] / layout.block_width + i,
                                              c.region[1] / layout.block_height + r, is_3d ? c.region[2] + s : 0);
            const uint64_t texel = kPoolStorage + 0x400 + off, data = packed + s * image_stride + r * row_stride + i * b;
            if (into_texture) std::memcpy(image + texel, image + data, b);
            else std::memcpy(image + data, image + texel, b);
          }
    };
    place(want.data(), kData, true);
    ASSERT_EQ(ok("nvn:nvnTextureWriteTexelsStrided", {kTexture, kView, kRegion, kData, c.row_stride, c.image_stride}), 0u);
    // Compares the whole of memory, so texels outside the region and the padding between levels
    // are covered along with the written ones.
    EXPECT_TRUE(std::equal(want.begin(), want.end(), mem())) << "after the write";
    // Read back from the expected image, to a second buffer. With explicit strides the gaps
    // between rows must keep the 0xA5 fill.
    place(want.data(), kBack, false);
    ASSERT_EQ(ok("nvn:nvnTextureReadTexelsStrided", {kTexture, kView, kRegion, kBack, c.row_stride, c.image_stride}), 0u);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), mem())) << "after the read";
  }
}

TEST_F(NvnTex, TransferFailures) {
  constexpr uint64_t kTexture = 0x1000, kView = 0x1100, kRegion = 0x1200, kData = 0x300000;
  texture(kTexture, desc_of(1, 16, 16, 1, 2, 37));
  texture(0x1010, desc_of(1, 16, 16, 1, 1, 37), 0x200);
  // A negative x counts as 0 and a depth of 0 as 1, so this region means four texels at the
  // origin. The error offsets below rely on that.
  put_region(kRegion, {-5, 0, 0, 4, 1, 0});
  const auto write = [&](uint64_t texture, uint64_t region, uint64_t data) {
    return err("nvn:nvnTextureWriteTexels", {texture, 0, region, data});
  };
  EXPECT_EQ(write(0x2000, kRegion, kData), "texel transfer on texture 0x2000, which was never initialized");
  EXPECT_EQ(write(0x1010, kRegion, kData), "texture 0x1010 has no CPU-visible storage");
  EXPECT_EQ(write(kTexture, kNvnTexMemory - 23, kData),
            fmt::format("host read of 24 bytes at {:#x} is outside guest memory", kNvnTexMemory - 23));
  // Four texels are read from 15 bytes before the end. Three fit; the fourth would start 3 bytes
  // before the end and go to storage offset 12, which are the two addresses in the text.
  EXPECT_EQ(write(kTexture, kRegion, kNvnTexMemory - 15),
            fmt::format("texel transfer at {:#x} or {:#x} is outside guest memory", kNvnTexMemory - 3, kPoolStorage + 12));
  // The blocks before the failing one were written.
  EXPECT_EQ(std::memcmp(mem(kPoolStorage), mem(kNvnTexMemory - 15), 12), 0);
  // The texture has levels 0 and 1, and the view asks for level 3.
  view(kView, 3, 0);
  EXPECT_EQ(err("nvn:nvnTextureReadTexels", {kTexture, kView, kRegion, kData}),
            "texel transfer on level 3 of a 2-level texture");
  // Layers past the count leave the storage at its last byte.
  view(kView, 0, 0);
  // The texture has a single layer, so the second slice starts at its storage size, 0x600, where
  // the check stops it.
  put_region(kRegion, {0, 0, 0, 16, 16, 2});
  EXPECT_EQ(err("nvn:nvnTextureWriteTexels", {kTexture, kView, kRegion, kData}), "texel transfer outside texture 0x1000");
  // A width of 0 makes the region empty. The call must return at once and not step through 2^30
  // slices.
  put_region(kRegion, {0, 0, 0, 0, 16, 1 << 30});
  EXPECT_EQ(ok("nvn:nvnTextureWriteTexels", {kTexture, 0, kRegion, kData}), 0u);
}

TEST_F(NvnTex, CopiesAndClears) {
  constexpr uint64_t kA = 0x1000, kB = 0x1010, kC = 0x1020, kViewMip = 0x1100;
  texture(kA, desc_of(1, 16, 16, 1, 2, 37), kPool, 0);  // 0x600 bytes
  texture(kB, desc_of(1, 16, 16, 1, 1, 61), kPool, 0x1000);
  texture(kC, desc_of(1, 16, 16, 1, 1, 41), kPool, 0x2000);
  for (int i = 0; i < 256; ++i) mem(kPoolStorage)[i] = static_cast<uint8_t>(i);
  // Builds a region as raw bytes, because these functions take the bytes a command captured and
  // not a guest pointer.
  const auto region = [](int32_t x, int32_t y, int32_t w, int32_t h, int32_t d = 1) {
    std::array<int32_t, 6> r{x, y, 0, w, h, d};
    std::vector<uint8_t> bytes(24);
    std::memcpy(bytes.data(), r.data(), 24);
    return bytes;
  };
  // A 37-to-61 copy moves the bits unchanged.
  ASSERT_TRUE(copy_texture_to_texture(*interp_, kB, 0, region(0, 0, 4, 4), kA, 0, region(0, 0, 4, 4)));
  for (uint64_t y = 0; y < 4; ++y)
    for (uint64_t x = 0; x < 4; ++x) {
      // One layout serves both textures: both store 4 bytes a texel at the same size, so a texel
      // has the same offset in each.
      const auto layout = compute_texture_layout(desc_of(1, 16, 16, 1, 1, 37)).value();
      const uint64_t off = texel_offset(layout, 0, 0, x, y, 0);
      EXPECT_EQ(std::memcmp(mem(kPoolStorage + 0x1000 + off), mem(kPoolStorage + off), 4), 0) << x << "," << y;
    }
  const auto copy_error = [&](uint64_t to, uint64_t to_view, std::vector<uint8_t> to_region, uint64_t from,
                              std::vector<uint8_t> from_region) {
    return copy_texture_to_texture(*interp_, to, to_view, to_region, from, 0, from_region).error().text();
  };
  // The formats appear in hexadecimal, source first: 37 is 0x25 and 41 is 0x29.
  EXPECT_EQ(copy_error(kC, 0, region(0, 0, 4, 4), kA, region(0, 0, 4, 4)),
            "a 0x25 texture cannot be copied block for block into a 0x29 one");
  // A copy does not scale, so both regions must have the same size. The text gives the source size
  // first.
  EXPECT_EQ(copy_error(kB, 0, region(0, 0, 4, 2), kA, region(0, 0, 4, 4)), "the copy's regions differ: 4x4x1 into 4x2x1");
  EXPECT_EQ(copy_error(kB, 0, {}, kA, region(0, 0, 4, 4)), "a copy needs a 24-byte destination region");
  EXPECT_EQ(copy_error(0x9999, 0, region(0, 0, 4, 4), kA, region(0, 0, 4, 4)),
            "copying into texture 0x9999, which was never initialized");
  // The region ends at x = 18 in a texture 16 wide.
  EXPECT_EQ(copy_error(kB, 0, region(14, 0, 4, 4), kA, region(0, 0, 4, 4)),
            "region 4x4 at 14,0 runs outside a 16x16 texture");
  view(kViewMip, 2, 0);
  EXPECT_EQ(copy_error(kA, kViewMip, region(0, 0, 4, 4), kB, region(0, 0, 4, 4)), "copy on level 2 of a 2-level texture");
  // A level-0-sized region on level 1, or layers past the count, stop at the
  // storage's end instead of writing the neighbour's bytes.
  view(kViewMip, 1, 0);
  std::vector<uint8_t> neighbour(mem(kPoolStorage + 0x600), mem(kPoolStorage + 0x1000));
  // Level 1 starts at 0x400 and has 0x200 bytes. A 16x16 region passes the size check, which uses
  // level 0, but needs 0x400 bytes, so the end of the storage has to stop it.
  EXPECT_EQ(copy_error(kA, kViewMip, region(0, 0, 16, 16), kB, region(0, 0, 16, 16)), "copy outside texture 0x1000");
  EXPECT_EQ(copy_error(kB, 0, region(0, 0, 16, 16, 2), kB, region(0, 0, 16, 16, 2)), "copy outside texture 0x1010");
  const std::vector<uint8_t> colour_f = [] {
    const float c[4] = {1.0f, 0.5f, 0.0f, 1.0f};
    std::vector<uint8_t> v(16);
    std::memcpy(v.data(), c, 16);
    return v;
  }();
  EXPECT_EQ(clear_texture(*interp_, kA, kViewMip, region(0, 0, 16, 16), colour_f, true).error().text(),
            "clear outside texture 0x1000");
  // The bytes from the end of kA to the start of kB must have survived the refused copies and the
  // refused clear.
  EXPECT_TRUE(std::equal(neighbour.begin(), neighbour.end(), mem(kPoolStorage + 0x600)));

  // Clears by format, float and integer colours.
  struct ClearCase {
    uint32_t format;
    std::array<uint32_t, 4> words;
    bool float_colour;
    std::array<uint8_t, 4> bytes;
  };
  const auto f = [](float v) { return std::bit_cast<uint32_t>(v); };
  // Colours are clamped, scaled and rounded to nearest: 0.5 * 255 is 127.5 and becomes 0x80, 0.002
  // becomes 1, and NaN becomes 0. Integer colours are clamped only, so 300 gives 0xFF. Format 156
  // stores blue first. In the last case 1023, 5 << 10, 1023 << 20 and 3 << 30 make 0xFFF017FF,
  // stored lowest byte first.
  const ClearCase clears[] = {
      {37, {f(1.0f), f(0.5f), f(0.0f), f(1.0f)}, true, {0xFF, 0x80, 0x00, 0xFF}},
      {156, {f(1.0f), f(0.5f), f(0.0f), f(1.0f)}, true, {0x00, 0x80, 0xFF, 0xFF}},
      {61, {f(1.0f), f(0.0f), f(0.0f), f(1.0f)}, true, {0xFF, 0x03, 0x00, 0xC0}},
      {37, {300, 7, 0, 255}, false, {0xFF, 0x07, 0x00, 0xFF}},
      {37, {f(NAN), f(-2.0f), f(2.0f), f(0.002f)}, true, {0x00, 0x00, 0xFF, 0x01}},
      {62, {2000, 5, 1023, 9}, false, {0xFF, 0x17, 0xF0, 0xFF}},
  };
  for (const auto& c : clears) {
    texture(0x1030, desc_of(1, 4, 4, 1, 1, c.format), kPool, 0x3000);
    std::vector<uint8_t> colour(16);
    std::memcpy(colour.data(), c.words.data(), 16);
    ASSERT_TRUE(clear_texture(*interp_, 0x1030, 0, region(1, 1, 2, 1), colour, c.float_colour));
    // Texel (1, 1) lies 4 bytes right and 16 bytes down, so at 0x14 from the start of the texture.
    EXPECT_EQ(std::vector<uint8_t>(mem(kPoolStorage + 0x3014), mem(kPoolStorage + 0x3018)),  // block (1, 1)
              std::vector<uint8_t>(c.bytes.begin(), c.bytes.end()))
        << c.format;
  }
  EXPECT_EQ(clear_texture(*interp_, kC, 0, region(0, 0, 1, 1), colour_f, true).error().text(),
            "clearing a 0x29 texture is not modelled");
  EXPECT_EQ(clear_texture(*interp_, kA, 0, {}, colour_f, true).error().text(), "a clear needs a 24-byte region");
  view(kViewMip, 5, 0);
  EXPECT_EQ(clear_texture(*interp_, kA, kViewMip, region(0, 0, 1, 1), colour_f, true).error().text(),
            "clear on level 5 of a 2-level texture");
}

TEST_F(NvnTex, NoStorageRefusesEveryTexelOperation) {
  texture(0x1000, desc_of(1, 4, 4, 1, 1, 37), 0x200);  // a pool without storage
  // An ordinary texture, so that in the copies below only the one without storage can be the cause
  // of the error.
  texture(0x1010, desc_of(1, 4, 4, 1, 1, 37));
  std::vector<uint8_t> region(24), colour(16);
  put_region(0x1200, {0, 0, 0, 1, 1, 1});
  std::memcpy(region.data(), mem(0x1200), 24);
  const std::string text = "texture 0x1000 has no CPU-visible storage";
  EXPECT_EQ(err("nvn:nvnTextureReadTexels", {0x1000, 0, 0x1200, 0x300000}), text);
  // Tried as destination and then as source, since each side of a copy finds its storage
  // separately.
  EXPECT_EQ(copy_texture_to_texture(*interp_, 0x1000, 0, region, 0x1010, 0, region).error().text(), text);
  EXPECT_EQ(copy_texture_to_texture(*interp_, 0x1010, 0, region, 0x1000, 0, region).error().text(), text);
  EXPECT_EQ(clear_texture(*interp_, 0x1000, 0, region, colour, true).error().text(), text);
  EXPECT_EQ(swap_texture_pixels(*interp_, 0x1000).error().text(), text);
}

TEST_F(NvnTex, WindowPictures) {
  texture(0x1000, desc_of(1, 2, 1, 1, 1, 37), kPool, 0);
  const uint8_t rgba[8] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
  std::memcpy(mem(kPoolStorage), rgba, 8);
  auto picture = swap_texture_pixels(*interp_, 0x1000);
  ASSERT_TRUE(picture) << picture.error().text();
  // The window wants blue first, so red and blue change places in each texel and alpha stays where
  // it is.
  EXPECT_EQ(picture->pixels, (Bytes{0x30, 0x20, 0x10, 0x40, 0x70, 0x60, 0x50, 0x80}));
  EXPECT_EQ(picture->width, 2u);
  // A size of 0 by 0 still yields one texel of pixels, while the reported width stays 0.
  texture(0x1010, desc_of(1, 0, 0, 1, 1, 61), kPool, 0x200);
  // Red is in the low 10 bits and alpha in the top 2, both at their maximum. As 8-bit blue, green,
  // red, alpha that is 00 00 FF FF.
  const uint32_t word = 0xC00003FF;
  std::memcpy(mem(kPoolStorage + 0x200), &word, 4);
  picture = swap_texture_pixels(*interp_, 0x1010);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->pixels, (Bytes{0x00, 0x00, 0xFF, 0xFF}));
  EXPECT_EQ(picture->width, 0u);

  // A 40x20 picture read row by row equals texel-by-texel conversion.
  texture(0x1020, desc_of(1, 40, 20, 1, 1, 156), kPool, 0x1000);
  for (int i = 0; i < 0x2000; ++i) mem(kPoolStorage + 0x1000)[i] = static_cast<uint8_t>(i * 7);
  picture = swap_texture_pixels(*interp_, 0x1020);
  ASSERT_TRUE(picture);
  // Format 156 already has the window's byte order, so each texel can be compared without
  // conversion. What is left to check is that rows are gathered from the right offsets.
  const auto layout = compute_texture_layout(desc_of(1, 40, 20, 1, 1, 156)).value();
  for (uint64_t y = 0; y < 20; ++y)
    for (uint64_t x = 0; x < 40; ++x)
      ASSERT_EQ(std::memcmp(picture->pixels.data() + (y * 40 + x) * 4,
                            mem(kPoolStorage + 0x1000 + texel_offset(layout, 0, 0, x, y, 0)), 4),
                0);

  const std::pair<TextureDesc, std::string> failures[] = {
      {desc_of(1, 8, 8, 1, 1, 65), "a 0x41 swap texture is compressed, which the window cannot show yet"},
      {desc_of(1, 8, 8, 1, 1, 41), "a 0x29 swap texture cannot be shown yet"},
      // Larger than guest memory: it fails at the first texel outside, reserving nothing.
      {desc_of(1, 0xFFFFFFFF, 0xFFFFFFFF, 1, 1, 37),
       fmt::format("the swap texture's storage at {:#x} is outside guest memory", kNvnTexMemory)},
  };
  for (const auto& [desc, text] : failures) {
    // Starts the texture 1 MiB before the end of guest memory, so the huge one is read for a while
    // before it meets the first address outside. The other two fail on their format before storage
    // matters.
    texture(0x1030, desc, kPool, kNvnTexMemory - kPoolStorage - 0x100000);
    EXPECT_EQ(swap_texture_pixels(*interp_, 0x1030).error().text(), text);
  }
  EXPECT_EQ(swap_texture_pixels(*interp_, 0x9000).error().text(), "texture 0x9000 was never initialized");
}

// ---- Command replay ---------------------------------------------------------------------------------------

using Commands = std::vector<std::pair<std::string, std::vector<uint64_t>>>;

class NvnReplay : public NvnTex {
 protected:
  // Records `commands` (proc name without "nvnCommandBuffer", x1...) into a new handle.
  uint64_t record(const Commands& commands) {
    // Every recording reuses the command buffer at 0x40. Initialize clears its open list, while
    // handles issued earlier keep theirs.
    ok("nvn:nvnCommandBufferInitialize", {0x40, 0});
    ok("nvn:nvnCommandBufferBeginRecording", {0x40});
    for (const auto& [name, args] : commands) {
      // The registers are set by hand, since call() takes an initializer list and cannot be given
      // a vector built at run time.
      auto& x = interp_->cpu.x;
      x = {};
      x[0] = 0x40;
      std::copy(args.begin(), args.end(), x.begin() + 1);
      const std::string key = "nvn:nvnCommandBuffer" + name;
      // The recorder finds the command's name through this slot, so a wrong pc would record a
      // different command.
      interp_->cpu.pc = interp_->hooks.host_functions.host_function_for(key).value();
      HleResult result;
      hle_handler<nvn_record_command>(result, *interp_);
      EXPECT_TRUE(result.is<HleResult::Ok>()) << name;
    }
    return ok("nvn:nvnCommandBufferEndRecording", {0x40});
  }
  // Writes the handles to guest memory at 0x2000, where the proc reads them as 8-byte values, and
  // returns the error text, or an empty string on success.
  std::string submit(std::vector<uint64_t> handles) {
    std::memcpy(mem(0x2000), handles.data(), handles.size() * 8);
    auto r = call("nvn:nvnQueueSubmitCommands", {0x30, handles.size(), 0x2000});
    return r.is<HleResult::Err>() ? r.as<HleResult::Err>().text : "";
  }
  // How often a command was replayed, summed over all submits of the test. A name that was never
  // replayed has no entry and counts as 0.
  uint64_t count(std::string_view name) {
    return interp_->hooks.extensions->with<NvnCommandLists>([&](NvnCommandLists& lists) {
      const auto found = lists.replay_counts.find(name);
      return found == lists.replay_counts.end() ? uint64_t{0} : found->second;
    });
  }
};

TEST_F(NvnReplay, BufferEffectsCountsAndFailures) {
  std::memcpy(mem(kPoolStorage + 0x100), "abcdefgh", 8);
  const uint64_t handle = record({
      {"ClearBuffer", {kPoolStorage, 6, 0x11223344}},
      {"CopyBufferToBuffer", {kPoolStorage + 0x100, kPoolStorage + 0x102, 6}},  // overlapping: a move
      {"ReportValue", {0xDEADBEEF, kPoolStorage + 0x200}},
      {"ReportValue", {1, 0x10}},  // outside every pool: no effect
      {"DrawArrays", {4, 0, 3}},
      {"DrawArrays", {4, 0, 3}},
      {"FenceSync", {0x77, 0, 0}},
  });
  EXPECT_EQ(submit({handle}), "");
  // Six bytes of a four-byte value, stored lowest byte first: the pattern starts again after 0x11
  // and stops halfway, and the seventh byte stays 0.
  EXPECT_EQ(std::vector<uint8_t>(mem(kPoolStorage), mem(kPoolStorage + 7)),
            (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11, 0x44, 0x33, 0x00}));
  // The ranges overlap by four bytes. Copying forward byte by byte would have repeated "ab" to the
  // end.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(mem(kPoolStorage + 0x100)), 8), "ababcdef");
  uint32_t report;
  std::memcpy(&report, mem(kPoolStorage + 0x200), 4);
  EXPECT_EQ(report, 0xDEADBEEFu);
  EXPECT_EQ(count("DrawArrays"), 2u);
  // Both reports count, also the one whose address is in no pool and which wrote nothing.
  EXPECT_EQ(count("ReportValue"), 2u);
  interp_->hooks.extensions->with<NvnMemoryState>([](NvnMemoryState& s) { EXPECT_TRUE(s.syncs.at(0x77)); });
  // A handle can be submitted again, and more than once in a single submit: two draws from before
  // and four now make six.
  EXPECT_EQ(submit({handle, handle}), "");
  EXPECT_EQ(count("DrawArrays"), 6u);

  // A failing command is not counted; the commands before it are, and keep their effects.
  const uint64_t failing = record({{"DrawArrays", {}}, {"SignalEvent", {0x5555, 1, 0, 0, 1}}, {"DrawArrays", {}}});
  // The draw before the signal is counted, which makes seven; the draw after it is never reached.
  EXPECT_EQ(submit({failing}), "signal of event 0x5555, which was never initialized");
  EXPECT_EQ(count("DrawArrays"), 7u);
  EXPECT_EQ(count("SignalEvent"), 0u);
  ok("nvn:nvnDeviceFinalizeCommandHandle", {0, handle});
  EXPECT_EQ(submit({handle}), fmt::format("submitted command handle {:#x} does not exist", handle));
  // The list's address is tested even when the count is 0, so a pointer beyond memory fails, while
  // the null pointer below is an ordinary address for a read of 0 bytes.
  EXPECT_EQ(err("nvn:nvnQueueSubmitCommands", {0x30, 0, kNvnTexMemory + 1}),
            fmt::format("host read of 0 bytes at {:#x} is outside guest memory", kNvnTexMemory + 1));
  EXPECT_EQ(ok("nvn:nvnQueueSubmitCommands", {0x30, 0, 0}), 0u);
}

// The effects the failure test does not show: captured uniforms, report
// counters, event signals, one-sided copies and writes past guest memory.
TEST_F(NvnReplay, EffectsReadAndWriteTheirGuestBytes) {
  constexpr uint64_t kEdgePool = 0x300, kEdge = kNvnTexMemory - 0x100;  // a pool running past guest memory
  // The pool claims 0x1000 bytes from 0x100 before the end of guest memory. Addresses past the end
  // therefore resolve through a pool and reach the guest-memory check, instead of being ignored as
  // belonging to none.
  interp_->hooks.extensions->with<NvnMemoryState>(
      [&](NvnMemoryState& s) { s.pools[kEdgePool] = {kEdge, 0x1000, 0, kEdge}; });
  ok("nvn:nvnEventBuilderSetStorage", {0x90, kPool, 0x500});
  ok("nvn:nvnEventInitialize", {0x98, 0x90});
  // Starts at 40 and not 0, so that adding 5 twice gives 50 and a plain store would give 5.
  const uint32_t start = 40;
  std::memcpy(mem(kPoolStorage + 0x500), &start, 4);
  std::memcpy(mem(0x6000), "WXYZ", 4);
  std::memcpy(mem(kPoolStorage + 0x600), "12345678", 8);
  const uint64_t handle = record({
      {"UpdateUniformBuffer", {kPoolStorage + 0x300, 64, 8, 4, 0x6000}},
      {"ReportCounter", {0, kPoolStorage + 0x400}},
      {"ReportCounter", {0, kPoolStorage + 0x410}},
      {"SignalEvent", {0x98, 1, 0, 0, 5}},
      {"SignalEvent", {0x98, 1, 0, 0, 5}},
      {"CopyBufferToBuffer", {kPoolStorage + 0x600, 0x10, 8}},  // the destination is in no pool
      {"CopyBufferToBuffer", {0x10, kPoolStorage + 0x600, 8}},
  });
  std::memcpy(mem(0x6000), "wxyz", 4);  // the uniforms were captured when recorded
  EXPECT_EQ(submit({handle}), "");
  // Offset 8 within the buffer at 0x300, hence 0x308.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(mem(kPoolStorage + 0x308)), 4), "WXYZ");
  // Two reports of 16 bytes, each a counter followed by a timestamp. The counter is always 0 here,
  // and the later timestamp may equal the earlier one.
  uint64_t reports[4];
  std::memcpy(reports, mem(kPoolStorage + 0x400), 32);
  EXPECT_EQ(reports[0], 0u);
  EXPECT_EQ(reports[2], 0u);
  EXPECT_GE(reports[1], 1'000'000'000u);  // one second at the clock's origin
  EXPECT_GE(reports[3], reports[1]);
  uint32_t word;
  std::memcpy(&word, mem(kPoolStorage + 0x500), 4);
  EXPECT_EQ(word, 50u);
  // A copy with only one side in a pool does nothing, in either direction, but both copies are
  // still counted.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(mem(kPoolStorage + 0x600)), 8), "12345678");
  EXPECT_EQ(count("CopyBufferToBuffer"), 2u);

  // A resolved range past guest memory fails with the guest-memory texts; a
  // copy's read is tested before anything is written.
  const std::pair<Commands, std::string> failures[] = {
      {{{"ClearBuffer", {kNvnTexMemory - 8, 16, 1}}},
       fmt::format("host write of 16 bytes at {:#x} is outside guest memory", kNvnTexMemory - 8)},
      {{{"ReportValue", {7, kNvnTexMemory - 2}}}, fmt::format("host write of 4 bytes at {:#x} is outside guest memory", kNvnTexMemory - 2)},
      {{{"CopyBufferToBuffer", {kNvnTexMemory - 4, kEdge, 8}}},
       fmt::format("host read of 8 bytes at {:#x} is outside guest memory", kNvnTexMemory - 4)},
      {{{"CopyBufferToBuffer", {kEdge, kNvnTexMemory - 4, 8}}},
       fmt::format("host write of 8 bytes at {:#x} is outside guest memory", kNvnTexMemory - 4)},
  };
  std::memset(mem(kEdge), 0x5A, 0x100);
  for (const auto& [commands, text] : failures) EXPECT_EQ(submit({record(commands)}), text);
  // The clear and the report begin on valid bytes, and those must be unchanged as well: a range is
  // tested as a whole before any of it is written.
  EXPECT_TRUE(std::all_of(mem(kEdge), mem(kNvnTexMemory), [](uint8_t b) { return b == 0x5A; }));
}

TEST_F(NvnReplay, NestingDepthAndFanOut) {
  // A handle calling itself fails after 9 levels; a chain of 8 below the submitted one succeeds.
  const uint64_t next = 0x7E0000000100;
  // The handle list is captured when the call is recorded, so the number of the handle about to be
  // issued is written to memory beforehand. The ASSERT below confirms the guess.
  std::memcpy(mem(0x3000), &next, 8);
  const uint64_t self = record({{"CallCommands", {1, 0x3000}}});
  ASSERT_EQ(self, next);
  EXPECT_EQ(submit({self}), "command handles nest deeper than 8");
  // The call never finished, so it is not counted at any of its levels.
  EXPECT_EQ(count("CallCommands"), 0u);
  std::vector<uint64_t> chain;
  for (int i = 0; i < 9; ++i) {
    // The first list of this chain gets the handle after next, so list i calls next + (i + 2) *
    // 0x100, the one recorded right after it. The ninth list only draws.
    const uint64_t called = next + (i + 2) * 0x100;  // the handle recorded next
    std::memcpy(mem(0x3100 + 8 * i), &called, 8);
    chain.push_back(record(i < 8 ? Commands{{"CopyCommands", {1, 0x3100 + 8 * uint64_t(i)}}} : Commands{{"DrawArrays", {}}}));
  }
  // The lists call each other by predicted numbers, so the test stops here if handles are not
  // issued in steps of 0x100.
  ASSERT_EQ(chain[1], chain[0] + 0x100);
  EXPECT_EQ(submit({chain[0]}), "");
  EXPECT_EQ(count("DrawArrays"), 1u);
  // Ten calls at each of 8 levels would be 10^8 replays: the submit stops past a million.
  std::vector<uint64_t> fan;
  for (int i = 0; i < 9; ++i) {
    // Ten handles are in use by now, one for the self-call and nine for the chain, so the first
    // list here is next + 10 * 0x100 and it calls the one after it.
    const uint64_t called = next + (11 + i) * 0x100;
    for (int j = 0; j < 10; ++j) std::memcpy(mem(0x4000 + 0x100 * i + 8 * j), &called, 8);
    fan.push_back(record(i < 8 ? Commands{{"CallCommands", {10, 0x4000 + 0x100 * uint64_t(i)}}} : Commands{}));
  }
  ASSERT_EQ(fan[1], fan[0] + 0x100);
  // The nesting is as deep as in the chain that succeeded, so only the total number of calls can
  // stop this submit.
  EXPECT_EQ(submit({fan[0]}), "command handles call each other more than 1000000 times in one submit");
}

TEST_F(NvnReplay, TextureCommands) {
  texture(0x1000, desc_of(1, 8, 8, 1, 1, 37), kPool, 0);
  const float colour[4] = {1.0f, 0.5f, 0.0f, 1.0f};
  const int32_t region[6] = {0, 0, 0, 2, 1, 1};
  std::memcpy(mem(0x5000), colour, 16);
  std::memcpy(mem(0x5100), region, 24);
  // The region and the colour are given as guest addresses, and their bytes are captured while
  // recording.
  const uint64_t clear = record({{"ClearTexture", {0x1000, 0, 0x5100, 0x5000, 0xF}}});
  EXPECT_EQ(submit({clear}), "");
  // The region is two texels wide and one high, so the first eight bytes hold the colour twice,
  // with 0.5 rounded to 0x80.
  EXPECT_EQ(std::vector<uint8_t>(mem(kPoolStorage), mem(kPoolStorage + 8)),
            (std::vector<uint8_t>{0xFF, 0x80, 0x00, 0xFF, 0xFF, 0x80, 0x00, 0xFF}));
  // A null region pointer was captured as nothing: the clear refuses it at replay.
  const uint64_t null_region = record({{"ClearTexturei", {0x1000, 0, 0, 0x5000, 0xF}}});
  // Recording accepted the command, as record() expects, and the error only comes out of the
  // submit.
  EXPECT_EQ(submit({null_region}), "a clear needs a 24-byte region");
}

}  // namespace
}  // namespace qv::boot
