/*
 * Builds PFS0 and HFS0 partitions byte by byte and checks the entries or the error text that the
 * two readers return. The bytes go through a real file, because the readers take an open file, the
 * header's offset and the end of the region. The two formats share the position of the count and
 * string table size, but differ in entry size and in the wording of their errors. Damage is
 * applied to an otherwise valid partition, so one field at a time is responsible for a failure.
 */
#include "qv-format/pfs0.h"

#include <gtest/gtest.h>

#include "tests/support/error_text.h"
#include "tests/support/package_writer.h"
#include "tests/support/temp_dir.h"

namespace {

using qv::Bytes;
using qv::format::PartitionEntry;
using qv::test::NamedBytes;

// Each call replaces part.bin, so a test finishes with one file before it opens the next.
qv::File open_bytes(const qv::test::TempDir& dir, const Bytes& bytes) {
  qv::test::write_file(dir / "part.bin", bytes);
  return *qv::File::open(dir / "part.bin");
}

void put32(Bytes& b, size_t at, uint32_t v) { qv::store_le<uint32_t>(b.data() + at, v); }
void pfs0_put64(Bytes& b, size_t at, uint64_t v) { qv::store_le<uint64_t>(b.data() + at, v); }

TEST(Pfs0, ReadsEntriesWithAbsoluteOffsets) {
  qv::test::TempDir dir;
  std::vector<NamedBytes> files = {{"main", qv::test::byte_noise(100, 1)},
                                   {"empty", {}},
                                   {"\xC3\xA9t\xFF", qv::test::bytes_of("x")}};
  Bytes prefix(0x30, 0xEE);  // the partition sits inside a larger file
  Bytes part = qv::test::build_pfs0(files);
  Bytes all = prefix;
  all.insert(all.end(), part.begin(), part.end());
  auto file = open_bytes(dir, all);

  // The last argument is the absolute end of the region and not its length, so it includes the
  // 0x30 bytes of prefix.
  auto rows = qv::format::read_pfs0(file, 0x30, all.size());
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].name, "main");
  EXPECT_EQ((*rows)[2].name, "\xC3\xA9t\xEF\xBF\xBD");  // invalid UTF-8 becomes U+FFFD
  // The offset is used as it stands, without adding the prefix or the header size, which shows
  // that the reader has already done so.
  EXPECT_EQ(*file.read_exact_at((*rows)[0].offset, 100), files[0].data);
  EXPECT_EQ((*rows)[1].size, 0u);
  // An empty entry at the very end of the region is accepted.
  EXPECT_EQ((*rows)[2].offset + 1, all.size());

  // The HFS0 magic is accepted by the PFS0 reader, with 24-byte entries.
  Bytes as_hfs = part;
  // Just the magic changes and the table keeps its PFS0 layout, so getting three entries shows
  // that the entry size follows the reader called and not the magic found.
  std::memcpy(as_hfs.data(), "HFS0", 4);
  auto hfs_file = open_bytes(dir, as_hfs);
  auto rows2 = qv::format::read_pfs0(hfs_file, 0, as_hfs.size());
  ASSERT_TRUE(rows2);
  EXPECT_EQ(rows2->size(), 3u);
}

TEST(Hfs0, ReadsEntriesAndHeaderSize) {
  qv::test::TempDir dir;
  std::vector<NamedBytes> files = {{"secure", qv::test::byte_noise(64, 7)}, {"secure", qv::test::bytes_of("dup")}};
  Bytes part = qv::test::build_hfs0(files);
  auto file = open_bytes(dir, part);
  auto hfs = qv::format::read_hfs0(file, 0, part.size());
  ASSERT_TRUE(hfs) << hfs.error().text();
  ASSERT_EQ(hfs->entries.size(), 2u);  // duplicate names are all returned
  EXPECT_EQ(hfs->entries[1].name, "secure");
  EXPECT_EQ(hfs->header_offset, 0u);
  // The two files hold 64 + 3 = 67 bytes, so the header size covers everything before the first
  // data byte: the fixed part, the entries and the string table.
  EXPECT_EQ(hfs->header_size, part.size() - 67);
  EXPECT_EQ(*file.read_exact_at(hfs->entries[1].offset, 3), qv::test::bytes_of("dup"));

  Bytes empty = qv::test::build_hfs0({});
  auto empty_file = open_bytes(dir, empty);
  auto none = qv::format::read_hfs0(empty_file, 0, empty.size());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->entries.empty());
  // With no entries and no names, the fixed 16 bytes are all that is left.
  EXPECT_EQ(none->header_size, 16u);
}

TEST(Partition, NameWithoutTerminatorRunsToTheTableEnd) {
  qv::test::TempDir dir;
  // One entry, a 4-byte string table "abcd" with no NUL, then name offset 4 in a second entry.
  Bytes b(16 + 48 + 4, 0);
  std::memcpy(b.data(), "PFS0", 4);
  // The count is at 4 and the string table size at 8. Two 24-byte entries follow the 16-byte
  // header, which puts the table at 16 + 48 = 64.
  put32(b, 4, 2);
  put32(b, 8, 4);
  put32(b, 16 + 16, 0);
  // The second entry starts at 40 and its name offset is 16 further on. The value 4 equals the
  // table size, so it points just past the last character: that is still accepted and gives an
  // empty name, while a larger offset is an error.
  put32(b, 16 + 24 + 16, 4);
  std::memcpy(b.data() + 64, "abcd", 4);
  auto file = open_bytes(dir, b);
  auto rows = qv::format::read_pfs0(file, 0, b.size());
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_EQ((*rows)[0].name, "abcd");
  EXPECT_EQ((*rows)[1].name, "");

  // No string table at all: every name is empty.
  Bytes bare(16 + 24, 0);
  std::memcpy(bare.data(), "HFS0", 4);
  // The table size stays 0, so the name offset of 0 is again equal to the size and passes by the
  // same rule.
  put32(bare, 4, 1);
  auto bare_file = open_bytes(dir, bare);
  auto bare_rows = qv::format::read_pfs0(bare_file, 0, bare.size());
  ASSERT_TRUE(bare_rows) << bare_rows.error().text();
  EXPECT_EQ((*bare_rows)[0].name, "");
}

// One damaged field per row; the file is a PFS0 (or HFS0) of two small files.
struct BadCase {
  // The damage function edits the finished partition in place and may also resize it. The offset
  // is where the reader is told to look for the header, and it stays 0 unless the row tests that
  // position itself.
  const char* what;
  bool hfs0;
  std::function<void(Bytes&)> damage;
  uint64_t at = 0;
  std::string text;
};

TEST(Partition, BadInputGivesItsText) {
  // In both formats an entry begins with the data offset, has the size at +8 and the name offset
  // at +16, so the rows use the same distances for either.
  const size_t pfs_e = 16, hfs_e = 16;  // first entry
  // A count of 1000000 is refused for its value alone, while 999999 passes the HFS0 limit and
  // fails because its entries do not fit. The rows with values near the 64-bit maximum make offset
  // plus size, or base plus offset, wrap to a small number that a plain comparison with the end
  // would accept.
  const std::vector<BadCase> cases = {
      {"bad magic", false, [](Bytes& b) { b[0] = 'X'; }, 0, "no PFS0 header at 0x0"},
      {"count over the limit", false, [](Bytes& b) { put32(b, 4, 1'000'000); }, 0, "a PFS0 at 0x0 declares 1000000 files"},
      {"count past the end", false, [](Bytes& b) { put32(b, 4, 500); }, 0, "a PFS0 at 0x0 runs past its section"},
      {"string table past the end", false, [](Bytes& b) { put32(b, 8, 0xFFFFFFFF); }, 0,
       "a PFS0 at 0x0 runs past its section"},
      {"name offset past the table", false, [&](Bytes& b) { put32(b, pfs_e + 16, 0x1000); }, 0,
       "a PFS0 name is outside its string table"},
      {"data past the end", false, [&](Bytes& b) { pfs0_put64(b, pfs_e + 8, 0x10000); }, 0,
       "a PFS0 file a is outside its section"},
      {"offset overflows", false, [&](Bytes& b) { pfs0_put64(b, pfs_e, ~0ull - 8); }, 0, "a PFS0 file a is outside its section"},
      {"size overflows", false, [&](Bytes& b) { pfs0_put64(b, pfs_e + 8, ~0ull); }, 0, "a PFS0 file a is outside its section"},
      {"truncated header", false, [](Bytes& b) { b.resize(10); }, 0,
       "reading 16 bytes at 0x0: failed to fill whole buffer (16 bytes at 0x0 of a 10-byte file)"},
      {"hfs bad magic", true, [](Bytes& b) { b[0] = 'P'; }, 0, "no HFS0 header at 0x0"},
      {"hfs count over the limit", true, [](Bytes& b) { put32(b, 4, 1'000'000); }, 0,
       "the HFS0 at 0x0 declares 1000000 files"},
      {"hfs count past the end", true, [](Bytes& b) { put32(b, 4, 999'999); }, 0, "the HFS0 at 0x0 runs past its partition"},
      {"hfs name offset", true, [&](Bytes& b) { put32(b, hfs_e + 16, 0x1000); }, 0,
       "an HFS0 name at 0x0 is outside its string table"},
      {"hfs offset overflows", true, [&](Bytes& b) { pfs0_put64(b, hfs_e, ~0ull - 8); }, 0,
       "the HFS0 file a has an overflowing offset"},
      {"hfs size overflows", true, [&](Bytes& b) { pfs0_put64(b, hfs_e + 8, ~0ull); }, 0, "the HFS0 file a is outside its partition"},
      {"hfs data past the end", true, [&](Bytes& b) { pfs0_put64(b, hfs_e + 8, 0x10000); }, 0,
       "the HFS0 file a is outside its partition"},
      {"hfs header past the end", true, [](Bytes&) {}, 0x10000, "an HFS0 header at 0x10000 is outside its partition"},
  };
  for (const auto& c : cases) {
    qv::test::TempDir dir;
    std::vector<NamedBytes> files = {{"a", qv::test::bytes_of("aaaa")}, {"b", qv::test::bytes_of("bb")}};
    Bytes b = c.hfs0 ? qv::test::build_hfs0(files) : qv::test::build_pfs0(files);
    // The damage comes before the file is written and before the region's end is taken from the
    // size. The partition cut to 10 bytes thus has a region of 10 bytes too, and its PFS0 row
    // fails in the read itself.
    c.damage(b);
    auto file = open_bytes(dir, b);
    std::string got = c.hfs0 ? qv::test::error_text(qv::format::read_hfs0(file, c.at, b.size()))
                             : qv::test::error_text(qv::format::read_pfs0(file, c.at, b.size()));
    EXPECT_EQ(got, c.text) << c.what;
  }
}

TEST(Partition, HeaderNearTheEndOfItsRegion) {
  qv::test::TempDir dir;
  // The file is longer than the region passed below, so the 16 header bytes from 40 to 56 can be
  // read and the region's end at 55 is what refuses them.
  Bytes b(64, 0);
  std::memcpy(b.data() + 40, "HFS0", 4);
  auto file = open_bytes(dir, b);
  // 15 bytes before the end: an HFS0 header does not fit; a PFS0 one runs past.
  EXPECT_EQ(qv::format::read_hfs0(file, 40, 55).error().text(), "an HFS0 header at 0x28 is outside its partition");
  // The PFS0 reader words the same one-byte excess as running past the section, the text it also
  // gives when the entry table does not fit.
  EXPECT_EQ(qv::format::read_pfs0(file, 40, 55).error().text(), "a PFS0 at 0x28 runs past its section");
}

}  // namespace
