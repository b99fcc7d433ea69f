// The .nup RomFS: which package is mounted, the folder tree in listing order,
// stored and compressed reads at the edges, one decode per file, eviction
// under a small budget, a damaged file.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qv-boot/fs/fs.h"
#include "tests/support/error_text.h"
#include "tests/support/nup_writer.h"
#include "tests/support/temp_dir.h"

namespace qv::boot::fs {
namespace {

using qv::test::NupEntryContents;
using qv::test::NupFileContents;

// Byte i is seed + 7i modulo 256, so pattern(4, 1) is 1, 8, 15, 22. As 7 is odd, the sequence
// repeats only after 256 bytes: a read from a wrong offset shows up unless it is off by a multiple
// of 256.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// The cases below use kind 0 for the base package, 1 for an update and 2 for added content.
NupEntryContents entry(uint8_t kind, std::vector<NupFileContents> romfs) {
  NupEntryContents e;
  e.kind = kind;
  e.romfs = std::move(romfs);
  return e;
}

// Each package holds a single file named after its kind, so the name found in the root listing
// tells which package was mounted.
TEST(FsNup, ChoosesUpdateThenBase) {
  qv::test::TempDir dir;
  struct Case {
    const char* what;
    std::vector<NupEntryContents> entries;
    std::string expect;  // the one file's name, or the failure
  };
  const Case cases[] = {
      {"update over base", {entry(0, {{"base.bin", pattern(4, 1)}}), entry(1, {{"update.bin", pattern(4, 2)}})}, "update.bin"},
      {"base alone", {entry(0, {{"base.bin", pattern(4, 1)}}), entry(2, {{"dlc.bin", pattern(4, 3)}})}, "base.bin"},
      {"neither", {entry(2, {{"dlc.bin", pattern(4, 3)}})}, "the .nup has no base or update package"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qv::test::write_nup(c.entries).save(dir / "g.nup");
    auto romfs = open_nup_romfs(dir / "g.nup");
    // A case that should have mounted fails here too, since its expected file name can't equal an
    // error text.
    if (!romfs) {
      EXPECT_EQ(qv::test::error_text(romfs), c.expect);
      continue;
    }
    // One name in the root also shows that an update replaces the base's tree rather than being
    // merged with it. The assertion guards the index on the next line.
    ASSERT_EQ(romfs->dirs.at("").size(), 1u);
    EXPECT_EQ(romfs->dirs.at("")[0].name, c.expect);
  }
  EXPECT_FALSE(open_nup_romfs(dir / "missing.nup"));
}

TEST(FsNup, TreeKeysAndListingOrder) {
  qv::test::TempDir dir;
  // Written in an order that differs from the expected listings, so the test sees sorting and not
  // the package's own order.
  qv::test::write_nup({entry(0, {{"a.bin", pattern(3, 1)},
                                 {"data/x.bin", pattern(10, 2)},
                                 {"data/sub/y", pattern(1, 3)},
                                 {"B", pattern(2, 4)}})})
      .save(dir / "g.nup");
  auto romfs = open_nup_romfs(dir / "g.nup");
  ASSERT_TRUE(romfs) << qv::test::error_text(romfs);
  // Names sort by byte value, so B (0x42) comes before a.bin (0x61), and folders stand among the
  // files with size 0.
  EXPECT_EQ(romfs->dirs.at(""), (std::vector<DirEntryInfo>{{"B", false, 2}, {"a.bin", false, 3}, {"data", true, 0}}));
  EXPECT_EQ(romfs->dirs.at("data"), (std::vector<DirEntryInfo>{{"sub", true, 0}, {"x.bin", false, 10}}));
  EXPECT_EQ(nup_entry_type(*romfs, ""), EntryType::Directory);
  EXPECT_EQ(nup_entry_type(*romfs, "data/sub"), EntryType::Directory);
  EXPECT_EQ(nup_entry_type(*romfs, "data/sub/y"), EntryType::File);
  EXPECT_EQ(nup_entry_type(*romfs, "data/none"), std::nullopt);
  EXPECT_EQ(nup_file_size(*romfs, "data/x.bin"), 10u);
  // A folder has no file size here, although its listing entry carries 0.
  EXPECT_EQ(nup_file_size(*romfs, "data"), std::nullopt);

  // An empty key means the RomFS root, which callers must tell apart from nullopt, a path outside
  // the package.
  EXPECT_EQ(nup_romfs_key(*romfs, dir / "g.nup"), "");
  EXPECT_EQ(nup_romfs_key(*romfs, dir / "g.nup" / "data" / "x.bin"), "data/x.bin");
  // The host path has to match by whole elements: g.nupx starts with the text g.nup but names
  // something else.
  EXPECT_EQ(nup_romfs_key(*romfs, dir / "g.nupx" / "a"), std::nullopt);
  EXPECT_EQ(nup_romfs_key(*romfs, dir / "other"), std::nullopt);
}

TEST(FsNup, ReadsAtTheEdges) {
  qv::test::TempDir dir;
  const Bytes stored = pattern(5000, 9), packed = pattern(7000, 5);
  qv::test::write_nup({entry(0, {{"s.bin", stored, false}, {"z.bin", packed, true}})}).save(dir / "g.nup");
  auto romfs = open_nup_romfs(dir / "g.nup");
  ASSERT_TRUE(romfs);
  for (const auto& [key, data] : {std::pair{std::string("s.bin"), stored}, std::pair{std::string("z.bin"), packed}}) {
    SCOPED_TRACE(key);
    // The second range covers bytes 4090 to 4109 and so crosses offset 4096; the last ends exactly
    // at the file's end, for s.bin bytes 4997 to 4999.
    for (auto [offset, size] : {std::pair<uint64_t, uint64_t>{0, 16}, {4090, 20}, {0, data.size()}, {data.size() - 3, 3}}) {
      Bytes out(size);
      ASSERT_TRUE(read_nup_file_at(*romfs, key, offset, out));
      EXPECT_EQ(out, Bytes(data.begin() + offset, data.begin() + offset + size));
    }
    // Offset equal to the length is already too far for one byte.
    Bytes past(1);
    EXPECT_EQ(qv::test::error_text(read_nup_file_at(*romfs, key, data.size(), past)),
              "reading " + key + " from the .nup: the read passes the end of the file");
    Bytes none;
    EXPECT_TRUE(read_nup_file_at(*romfs, key, UINT64_MAX, none)) << "an empty read is fine anywhere";
    // UINT64_MAX + 2 wraps to 1, so a bounds check that simply added offset and size would let
    // this read through.
    Bytes wrap(2);
    EXPECT_FALSE(read_nup_file_at(*romfs, key, UINT64_MAX, wrap));
  }
  // Only z.bin was decoded, and once for all its reads; the stored s.bin adds nothing to the
  // count.
  EXPECT_EQ(romfs->decodes, 1u);
  Bytes one(1);
  EXPECT_EQ(qv::test::error_text(read_nup_file_at(*romfs, "nope", 0, one)),
            "reading nope from the .nup: nope is not in the .nup");
}

// With a budget of 1000 bytes, a and b (600 each) can't stay together, and c (1500) exceeds the
// budget by itself. The decode counter tells a cache hit from a fresh decode.
TEST(FsNup, CacheKeepsTheNewestWithinItsBudget) {
  qv::test::TempDir dir;
  qv::test::write_nup({entry(0, {{"a", pattern(600, 1)}, {"b", pattern(600, 2)}, {"c", pattern(1500, 3)}})})
      .save(dir / "g.nup");
  auto romfs = open_nup_romfs(dir / "g.nup", 1000);
  ASSERT_TRUE(romfs);
  // The cache is keyed by entry index, which files maps each name to.
  auto cached = [&] {
    std::vector<uint32_t> ids;
    for (const auto& [index, bytes] : romfs->cache) ids.push_back(index);
    return ids;
  };
  Bytes out(16);
  ASSERT_TRUE(read_nup_file_at(*romfs, "a", 0, out));
  ASSERT_TRUE(read_nup_file_at(*romfs, "a", 100, out));
  EXPECT_EQ(romfs->decodes, 1u);
  // Keeping both would take 1200 bytes, so a is dropped and only b's 600 remain.
  ASSERT_TRUE(read_nup_file_at(*romfs, "b", 0, out));
  EXPECT_EQ(cached(), std::vector<uint32_t>{romfs->files.at("b")});
  EXPECT_EQ(romfs->cached_bytes, 600u);
  ASSERT_TRUE(read_nup_file_at(*romfs, "c", 0, out));  // larger than the budget: kept alone
  EXPECT_EQ(cached(), std::vector<uint32_t>{romfs->files.at("c")});
  EXPECT_EQ(romfs->cached_bytes, 1500u);
  // a was evicted earlier, so it is decoded again: a, b, c, a makes four.
  ASSERT_TRUE(read_nup_file_at(*romfs, "a", 0, out));
  EXPECT_EQ(romfs->decodes, 4u);
}

TEST(FsNup, DamagedFileStopsTheRead) {
  qv::test::TempDir dir;
  auto image = qv::test::write_nup({entry(0, {{"z.bin", pattern(3000, 5), true}})});
  // The flip has to happen before save, as the package is read back from disk.
  image.bytes[image.file_data[0] + 20] ^= 0xff;  // inside the compressed frame
  image.save(dir / "g.nup");
  auto romfs = open_nup_romfs(dir / "g.nup");
  // Opening still succeeds, because the damage only comes to light when the file is decoded.
  ASSERT_TRUE(romfs);
  Bytes out(4);
  auto r = read_nup_file_at(*romfs, "z.bin", 0, out);
  ASSERT_FALSE(r);
  EXPECT_TRUE(qv::test::error_text(r).starts_with("reading z.bin from the .nup: ")) << qv::test::error_text(r);
  // A failed decode must leave nothing behind that a later read could take for the file's
  // contents.
  EXPECT_TRUE(romfs->cache.empty());
}

TEST(FsNup, NameThatIsFileAndFolderListsTheFolder) {
  qv::test::TempDir dir;
  // The name d is both a 2-byte file and the parent of d/x. The folder wins and is listed once,
  // with size 0.
  qv::test::write_nup({entry(0, {{"d", pattern(2, 1)}, {"d/x", pattern(3, 2)}})}).save(dir / "g.nup");
  auto romfs = open_nup_romfs(dir / "g.nup");
  ASSERT_TRUE(romfs);
  EXPECT_EQ(romfs->dirs.at(""), (std::vector<DirEntryInfo>{{"d", true, 0}}));
  EXPECT_EQ(nup_entry_type(*romfs, "d"), EntryType::Directory);
}

// A chain of 3,000 folders costs the index only the folders a guest path can
// name: keyed by every prefix it would hold 27 MB of keys for an 18 KB path.
TEST(FsNup, DeepChainIndexesOnlyReachableFolders) {
  qv::test::TempDir dir;
  std::string deep;
  // Each folder adds six characters, slash included, so the full path is 18,000 + 7 characters
  // long.
  for (int i = 0; i < 3000; ++i) deep += fmt::format("d{:04}/", i);
  deep += "far.bin";
  // 600 characters are exactly the first 100 folders, so near.bin shares its whole parent chain
  // with the deep file.
  const std::string near = deep.substr(0, 600) + "near.bin";
  qv::test::write_nup({entry(0, {{deep, pattern(2, 1)}, {near, pattern(3, 2)}})}).save(dir / "g.nup");
  auto romfs = open_nup_romfs(dir / "g.nup");
  ASSERT_TRUE(romfs) << romfs.error().text();
  uint64_t key_bytes = 0;
  for (const auto& [key, list] : romfs->dirs) {
    EXPECT_LE(key.size(), kGuestPathBound);
    key_bytes += key.size();
  }
  // The folder keys run from 5 to 599 characters in steps of 6, about 30 KB in total, which fits
  // the limit checked next.
  EXPECT_EQ(romfs->dirs.size(), 101u);  // the root and the near file's hundred folders
  EXPECT_LT(key_bytes, 64u * 1024);
  EXPECT_EQ(nup_file_size(*romfs, near), 3u);
  // The deep file has no size to report, as no guest path could name it.
  EXPECT_FALSE(nup_file_size(*romfs, deep));
}

}  // namespace
}  // namespace qv::boot::fs
