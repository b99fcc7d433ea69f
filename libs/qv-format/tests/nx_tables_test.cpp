// The catalog, manifest, block table and tree checks of NX archives, each
// broken in turn and resealed so that the check itself (not a digest) fires.

#include <functional>

#include <gtest/gtest.h>

#include "qv-format/nx.h"
#include "tests/support/nx_writer.h"
#include "tests/support/streamed_read.h"
#include "tests/support/temp_dir.h"

namespace {

using qv::Bytes;
using qv::format::NxArchive;
using qv::test::NxCodec;
using qv::test::NxImage;

// Builds the contents most tests start from: one application with three snapshots and four files.
// The first two numbers of a snapshot are its kind and version, and the bool decides whether it
// carries a build id. The cases lean on these figures: a snapshot count of 4 is one too many, and
// snapshot 0 has no build id while snapshot 1 has one. The paths "romfs/a-c" and "romfs/a/b" are a
// sorting trap: '-' (0x2D) sorts before '/' (0x2F), so by full path a-c comes first, while by bare
// name "a" comes before "a-c".
qv::test::NxArchiveContents small_contents() {
  qv::test::NxArchiveContents contents;
  qv::test::NxApplicationContents app;
  app.snapshots.push_back({0, 0, "base", false, {{"main", Bytes(3000, 7), NxCodec::Raw}}});
  app.snapshots.push_back({1, 2, "", true,
                           {{"main", Bytes(40000, 9), NxCodec::Zstd},
                            {"romfs/a-c", Bytes(16, 1), NxCodec::Raw},
                            {"romfs/a/b", Bytes(70, 2), NxCodec::Zstd}}});
  // A snapshot without files has to be accepted too, so it rides along in every test that uses
  // this image.
  app.snapshots.push_back({2, 9, "", false, {}});
  contents.applications.push_back(app);
  return contents;
}

// The image is written once, on first use, and then shared by the tests. It is const, so anyone
// who wants to damage it must copy it first, and no edit leaks into another case.
const NxImage& small_image() {
  static const NxImage image = qv::test::write_nx(small_contents());
  return image;
}

// These helpers read and write little-endian integers at a raw address inside an image. They do no
// bounds checks, so the caller must pass an address with enough bytes behind it.
uint64_t u64_at(const uint8_t* p) { return qv::load_le<uint64_t>(p); }
void set_u8(uint8_t* p, uint8_t v) { *p = v; }
void set_u16(uint8_t* p, uint16_t v) { qv::store_le<uint16_t>(p, v); }
void set_u32(uint8_t* p, uint32_t v) { qv::store_le<uint32_t>(p, v); }
void set_u64(uint8_t* p, uint64_t v) { qv::store_le<uint64_t>(p, v); }

// Row `i` of the catalog table whose offset sits at `offset_field` of the catalog header.
uint8_t* catalog_row(NxImage& img, size_t offset_field, size_t row_size, size_t i) {
  // Table offsets count from the start of the catalog, not of the file. The offset is read from
  // the image at the time of the call, so an edit that moves a table also moves the rows found
  // afterwards.
  return img.catalog() + u64_at(img.catalog() + offset_field) + row_size * i;
}
// Each helper pairs a header field with the row size of its table: applications at 0x30 with 80
// bytes, programs at 0x38 with 64, snapshots at 0x40 with 120, extensions at 0x58 with 32. A wrong
// pair would edit some unrelated byte, and the case would fail with a different text.
uint8_t* app_row(NxImage& img) { return catalog_row(img, 0x30, 80, 0); }
uint8_t* program_row(NxImage& img) { return catalog_row(img, 0x38, 64, 0); }
uint8_t* snapshot_row(NxImage& img, size_t i) { return catalog_row(img, 0x40, 120, i); }
uint8_t* extension_row(NxImage& img) { return catalog_row(img, 0x58, 32, 0); }
// The extension row keeps its payload offset at +0x10, again relative to the catalog, and the
// payload length at +0x18.
uint8_t* extension_payload(NxImage& img) { return img.catalog() + u64_at(extension_row(img) + 0x10); }
// Works as catalog_row does, with offsets relative to the manifest. The tests use 0x20 with
// 16-byte directory rows, 0x28 with 64-byte file rows, 0x30 with 24-byte entry rows and 0x38 with
// 4-byte block references.
uint8_t* manifest_row(NxImage& img, size_t offset_field, size_t row_size, size_t i) {
  return img.manifest() + u64_at(img.manifest() + offset_field) + row_size * i;
}
// A block row is 24 bytes: offset at +0, stored size at +8, logical size at +12, codec at +16 and
// the first integrity entry at +20. Unlike the other tables it is located from the start of the
// file.
uint8_t* block_row(NxImage& img, size_t i) { return img.bytes.data() + img.block_table_offset + 24 * i; }
// The header exists twice, at 0 and at 4096. Making the same edit in both keeps the copies in
// agreement, so the result does not depend on which one the reader takes.
void both_slots(NxImage& img, const std::function<void(uint8_t*)>& edit) {
  edit(img.slot(0));
  edit(img.slot(4096));
}

// One edit with its expected outcome. An empty text means that the archive must still open, which
// is how the cases pin the accepted side of a limit.
struct Case {
  const char* what;
  std::function<void(NxImage&)> edit;
  std::string text;
};

class NxTablesTest : public ::testing::Test {
 protected:
  // The same file name is used every time, so a new save goes to the path that an earlier archive
  // was opened from. The tests finish with one archive before they save the next.
  std::string save(const NxImage& img) {
    const auto path = tmp_ / "t.nx";
    img.save(path);
    return path.string();
  }
  // Applies each edit to a fresh image, reseals, and expects the open to fail with the text.
  void expect_open_failures(const std::vector<Case>& cases, const NxImage& base) {
    // The copy is made inside the loop, so edits never add up. Resealing has to follow the edit,
    // or a stale digest or checksum could be reported in place of the table check.
    for (const auto& c : cases) {
      NxImage img = base;
      c.edit(img);
      img.reseal();
      auto nx = NxArchive::open(save(img));
      if (c.text.empty()) {
        EXPECT_TRUE(nx) << c.what << ": " << nx.error().text();
      } else {
        // ASSERT leaves this helper at the first archive that opens against expectation, since
        // there is no error text to compare then. The remaining cases of the list are skipped, but
        // the calling test carries on.
        ASSERT_FALSE(nx) << c.what;
        EXPECT_EQ(nx.error().text(), c.text) << c.what;
      }
    }
  }
  // The archive opened from a resealed, edited copy of the small image.
  NxArchive open_edited(const std::function<void(NxImage&)>& edit) {
    NxImage img = small_image();
    edit(img);
    img.reseal();
    auto nx = NxArchive::open(save(img));
    // ASSERT cannot be used in a function that returns a value, and the next line dereferences the
    // result. Edits passed here must therefore leave an archive that opens; damage meant to stop
    // the open belongs in a Case list.
    EXPECT_TRUE(nx) << nx.error().text();
    return std::move(*nx);
  }
  // Keeps the order of the list, so comparing the result checks the sorting of a listing as well
  // as its contents.
  static std::vector<std::string> paths(const std::vector<qv::format::NxFileEntry>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.path);
    return out;
  }

  qv::test::TempDir tmp_;
};

TEST_F(NxTablesTest, CatalogChecks) {
  // Each value is picked to pass the earlier checks and fail at the named one. A snapshot table at
  // 124 is not a multiple of 8; 120 is, but is still too low; 0xFFFFFFFFFFFFFFF8 is aligned too,
  // so only the overflow check can stop it. Likewise a string pool one byte longer is enough to be
  // out of range. The name offset 0xFFFFFFFF marks an absent string, so the length of 99 beside it
  // is not looked at and the archive opens.
  const std::vector<Case> cases = {
      {"magic", [](NxImage& i) { i.catalog()[0] = 'X'; }, "the catalog header is missing"},
      {"version", [](NxImage& i) { set_u16(i.catalog() + 4, 2); }, "the catalog is a version this build does not know"},
      {"size field", [](NxImage& i) { set_u64(i.catalog() + 8, i.catalog_size + 8); },
       "the catalog size does not match its header"},
      {"flags", [](NxImage& i) { set_u32(i.catalog() + 0x10, 1); }, "the catalog has nonzero flags or reserved bytes"},
      {"reserved tail", [](NxImage& i) { i.catalog()[0x75] = 1; }, "the catalog has nonzero reserved bytes"},
      {"no applications", [](NxImage& i) { set_u32(i.catalog() + 0x14, 0); }, "the catalog application count is out of range"},
      {"programs", [](NxImage& i) { set_u32(i.catalog() + 0x18, 16385); }, "the catalog program count is out of range"},
      {"no snapshots", [](NxImage& i) { set_u32(i.catalog() + 0x1C, 0); }, "the catalog snapshot count is out of range"},
      {"dependencies", [](NxImage& i) { set_u32(i.catalog() + 0x24, 32769); }, "a catalog table count is out of range"},
      {"offset without rows", [](NxImage& i) { set_u64(i.catalog() + 0x50, 128); },
       "the catalog has a nonempty dependency table offset with no rows"},
      {"snapshot table at 124", [](NxImage& i) { set_u64(i.catalog() + 0x40, 124); }, "the catalog snapshot table is not aligned"},
      {"snapshot table at 120", [](NxImage& i) { set_u64(i.catalog() + 0x40, 120); }, "the catalog snapshot table is out of range"},
      {"snapshot table wraps", [](NxImage& i) { set_u64(i.catalog() + 0x40, 0xFFFFFFFFFFFFFFF8); },
       "the catalog snapshot table overflows"},
      {"localized rows past the end", [](NxImage& i) {
         // A count of 16384 is still accepted, and 128 is an aligned offset, so the failure comes
         // from the extent of the rows and not from the count or alignment checks.
         set_u32(i.catalog() + 0x20, 16384);
         set_u64(i.catalog() + 0x48, 128);
       }, "the catalog localized-entry table is out of range"},
      {"pool unaligned", [](NxImage& i) { set_u64(i.catalog() + 0x60, u64_at(i.catalog() + 0x60) + 4); },
       "the catalog string pool is not aligned"},
      {"pool wraps", [](NxImage& i) { set_u64(i.catalog() + 0x68, ~0ull); }, "the catalog string pool overflows"},
      {"pool too long", [](NxImage& i) { set_u64(i.catalog() + 0x68, u64_at(i.catalog() + 0x68) + 1); },
       "the catalog string pool is out of range"},
      {"application reserved", [](NxImage& i) { set_u16(app_row(i) + 0x0A, 1); },
       "a catalog application has nonzero reserved bytes"},
      {"name past the pool", [](NxImage& i) { set_u32(app_row(i) + 0x20, 0x7FFFFFFF); }, "a catalog string is out of range"},
      {"name one past the pool", [](NxImage& i) { set_u32(app_row(i) + 0x20, static_cast<uint32_t>(u64_at(i.catalog() + 0x68)) + 1); },
       "a catalog string is out of range"},
      {"empty offset with length", [](NxImage& i) { set_u32(app_row(i) + 0x24, 0xFFFFFFFF), set_u32(app_row(i) + 0x28, 99); }, ""},
      {"program id 0", [](NxImage& i) { set_u64(program_row(i), 0); }, "a catalog program is out of range"},
      {"program's application", [](NxImage& i) { set_u32(program_row(i) + 8, 1); }, "a catalog program is out of range"},
      {"snapshot kind 5", [](NxImage& i) { set_u8(snapshot_row(i, 0) + 4, 5); }, "a snapshot has an unknown kind or flags"},
      {"snapshot flags 4", [](NxImage& i) { set_u8(snapshot_row(i, 0) + 5, 4); }, "a snapshot has an unknown kind or flags"},
      {"flag 1 with a zero build id", [](NxImage& i) { set_u8(snapshot_row(i, 0) + 5, 1); },
       "a snapshot's build-id flag does not match its build id"},
      {"flag 2 with a build id", [](NxImage& i) { set_u8(snapshot_row(i, 1) + 5, 2); },
       "a snapshot's build-id flag does not match its build id"},
      {"snapshot's program", [](NxImage& i) { set_u32(snapshot_row(i, 0), 1); }, "a snapshot names a program that does not exist"},
      {"label past the pool", [](NxImage& i) { set_u32(snapshot_row(i, 0) + 0x1C, 0x7FFFFFFF); }, "a catalog string is out of range"},
      {"application id 0", [](NxImage& i) { set_u64(app_row(i), 0); }, "a catalog application has no id or unknown flags"},
      {"application flags 4", [](NxImage& i) { set_u8(app_row(i) + 9, 4); }, "a catalog application has no id or unknown flags"},
      {"application without snapshots", [](NxImage& i) { set_u32(app_row(i) + 0x18, 0); }, "a catalog application has no snapshot"},
      {"snapshot range", [](NxImage& i) { set_u32(app_row(i) + 0x18, 4); }, "an application's snapshot range is out of bounds"},
      {"program range", [](NxImage& i) { set_u32(app_row(i) + 0x10, 2); }, "an application's program range is out of bounds"},
      {"extension flags", [](NxImage& i) { set_u32(extension_row(i) + 4, 2); }, "a catalog extension has unknown flags or an owner"},
      {"extension owner", [](NxImage& i) { set_u16(extension_row(i) + 8, 4); }, "a catalog extension has unknown flags or an owner"},
      {"owner index without an owner", [](NxImage& i) { set_u32(extension_row(i) + 0x0C, 0); },
       "a catalog extension's owner index does not match its owner kind"},
      {"owner without an index", [](NxImage& i) { set_u16(extension_row(i) + 8, 1); },
       "a catalog extension's owner index does not match its owner kind"},
      {"payload wraps", [](NxImage& i) { set_u64(extension_row(i) + 0x18, ~0ull); }, "an extension payload overflows"},
      {"payload past the catalog", [](NxImage& i) { set_u64(extension_row(i) + 0x18, i.catalog_size); },
       "an extension payload is out of range"},
      {"unknown required", [](NxImage& i) { set_u32(extension_row(i), 0x10009); },
       "the catalog has an unknown required extension 0x00010009"},
      {"unknown optional, so no Source Resources", [](NxImage& i) { set_u32(extension_row(i), 0x10009), set_u32(extension_row(i) + 4, 0); },
       "the header version does not match its Source Resources"},
      {"optional Source Resources", [](NxImage& i) { set_u32(extension_row(i) + 4, 0); }, ""},
      {"Source Resources in 0.2", [](NxImage& i) { both_slots(i, [](uint8_t* s) { set_u16(s + 6, 2); }); },
       "a Source Resource is in an NX 0.2 archive"},
      {"Source Resources magic", [](NxImage& i) { extension_payload(i)[0] = 'X'; }, "a Source Resource payload is missing its header"},
      {"Source Resources version", [](NxImage& i) { set_u16(extension_payload(i) + 4, 2); },
       "a Source Resource payload has an unknown version"},
      {"Source Resources count 0", [](NxImage& i) { set_u32(extension_payload(i) + 8, 0); },
       "a Source Resource payload has an unusable count"},
      {"Source Resources count 2", [](NxImage& i) { set_u32(extension_payload(i) + 8, 2); },
       "a Source Resource payload has the wrong size"},
      {"Native Metadata malformed", [](NxImage& i) { set_u32(extension_row(i), 0x10005); }, "Snapshot Native Metadata is malformed"},
      {"Native Metadata count 0", [](NxImage& i) {
         // Only the extension's type is changed, so its Source Resource payload is now read as
         // Native Metadata. The magic must be replaced as well, or the "malformed" error would
         // come before the count is examined.
         set_u32(extension_row(i), 0x10005);
         std::memcpy(extension_payload(i), "NXNM", 4);
         set_u32(extension_payload(i) + 8, 0);
       }, "Snapshot Native Metadata has an unusable count"},
      {"Native Metadata count above the snapshots", [](NxImage& i) {
         set_u32(extension_row(i), 0x10005);
         std::memcpy(extension_payload(i), "NXNM", 4);
         // The image has three snapshots, so 4 is the smallest count that is too large.
         set_u32(extension_payload(i) + 8, 4);
       }, "Snapshot Native Metadata has an unusable count"},
      {"Native Metadata wrong size", [](NxImage& i) {
         set_u32(extension_row(i), 0x10005);
         // The count is left as the Source Resource payload had it. That value gets past the count
         // check, so the payload's size is what fails.
         std::memcpy(extension_payload(i), "NXNM", 4);
       }, "Snapshot Native Metadata has the wrong size"},
      {"Native Metadata of 12 bytes is ignored", [](NxImage& i) {
         set_u32(extension_row(i), 0x10005);
         // The payload is skipped without a Native Metadata error. The open still fails, because
         // retyping the row took away the only Source Resources, which the header version calls
         // for.
         set_u64(extension_row(i) + 0x18, 12);
       }, "the header version does not match its Source Resources"},
  };
  expect_open_failures(cases, small_image());

  // Version 2 without any extension opens.
  auto contents = small_contents();
  contents.version = 2;
  auto v2 = qv::test::write_nx(contents);
  EXPECT_TRUE(NxArchive::open(save(v2)));
  // A name with an invalid byte reads with U+FFFD.
  auto nx = open_edited([](NxImage& i) { i.catalog()[u64_at(i.catalog() + 0x60)] = 0xFF; });
  // The first byte of the string pool is also the first byte of the application name, and that one
  // bad byte becomes the three bytes of U+FFFD. The literal is split because a hex escape takes in
  // every hex digit that follows: unsplit, the 'a' would become part of \xBD.
  EXPECT_EQ(nx.applications()[0].name, "\xEF\xBF\xBD" "arrowmere");
}

TEST_F(NxTablesTest, ManifestAndBlockTableChecks) {
  // Values sit just beside a limit. The data region starts at 8192: 8176 is aligned but 16 bytes
  // too early, and 8200 is late enough but off by 8. A stored size of 0x110000 passes the size
  // check and fails only because the block then leaves the file, while 0x110001 fails at once. The
  // offset ~0 - 15 is a multiple of 16, so only the end of the block can wrap. Integrity entries
  // are 4 bytes each, so -4 drops one, +4 adds an unused one and +2 leaves half of one.
  const std::vector<Case> cases = {
      {"manifest magic", [](NxImage& i) { i.manifest()[0] = 'X'; }, "the manifest header is missing"},
      {"manifest version", [](NxImage& i) { set_u16(i.manifest() + 4, 2); },
       "the manifest is a version this build does not know"},
      {"directories", [](NxImage& i) { set_u32(i.manifest() + 0x10, 0xFFFFFFFF); }, "the directory table is truncated"},
      {"files", [](NxImage& i) { set_u32(i.manifest() + 0x14, 0xFFFFFFFF); }, "the file table is truncated"},
      {"entries", [](NxImage& i) { set_u32(i.manifest() + 0x18, 0xFFFFFFFF); }, "the entry table is truncated"},
      {"references", [](NxImage& i) { set_u32(i.manifest() + 0x1C, 0xFFFFFFFF); }, "the block reference table is truncated"},
      {"entry name wraps", [](NxImage& i) { set_u64(manifest_row(i, 0x30, 24, 0), ~0ull); }, "an entry name range overflows"},
      {"entry name past the end", [](NxImage& i) { set_u64(manifest_row(i, 0x30, 24, 0), i.manifest_size); },
       "an entry name is out of range"},
      {"reference past the blocks", [](NxImage& i) { set_u32(manifest_row(i, 0x38, 4, 0), 99); },
       "a file names a block that does not exist"},
      {"block before the data", [](NxImage& i) { set_u64(block_row(i, 0), 8176); }, "a block lies before the data region"},
      {"block unaligned", [](NxImage& i) { set_u64(block_row(i, 0), 8200); }, "a block is not 16-byte aligned"},
      {"stored size 0", [](NxImage& i) { set_u32(block_row(i, 0) + 8, 0); }, "a block has an unusable stored size"},
      {"stored size 0x110001", [](NxImage& i) { set_u32(block_row(i, 0) + 8, 0x110001); }, "a block has an unusable stored size"},
      {"stored size 0x110000 is usable", [](NxImage& i) { set_u32(block_row(i, 0) + 8, 0x110000); },
       "a block lies outside the archive"},
      {"logical size 0x100001", [](NxImage& i) { set_u32(block_row(i, 0) + 12, 0x100001); }, "a block has an unusable logical size"},
      {"codec 2", [](NxImage& i) { set_u8(block_row(i, 0) + 16, 2); }, "a block uses an unknown codec"},
      {"block past the archive", [](NxImage& i) { set_u64(block_row(i, 0), (i.bytes.size() & ~15ull) - 16); }, "a block lies outside the archive"},
      {"block offset wraps", [](NxImage& i) { set_u64(block_row(i, 0), ~0ull - 15); }, "a block lies outside the archive"},
      {"reserved byte", [](NxImage& i) { set_u8(block_row(i, 0) + 0x13, 1); }, "a block has nonzero flags or reserved bytes"},
      {"overlapping slices", [](NxImage& i) { set_u32(block_row(i, 1) + 20, 0); }, "a block's integrity range is not cumulative"},
      {"integrity table short", [](NxImage& i) { i.integrity_size = i.integrity_size - 4; both_slots(i, [&](uint8_t* s) { set_u64(s + 0x70, i.integrity_size); }); },
       "the integrity table does not cover a block"},
      {"integrity table long", [](NxImage& i) { i.integrity_size = i.integrity_size + 4; both_slots(i, [&](uint8_t* s) { set_u64(s + 0x70, i.integrity_size); }); },
       "the integrity table has unused entries"},
      {"integrity table not whole", [](NxImage& i) { i.integrity_size = i.integrity_size + 2; both_slots(i, [&](uint8_t* s) { set_u64(s + 0x70, i.integrity_size); }); },
       "the integrity table is not whole"},
  };
  expect_open_failures(cases, small_image());

  // An archive without blocks: an empty or all-zero index digest only.
  auto contents = small_contents();
  // Without files there is nothing to store, so the writer produces an empty block table. The
  // snapshots themselves stay, because an application without any is rejected.
  for (auto& s : contents.applications[0].snapshots) s.files.clear();
  const NxImage empty = qv::test::write_nx(contents);
  auto set_index_digest = [](NxImage& i, uint8_t fill) {
    // The index digest takes 32 bytes at 0xB8 of a slot. Filling it with one byte value gives the
    // all-zero digest, which is accepted for an empty index, or one of all ones bytes, which is
    // not.
    both_slots(i, [fill](uint8_t* s) { std::memset(s + 0xB8, fill, 32); });
    i.reseal_slot(0), i.reseal_slot(4096);  // digests are set by hand, only the checksums follow
  };
  const std::vector<Case> empty_cases = {
      {"digest of nothing", [](NxImage&) {}, ""},
      {"zero digest", [&](NxImage& i) { set_index_digest(i, 0); }, ""},
      {"another digest", [&](NxImage& i) { set_index_digest(i, 1); }, "the empty index does not match its digest"},
      {"integrity without blocks", [](NxImage& i) {
         // Four bytes would be one whole integrity entry, so the size itself is well formed and
         // only the absence of blocks makes it wrong.
         both_slots(i, [](uint8_t* s) { set_u64(s + 0x70, 4); });
         i.reseal_slot(0), i.reseal_slot(4096);
       }, "an archive without blocks must have no integrity table"},
  };
  // This loop does not use expect_open_failures, because the full reseal there would recompute the
  // digest that these cases set by hand. Each edit that needs it reseals its own slots.
  for (const auto& c : empty_cases) {
    NxImage img = empty;
    c.edit(img);
    auto nx = NxArchive::open(save(img));
    if (c.text.empty()) {
      EXPECT_TRUE(nx) << c.what << ": " << nx.error().text();
      EXPECT_TRUE(nx && nx->blocks().empty());
    } else {
      ASSERT_FALSE(nx) << c.what;
      EXPECT_EQ(nx.error().text(), c.text) << c.what;
    }
  }
}

TEST_F(NxTablesTest, TreeWalk) {
  // Find the directory holding "a-c" and turn that entry into a loop back to its own directory.
  const auto good = NxArchive::open(save(small_image()));
  ASSERT_TRUE(good);
  // The rows are looked up by name, so the test does not depend on the order in which the writer
  // lays out directories and entries.
  uint32_t loop_entry = 0, romfs_dir = 0;
  for (uint32_t d = 0; d < good->directories().size(); ++d)
    for (uint32_t e = good->directories()[d].first_entry; e < good->directories()[d].first_entry + good->directories()[d].entry_count; ++e)
      if (good->entries()[e].name == "a-c") loop_entry = e, romfs_dir = d;
  // The listing is ordered by full path, so a-c comes before a/b even though the directory name
  // "a" sorts before "a-c".
  EXPECT_EQ(paths(*good->list_snapshot(1)), (std::vector<std::string>{"main", "romfs/a-c", "romfs/a/b"}));

  auto looped = open_edited([&](NxImage& i) {
    // Byte 16 of an entry row tells what it points to, with 1 for a directory, and the index of
    // the target is at +12. The entry a-c now leads back into the romfs directory that holds it.
    set_u8(manifest_row(i, 0x30, 24, loop_entry) + 16, 1);
    set_u32(manifest_row(i, 0x30, 24, loop_entry) + 12, romfs_dir);
  });
  auto list = looped.list_snapshot(1);
  ASSERT_TRUE(list) << list.error().text();
  // A loop is not an error: the walk drops the entry that leads back and still lists everything
  // else. Without that, it would descend through romfs again and again.
  EXPECT_EQ(paths(*list), (std::vector<std::string>{"main", "romfs/a/b"}));

  struct Bad {
    const char* what;
    std::function<void(NxImage&)> edit;
    std::string text;
  };
  // These archives open without complaint, and the damage shows only when the snapshot is walked.
  // Leaving byte 16 alone makes index 999 a file index, while setting it to 1 makes the same
  // number a directory index. In a directory row the first entry is at +0 and the count at +4, so
  // a first entry of 0xFFFFFFFF pushes the end of the range past 32 bits.
  const std::vector<Bad> bad = {
      {"missing directory", [&](NxImage& i) {
         set_u8(manifest_row(i, 0x30, 24, loop_entry) + 16, 1);
         set_u32(manifest_row(i, 0x30, 24, loop_entry) + 12, 999);
       }, "the manifest names a directory that does not exist"},
      {"missing file", [&](NxImage& i) { set_u32(manifest_row(i, 0x30, 24, loop_entry) + 12, 999); },
       "the manifest names a file that does not exist"},
      {"missing entry", [&](NxImage& i) { set_u32(manifest_row(i, 0x20, 16, romfs_dir) + 4, 99); },
       "the manifest names an entry that does not exist"},
      {"range wraps", [&](NxImage& i) { set_u32(manifest_row(i, 0x20, 16, romfs_dir), 0xFFFFFFFF); },
       "a directory range overflows"},
  };
  for (const auto& b : bad) {
    auto nx = open_edited(b.edit);
    auto r = nx.list_snapshot(1);
    ASSERT_FALSE(r) << b.what;
    EXPECT_EQ(r.error().text(), b.text) << b.what;
  }

  // 64 levels list, 65 do not.
  for (int dirs : {63, 64}) {
    qv::test::NxArchiveContents contents;
    qv::test::NxApplicationContents app;
    std::string path;
    // The root counts as a level. With 63 directories the file's parent is at level 64, the
    // deepest allowed; with 64 it is at level 65.
    for (int i = 0; i < dirs; ++i) path += "d/";
    app.snapshots.push_back({1, 1, "", false, {{path + "f", Bytes(3, 1), NxCodec::Raw}}});
    contents.applications.push_back(app);
    auto nx = NxArchive::open(save(qv::test::write_nx(contents)));
    // Even the tree that is too deep must open, since the depth is checked by list_snapshot and
    // not by the open.
    ASSERT_TRUE(nx);
    auto r = nx->list_snapshot(0);
    if (dirs == 63) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ((*r)[0].path, path + "f");
    } else {
      EXPECT_EQ(r.error().text(), "the manifest tree is deeper than 64 levels");
    }
  }
}

TEST_F(NxTablesTest, FileReadsAgainstTheirBlocks) {
  // File rows in writing order: 0 base/main, 1 main (40000 bytes, Zstandard), then a-c (16 bytes RAW), a/b.
  const auto good = NxArchive::open(save(small_image()));
  ASSERT_TRUE(good);
  uint32_t ac = 0;
  const auto listed = good->list_snapshot(1);
  for (const auto& e : *listed)
    if (e.path == "romfs/a-c") ac = e.file_index;
  // In a file row the size is at +0, the first block reference at +8 and the number of references
  // at +12. The edits below change these three fields only, so the block behind a-c keeps its 16
  // bytes of value 1.
  auto file_row = [ac](NxImage& i) { return manifest_row(i, 0x28, 64, ac); };

  auto nx = open_edited([&](NxImage& i) { set_u64(file_row(i), 10); });
  EXPECT_EQ(*qv::test::read_both(nx, ac), Bytes(10, 1));  // cut to the file's size
  // The only block gives 16 bytes, 4 fewer than the file now claims. Too much data is cut, but too
  // little is an error.
  nx = open_edited([&](NxImage& i) { set_u64(file_row(i), 20); });
  EXPECT_EQ(qv::test::read_both(nx, ac).error().text(), "a file decodes to the wrong size");
  // With no references and a size of 0 the file is validly empty. The same row with a size of 1
  // fails in the next case, as no block can supply that byte.
  nx = open_edited([&](NxImage& i) { set_u64(file_row(i), 0), set_u32(file_row(i) + 12, 0); });
  EXPECT_EQ(*qv::test::read_both(nx, ac), Bytes());
  nx = open_edited([&](NxImage& i) { set_u64(file_row(i), 1), set_u32(file_row(i) + 12, 0); });
  EXPECT_EQ(qv::test::read_both(nx, ac).error().text(), "a file decodes to the wrong size");
  nx = open_edited([&](NxImage& i) { set_u64(file_row(i), 1ull << 40); });  // a size far beyond the blocks
  EXPECT_EQ(qv::test::read_both(nx, ac).error().text(), "a file decodes to the wrong size");
  nx = open_edited([&](NxImage& i) { set_u32(file_row(i) + 12, 1000); });
  EXPECT_EQ(qv::test::read_both(nx, ac).error().text(), "the file names a block reference that does not exist");
  // 0xFFFFFFFF + 2 is 0x1_0000_0001, which is 1 in 32 bits. An end computed in 32 bits would look
  // like it lies inside the table, so this guards against accepting such a range.
  nx = open_edited([&](NxImage& i) { set_u32(file_row(i) + 8, 0xFFFFFFFF), set_u32(file_row(i) + 12, 2); });
  EXPECT_EQ(qv::test::read_both(nx, ac).error().text(), "the file names a block reference that does not exist");
  nx = open_edited([&](NxImage& i) { set_u32(file_row(i) + 8, 0xFFFFFFFF), set_u32(file_row(i) + 12, 3); });
  // The reference index 0xFFFFFFFF is tested before the wrap at 0x1_0000_0000.
  EXPECT_EQ(qv::test::read_both(nx, ac).error().text(), "the file names a block reference that does not exist");
}

TEST(NxPick, SnapshotChoiceByKindAndVersion) {
  qv::test::TempDir tmp;
  qv::test::NxArchiveContents contents;
  qv::test::NxApplicationContents a, b, c;
  // pick_snapshot takes an application index but returns an index into the snapshots of the whole
  // catalog. Application a owns 0 to 3, b owns 4 and 5, and c owns 6 to 8.
  a.snapshots = {{0, 9, "", false, {}}, {1, 5, "", false, {}}, {3, 5, "", false, {}}, {1, 0xFFFFFFFF, "", false, {}}};
  b.id = 2, b.program_ids = {2};
  b.snapshots = {{2, 1, "", false, {}}, {4, 1, "", false, {}}};
  // This application has no programs at all, which must not keep a snapshot from being picked.
  c.id = 3, c.program_ids = {};
  c.snapshots = {{2, 1, "", false, {}}, {0, 1, "", false, {}}, {0, 2, "", false, {}}};
  contents.applications = {a, b, c};
  const auto path = tmp / "p.nx";
  qv::test::write_nx(contents).save(path);
  auto nx = NxArchive::open(path);
  ASSERT_TRUE(nx) << nx.error().text();
  // Kind 1 is preferred to kind 0, even though the kind 0 snapshot has version 9 and the first of
  // kind 1 only 5. Among kind 1 the highest version wins: read as signed, 0xFFFFFFFF would be -1
  // and lose to 5, giving index 1 instead of 3.
  EXPECT_EQ(nx->pick_snapshot(0), 3u);  // versions compare unsigned
  // Application b has only kinds 2 and 4, neither of which is ever a choice, so there is no
  // fallback to whatever comes first.
  EXPECT_EQ(nx->pick_snapshot(1), std::nullopt);
  // With no kind 1 present, version plays no part: index 7 has version 1 and is taken ahead of
  // index 8 with version 2.
  EXPECT_EQ(nx->pick_snapshot(2), 7u);  // the first of kind 0
  // There are three applications, so index 3 is one past the last and yields nothing.
  EXPECT_EQ(nx->pick_snapshot(3), std::nullopt);
}

}  // namespace
