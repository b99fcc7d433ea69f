/*
 * Checks the NSO module reader and the NPDM parser against images made by the test writers.
 * Modules are read two ways, parsed from bytes in memory and opened from a file, and both ways
 * must give the same segments and the same refusals. parse and open refuse only a short file or a
 * wrong magic; a bad offset, size or codec shows up when that segment is requested. So the segment
 * tests edit header fields in the image, parse it with success, and only then call segment or
 * segment_into.
 */
#include "qv-format/nso.h"

#include <gtest/gtest.h>

#include "qv-format/npdm.h"
#include "tests/support/byte_noise.h"
#include "tests/support/error_text.h"
#include "tests/support/nso_writer.h"
#include "tests/support/temp_dir.h"

namespace {

using qv::Bytes;
using qv::format::NsoFile;
using qv::format::NsoSegment;

// LZ4 must shrink the segments, and still have work to do.
Bytes pattern(size_t n, uint32_t seed) { return qv::test::byte_noise(n, seed, 30); }

// The same module read from a file a segment at a time.
qv::Result<NsoFile> opened(const Bytes& module) {
  // The folder is static and every module gets a new file name, because an opened NsoFile reads
  // its segments from the file later. Reusing a name would change the bytes under an earlier one.
  static const qv::test::TempDir dir;
  static int serial = 0;
  const auto path = dir / ("m" + std::to_string(serial++));
  qv::test::write_file(path, module);
  return NsoFile::open(path);
}

qv::test::NsoContents sample_contents() {
  qv::test::NsoContents contents;
  contents.module_name = "main";
  contents.name_padding = 12;
  // 32 bytes from 0xA0 to 0xBF, which module_id() prints as 64 lowercase hex digits.
  for (int i = 0; i < 32; ++i) contents.module_id[i] = static_cast<uint8_t>(0xA0 + i);
  contents.version = 3;
  contents.bss_size = 0x4000;
  // The memory offsets leave room for the decoded sizes: 70000 (0x11170) bytes of text end below
  // 0x12000, and 9000 bytes of rodata from there end at 0x14328, below 0x15000.
  contents.text = {pattern(70000, 3), true, 0};
  contents.rodata = {pattern(9000, 5), true, 0x12000};
  contents.data = {pattern(3000, 11), false, 0x15000};
  return contents;
}

TEST(Nso, Lz4SegmentsDecodeByteExactly) {
  const auto contents = sample_contents();
  const Bytes file = qv::test::write_nso(contents);
  auto nso = NsoFile::parse(file);
  ASSERT_TRUE(nso) << nso.error().text();
  EXPECT_EQ(nso->module_name(), "main");
  EXPECT_EQ(nso->module_id(), "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
  EXPECT_EQ(nso->version(), 3u);
  EXPECT_EQ(nso->flags(), 0x3u);
  EXPECT_EQ(nso->bss_size(), 0x4000u);
  EXPECT_EQ(nso->rodata().memory_offset, 0x12000u);
  // Rodata directly follows text in the file, so the difference of their offsets is the stored
  // size of text.
  EXPECT_LT(nso->rodata().file_offset - nso->text().file_offset, contents.text.bytes.size());  // really compressed
  EXPECT_EQ(*nso->segment(NsoSegment::Text), contents.text.bytes);
  EXPECT_EQ(*nso->segment(NsoSegment::Rodata), contents.rodata.bytes);
  EXPECT_EQ(*nso->segment(NsoSegment::Data), contents.data.bytes);

  auto from_file = opened(file);
  ASSERT_TRUE(from_file) << from_file.error().text();
  EXPECT_EQ(from_file->module_name(), "main");
  EXPECT_EQ(from_file->module_id(), nso->module_id());
  // An opened module keeps no whole image in memory; only parse fills bytes().
  EXPECT_TRUE(from_file->bytes().empty());
  for (const NsoSegment s : {NsoSegment::Text, NsoSegment::Rodata, NsoSegment::Data}) {
    EXPECT_EQ(*from_file->segment(s), *nso->segment(s)) << segment_name(s);
    // The buffer has the declared size and starts as 0xEE, so bytes that segment_into failed to
    // write would show up in the comparison.
    Bytes into(nso->header(s).size, 0xEE);
    ASSERT_TRUE(from_file->segment_into(s, into)) << segment_name(s);
    EXPECT_EQ(into, *nso->segment(s)) << segment_name(s);
  }
}

TEST(Nso, HeaderRefusals) {
  // One byte under the 256-byte header; the next image is exactly 256 bytes, so it passes the size
  // check and reaches the magic check.
  Bytes small(255, 0);
  EXPECT_EQ(NsoFile::parse(small).error().text(), "file is smaller than an NSO header (255 bytes)");
  Bytes elf(256, 0);
  elf[0] = 0x7f, elf[1] = 'E', elf[2] = 'L', elf[3] = 'F';
  EXPECT_EQ(NsoFile::parse(elf).error().text(), "not an NSO0 module (magic [7f, 45, 4c, 46])");
  EXPECT_EQ(opened(small).error().text(), "file is smaller than an NSO header (255 bytes)");
  EXPECT_EQ(opened(elf).error().text(), "not an NSO0 module (magic [7f, 45, 4c, 46])");
}

// The name lies between the 0x100-byte header and the text segment. In the sample, 4 letters plus
// 12 bytes of padding put text at 0x110. The reader finds the start by going back from the text
// offset by the name size stored at 0x2C.
TEST(Nso, ModuleNameComesFromTheBytesBeforeText) {
  auto contents = sample_contents();
  contents.module_name = "";
  contents.name_padding = 0;
  auto file = qv::test::write_nso(contents);
  EXPECT_EQ(NsoFile::parse(file)->module_name(), "");

  // A name size larger than the text offset makes the name start at byte 0,
  // which is the magic here.
  contents = sample_contents();
  file = qv::test::write_nso(contents);
  // 0x10000 is far more than the text offset 0x110, so the subtraction has to stop at 0 instead of
  // wrapping.
  qv::store_le<uint32_t>(file.data() + 0x2C, 0x10000);
  EXPECT_TRUE(NsoFile::parse(file)->module_name().starts_with("NSO0"));

  // A text offset past the end of the bytes given leaves the name empty.
  Bytes head(file.begin(), file.begin() + 0x100);
  // Only the 0x100 header bytes are left, while the text offset still says 0x110.
  qv::store_le<uint32_t>(head.data() + 0x2C, 4);
  EXPECT_EQ(NsoFile::parse(head)->module_name(), "");
}

TEST(Nso, SegmentRefusals) {
  struct Case {
    const char* what;
    void (*edit)(Bytes&);
    NsoSegment segment;
    std::string text;
  };
  // The edits use these header fields: flags at 0x0C, file offsets at 0x20 (rodata) and 0x30
  // (data), declared sizes at 0x18, 0x28 and 0x38 (text, rodata, data). A segment's stored range
  // runs from its own file offset to that of the next segment, and for data to the end of the
  // file. That is why moving rodata to 0x100 breaks text, which starts at 0x110.
  const std::vector<Case> cases = {
      {"rodata before text", [](Bytes& f) { qv::store_le<uint32_t>(f.data() + 0x20, 0x100); }, NsoSegment::Text,
       "text segment range 0x110..0x100 is invalid"},
      {"data past the end",
       [](Bytes& f) {
         // Sets the start of rodata to a fixed 0x200, so the expected text does not depend on how
         // far text was compressed.
         qv::store_le<uint32_t>(f.data() + 0x20, 0x200);
         qv::store_le<uint32_t>(f.data() + 0x30, 0x7fffffff);
       },
       NsoSegment::Rodata, "rodata segment range 0x200..0x7fffffff is invalid"},
      {"data starts past the end",
       [](Bytes& f) {
         qv::store_le<uint32_t>(f.data() + 0x30, 0x7fffffff);
         // Cuts the file to a known length, which the message prints as the end of the data range.
         f.resize(0x200);
       },
       NsoSegment::Data, "data segment range 0x7fffffff..0x200 is invalid"},
      {"rude", [](Bytes& f) { f[0x0C] |= 0x80; }, NsoSegment::Text,
       "text segment uses RUDE compression, which this launcher cannot decode: dump the game again with its modules "
       "stored plain or as LZ4"},
      {"lz4 output larger than declared", [](Bytes& f) { qv::store_le<uint32_t>(f.data() + 0x18, 100); },
       NsoSegment::Text, "LZ4 decode of text segment failed: the block is malformed or decodes past its declared size"},
      {"lz4 output smaller than declared", [](Bytes& f) { qv::store_le<uint32_t>(f.data() + 0x28, 9001); },
       NsoSegment::Rodata, "rodata segment decoded to 9000 bytes, header declares 9001"},
      {"lz4 declared size far beyond the block", [](Bytes& f) { qv::store_le<uint32_t>(f.data() + 0x28, 0xFFFFFFF0); },
       NsoSegment::Rodata, "rodata segment decoded to 9000 bytes, header declares 4294967280"},
      {"plain data stores fewer", [](Bytes& f) { qv::store_le<uint32_t>(f.data() + 0x38, 3001); }, NsoSegment::Data,
       "data segment stores fewer bytes than declared (3000 < 3001)"},
      {"plain data declares huge", [](Bytes& f) { qv::store_le<uint32_t>(f.data() + 0x38, 0xFFFFFFFF); },
       NsoSegment::Data, "data segment stores fewer bytes than declared (3000 < 4294967295)"},
  };
  const Bytes good = qv::test::write_nso(sample_contents());
  const auto base = *NsoFile::parse(good);
  for (const auto& c : cases) {
    Bytes f = good;
    c.edit(f);
    auto nso = NsoFile::parse(f);
    // Parsing succeeds for every edit, since segment ranges and sizes are not judged until a
    // segment is requested.
    ASSERT_TRUE(nso) << c.what;
    const std::string& expected = c.text;
    EXPECT_EQ(qv::test::error_text(nso->segment(c.segment)), expected) << c.what;
    // Read from the file, and into a caller's buffer, it refuses the same way.
    auto from_file = opened(f);
    ASSERT_TRUE(from_file) << c.what;
    EXPECT_EQ(qv::test::error_text(from_file->segment(c.segment)), expected) << c.what;
    // segment_into wants a buffer of the declared size, so the cases that declare almost 4 GiB are
    // left out here.
    if (const uint32_t size = nso->header(c.segment).size; size < (1u << 20)) {
      Bytes into(size);
      EXPECT_EQ(qv::test::error_text(nso->segment_into(c.segment, into)), expected) << c.what;
      EXPECT_EQ(qv::test::error_text(from_file->segment_into(c.segment, into)), expected) << c.what;
    }
  }
  // A failed segment leaves the others readable.
  Bytes f = good;
  // Declares one byte more than rodata decodes to, so only rodata fails; text is compared with the
  // undamaged parse.
  qv::store_le<uint32_t>(f.data() + 0x28, 9001);
  auto nso = *NsoFile::parse(f);
  EXPECT_FALSE(nso.segment(NsoSegment::Rodata));
  EXPECT_EQ(*nso.segment(NsoSegment::Text), *base.segment(NsoSegment::Text));
}

TEST(Nso, SegmentIntoFillsTheCallersBuffer) {
  const auto contents = sample_contents();
  const Bytes file = qv::test::write_nso(contents);
  const auto nso = *NsoFile::parse(file);
  // One buffer reused: whatever it held before is overwritten, every time.
  Bytes text(contents.text.bytes.size(), 0xEE);
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(nso.segment_into(NsoSegment::Text, text));
    EXPECT_EQ(text, contents.text.bytes);
    // After the first round the buffer already holds the right bytes, so without this fill the
    // second round would pass even if nothing were written.
    std::fill(text.begin(), text.end(), 0x5A);
  }
  // Data is stored plain in the sample, so this covers the copying path as well as the LZ4 one.
  Bytes data(contents.data.bytes.size(), 0xEE);
  ASSERT_TRUE(nso.segment_into(NsoSegment::Data, data));
  EXPECT_EQ(data, contents.data.bytes);
  // The buffer must be the declared size exactly, neither shorter nor longer.
  Bytes short_buffer(contents.text.bytes.size() - 1), long_buffer(contents.text.bytes.size() + 1);
  EXPECT_EQ(qv::test::error_text(nso.segment_into(NsoSegment::Text, short_buffer)),
            "text segment is 70000 bytes, its buffer 69999");
  EXPECT_EQ(qv::test::error_text(nso.segment_into(NsoSegment::Text, long_buffer)),
            "text segment is 70000 bytes, its buffer 70001");
}

TEST(Nso, PlainSegmentEdges) {
  auto contents = sample_contents();
  contents.text.lz4 = false;
  contents.data = {{}, false, 0};
  Bytes f = qv::test::write_nso(contents);
  // A declared size below the stored range returns exactly the declared bytes.
  qv::store_le<uint32_t>(f.data() + 0x18, 10);
  auto nso = *NsoFile::parse(f);
  EXPECT_EQ(*nso.segment(NsoSegment::Text), Bytes(contents.text.bytes.begin(), contents.text.bytes.begin() + 10));
  // A data segment at the very end of the file with size 0 is empty.
  EXPECT_EQ(nso.data().file_offset, f.size());
  EXPECT_TRUE(nso.segment(NsoSegment::Data)->empty());
  // Nothing is stored after the data offset, so a single declared byte is already too many.
  qv::store_le<uint32_t>(f.data() + 0x38, 1);
  EXPECT_EQ(qv::test::error_text(NsoFile::parse(f)->segment(NsoSegment::Data)),
            "data segment stores fewer bytes than declared (0 < 1)");
  // Valid LZ4 under the RUDE flag is still refused.
  contents = sample_contents();
  contents.rude = true;
  f = qv::test::write_nso(contents);
  EXPECT_FALSE(NsoFile::parse(f)->segment(NsoSegment::Rodata));
  EXPECT_TRUE(NsoFile::parse(f)->segment(NsoSegment::Data));  // plain segments are unaffected
}

TEST(Npdm, ParsesNameKindAndStoredFields) {
  auto bytes = qv::test::write_npdm("Harrowmere", 2, 0x1234, 0x56);
  auto n = qv::format::Npdm::parse(bytes);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->name, "Harrowmere");
  EXPECT_EQ(n->kind, "Application");
  EXPECT_EQ(n->raw_08, 0x1234u);
  EXPECT_EQ(n->raw_10, 0x56);
  // The kind byte: 2 read as Application above, and an unlisted value gives "Unknown" instead of
  // an error.
  bytes[0x0C] = 7;
  EXPECT_EQ(qv::format::Npdm::parse(bytes)->kind, "Unknown");
  bytes[0x20] = 0xFF;
  // 0xFF can never occur in UTF-8, so it is replaced by U+FFFD, the bytes EF BF BD. The literal is
  // split because the 'a' after \xBD would otherwise be taken as another hex digit.
  EXPECT_EQ(qv::format::Npdm::parse(bytes)->name, "\xEF\xBF\xBD" "arrowmere");

  // The size is checked before the magic; 127 is one byte below the smallest NPDM accepted.
  EXPECT_EQ(qv::format::Npdm::parse(Bytes(127, 0)).error().text(), "NPDM too small");
  bytes[0] = 'X';
  EXPECT_EQ(qv::format::Npdm::parse(bytes).error().text(), "NPDM magic mismatch");
}

}  // namespace
