/*
 * Tests how a module image is laid out from text, rodata and data bytes, which address ranges it
 * lets a caller read, and which entry points it yields. Layout, read and entry cases build the
 * image in memory with new_module_image, which does no linking; the folder cases write segment
 * files to a temporary directory and go through load_module_dir, which also fills in the link
 * warnings. The tabled cases print their inputs when a row fails.
 */
#include "qv-boot/loader/module_image.h"

#include <gtest/gtest.h>

#include "tests/support/byte_builder.h"
#include "tests/support/temp_dir.h"

namespace qv::boot {
namespace {

using test::put_u32;

Bytes zeros(size_t n) { return Bytes(n, 0); }

TEST(ModuleImage, SegmentBases) {
  struct Case {
    size_t text, rodata;
    uint64_t rodata_base, data_base;
  } cases[] = {
      {8, 0, 4096, 4096},      {4096, 0, 4096, 4096}, {4097, 0, 8192, 8192},
      {4100, 1, 8192, 12288},  {0, 4096, 0, 4096},    {12, 5000, 4096, 12288},
  };
  // Each base is the end of the segment before, rounded up to 4096. Text of 4100 bytes puts rodata
  // at 8192, and its one byte ends at 8193, so data starts at 12288. An empty segment takes no
  // page, so the next one shares its base.
  for (const auto& c : cases) {
    auto image = new_module_image("m", zeros(c.text), zeros(c.rodata), zeros(3));
    EXPECT_EQ(image.rodata_base, c.rodata_base) << c.text << " " << c.rodata;
    EXPECT_EQ(image.data_base, c.data_base) << c.text << " " << c.rodata;
    EXPECT_FALSE(image.bss_start);
    EXPECT_TRUE(image.link.warnings.empty());
  }
}

TEST(ModuleImage, SegmentReadRule) {
  Bytes text = zeros(16), rodata = zeros(16), data = zeros(16);
  text[15] = 0x11;
  rodata[0] = 0x22;
  data[15] = 0x33;
  auto image = new_module_image("m", text, rodata, data);
  struct Case {
    uint64_t address, n;
    int first;  // -1: unreadable
  } cases[] = {
      {15, 1, 0x11},         {12, 4, 0},            {13, 4, -1},  // never straddles the text end
      {16, 1, -1},           {4096, 1, 0x22},       {4096 + 12, 4, 0}, {4096 + 13, 4, -1},
      {8192 + 15, 1, 0x33},  {8192 + 16, 1, -1},    {0, 0, -1},
      {0xffffffffffffffff, 2, -1},
  };
  // A read must lie inside one segment: 12+4 ends exactly at 16 and passes, 13+4 does not. A
  // length of 0 reads nothing, and the last row would wrap round to address 1 if start and length
  // were simply added.
  for (const auto& c : cases) {
    auto bytes = image.read(c.address, c.n);
    if (c.first < 0) {
      EXPECT_FALSE(bytes) << std::hex << c.address << "+" << c.n;
    } else {
      ASSERT_TRUE(bytes) << std::hex << c.address << "+" << c.n;
      EXPECT_EQ((*bytes)[0], c.first);
    }
  }
  // Empty data reads nothing even at its base.
  EXPECT_FALSE(new_module_image("m", zeros(4), {}, {}).read(4096, 1));
}

TEST(ModuleImage, LoadsSegmentFolders) {
  test::TempDir dir;
  test::write_file(dir / "game" / "text.bin", zeros(8));
  auto image = load_module_dir(dir / "game");
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(image->name, "game");
  EXPECT_TRUE(image->rodata.empty());
  EXPECT_TRUE(image->data.empty());
  EXPECT_EQ(image->rodata_base, 4096u);
  EXPECT_EQ(image->data_base, 4096u);
  EXPECT_EQ(image->link.warnings, std::vector<std::string>{"no MOD0 structure in .rodata"});
  // No export is known and 8 bytes of text cannot hold a module header, so the single entry falls
  // back to address 0.
  const auto entries = entry_points(*image);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "module entry");
  EXPECT_EQ(entries[0].address, 0u);

  // Appending an empty component leaves a trailing separator, which makes the path's own
  // filename() empty; the module name must still come out as the folder's.
  auto trailing = load_module_dir(dir.path() / "game" / "");
  ASSERT_TRUE(trailing);
  EXPECT_EQ(trailing->name, "game");
}

TEST(ModuleImage, LoadFailures) {
  test::TempDir dir;
  test::write_file(dir / "odd" / "text.bin", zeros(6));
  test::write_file(dir / "rodir" / "text.bin", zeros(8));
  // A directory sits where the file should be. That is a read failure, unlike an absent
  // rodata.bin, which just gives an empty segment.
  std::filesystem::create_directories(dir / "rodir" / "rodata.bin");
  std::filesystem::create_directories(dir / "empty");

  auto odd = load_module_dir(dir / "odd");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().text(), "text segment length 6 is not a multiple of 4 words");
  auto segments = image_from_segments("odd", zeros(6), {}, {});
  ASSERT_FALSE(segments);
  EXPECT_EQ(segments.error().text(), "text segment length 6 is not a multiple of 4");

  auto rodir = load_module_dir(dir / "rodir");
  ASSERT_FALSE(rodir);
  EXPECT_EQ(rodir.error().outer(), fmt::format("reading {}", (dir / "rodir" / "rodata.bin").string()));

  auto missing = load_module_dir(dir / "empty");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().outer(), fmt::format("reading {}", (dir / "empty" / "text.bin").string()));
  EXPECT_EQ(missing.error().text().find("opening"), std::string::npos) << missing.error().text();
}

TEST(ModuleImage, ModuleEntry) {
  // Text of 68 bytes whose first word is no instruction and whose second points into rodata.
  auto text_with = [](size_t size, uint32_t first, uint32_t second) {
    Bytes t = zeros(size);
    put_u32(t, 0, first);
    put_u32(t, 4, second);
    return t;
  };
  // The entry is 0x40 when text is longer than 64 bytes, its first word is no instruction and its
  // second lies in rodata, here [4096, 4112). Otherwise it is 0.
  struct Case {
    size_t text;
    uint32_t first, second;
    uint64_t entry;
  } cases[] = {
      {68, 0, 4096, 0x40},
      {68, 0, 4096 + 15, 0x40},
      {68, 0, 4096 + 16, 0},         // rodata end: outside
      {68, 0, 4095, 0},
      {64, 0, 4096, 0},              // too short
      {68, 0x14000010, 4096, 0},     // a branch is code
  };
  for (const auto& c : cases) {
    auto image = new_module_image("m", text_with(c.text, c.first, c.second), zeros(16), {});
    const auto entries = entry_points(image);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].address, c.entry) << c.text << " " << std::hex << c.first << " " << c.second;
  }

  auto image = new_module_image("m", zeros(8), {}, {});
  // The three results are not these three rows: the second nnMain is dropped and the module entry
  // is added. Their order is fixed too, with nninitStartup ahead of nnMain whatever the table
  // order.
  image.link.exports = {{"nnMain", 0x10, 0, 2}, {"nninitStartup", 0x20, 0, 2}, {"nnMain", 0x30, 0, 2}};
  const auto entries = entry_points(image);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "nninitStartup");
  EXPECT_EQ(entries[0].address, 0x20u);
  EXPECT_EQ(entries[2].name, "nnMain");
  EXPECT_EQ(entries[2].address, 0x10u);  // the first of two
}

}  // namespace
}  // namespace qv::boot
