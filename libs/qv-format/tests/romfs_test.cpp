/*
 * Wraps a small four-file RomFS in a data NCA, lets a callback damage the image or its file-system
 * header, and checks what the tree reader makes of it. The intact image must list its paths in
 * order, damaged tables must end in an exact error text, and unusual but valid layouts must still
 * be read. The listings go through list_damaged, which builds, damages, writes and reads back one
 * NCA, then returns the tree or the first error. The damages find their targets through the
 * RomfsLayout that build_romfs fills in.
 */
#include "qv-format/romfs.h"

#include <functional>

#include <gtest/gtest.h>

#include "tests/support/error_text.h"
#include "tests/support/package_writer.h"
#include "tests/support/temp_dir.h"

namespace {

using qv::Bytes;
using qv::test::NamedBytes;
using qv::test::RomfsLayout;

// Where a damage goes: the RomFS image (with its layout) and the section's
// file-system header.
using Damage = std::function<void(Bytes& image, const RomfsLayout& l, Bytes& fs_header)>;

// The damages rely on this order when they index file_offsets: 0 and 1 are the two files chained
// in folder a, 2 is the file in b, and 3 is "top" in the root.
const std::vector<NamedBytes> kFiles = {{"a/x.bin", qv::test::bytes_of("xx")},
                                        {"a/y.bin", qv::test::bytes_of("yyy")},
                                        {"b/z.bin", qv::test::bytes_of("z")},
                                        {"top", qv::test::bytes_of("t")}};

// Lists the RomFS of a data NCA built from kFiles after `damage`.
qv::Result<qv::format::RomfsTree> list_damaged(const Damage& damage) {
  qv::test::TempDir dir;
  RomfsLayout layout;
  Bytes image = qv::test::build_romfs(kFiles, &layout);
  // Taken from the intact image, so that a damage can edit the header too. The section is built
  // again from the damaged image below, and this header then replaces the new one; without that,
  // edits to the header would be lost.
  Bytes fs_header = qv::test::romfs_section(image).fs_header;
  damage(image, layout, fs_header);  // keeps the image's size, so the header still fits it
  auto section = qv::test::romfs_section(image);
  section.fs_header = fs_header;
  qv::test::NcaLayout contents;
  contents.content_type = 4;
  contents.sections.push_back(section);
  Bytes nca = qv::test::build_nca(contents);
  qv::test::write_file(dir / "d.nca", nca);
  auto file = qv::File::open(dir / "d.nca");
  auto info = qv::format::read_nca_header(*file, "d.nca", 0, nca.size());
  // A refusal of the header and a refusal of the tables reach the caller in the same form, so a
  // case gives only the text it expects.
  if (!info) return std::unexpected(info.error());
  return qv::format::read_romfs_tree(*file, *info);
}

// Both helpers write little-endian at a byte offset from the start of the buffer; the caller must
// leave room there for the whole value.
void romfs_put32(Bytes& b, uint64_t at, uint32_t v) { qv::store_le<uint32_t>(b.data() + at, v); }
void romfs_put64(Bytes& b, uint64_t at, uint64_t v) { qv::store_le<uint64_t>(b.data() + at, v); }

TEST(Romfs, ListsTheTreeSortedByPath) {
  auto rows = list_damaged([](Bytes&, const RomfsLayout&, Bytes&) {});
  ASSERT_TRUE(rows) << rows.error().text();
  std::vector<std::string> names;
  for (const auto& r : *rows) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a/x.bin", "a/y.bin", "b/z.bin", "top"}));
  // Row 1 is a/y.bin: its 3 bytes differ from the sizes of the rows beside it (2 and 1), so a
  // shifted row would show.
  EXPECT_EQ((*rows)[1].size, 3u);
}

TEST(Romfs, DirectoryAndFileLoopsEndWithAnError) {
  // Directory offsets in path order: root "", "a", "b".
  struct Case {
    const char* what;
    Damage damage;
    std::string text;
  };
  // In a directory entry +4 is the next sibling, +8 the first child and +12 the first file; in a
  // file entry +4 is the next file. Each link is an offset from the start of its own table, and
  // the root sits at 0, so a child link of 0 leads back to the root.
  const std::vector<Case> cases = {
      {"root is its own first child",
       [](Bytes& im, const RomfsLayout& l, Bytes&) { romfs_put32(im, l.dir_table + 8, 0); },
       "the RomFS in d.nca has a directory loop"},
      {"a child points back to the root",
       [](Bytes& im, const RomfsLayout& l, Bytes&) { romfs_put32(im, l.dir_table + l.dir_offsets[1] + 8, 0); },
       "the RomFS in d.nca has a directory loop"},
      {"a sibling chain that cycles",
       [](Bytes& im, const RomfsLayout& l, Bytes&) {
         // Folder b was the last sibling; now it leads back to a, and following the links gives a,
         // b, a, b without end.
         romfs_put32(im, l.dir_table + l.dir_offsets[2] + 4, l.dir_offsets[1]);
       },
       "the RomFS in d.nca has a directory loop"},
      {"a directory that is its own sibling",
       [](Bytes& im, const RomfsLayout& l, Bytes&) {
         romfs_put32(im, l.dir_table + l.dir_offsets[2] + 4, l.dir_offsets[2]);
       },
       "the RomFS in d.nca has a directory loop"},
      {"a file chain that cycles",
       [](Bytes& im, const RomfsLayout& l, Bytes&) {
         romfs_put32(im, l.file_table + l.file_offsets[1] + 4, l.file_offsets[0]);
       },
       "the RomFS in d.nca has a file loop"},
      {"two folders sharing a file chain",
       [](Bytes& im, const RomfsLayout& l, Bytes&) {
         // No chain is circular here: b's first file becomes a/x.bin, which folder a already
         // lists. Meeting a file entry a second time counts as a loop as well.
         romfs_put32(im, l.dir_table + l.dir_offsets[2] + 12, l.file_offsets[0]);
       },
       "the RomFS in d.nca has a file loop"},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::test::error_text(list_damaged(c.damage)), c.text) << c.what;
}

// An empty directory table passes the check of the tables' bounds and fails one step later,
// because the root's own entry has to lie inside it.
TEST(Romfs, BadTablesGiveTheirTexts) {
  struct Case {
    const char* what;
    Damage damage;
    std::string text;
  };
  // The values just below 2^64 test the additions: a file table at ~0ull - 2 with n bytes would
  // end at n - 3 after wrapping, which looks like a place inside the section. In the image header
  // 0x18 and 0x20 are the directory table's offset and size, 0x38 the file table's offset and 0x48
  // the start of the file data.
  const std::vector<Case> cases = {
      {"data level far past the section",
       [](Bytes&, const RomfsLayout&, Bytes& h) { romfs_put64(h, 0x18 + 24 * 5, 0x100000); },
       "the RomFS in d.nca is outside its section"},
      {"data level offset wraps",
       [](Bytes&, const RomfsLayout&, Bytes& h) { romfs_put64(h, 0x18 + 24 * 5, ~0ull - 0x20); },
       "the RomFS in d.nca is outside its section"},
      {"directory table past the section",
       [](Bytes& im, const RomfsLayout&, Bytes&) { romfs_put64(im, 0x20, 0x100000); },
       "the RomFS tables in d.nca are inconsistent"},
      {"file table offset wraps",
       [](Bytes& im, const RomfsLayout&, Bytes&) { romfs_put64(im, 0x38, ~0ull - 2); },
       "the RomFS tables in d.nca are inconsistent"},
      {"file data offset past the section",
       [](Bytes& im, const RomfsLayout&, Bytes&) { romfs_put64(im, 0x48, 0x100000); },
       "the RomFS tables in d.nca are inconsistent"},
      {"empty directory table",
       [](Bytes& im, const RomfsLayout&, Bytes&) { romfs_put64(im, 0x20, 0); },
       "a RomFS directory is outside its table in d.nca"},
      {"child past the directory table",
       [](Bytes& im, const RomfsLayout& l, Bytes&) { romfs_put32(im, l.dir_table + 8, static_cast<uint32_t>(l.dir_size)); },
       "a RomFS directory is outside its table in d.nca"},
      {"directory name past its table",
       [](Bytes& im, const RomfsLayout& l, Bytes&) { romfs_put32(im, l.dir_table + l.dir_offsets[2] + 0x14, 0xFFFFFFF0); },
       "a RomFS name is outside its table in d.nca"},
      {"file past the file table",
       [](Bytes& im, const RomfsLayout& l, Bytes&) {
         // The entry starts inside the table, but only 8 bytes remain, fewer than the 0x20 that
         // come before a file's name.
         romfs_put32(im, l.dir_table + 12, static_cast<uint32_t>(l.file_size - 8));
       },
       "a RomFS file is outside its table in d.nca"},
      {"file name past its table",
       [](Bytes& im, const RomfsLayout& l, Bytes&) { romfs_put32(im, l.file_table + l.file_offsets[3] + 0x1C, 0x1000); },
       "a RomFS name is outside its table in d.nca"},
      {"file data past the section",
       [](Bytes& im, const RomfsLayout& l, Bytes&) { romfs_put64(im, l.file_table + l.file_offsets[3] + 0x10, 0x100000); },
       "a RomFS file in d.nca runs past its section"},
      {"file size overflows",
       [](Bytes& im, const RomfsLayout& l, Bytes&) { romfs_put64(im, l.file_table + l.file_offsets[3] + 0x10, ~0ull); },
       "a RomFS file in d.nca runs past its section"},
      {"file offset overflows",
       [](Bytes& im, const RomfsLayout& l, Bytes&) { romfs_put64(im, l.file_table + l.file_offsets[3] + 0x08, ~0ull - 1); },
       "a RomFS file in d.nca runs past its section"},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::test::error_text(list_damaged(c.damage)), c.text) << c.what;
}

TEST(Romfs, LevelsAndLayoutEdges) {
  // No level with a size: no RomFS at all; a level count of 0 likewise.
  auto no_levels = list_damaged([](Bytes&, const RomfsLayout&, Bytes& h) {
    // A level takes 24 bytes, its offset at 0x18 + 24 * k and its size 8 bytes later, so this
    // clears sizes and leaves the offsets alone.
    for (int k = 0; k < 8; ++k) romfs_put64(h, 0x20 + 24 * k, 0);
  });
  ASSERT_TRUE(no_levels);
  EXPECT_TRUE(no_levels->empty());
  auto zero_count = list_damaged([](Bytes&, const RomfsLayout&, Bytes& h) { romfs_put32(h, 0x14, 0); });
  ASSERT_TRUE(zero_count);
  EXPECT_TRUE(zero_count->empty());

  // Tables placed before the file data (the older order) are read as well.
  auto moved = list_damaged([](Bytes& im, const RomfsLayout& l, Bytes&) {
    // Copy the metadata tables into the gap between the header and the data at 0x200.
    std::memmove(im.data() + 0x60, im.data() + l.dir_table, l.dir_size);
    // The file table follows the directory table directly. Both must fit in the 0x200 - 0x60 = 416
    // bytes of the gap, or they would overwrite file data. Their sizes stay the same, so only the
    // two offsets in the header change.
    std::memmove(im.data() + 0x60 + l.dir_size, im.data() + l.file_table, l.file_size);
    romfs_put64(im, 0x18, 0x60);
    romfs_put64(im, 0x38, 0x60 + l.dir_size);
  });
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->size(), 4u);

  // A file of size 0 that ends exactly at the section's end is accepted.
  auto at_end = list_damaged([](Bytes& im, const RomfsLayout& l, Bytes&) {
    uint64_t section_rest = im.size() - 0x200;  // the image is the last part of its section
    // File offsets count from the data at 0x200, and the section's end is the image size rounded
    // up to 0x200. For an image of 0x750 bytes the rest is 0x550 and the padding 0xB0, giving
    // 0x600, which is 0x800 from the image's start. The outer remainder makes the padding 0 when
    // the size is already a multiple.
    romfs_put64(im, l.file_table + l.file_offsets[3] + 0x08, section_rest + (0x200 - im.size() % 0x200) % 0x200);
    romfs_put64(im, l.file_table + l.file_offsets[3] + 0x10, 0);
  });
  ASSERT_TRUE(at_end) << at_end.error().text();
}

}  // namespace
