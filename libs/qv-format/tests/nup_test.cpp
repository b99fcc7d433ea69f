/*
 * Checks the .nup container reader: opening and its refusals, directory listings and path indexes,
 * file reads in both codecs, metadata, cancellation and large files. write_nup turns sample
 * entries into a NupImage, which the tests edit at raw offsets, save and open as a NupContainer.
 * Opening checks the superblock, the table of contents and its digest; file contents, directory
 * cycles and metadata records are checked only when requested. An edit inside the table must be
 * followed by reseal, or the digest check fires before the check under test.
 */
#include "qv-format/nup.h"

#include <functional>

#include <gtest/gtest.h>

#include "tests/support/byte_noise.h"
#include "tests/support/nup_writer.h"
#include "tests/support/nx_writer.h"
#include "tests/support/streamed_read.h"
#include "tests/support/temp_dir.h"

namespace {

using qv::Bytes;
using qv::format::NupContainer;
using qv::format::NupEntryKind;
using qv::test::NupImage;

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes noise(size_t n, uint32_t seed) { return qv::test::byte_noise(n, seed, 66); }

// Three entries: a base, an update and an add-on. The base and the update share the paths main,
// a.bin and data/x.bin but differ in size and content, so a read from the wrong entry shows. A
// false after the data stores the file plain instead of as a zstd frame.
std::vector<qv::test::NupEntryContents> sample_entries() {
  qv::test::NupEntryContents base, update, addon;
  base.kind = 0;
  base.exefs = {{"main", noise(3000, 1)}, {"main.npdm", noise(128, 2), false}};
  base.romfs = {{"a.bin", noise(500, 3)}, {"data/x.bin", noise(70000, 4)}};
  Bytes title = text_bytes("Harrowmere");
  // Pads the 10-letter title with 22 NUL bytes, which nup_metadata_text must strip again.
  title.resize(32, 0);
  base.metadata = {{4, text_bytes("1.0.0")}, {5, title}};
  update.kind = 1;
  update.version = 0x10000;
  update.exefs = {{"main", noise(3100, 5)}};
  update.romfs = {{"a.bin", noise(600, 6)}, {"data/x.bin", noise(80000, 7)}, {"data/deep/new.bin", noise(40, 8), false}};
  // An unlisted key comes first and there is no title, so the tests can see that stored order is
  // kept and that a missing key yields no value.
  update.metadata = {{9, Bytes{1, 2, 3}}, {4, text_bytes("1.0.5")}};
  addon.kind = 2;
  addon.title_id = 0x0100A5C00DE01001;
  addon.romfs = {{"pack.arc", noise(100, 9)}};
  return {base, update, addon};
}

const NupImage& sample_image() {
  // Built once and shared by the tests, so anything that edits it works on a copy.
  static const NupImage image = qv::test::write_nup(sample_entries());
  return image;
}

class NupTest : public ::testing::Test {
 protected:
  // Every image goes to the same game.nup and replaces the one before. Take any file data you need
  // from an open container before saving another image, as ReadFileCodecEdges does with a.bin.
  std::string save(const NupImage& img) {
    const auto path = tmp_ / "game.nup";
    img.save(path);
    return path.string();
  }
  qv::Result<NupContainer> open(const NupImage& img) { return NupContainer::open(save(img)); }
  // An edited copy of the sample, resealed so that only the edited check fires.
  NupContainer open_edited(const std::function<void(NupImage&)>& edit) {
    NupImage img = sample_image();
    edit(img);
    img.reseal();
    auto c = open(img);
    EXPECT_TRUE(c) << c.error().text();
    return std::move(*c);
  }
  // Turns a path relative to the directory `dir` into the file's index in the container's file
  // table.
  static uint32_t file_named(const NupContainer& c, const std::string& path, uint32_t dir) {
    const auto list = c.list_files(dir);
    for (const auto& f : *list)
      if (f.path == path) return f.file_index;
    // 0 is also a valid file index, so this recorded failure is what marks a miss.
    ADD_FAILURE() << "no " << path;
    return 0;
  }

  qv::test::TempDir tmp_;
};

TEST_F(NupTest, BaseAndUpdateServePathIndexAndReads) {
  auto c = open(sample_image());
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_EQ(c->entries().size(), 3u);
  EXPECT_EQ(c->entries()[0].kind, NupEntryKind::Base);
  EXPECT_EQ(c->entries()[1].kind, NupEntryKind::Update);
  EXPECT_EQ(c->entries()[2].kind, NupEntryKind::AddOn);
  EXPECT_EQ(c->entries()[1].version, 0x10000u);

  const auto written = sample_entries();
  // Covers the base and the update. Each path is looked up relative to the entry's own RomFS root,
  // and the index found must read back the bytes that were written.
  for (size_t e = 0; e < 2; ++e) {
    const auto& entry = c->entries()[e];
    auto index = c->path_index(entry.romfs_root);
    ASSERT_TRUE(index) << index.error().text();
    EXPECT_EQ(index->size(), written[e].romfs.size());
    for (const auto& f : written[e].romfs) {
      auto it = index->find(f.path);
      ASSERT_NE(it, index->end()) << f.path;
      auto bytes = qv::test::read_both(*c, it->second);
      ASSERT_TRUE(bytes) << bytes.error().text();
      EXPECT_EQ(*bytes, f.data) << f.path;
    }
  }
  auto exefs = c->list_files(c->entries()[0].exefs_root);
  ASSERT_TRUE(exefs);
  EXPECT_EQ(exefs->size(), 2u);
  EXPECT_EQ((*exefs)[0].path, "main");
  EXPECT_EQ((*exefs)[1].path, "main.npdm");
  auto romfs = c->list_files(c->entries()[1].romfs_root);
  std::vector<std::string> paths;
  for (const auto& f : *romfs) paths.push_back(f.path);
  // The listing comes in path order, not in the order written: data/deep/new.bin was added last
  // but precedes data/x.bin.
  EXPECT_EQ(paths, (std::vector<std::string>{"a.bin", "data/deep/new.bin", "data/x.bin"}));

  // Metadata texts: NUL padding removed, missing keys absent, other keys kept.
  auto base_meta = c->metadata(c->entries()[0]);
  ASSERT_TRUE(base_meta);
  EXPECT_EQ(qv::format::nup_metadata_text(*base_meta, qv::format::kNupTitleName), "Harrowmere");
  EXPECT_EQ(qv::format::nup_metadata_text(*base_meta, qv::format::kNupDisplayVersion), "1.0.0");
  auto update_meta = c->metadata(c->entries()[1]);
  ASSERT_TRUE(update_meta);
  ASSERT_EQ(update_meta->size(), 2u);
  EXPECT_EQ((*update_meta)[0].key, 9u);
  EXPECT_EQ((*update_meta)[0].bytes, (Bytes{1, 2, 3}));
  EXPECT_EQ(qv::format::nup_metadata_text(*update_meta, qv::format::kNupTitleName), std::nullopt);
  // The add-on was written without metadata, which gives an empty list and not an error.
  EXPECT_TRUE(c->metadata(c->entries()[2])->empty());
}

TEST_F(NupTest, OneFlippedByteIsReported) {
  auto c = open(sample_image());
  ASSERT_TRUE(c);
  // Both indexes stay valid for the damaged copies below, because those edits touch file data and
  // leave the table alone.
  const uint32_t npdm = file_named(*c, "main.npdm", c->entries()[0].exefs_root);  // stored plain
  const uint32_t x = file_named(*c, "data/x.bin", c->entries()[1].romfs_root);    // zstd

  NupImage img = sample_image();
  // Byte 100 of the 128 stored ones. Nothing decodes a plain file, so only its SHA-256 can reveal
  // the change.
  img.bytes[img.file_data[npdm] + 100] ^= 0x01;
  c = open(img);
  ASSERT_TRUE(c);  // file data is not covered by the TOC digest
  EXPECT_EQ(qv::test::read_both(*c, npdm).error().text(), "main.npdm does not match its SHA-256: the .nup is damaged");

  // Inside a frame the damage shows either as a decode failure or at the digest, never as success.
  for (uint64_t at : {20, 200, 2000}) {
    img = sample_image();
    img.bytes[img.file_data[x] + at] ^= 0x10;
    c = open(img);
    ASSERT_TRUE(c);
    auto r = qv::test::read_both(*c, x);
    ASSERT_FALSE(r) << "flip at " << at;
    const auto text = r.error().text();
    EXPECT_TRUE(text == "x.bin does not match its SHA-256: the .nup is damaged" || text.starts_with("decompressing x.bin: ") ||
                text.starts_with("x.bin decoded to "))
        << text;
  }

  // One byte flipped inside the TOC is damage too, caught before any row is read.
  img = sample_image();
  // Deliberately not resealed: the stale digest is what is being tested.
  img.toc()[img.file_table + 8] ^= 1;
  EXPECT_EQ(open(img).error().text(), "the .nup table of contents does not match its SHA-256: the file is damaged");
}

TEST_F(NupTest, OpenRefusals) {
  const std::string path = (tmp_ / "game.nup").string();
  // Each case edits a fresh copy of the sample and gives the exact refusal; an empty text means
  // the container must open.
  struct Case {
    const char* what;
    std::function<void(NupImage&)> edit;
    // Needed for edits inside the table, which the digest check would otherwise report first. The
    // length and range checks run before the digest and need no reseal.
    bool reseal;
    std::string text;
  };
  const auto& base = sample_image();
  // The superblock holds the header size at 4, the version at 6, the table's offset at 0x08, its
  // size at 0x10 and its digest at 0x18. The table header holds the directory count at 8, the file
  // count at 16, and the name pool's offset and size at 0x18 and 0x20. The limits are tried one
  // step off: 47 is one below the 48-byte table header. The wrapping counts look small once
  // multiplied: ~0 / 80 + 1 rows of 80 bytes come to 64 in 64 bits.
  const std::vector<Case> cases = {
      {"magic NUP 2", [](NupImage& i) { i.bytes[3] = 2; }, true, path + " is not a .nup container"},
      {"header size", [](NupImage& i) { qv::store_le<uint16_t>(i.bytes.data() + 4, 64); }, true, "unsupported .nup header"},
      {"version", [](NupImage& i) { qv::store_le<uint16_t>(i.bytes.data() + 6, 2); }, true, "unsupported .nup header"},
      {"one byte longer", [](NupImage& i) { i.bytes.push_back(0); }, false,
       fmt::format("the .nup declares {} bytes but the file has {}: it is incomplete", base.bytes.size(), base.bytes.size() + 1)},
      {"truncated", [](NupImage& i) { i.bytes.pop_back(); }, false,
       fmt::format("the .nup declares {} bytes but the file has {}: it is incomplete", base.bytes.size(), base.bytes.size() - 1)},
      {"TOC size 47", [](NupImage& i) { qv::store_le<uint64_t>(i.bytes.data() + 0x10, 47); }, false,
       "the .nup table of contents is out of range"},
      {"TOC size 2^31", [](NupImage& i) { qv::store_le<uint64_t>(i.bytes.data() + 0x10, 1ull << 31); }, false,
       "the .nup table of contents is out of range"},
      {"TOC offset wraps", [](NupImage& i) { qv::store_le<uint64_t>(i.bytes.data() + 0x08, ~0ull - 10); }, false,
       "the .nup table of contents is out of range"},
      {"TOC past the end", [](NupImage& i) { qv::store_le<uint64_t>(i.bytes.data() + 0x08, i.toc_offset + 1); }, false,
       "the .nup table of contents is out of range"},
      {"digest", [](NupImage& i) { i.bytes[0x18] ^= 1; }, false,
       "the .nup table of contents does not match its SHA-256: the file is damaged"},
      {"TOC magic", [](NupImage& i) { i.toc()[3] = 2; }, true, "the .nup table of contents has no TOC header"},
      {"directory count wraps", [](NupImage& i) { qv::store_le<uint64_t>(i.toc() + 8, 1ull << 62); }, true,
       "the .nup table of contents is inconsistent"},
      {"file count wraps", [](NupImage& i) { qv::store_le<uint64_t>(i.toc() + 16, ~0ull / 80 + 1); }, true,
       "the .nup table of contents is inconsistent"},
      {"pool before the child list", [](NupImage& i) { qv::store_le<uint64_t>(i.toc() + 0x18, i.child_list - 1); }, true,
       "the .nup table of contents is inconsistent"},
      {"pool past the TOC", [](NupImage& i) { qv::store_le<uint64_t>(i.toc() + 0x20, i.toc_size); }, true,
       "the .nup table of contents is inconsistent"},
      {"pool size wraps", [](NupImage& i) { qv::store_le<uint64_t>(i.toc() + 0x20, ~0ull); }, true,
       "the .nup table of contents is inconsistent"},
      {"child outside", [](NupImage& i) { qv::store_le<uint32_t>(i.directory_row(0) + 12, 0xFFFFFFFF); }, true,
       "a .nup directory lists a child outside the table"},
      {"directory name", [](NupImage& i) { qv::store_le<uint32_t>(i.directory_row(1) + 4, 0x10000); }, true,
       "a .nup name is outside the name pool"},
      {"file name", [](NupImage& i) { qv::store_le<uint32_t>(i.file_row(2), 0xFFFFFFFF); }, true,
       "a .nup name is outside the name pool"},
      {"codec 2", [](NupImage& i) { i.file_row(3)[0x40] = 2; }, true, "file 3 uses an unknown .nup codec 2"},
      {"data one byte past", [](NupImage& i) {
         // A file row keeps the data offset at 0x10 and the stored size at 0x18. The size set here
         // ends one byte beyond the container.
         const uint64_t off = qv::load_le<uint64_t>(i.file_row(1) + 0x10);
         qv::store_le<uint64_t>(i.file_row(1) + 0x18, i.bytes.size() - off + 1);
       }, true, "a .nup file's data is outside the container"},
      {"data to the very end", [](NupImage& i) {
         // The same edit without the extra byte: a range may end exactly at the last byte. Open
         // accepts it because it does not decode file data.
         const uint64_t off = qv::load_le<uint64_t>(i.file_row(1) + 0x10);
         qv::store_le<uint64_t>(i.file_row(1) + 0x18, i.bytes.size() - off);
       }, true, ""},
      {"child F+G", [](NupImage& i) {
         // A child value below the directory count is a directory; from there on it is a file
         // index plus that count. The sum of both counts is therefore the first value that names
         // nothing.
         qv::store_le<uint32_t>(i.toc() + i.child_list, static_cast<uint32_t>(i.directory_count + i.file_count));
       }, true, "bad .nup file index"},
      {"child count 0 with any first child", [](NupImage& i) {
         // Offset 8 is the first child's position and offset 12 the number of children. With no
         // children the position is never used, so even an absurd one is accepted.
         qv::store_le<uint32_t>(i.directory_row(2) + 8, 0xFFFFFFF0);
         qv::store_le<uint32_t>(i.directory_row(2) + 12, 0);
       }, true, ""},
  };
  for (const auto& c : cases) {
    NupImage img = base;
    c.edit(img);
    if (c.reseal) img.reseal();
    auto r = NupContainer::open(save(img));
    if (c.text.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().text(), c.text) << c.what;
    }
  }

  // A file that starts "NUP" 0x02 is not a container to the probe either.
  NupImage img = base;
  img.bytes[3] = 2;
  EXPECT_FALSE(qv::format::is_nup(save(img)));
  EXPECT_TRUE(qv::format::is_nup(save(base)));
  // The right magic on 100 bytes passes for a container until the 128-byte superblock is read.
  img.bytes.assign(100, 0);
  std::memcpy(img.bytes.data(), "NUP\x01", 4);
  auto r = NupContainer::open(save(img));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "reading the .nup superblock: failed to fill whole buffer (128 bytes at 0x0 of a 100-byte file)");
  r = NupContainer::open(tmp_ / "absent.nup");
  ASSERT_FALSE(r);
  // Compares only the outermost line, since the system's own wording beneath it differs between
  // platforms.
  EXPECT_EQ(r.error().outer(), "opening " + (tmp_ / "absent.nup").string());
  // For a file that cannot be opened the probe answers false and reports no error.
  EXPECT_FALSE(qv::format::is_nup(tmp_ / "absent.nup"));
}

TEST_F(NupTest, EmptyContainerAndSpareChildBytes) {
  NupImage img = qv::test::write_nup({});
  auto c = open(img);
  ASSERT_TRUE(c) << c.error().text();
  // Just the table header: no rows, no children and no names.
  EXPECT_EQ(img.toc_size, 48u);
  EXPECT_TRUE(c->entries().empty() && c->directories().empty() && c->files().empty());
  EXPECT_FALSE(c->list_files(0));  // no such directory: refused, not read out of bounds
  EXPECT_FALSE(qv::test::read_both(*c, 0));

  // H - J = 6: one child value, the two spare bytes ignored.
  img = qv::test::write_nup({});
  // Grows the table from 48 to 54 bytes. Moving the pool offset at 0x18 to 54 as well gives the
  // six new bytes to the child list, which lies in front of the pool. The size is set both in the
  // image object and in the superblock so that the two agree.
  img.bytes.resize(img.toc_offset + 48 + 6, 0);
  img.toc_size = 54;
  qv::store_le<uint64_t>(img.bytes.data() + 0x10, 54);
  qv::store_le<uint64_t>(img.toc() + 0x18, 54);
  img.reseal();
  EXPECT_TRUE(open(img));
}

TEST_F(NupTest, ReadFileCodecEdges) {
  auto good = open(sample_image());
  ASSERT_TRUE(good);
  const uint32_t npdm = file_named(*good, "main.npdm", good->entries()[0].exefs_root);
  const uint32_t a = file_named(*good, "a.bin", good->entries()[0].romfs_root);  // zstd, 500 bytes
  // Copied out now, because the images saved below replace the file behind `good`.
  const auto read = *qv::test::read_both(*good, a);
  const Bytes a_data(read.begin(), read.end());

  // Stored bytes placed after the TOC, for frames the writer would not make.
  auto with_stored = [&](uint32_t file, const Bytes& stored, uint8_t codec) {
    // Appends the bytes at the end of the image and points the file's row at them. The row keeps
    // its decoded size and SHA-256, so only bytes that decode to the original 500 can pass. The
    // image grows, so reseal has to renew the declared length as well as the digest.
    return open_edited([&, file, codec](NupImage& i) {
      const uint64_t at = i.bytes.size();
      i.bytes.insert(i.bytes.end(), stored.begin(), stored.end());
      qv::store_le<uint64_t>(i.file_row(file) + 0x10, at);
      qv::store_le<uint64_t>(i.file_row(file) + 0x18, stored.size());
      i.file_row(file)[0x40] = codec;
    });
  };
  const Bytes frame = qv::test::zstd_compress(a_data);

  Bytes trailing = frame;
  trailing.insert(trailing.end(), {1, 2, 3, 4, 5});
  EXPECT_EQ(*qv::test::read_both(with_stored(a, trailing, 1), a), a_data);  // bytes after the frame are ignored
  Bytes two = frame;
  const Bytes other = qv::test::zstd_compress(Bytes(10, 7));
  two.insert(two.end(), other.begin(), other.end());
  EXPECT_EQ(*qv::test::read_both(with_stored(a, two, 1), a), a_data);  // so is a second frame

  // A zstd skippable frame: its magic 0x184D2A50 in little-endian order, a length of 4, then four
  // bytes of content. The reader wants a data frame first and does not skip ahead to the real one
  // behind it.
  Bytes skippable = {0x50, 0x2A, 0x4D, 0x18, 4, 0, 0, 0, 9, 9, 9, 9};
  skippable.insert(skippable.end(), frame.begin(), frame.end());
  EXPECT_EQ(qv::test::read_both(with_stored(a, skippable, 1), a).error().text(), "a.bin: Unknown frame descriptor");
  // Three bytes are too few even for a frame header, so this fails before decoding starts and the
  // text lacks "decompressing".
  EXPECT_EQ(qv::test::read_both(with_stored(a, Bytes(frame.begin(), frame.begin() + 3), 1), a).error().text(),
            "a.bin: Src size is incorrect");
  // Here the header is intact and the end is missing, so the failure comes from the decoder itself
  // and the text begins with "decompressing".
  EXPECT_EQ(qv::test::read_both(with_stored(a, Bytes(frame.begin(), frame.end() - 4), 1), a).error().text(),
            "decompressing a.bin: Src size is incorrect");
  // One byte short here and one too many below. Neither content matches the digest, yet the size
  // is what gets reported, so the size check comes first.
  EXPECT_EQ(qv::test::read_both(with_stored(a, qv::test::zstd_compress(Bytes(499, 1)), 1), a).error().text(),
            "a.bin decoded to 499 bytes, the .nup says 500");
  EXPECT_EQ(qv::test::read_both(with_stored(a, qv::test::zstd_compress(Bytes(501, 1)), 1), a).error().text(),
            "a.bin decoded to 501 bytes, the .nup says 500");
  EXPECT_EQ(qv::test::read_both(with_stored(a, a_data, 0), a), a_data);  // the same bytes stored plain

  // A stored file whose stored size differs reports the stored size as decoded.
  auto c = open_edited([&](NupImage& i) { qv::store_le<uint64_t>(i.file_row(npdm) + 0x18, 100); });
  EXPECT_EQ(qv::test::read_both(c, npdm).error().text(), "main.npdm decoded to 100 bytes, the .nup says 128");
  // A size far beyond what the frame holds is reported, not allocated.
  c = open_edited([&](NupImage& i) { qv::store_le<uint64_t>(i.file_row(a) + 0x08, 1ull << 60); });
  EXPECT_EQ(qv::test::read_both(c, a).error().text(), fmt::format("a.bin decoded to 500 bytes, the .nup says {}", 1ull << 60));
}

TEST_F(NupTest, ListingsOfSharedAndLoopingTrees) {
  auto good = open(sample_image());
  ASSERT_TRUE(good);
  const auto& dirs = good->directories();
  // Directory indexes of the update's RomFS tree: romfs, data, deep.
  const uint32_t romfs = good->entries()[1].romfs_root;
  // The base tree has a data directory too. Taking the first match after the update's root row
  // skips it; 0 means not found yet.
  uint32_t data = 0, deep = 0;
  for (uint32_t d = 0; d < dirs.size(); ++d) {
    if (dirs[d].name == "data" && d > romfs && !data) data = d;
    if (dirs[d].name == "deep" && d > romfs && !deep) deep = d;
  }
  ASSERT_TRUE(data && deep);

  // "deep" lists "data", its own parent: a cycle, refused.
  NupImage img = sample_image();
  // Position of deep's first child in the child list, whose values are 4 bytes each. deep holds
  // only new.bin, so overwriting that slot replaces its whole content.
  const uint32_t deep_first = qv::load_le<uint32_t>(img.directory_row(deep) + 8);
  qv::store_le<uint32_t>(img.toc() + img.child_list + 4 * deep_first, data);
  img.reseal();
  auto c = open(img);
  // Opening succeeds in spite of the cycle: it checks that child values are in range, and the walk
  // is what notices a loop.
  ASSERT_TRUE(c);
  auto r = c->list_files(romfs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the .nup directory data contains itself");
  // The index is built from the same tree and must refuse it as well, instead of returning part of
  // it.
  EXPECT_FALSE(c->path_index(romfs));
  // A directory that lists itself.
  qv::store_le<uint32_t>(img.toc() + img.child_list + 4 * deep_first, deep);
  img.reseal();
  EXPECT_EQ(open(img)->list_files(deep).error().text(), "the .nup directory deep contains itself");

  // The update's root lists the base's "a.bin" file a second time under
  // "deep": a file reachable twice is listed twice; the index keeps the larger index.
  img = sample_image();
  const uint32_t base_a = file_named(*good, "a.bin", good->entries()[0].romfs_root);
  const uint32_t update_a = file_named(*good, "a.bin", romfs);
  // Point "data/deep/new.bin" at the base's a.bin and rename it by sharing the same name pair.
  qv::store_le<uint32_t>(img.toc() + img.child_list + 4 * deep_first, static_cast<uint32_t>(img.directory_count + base_a));
  // The child list belongs to the table, so this edit needs a new digest too.
  img.reseal();
  c = open(img);
  ASSERT_TRUE(c);
  auto list = c->list_files(romfs);
  ASSERT_TRUE(list);
  // new.bin is gone because its slot now leads to the base's file. The last part of a path comes
  // from the file's own row, which makes it data/deep/a.bin.
  std::vector<qv::format::NupListedFile> want = {
      {"a.bin", update_a},
      {"data/deep/a.bin", base_a},
      {"data/x.bin", file_named(*good, "data/x.bin", romfs)},
  };
  EXPECT_EQ(*list, want);

  // The same directory reached from two parents: listed under both paths.
  img = sample_image();
  const uint32_t base_romfs = good->entries()[0].romfs_root;
  // The first slot of the base's RomFS root holds its data directory; a.bin has a later slot and
  // stays reachable.
  const uint32_t base_first = qv::load_le<uint32_t>(img.directory_row(base_romfs) + 8);
  qv::store_le<uint32_t>(img.toc() + img.child_list + 4 * base_first, deep);  // base's "data" -> update's "deep"
  img.reseal();
  c = open(img);
  ASSERT_TRUE(c);
  auto index = c->path_index(base_romfs);
  ASSERT_TRUE(index) << index.error().text();
  // The path uses deep's own name and not that of the data directory it replaced.
  EXPECT_TRUE(index->contains("deep/new.bin"));
  EXPECT_TRUE(index->contains("a.bin"));
}

// A record is a 4-byte key, a 4-byte length and then that many bytes. A rest shorter than the
// 8-byte head ends the list quietly, while a length beyond the region is an error: the fourth case
// declares 4 bytes and has 2. The length 0xFFFFFFFF shows that adding it to a position must not
// wrap.
TEST_F(NupTest, MetadataRegions) {
  struct Case {
    Bytes region;
    size_t records;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{5, 0, 0, 0, 0, 0, 0, 0}, 1, ""},                 // one record with an empty text
      {{5, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3}, 1, ""},        // a 3-byte tail is ignored
      {{5, 0, 0, 0}, 0, ""},                             // shorter than a record
      {{5, 0, 0, 0, 4, 0, 0, 0, 'a', 'b'}, 0, "a .nup metadata record runs past its end"},
      {{5, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, 0, "a .nup metadata record runs past its end"},
  };
  for (const auto& k : cases) {
    auto c = open_edited([&](NupImage& i) {
      // Places the region at the end of the image and points the first entry at it: the offset
      // goes to 0x20 of its row and the size to 0x28.
      const uint64_t at = i.bytes.size();
      i.bytes.insert(i.bytes.end(), k.region.begin(), k.region.end());
      qv::store_le<uint64_t>(i.entry_row(0) + 0x20, at);
      qv::store_le<uint32_t>(i.entry_row(0) + 0x28, static_cast<uint32_t>(k.region.size()));
    });
    auto m = c.metadata(c.entries()[0]);
    if (!k.error.empty()) {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().text(), k.error);
      continue;
    }
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->size(), k.records);
    if (k.records) {
      EXPECT_EQ(qv::format::nup_metadata_text(*m, 5), "");
    }
  }
  // Only the offset moves, to the very end of the file, so the entry's old size now reaches past
  // it. The container still opens; metadata() is what refuses.
  auto c = open_edited([](NupImage& i) { qv::store_le<uint64_t>(i.entry_row(0) + 0x20, i.bytes.size()); });
  EXPECT_EQ(c.metadata(c.entries()[0]).error().text(), "the .nup metadata is outside the container");
}

}  // namespace

namespace {

// Files of 8 MiB and more are hashed while they decode; the results and
// texts are those of the plain path.
TEST(NupLargeFile, PipelinedReadKeepsBytesAndTexts) {
  qv::test::TempDir tmp;
  qv::test::NupEntryContents e;
  // 9 MiB, above the 8 MiB from which the hashing runs alongside the decoding.
  const Bytes big = noise(9u << 20, 77);
  e.romfs = {{"big.bin", big, true}};
  const NupImage image = qv::test::write_nup({e});
  const auto path = tmp / "big.nup";
  image.save(path);
  auto c = NupContainer::open(path);
  ASSERT_TRUE(c) << c.error().text();
  auto bytes = qv::test::read_both(*c, 0);
  ASSERT_TRUE(bytes) << bytes.error().text();
  // A plain comparison, so a mismatch does not print 9 MiB of bytes.
  EXPECT_TRUE(*bytes == big);
  int calls = 0;
  // The receiver fails on its third chunk. The read must end there, hand back the receiver's error
  // without added text, and not call it again.
  auto stopped = c->read_file_to(0, [&](qv::ByteSpan) -> qv::Result<void> {
    if (++calls == 3) return qv::fail("the disk is full");
    return {};
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "the disk is full");
  EXPECT_EQ(calls, 3);

  NupImage img = image;
  img.bytes[img.file_data[0] + (3u << 20)] ^= 0x01;  // inside the frame, past the first chunk
  img.save(path);
  auto r = qv::test::read_both(*NupContainer::open(path), 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text() == "big.bin does not match its SHA-256: the .nup is damaged" ||
              r.error().text().starts_with("decompressing big.bin: "))
      << r.error().text();

  img = image;
  const uint64_t stored = qv::load_le<uint64_t>(img.file_row(0) + 0x18);
  // Cuts the last 100 bytes off the stored range while the frame itself is whole, so the decoder
  // runs out of input before the frame ends.
  qv::store_le<uint64_t>(img.file_row(0) + 0x18, stored - 100);
  img.reseal();
  img.save(path);
  EXPECT_EQ(qv::test::read_both(*NupContainer::open(path), 0).error().text(), "decompressing big.bin: Src size is incorrect");

  img = image;
  qv::store_le<uint64_t>(img.file_row(0) + 0x08, big.size() + 1);  // the frame header says otherwise
  img.reseal();
  img.save(path);
  EXPECT_EQ(qv::test::read_both(*NupContainer::open(path), 0).error().text(),
            fmt::format("big.bin decoded to {} bytes, the .nup says {}", big.size(), big.size() + 1));
}

}  // namespace

TEST_F(NupTest, ListingPollsCancelAsItWalks) {
  qv::test::NupEntryContents e;
  // All 5000 files are empty and share one directory, so the walk has plenty of entries but no
  // data to read.
  for (int i = 0; i < 5000; ++i) e.romfs.push_back({fmt::format("d/f{:04}", i), {}, false});
  auto c = open(qv::test::write_nup({e}));
  ASSERT_TRUE(c) << c.error().text();
  const uint32_t root = c->entries()[0].romfs_root;
  int polls = 0;
  // Asks to cancel on the very first poll. A count of 1 shows that the walk polls at all and that
  // it stops at once, without asking a second time.
  auto list = c->list_files(root, [&] { return ++polls > 0; });
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().is_cancelled());
  EXPECT_EQ(polls, 1);
  // The index passes the callback on to the same kind of walk, so it is cancelled the same way.
  EXPECT_TRUE(c->path_index(root, [] { return true; }).error().is_cancelled());
  // A callback that never cancels must not cost any entries.
  list = c->list_files(root, [] { return false; });
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 5000u);
}
