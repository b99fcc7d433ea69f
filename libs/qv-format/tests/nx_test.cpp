/*
 * Writes small NX archives to a temporary directory, opens them with the reader and compares what
 * comes back with what was put in, or with the exact error text. Apart from the large-file and
 * short-file checks, the tests start from one intact image that is built once and shared, so a
 * test copies it before changing bytes. An edit made without resealing has to be caught by a
 * checksum or digest, or by the block decoder. An edit followed by resealing passes the checks
 * above it and reaches the validation of the field itself. Some faults stop the open, while others
 * surface when a file's blocks are read.
 */
#include "qv-format/nx.h"

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/byte_noise.h"
#include "tests/support/nx_writer.h"
#include "tests/support/streamed_read.h"
#include "tests/support/temp_dir.h"

namespace {

using qv::Bytes;
using qv::format::NxArchive;
using qv::test::NxCodec;
using qv::test::NxImage;

// Half text, half noise: zstd shrinks it but has work to do.
Bytes nx_noise(size_t n, uint32_t seed) { return qv::test::byte_noise(n, seed, 50); }

// The order and sizes here are part of the tests: the corruption table addresses blocks by their
// number in writing order, so adding, moving or resizing a file shifts the blocks it damages.
qv::test::NxArchiveContents nx_sample_contents() {
  qv::test::NxArchiveContents contents;
  qv::test::NxApplicationContents app;
  app.snapshots.push_back({0, 0, "base", false, {{"main", nx_noise(5000, 1), NxCodec::Raw}}});
  // The 1.5 MiB main crosses the 1 MiB block size, which gives blocks 1 and 2. The 20001-byte RAW
  // file puts its last byte at offset 20000, the one the table flips. The empty file has no block,
  // so it takes no number in that count.
  app.snapshots.push_back({1,
                           5,
                           "1.0.5",
                           true,
                           {
                               {"main", nx_noise(1536 * 1024, 2), NxCodec::Zstd},  // two blocks
                               {"romfs/data/x.bin", nx_noise(20001, 3), NxCodec::Raw},
                               {"romfs/a-c", nx_noise(100, 4), NxCodec::Zstd},
                               {"romfs/a/b", nx_noise(70, 5), NxCodec::Raw},
                               {"empty", {}, NxCodec::Raw},
                           }});
  app.snapshots.push_back({3, 5, "later", false, {{"main", nx_noise(10, 6), NxCodec::Zstd}}});
  contents.applications.push_back(app);
  return contents;
}

// The image is built on first use and then kept for the whole run. It is handed out as a const
// reference, so a test that wants to damage it has to take a copy.
const NxImage& nx_sample_image() {
  static const NxImage image = qv::test::write_nx(nx_sample_contents());
  return image;
}

class NxTest : public ::testing::Test {
 protected:
  // Saving twice under the default name replaces the earlier file and gives the same path, so
  // expected texts can use the path of any save in that test.
  std::string save(const NxImage& img, const char* name = "game.nx") {
    const auto path = tmp_ / name;
    img.save(path);
    return path.string();
  }
  qv::Result<NxArchive> open(const NxImage& img) { return NxArchive::open(save(img)); }

  // GoogleTest makes a new fixture object per test, so archives saved under the same name by
  // different tests do not meet.
  qv::test::TempDir tmp_;
};

TEST_F(NxTest, OpensPicksListsAndReadsEveryFile) {
  const auto contents = nx_sample_contents();
  auto nx = open(nx_sample_image());
  ASSERT_TRUE(nx) << nx.error().text();
  EXPECT_EQ(nx->header().generation, 2u);  // slot B is newer
  EXPECT_EQ(nx->header().version, 3);
  ASSERT_EQ(nx->applications().size(), 1u);
  EXPECT_EQ(nx->applications()[0].name, "Harrowmere");
  EXPECT_EQ(nx->applications()[0].id, 0x0100A5C00DE00000u);
  EXPECT_EQ(nx->programs().size(), 1u);
  EXPECT_GT(nx->block_stats(), 0u);
  EXPECT_LT(nx->block_stats(), nx->blocks().size());  // RAW blocks too

  // Snapshot 0 has version 0 and loses to the two with version 5.
  const auto picked = nx->pick_snapshot(0);
  ASSERT_EQ(picked, 1u);  // kind 1 and kind 3 share version 5: the earlier wins
  EXPECT_EQ(nx->snapshots()[*picked].label, "1.0.5");

  auto list = nx->list_snapshot(*picked);
  ASSERT_TRUE(list) << list.error().text();
  std::vector<std::string> paths;
  for (const auto& e : *list) paths.push_back(e.path);
  // The list is sorted by the bytes of the full path and not by path component: '-' (0x2D) comes
  // before '/' (0x2F), so romfs/a-c precedes romfs/a/b. The files were written in another order,
  // so this also shows that the reader sorts them.
  EXPECT_EQ(paths, (std::vector<std::string>{"empty", "main", "romfs/a-c", "romfs/a/b", "romfs/data/x.bin"}));

  const auto& files = contents.applications[0].snapshots[1].files;
  for (const auto& e : *list) {
    // The sorted list and the written order differ, so the expected bytes are looked up by path
    // and not by position.
    auto want = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.path == e.path; });
    ASSERT_NE(want, files.end());
    EXPECT_EQ(e.size, want->data.size());
    auto got = qv::test::read_both(*nx, e.file_index);
    ASSERT_TRUE(got) << e.path << ": " << got.error().text();
    EXPECT_EQ(*got, want->data) << e.path;
  }
  // The file count is the first index past the end, as is 3 for the three snapshots below.
  EXPECT_EQ(qv::test::read_both(*nx, static_cast<uint32_t>(nx->files().size())).error().text(), "no such file");
  EXPECT_EQ(nx->list_snapshot(3).error().text(), "no such snapshot");
  EXPECT_FALSE(nx->pick_snapshot(1));
}

TEST_F(NxTest, HeaderSlotChoice) {
  // B newer but damaged: A is used.
  NxImage img = nx_sample_image();
  // Without a reseal the flipped byte no longer agrees with the slot's checksum, so slot B drops
  // out although its generation, 2, is higher than A's 1.
  img.slot(4096)[0x30] ^= 1;
  auto nx = open(img);
  ASSERT_TRUE(nx) << nx.error().text();
  EXPECT_EQ(nx->header().generation, 1u);

  // Equal generations with identical bytes: fine. With different bytes: refused.
  img = nx_sample_image();
  // The generation at 0xD8 drops from 2 to 1, which makes slot B equal to A. The reseal is needed,
  // or B would be skipped for its checksum and the comparison of the two would not be reached.
  qv::store_le<uint64_t>(img.slot(4096) + 0xD8, 1);
  img.reseal_slot(4096);
  EXPECT_TRUE(open(img));
  img.slot(4096)[0x30] ^= 1;  // the uninterpreted field differs
  img.reseal_slot(4096);
  // The path is kept because the expected message begins with it.
  const auto path = save(img);
  EXPECT_EQ(NxArchive::open(path).error().text(), path + " holds two different headers with the same generation");

  // Version 4 and nonzero reserved bytes make a slot absent; the field at 0x28 does not.
  img = nx_sample_image();
  // Slot B is ruled out by its version just below, so getting generation 1 back proves that A is
  // still accepted with this byte set.
  img.slot(0)[0x28] = 0xAA;
  img.reseal_slot(0);
  qv::store_le<uint16_t>(img.slot(4096) + 0x06, 4);
  img.reseal_slot(4096);
  nx = open(img);
  ASSERT_TRUE(nx);
  EXPECT_EQ(nx->header().generation, 1u);
  // Now A is refused too, for a nonzero reserved byte under a valid checksum, and no slot is left
  // to fall back on.
  img.slot(0)[0xF0] = 1;
  img.reseal_slot(0);
  EXPECT_EQ(open(img).error().text(), path + " has no intact NX header");
}

TEST_F(NxTest, CorruptionTable) {
  // One row damages a copy of the sample image. The stage says where the fault must show: Open
  // means the archive is refused, Read means it opens and one file then fails.
  struct Case {
    const char* what;
    std::function<void(NxImage&)> edit;
    bool reseal;
    enum { Open, Read } stage;
    std::string text;  // "{}" stands for the archive path
  };
  // Blocks in the order written: 0 base/main, 1-2 main, 3 x.bin (RAW), 4 a-c, 5 a/b, 6 later/main.
  const std::vector<Case> cases = {
      {"both slot checksums", [](NxImage& i) { i.slot(0)[0xFC] ^= 1; i.slot(4096)[0xFC] ^= 1; }, false, Case::Open,
       "{} has no intact NX header"},
      {"catalog digest", [](NxImage& i) { i.catalog()[0x7F] ^= 1; }, false, Case::Open,
       "the catalog of {} does not match its digest"},
      {"manifest digest", [](NxImage& i) { i.manifest()[0x5F] ^= 1; }, false, Case::Open,
       "the manifest of {} does not match its digest"},
      {"block index digest", [](NxImage& i) { i.bytes[i.integrity_offset] ^= 1; }, false, Case::Open,
       "the block index does not match its digest"},
      {"one RAW block byte", [](NxImage& i) { i.bytes[i.blocks[3].offset + 20000] ^= 1; }, false, Case::Read,
       "a block failed its integrity check"},
      {"integrity entry", [](NxImage& i) { i.bytes[i.integrity_offset + 4 * 97] ^= 1; }, true, Case::Read,
       "a block failed its integrity check"},
      {"zstd magic", [](NxImage& i) { i.bytes[i.blocks[1].offset] ^= 0xFF; }, false, Case::Read,
       "a block is not a Zstandard frame: Unknown frame descriptor"},
      {"zstd frame cut short", [](NxImage& i) {
         // The frame's last bytes become padding past a shortened stored size.
         const auto& b = i.blocks[1];
         // A block table entry takes 24 bytes, with the stored size at +8 and the decoded size at
         // +12. Block 1's stored size is therefore at 24 + 8 = 32 from the table's start.
         qv::store_le<uint32_t>(i.bytes.data() + i.block_table_offset + 24 * 1 + 8, b.stored_size - 8);
       }, true, Case::Read, "decompressing a block: Src size is incorrect"},
      {"zstd decodes short", [](NxImage& i) {
         // Block 4 holds the 100 bytes of romfs/a-c. Declaring 101 here, and 99 in the next row,
         // tests a mismatch of one byte in both directions.
         qv::store_le<uint32_t>(i.bytes.data() + i.block_table_offset + 24 * 4 + 12, 101);
       }, true, Case::Read, "a block decodes to the wrong size"},
      {"zstd decodes long", [](NxImage& i) {
         qv::store_le<uint32_t>(i.bytes.data() + i.block_table_offset + 24 * 4 + 12, 99);
       }, true, Case::Read, "a block decodes to the wrong size"},
      {"RAW stored size differs", [](NxImage& i) {
         // Block 5 is the 70-byte RAW file. Its stored size becomes 80 while its decoded size
         // stays 70, and a RAW block needs the two to be equal.
         qv::store_le<uint32_t>(i.bytes.data() + i.block_table_offset + 24 * 5 + 8, 80);
       }, true, Case::Read, "a RAW block stores a different size than it declares"},
      {"archive longer than the file", [](NxImage& i) {
         // Both slots get the same edit, so whichever header the reader chooses carries it. The
         // value is one byte more than the real length, the smallest excess.
         for (uint64_t s : {0, 4096}) qv::store_le<uint64_t>(i.slot(s) + 0x10, i.bytes.size() + 1);
       }, true, Case::Open, "{} claims " + std::to_string(nx_sample_image().bytes.size() + 1) + " bytes but is " +
                                std::to_string(nx_sample_image().bytes.size()) + " long"},
      {"catalog size 127", [](NxImage& i) { for (uint64_t s : {0, 4096}) qv::store_le<uint64_t>(i.slot(s) + 0x20, 127); },
       true, Case::Open, "{} has an unusable catalog size"},
      {"manifest size 95", [](NxImage& i) { for (uint64_t s : {0, 4096}) qv::store_le<uint64_t>(i.slot(s) + 0x50, 95); },
       true, Case::Open, "{} has an unusable manifest size"},
      {"unaligned catalog", [](NxImage& i) { for (uint64_t s : {0, 4096}) qv::store_le<uint64_t>(i.slot(s) + 0x18, 8200); },
       true, Case::Open, "{} has an unaligned metadata region"},
      {"slice size", [](NxImage& i) { for (uint64_t s : {0, 4096}) qv::store_le<uint32_t>(i.slot(s) + 0xE0, 0x8000); },
       true, Case::Open, "{} uses an unknown integrity slice size"},
      {"block count past the file", [](NxImage& i) {
         // This count still fits 32 bits, so it is not refused as a number. The failure comes from
         // reading a table of 24 * 0xFFFFFFFF = 103079215080 bytes.
         for (uint64_t s : {0, 4096}) qv::store_le<uint64_t>(i.slot(s) + 0x60, 0xFFFFFFFF);
       }, true, Case::Open, fmt::format("failed to fill whole buffer ({} bytes at {:#x} of a {}-byte file)",
                                        24ull * 0xFFFFFFFF, nx_sample_image().block_table_offset,
                                        nx_sample_image().bytes.size())},
      {"block count too large", [](NxImage& i) {
         // One more than the row above, and the first count that needs 33 bits: it is refused
         // before a read is tried.
         for (uint64_t s : {0, 4096}) qv::store_le<uint64_t>(i.slot(s) + 0x60, 1ull << 32);
       }, true, Case::Open, "the block count is too large"},
      {"catalog past the file", [](NxImage& i) {
         // The start lies 256 bytes below the top of the 64-bit range, so adding a size of 256 or
         // more wraps to a small number. A check of the sum alone would let that through.
         for (uint64_t s : {0, 4096}) qv::store_le<uint64_t>(i.slot(s) + 0x18, 0xFFFFFFFFFFFFFF00);
       }, true, Case::Open, fmt::format("failed to fill whole buffer ({} bytes at 0xffffffffffffff00 of a {}-byte file)",
                                        nx_sample_image().catalog_size, nx_sample_image().bytes.size())},
  };
  for (const auto& c : cases) {
    NxImage img = nx_sample_image();
    c.edit(img);
    // Resealing renews the digests over edited metadata but does not rebuild the integrity entries
    // from the data: the row that flips one still fails when its block is read.
    if (c.reseal) img.reseal();
    const std::string path = save(img);
    std::string want = c.text;
    // Texts without the placeholder stay as they are, and only its first occurrence is replaced.
    if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, path);
    auto nx = NxArchive::open(path);
    if (c.stage == Case::Open) {
      ASSERT_FALSE(nx) << c.what;
      EXPECT_EQ(nx.error().text(), want) << c.what;
      // A refused archive holds no value, so the file loop below must not run for it.
      continue;
    }
    ASSERT_TRUE(nx) << c.what << ": " << nx.error().text();
    // Every file is read; exactly the damaged one fails, with the expected text.
    std::vector<std::string> errors;
    for (uint32_t f = 0; f < nx->files().size(); ++f)
      if (auto r = qv::test::read_both(*nx, f); !r) errors.push_back(r.error().text());
    // Comparing the whole list checks the containment as well: a second failing file, or none,
    // would change its length. A fault in block 1, for example, must fail the 1.0.5 main and leave
    // the other files readable.
    EXPECT_EQ(errors, std::vector<std::string>{want}) << c.what;
  }
}

TEST_F(NxTest, ShortAndMissingFiles) {
  NxImage img;
  // The 4000 zero bytes carry no magic either, yet the error is about length, so the size is
  // checked first.
  img.bytes.assign(4000, 0);
  const auto path = save(img);
  EXPECT_EQ(NxArchive::open(path).error().text(), path + " is too short to be an NX archive");
  const auto missing = (tmp_ / "absent.nx").string();
  auto r = NxArchive::open(missing);
  ASSERT_FALSE(r);
  // The outer text is compared alone because the system's own message beneath it differs between
  // platforms.
  EXPECT_EQ(r.error().outer(), "opening " + missing);
  EXPECT_EQ(r.error().kind(), qv::ErrorKind::Os);

  EXPECT_TRUE(qv::format::is_nx_archive(save(nx_sample_image())));
  // Three bytes are too few to decide by, and the probe answers with a plain false for them, as it
  // does for a file that does not exist.
  img.bytes = {'N', 'X', 'A'};
  EXPECT_FALSE(qv::format::is_nx_archive(save(img)));
  EXPECT_FALSE(qv::format::is_nx_archive(missing));
}

}  // namespace

namespace {

// Files of 8 MiB and more decode their blocks on several threads; the error
// reported is still the one of the earliest failing block.
TEST(NxLargeFile, ParallelReadsKeepBytesAndErrorOrder) {
  qv::test::TempDir tmp;
  qv::test::NxArchiveContents contents;
  qv::test::NxApplicationContents app;
  // Nine blocks put the file above the 8 MiB limit, so the parallel path is the one tested.
  const Bytes big = nx_noise(9u << 20, 42);  // nine 1 MiB blocks
  app.snapshots.push_back({1, 1, "", false, {{"big", big, NxCodec::Zstd}}});
  contents.applications.push_back(app);
  const NxImage image = qv::test::write_nx(contents);
  const auto path = tmp / "big.nx";

  image.save(path);
  auto nx = NxArchive::open(path);
  ASSERT_TRUE(nx) << nx.error().text();
  auto bytes = qv::test::read_both(*nx, 0);
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_TRUE(*bytes == big);
  // A sink's error ends a streamed read at once and is its result.
  int calls = 0;
  // The third call fails with blocks still to come, so a count of exactly 3 shows that no later
  // piece reached the sink.
  auto stopped = nx->read_file_to(0, [&](qv::ByteSpan) -> qv::Result<void> {
    if (++calls == 3) return qv::fail("the disk is full");
    return {};
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "the disk is full");
  EXPECT_EQ(calls, 3);

  NxImage img = image;
  // Block 5 loses the last 8 bytes of its frame while blocks 0 to 4 stay intact, so a streamed
  // read should deliver 5 * 1 MiB = 5242880 bytes before it fails.
  qv::store_le<uint32_t>(img.bytes.data() + img.block_table_offset + 24 * 5 + 8, img.blocks[5].stored_size - 8);
  img.reseal();
  img.save(path);
  EXPECT_EQ(qv::test::read_both(*NxArchive::open(path), 0).error().text(), "decompressing a block: Src size is incorrect");
  // A streamed read hands on every block before the damaged one, and nothing after it.
  Bytes given;
  EXPECT_FALSE(NxArchive::open(path)->read_file_to(0, [&](qv::ByteSpan piece) -> qv::Result<void> {
    given.insert(given.end(), piece.begin(), piece.end());
    return {};
  }));
  EXPECT_TRUE(given == Bytes(big.begin(), big.begin() + (5u << 20)));
  // Blocks 2 and 5 are now both damaged and fail with different texts, so the message tells which
  // one was reported. It must be block 2's, whichever thread finishes first. No reseal is needed
  // because opening does not check block data.
  img.bytes[img.blocks[2].offset] ^= 0xFF;
  img.save(path);
  EXPECT_EQ(qv::test::read_both(*NxArchive::open(path), 0).error().text(),
            "a block is not a Zstandard frame: Unknown frame descriptor");
}

}  // namespace
