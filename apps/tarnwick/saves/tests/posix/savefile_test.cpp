// Slot files: reading against an oracle written from the layout, the edge
// cases of the header and the section table, frame errors, and the writer.

#include "tarnwick/saves/savefile.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/command_output.h"
#include "qv-core/digest.h"
#include "qv-core/files.h"
#include "tarnwick/saves/tests/slot_fixture.h"
#include "tarnwick/saves/save_ids.h"
#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using qv::test::command_output;
using qv::test::TempDir;
using test::payload_with_sections;
using test::put_u32;
using test::slot_bytes;

// The script runs from the source tree through python3 in two modes: gen fills a directory with
// slot files, and read prints one line for each file it is given.
const fs::path kOracle = fs::path(QV_SOURCE_DIR) / "apps/tarnwick/saves/tests/slot_oracle.py";

// Section tables store this hash of the name, not the name itself, so tests use it to plant
// entries and to look names up in save_section_names().
uint32_t key_of(std::string_view name) {
  return qv::fnv1_32(std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
}

// Our reading of a file in the oracle's line form.
std::string our_line(const fs::path& file) {
  // Just the file name goes into the line, so the temporary directory's path cannot make the two
  // readings differ.
  const std::string name = file.filename().string();
  auto slot = decode_save_slot(file);
  if (!slot) {
    const std::string e = slot.error().text();
    // Any error from the compressed blocks shrinks to the one word zstd, so the two readers need
    // not share a decoder's wording. Other errors are compared letter for letter.
    return fmt::format("{}|error:{}", name, e.starts_with("decompressing: ") ? "zstd" : e);
  }
  std::vector<std::string> sections;
  for (const auto& s : list_save_sections(slot->payload)) sections.push_back(fmt::format("{}:{}:{}", s.name, s.start, s.end));
  const PlayerFields p = read_player_fields(slot->payload);
  // The fields are name, payload hash, checksum problems joined by ";", sections joined by "," and
  // the player pair. A file without player fields ends in "|none", which the agreement test counts
  // on, so the order must match the script's.
  return fmt::format("{}|{}|{}|{}|{}", name, qv::sha256_hex(slot->payload), fmt::join(verify_save_checksums(*slot), ";"),
                     fmt::join(sections, ","), p.present ? fmt::format("{},{}", p.gold, p.renown) : "none");
}

// One script run covers all the files, and its lines are matched to them by index, so callers
// check that the counts agree first. Paths go inside single quotes and must not contain one.
std::vector<std::string> oracle_lines(const std::vector<fs::path>& files) {
  std::string cmd = fmt::format("python3 '{}' read", kOracle.string());
  for (const auto& f : files) cmd += fmt::format(" '{}'", f.string());
  std::vector<std::string> lines;
  std::istringstream in(command_output(cmd));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  // Directory iteration has no set order; sorting makes runs repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SlotFile, FnvOfOneLetterMatchesThePublishedValues) {
  const uint8_t a[] = {'a'};
  EXPECT_EQ(qv::fnv1_32(a), 0x050C5D7Eu);
  EXPECT_EQ(qv::fnv1a_32(a), 0xE40C292Cu);
  EXPECT_EQ(qv::fnv1_64(a), 0xAF63BD4C8601B7BEull);
  // A save id's key is the low half of the 64-bit FNV-1 hash: 0xAF63BD4C8601B7BE gives 0x8601B7BE.
  EXPECT_EQ(save_id_key("a"), 0x8601B7BEu);
  EXPECT_EQ(save_section_names().size(), 20u);
  EXPECT_EQ(save_section_names().at(key_of("GameUserData")), "GameUserData");
}

TEST(SlotFile, ReaderAgreesWithTheOracleOnZstdCliFramesAndOnOurWriter) {
  QV_NEEDS_POSIX_TOOLS();
  TempDir dir;
  // The shell echoes ok only if the script exits with zero, so the captured text also tells
  // success.
  ASSERT_EQ(command_output(fmt::format("python3 '{}' gen '{}' 7 24 && echo ok", kOracle.string(), dir.path().string())),
            "ok\n");
  const auto files = files_in(dir.path());
  ASSERT_EQ(files.size(), 24u);
  auto theirs = oracle_lines(files);
  ASSERT_EQ(theirs.size(), files.size());
  // These counts keep the agreement from being hollow: if no file had player fields or a bad
  // checksum, both readers could match without those paths being run.
  size_t with_player = 0, with_problems = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(our_line(files[i]), theirs[i]);
    with_player += theirs[i].ends_with("|none") ? 0 : 1;
    with_problems += theirs[i].find("mismatch") != std::string::npos ? 1 : 0;
  }
  EXPECT_GT(with_player, 3u);  // the seeds plant both kinds
  EXPECT_GT(with_problems, 3u);

  // Rewritten by our writer with a changed payload: the oracle reads it whole and clean.
  for (const auto& f : files) {
    auto slot = decode_save_slot(f);
    ASSERT_TRUE(slot) << f;
    // The XOR is sure to change the byte, so the stored payload checksum is stale until the writer
    // computes a new one. Files that began with a mismatch must come out clean too.
    slot->payload.back() ^= 0x5A;
    ASSERT_TRUE(write_save_slot(*slot));
  }
  theirs = oracle_lines(files);
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(our_line(files[i]), theirs[i]);
    EXPECT_EQ(theirs[i].find("mismatch"), std::string::npos) << theirs[i];
  }
}

TEST(SlotFile, HeaderEdgeCases) {
  TempDir dir;
  const qv::Bytes payload = payload_with_sections(200, {});
  // Each call overwrites the same file and reads it back, so the cases go through the real file
  // path and not just a buffer.
  const auto decode = [&](const qv::Bytes& bytes) {
    qv::test::write_file(dir / "s", bytes);
    return decode_save_slot(dir / "s");
  };
  // Lengths: 291 bytes are no slot, 292 reach the frame search.
  qv::Bytes small(291, 0);
  // The magic is right, so at 291 bytes the length alone causes the refusal. One more zero byte
  // gets past that check, and the error changes to the missing frame.
  qv::store_le<uint32_t>(small.data(), kSlotMagic);
  EXPECT_EQ(decode(small).error().text(), "not a Harrowmere save slot");
  small.push_back(0);
  EXPECT_EQ(decode(small).error().text(), "the slot holds no zstd frame");
  qv::Bytes wrong = slot_bytes(payload);
  wrong[0] ^= 1;
  EXPECT_EQ(decode(wrong).error().text(), "not a Harrowmere save slot");
  // rfind from position 0 can match only at the start, so this checks the prefix and leaves the
  // system's own error text open.
  EXPECT_EQ(decode_save_slot(dir / "missing").error().text().rfind(fmt::format("reading {}: ", (dir / "missing").string()), 0), 0u);

  // A frame magic inside the header (before 276) is the frame.
  {
    qv::Bytes early = slot_bytes(payload, 300);
    early.erase(early.begin() + 213, early.begin() + 300);  // the frame now starts at 213
    auto slot = decode(early);
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->frame_offset, 213u);
    EXPECT_EQ(slot->payload, payload);
  }
  // Header length 0 covers 31 to 254: byte 255 is outside, byte 31 inside.
  {
    qv::Bytes b = slot_bytes(payload);
    auto slot = decode(b);
    ASSERT_TRUE(slot);
    EXPECT_TRUE(verify_save_checksums(*slot).empty());
    // The checks read the slot's bytes in memory, so flipping them there is enough. A second flip
    // restores byte 255, leaving byte 31 as the only damage in the next check.
    slot->raw[255] ^= 0xFF;
    EXPECT_TRUE(verify_save_checksums(*slot).empty());
    slot->raw[255] ^= 0xFF;
    slot->raw[31] ^= 0xFF;
    EXPECT_EQ(verify_save_checksums(*slot), std::vector<std::string>{"header checksum mismatch"});
    // Both wrong: header first.
    slot->payload[5] ^= 1;
    EXPECT_EQ(verify_save_checksums(*slot),
              (std::vector<std::string>{"header checksum mismatch", "payload checksum mismatch"}));
  }
  // A header length past the file, up to the 32-bit top: a mismatch, no crash.
  for (uint32_t h : {4096u, 0xFFFFFFE1u, 0xFFFFFFFFu}) {
    qv::Bytes b = slot_bytes(payload);
    // The covered range ends at 31 + h. In 32 bits, 0xFFFFFFE1 + 31 wraps to 0 and 0xFFFFFFFF + 31
    // to 30, both of which would look like they lie inside the file, so the sum must not be
    // trusted at that width.
    qv::store_le<uint32_t>(b.data() + 4, h);
    auto slot = decode(b);
    ASSERT_TRUE(slot);
    EXPECT_EQ(verify_save_checksums(*slot), std::vector<std::string>{"header checksum mismatch"}) << h;
  }
}

TEST(SlotFile, SectionTableEdgeCases) {
  const uint32_t user = key_of("GameUserData");
  struct Case {
    const char* what;
    qv::Bytes payload;
    std::vector<SaveSection> sections;
  };
  qv::Bytes no_table = payload_with_sections(64, {{user, 8, 40}});
  // Stored offsets are the real offset plus 32, in the low 24 bits. Here those bits hold 31, which
  // would be offset -1, and the set top byte must not rescue it.
  put_u32(no_table, 0, 0x7F000000 | 31);  // low 24 bits below 32: nowhere
  qv::Bytes zero_table = payload_with_sections(64, {{user, 8, 40}});
  put_u32(zero_table, 0, 32);  // offset 0
  qv::Bytes cut = payload_with_sections(64, {{user, 8, 40}, {key_of("Data"), 16, 30}});
  cut.resize(cut.size() - 1);  // the last entry lacks a byte
  qv::Bytes high_bits = payload_with_sections(64, {{user, 8, 40}});
  // An entry is eight bytes, the key and then the start, so the start word of the first entry is
  // four bytes into the table at 64. Its low 24 bits hold 40, which is offset 8.
  put_u32(high_bits, 64 + 4, 0xAB000000 | (8 + 32));
  // In the last case the third section is refused for its end: 96 bytes plus three entries of 8
  // make 120, and 121 is one past that.
  const Case cases[] = {
      {"pointer below 32", no_table, {}},
      {"table at offset 0", zero_table, {}},
      {"entry cut short", cut, {{"GameUserData", 8, 40}}},
      {"top bits ignored", high_bits, {{"GameUserData", 8, 40}}},
      {"sorted by start, duplicates kept, unknown keys by hash",
       payload_with_sections(96, {{user, 40, 50}, {0x00ABCDEF, 8, 20}, {user, 24, 30}}),
       {{"#00ABCDEF", 8, 20}, {"GameUserData", 24, 30}, {"GameUserData", 40, 50}}},
      {"start below 4 or end not past start", payload_with_sections(96, {{user, 2, 40}, {user, 30, 30}, {user, 40, 97 + 24}}), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(list_save_sections(c.payload), c.sections) << c.what;
    const auto first = index_save_sections(c.payload);
    // The index must give the first match in start order, not in table order: with the duplicates
    // it is the section at 24, though the one at 40 is listed first in the table.
    const auto want = std::find_if(c.sections.begin(), c.sections.end(), [](auto& s) { return s.name == "GameUserData"; });
    EXPECT_EQ(first.has_value(), want != c.sections.end()) << c.what;
    if (first && want != c.sections.end()) {
      EXPECT_EQ(*first, *want) << c.what;
    }
  }
}

TEST(SlotFile, PlayerFieldRule) {
  // The table at 8 holds one entry for a section at 16; the entries the table
  // then reads out of the section's own bytes point nowhere.
  const auto payload = [](uint64_t n, uint8_t marker) {
    qv::Bytes p(n, 0);
    put_u32(p, 0, 8 + 32);
    put_u32(p, 8, key_of("GameUserData"));
    put_u32(p, 12, 16 + 32);
    put_u32(p, 16, 24 + 32);  // end: not consulted by the rule
    // The marker is at start + 4, gold at start + 10 and renown at start + 14. Read as a table
    // entry, this word gives 0x17, which is below 32; the following entry's start word is
    // 0x004D0000, far past the payload. Neither adds a section.
    p[20] = marker;
    put_u32(p, 26, 1234);
    p[30] = 77;
    return p;
  };
  struct Case {
    const char* what;
    uint64_t n;
    uint8_t marker;
    bool present;
  };
  const Case cases[] = {
      {"start + 23 just fits", 39, 0x17, true},
      {"start + 23 one past, +10 and +14 still readable", 38, 0x17, false},
      {"marker wrong", 64, 0x16, false},
  };
  for (const auto& c : cases) {
    const qv::Bytes p = payload(c.n, c.marker);
    // The section is found in all three cases, so an absent result comes from the player rule. Its
    // end is 24, yet gold at 26 and renown at 30 are still read: what counts is that start + 23,
    // here 39, fits in the payload.
    ASSERT_EQ(index_save_sections(p), (SaveSection{"GameUserData", 16, 24})) << c.what;
    const PlayerFields f = read_player_fields(p);
    EXPECT_EQ(f.present, c.present) << c.what;
    if (c.present) {
      EXPECT_EQ(f, (PlayerFields{true, 1234, 77}));
    }
  }
}

TEST(SlotFile, FrameErrorsKeepTheDecoderTextAndBlockErrorsSayDecompressing) {
  QV_NEEDS_POSIX_TOOLS();
  TempDir dir;
  const qv::Bytes payload = payload_with_sections(5000, {});
  const qv::Bytes good = slot_bytes(payload);
  const auto decode = [&](const qv::Bytes& bytes) {
    qv::test::write_file(dir / "s", bytes);
    return decode_save_slot(dir / "s");
  };
  // Cut inside the blocks, and a raw block claiming more than is there.
  for (size_t cut : {size_t{10}, size_t{1000}, size_t{1}}) {
    // The payload is over 5000 bytes, so even the cut of 1000 ends inside block data and leaves
    // the headers whole.
    qv::Bytes b(good.begin(), good.end() - static_cast<ptrdiff_t>(cut));
    auto r = decode(b);
    ASSERT_FALSE(r) << cut;
    EXPECT_EQ(r.error().text(), "decompressing: Src size is incorrect") << cut;
  }
  // A reserved bit in the frame header descriptor: the header is refused in the decoder's words.
  {
    qv::Bytes b = good;
    // The frame starts at 276 with four magic bytes, so the descriptor is at 280. Its error has no
    // "decompressing: " prefix, as no block has been reached.
    b[276 + 4] |= 0x08;
    auto r = decode(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Unsupported frame parameter");
  }
  // A block of the reserved type 3: damage in the blocks.
  {
    qv::Bytes b = good;
    // Four magic bytes, one descriptor and four of content size put the first block header at 285.
    // Bits 1 and 2 hold the block type, and setting both gives 3.
    b[276 + 9] |= 0x06;
    auto r = decode(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "decompressing: Data corruption detected");
  }
  // Over 64 MiB, declared in the header and not: refused, memory bounded.
  for (const char* form : {"", "--no-content-size"}) {
    const fs::path frame = dir / "big.zst";
    ASSERT_EQ(command_output(fmt::format("head -c 67108865 /dev/zero | zstd -q -c -1 {} > '{}' && echo ok", form,
                                         frame.string())),
              "ok\n");
    // A good slot's 276 header bytes are joined to a frame made by the command line tool, whose
    // content is one byte over the limit.
    qv::Bytes b(good.begin(), good.begin() + 276);
    const std::string z = qv::test::read_file_text(frame);
    b.insert(b.end(), z.begin(), z.end());
    auto r = decode(b);
    ASSERT_FALSE(r) << form;
    EXPECT_EQ(r.error().text(), "decompressing: the payload is larger than 67108864 bytes") << form;
  }
  // Exactly 64 MiB is a payload.
  {
    qv::Bytes b = slot_bytes(qv::Bytes(kSlotPayloadLimit, 0));
    auto r = decode(b);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->payload.size(), kSlotPayloadLimit);
  }
}

// The byte offsets (from 1, as cmp -l prints them) where two files differ.
std::vector<long> differing_offsets(const fs::path& a, const fs::path& b, size_t limit) {
  // Each line holds the offset and then the two byte values; stol skips leading blanks and stops
  // after the offset. The limit keeps the frames, which differ in size, out of the comparison.
  std::istringstream in(command_output(fmt::format("cmp -l -n {} '{}' '{}'", limit, a.string(), b.string())));
  std::vector<long> out;
  for (std::string line; std::getline(in, line);) out.push_back(std::stol(line));
  return out;
}

TEST(SlotWriter, RawBlocksPassZstdTestAndTouchOnlyTheWrittenHeaderFields) {
  QV_NEEDS_POSIX_TOOLS();
  TempDir dir;
  // The sizes sit around the block limit: empty, a single byte, one full block, one byte more, and
  // eight full blocks.
  for (uint64_t size : {uint64_t{0}, uint64_t{1}, uint64_t{131072}, uint64_t{131073}, uint64_t{1} << 20}) {
    SCOPED_TRACE(size);
    // An old file whose header fields at 8 and 256 to 276 are all set to other values.
    qv::Bytes old = slot_bytes(qv::Bytes(64, 9), 300);
    for (size_t i = 256; i < 276; ++i) old[i] = 0xEE;
    const fs::path slot_path = dir / "slot", before = dir / "before";
    qv::test::write_file(slot_path, old);
    qv::test::write_file(before, old);
    auto slot = decode_save_slot(slot_path);
    ASSERT_TRUE(slot);
    slot->payload.resize(size);
    for (size_t i = 0; i < size; ++i) slot->payload[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
    ASSERT_TRUE(write_save_slot(*slot));

    const qv::Bytes out = *qv::read_file(slot_path);
    // Saving also refreshes the slot's raw bytes, so the same object can be changed and saved
    // again without decoding the file anew.
    EXPECT_EQ(out, slot->raw);
    // The frame: header, raw blocks of 131072 with the last bit only on the final one.
    ASSERT_EQ(out[300 + 4], 0xA0);
    // The descriptor 0xA0 means a four-byte content size and no window byte, so the size is at 305
    // and the first block header at 309.
    EXPECT_EQ(qv::load_le<uint32_t>(out.data() + 305), size);
    uint64_t at = 309, seen = 0;
    for (;;) {
      // A block header is three bytes, low byte first: bit 0 marks the last block, bits 1 and 2
      // the type, and the rest is the length. For 131073 bytes, the full block has 131072 << 3,
      // bytes 00 00 10, and a final block of one byte has 09 00 00.
      const uint32_t bh = out[at] | (out[at + 1] << 8) | (out[at + 2] << 16);
      const uint32_t len = bh >> 3;
      EXPECT_EQ((bh >> 1) & 3, 0u);
      seen += len;
      at += 3 + len;
      if (bh & 1) break;
      EXPECT_EQ(len, kRawBlockSize);
    }
    EXPECT_EQ(seen, size);
    // The frame carries no content checksum, so the file must end right after the last block.
    EXPECT_EQ(at, out.size());
    if (size == 0) {
      // An empty payload still needs one block, raw, last and of length 0, to end the frame.
      EXPECT_EQ(qv::Bytes(out.begin() + 309, out.end()), (qv::Bytes{1, 0, 0}));
    }
    qv::test::write_file(dir / "frame.zst", qv::Bytes(out.begin() + 300, out.end()));
    EXPECT_EQ(command_output(fmt::format("zstd -q -t '{}' && echo ok", (dir / "frame.zst").string())), "ok\n");
    EXPECT_EQ(command_output(fmt::format("zstd -q -dc '{}' | sha256sum | cut -c1-64", (dir / "frame.zst").string())),
              qv::sha256_hex(slot->payload) + "\n");
    // cmp -l counts from 1: offsets 9-12 and 257-276 only.
    for (long off : differing_offsets(before, slot_path, 300))
      EXPECT_TRUE((off >= 9 && off <= 12) || (off >= 257 && off <= 276)) << off;
    auto again = decode_save_slot(slot_path);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->payload, slot->payload);
    EXPECT_TRUE(verify_save_checksums(*again).empty());
    // The original is the file before the first save.
    EXPECT_EQ(*qv::file_sha256_hex(dir / "slot.orig"), *qv::file_sha256_hex(before));
    // An existing original is kept, so without this the next size would not show that its own save
    // makes one.
    fs::remove(dir / "slot.orig");
  }
}

TEST(SlotWriter, OriginalIsMadeOnceAndNoTemporaryStays) {
  TempDir dir;
  const fs::path path = dir / "save01";
  qv::test::write_file(path, slot_bytes(qv::Bytes(100, 1)));
  const std::string first = qv::test::read_file_text(path);
  auto slot = decode_save_slot(path);
  ASSERT_TRUE(slot);
  slot->payload[50] = 2;
  ASSERT_TRUE(write_save_slot(*slot));
  const std::string after_first = qv::test::read_file_text(path);
  // The second save reuses the slot without decoding it again, and the original must still hold
  // the bytes from before the first save.
  slot->payload[50] = 3;
  ASSERT_TRUE(write_save_slot(*slot));
  EXPECT_EQ(qv::test::read_file_text(dir / "save01.orig"), first);
  EXPECT_NE(qv::test::read_file_text(path), after_first);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"save01", "save01.orig"}));
}

TEST(SlotWriter, HeadersThatCannotHoldTheFieldsAreRefusedBeforeAnyWrite) {
  TempDir dir;
  struct Case {
    const char* what;
    uint64_t header;
    uint32_t h;
  };
  const Case cases[] = {
      {"frame at 275", 275, 0},
      {"frame inside the written fields", 260, 0},
      {"31 + h past the output", 276, 100000},
      {"h at the 32-bit top", 276, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    // The slot is built by hand because these bytes hold no frame and would not decode.
    SaveSlot s;
    s.raw.assign(c.header, 0);
    qv::store_le<uint32_t>(s.raw.data(), kSlotMagic);
    // The written fields run up to byte 275, so the frame cannot start before 276. With h at
    // 100000 the covered range ends at 100031, far past an output of 298 bytes; with h at the top,
    // a 32-bit sum would wrap to 30 and seem to fit.
    qv::store_le<uint32_t>(s.raw.data() + 4, c.h);
    s.payload = qv::Bytes(10, 1);
    s.frame_offset = c.header;
    s.path = dir / "slot";
    qv::test::write_file(s.path, s.raw);
    auto r = write_save_slot(s);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), "this slot's header cannot hold the fields the writer sets") << c.what;
    EXPECT_FALSE(fs::exists(dir / "slot.orig")) << c.what;
    // The one entry left is the slot itself, so a refusal leaves neither an original nor a
    // temporary.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << c.what;
  }
  // 31 + h exactly the output's length is writable.
  SaveSlot s;
  s.raw.assign(276, 0);
  qv::store_le<uint32_t>(s.raw.data(), kSlotMagic);
  s.payload = qv::Bytes(10, 1);
  // Header, magic, descriptor, content size, block header and payload add up to 298, so h is 267
  // and the covered range ends exactly at the last byte. No path is set, so the slot is encoded
  // but not written.
  const uint32_t length = 276 + 4 + 1 + 4 + 3 + 10;
  qv::store_le<uint32_t>(s.raw.data() + 4, length - 31);
  s.frame_offset = 276;
  EXPECT_TRUE(encode_save_slot(s));
}

TEST(SlotWriter, KilledSavesLeaveSlotAndOriginalDecodable) {
  QV_NEEDS_POSIX_TOOLS();
  TempDir dir;
  const fs::path path = dir / "save01";
  qv::test::write_file(path, slot_bytes(qv::Bytes(1 << 20, 4)));
  // The fixed seed repeats the same delays on each run, though where a kill lands still depends on
  // the machine.
  std::srand(55);
  for (int round = 0; round < 100; ++round) {
    // Flushing before the fork keeps the parent's pending output from being copied into the child.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child saves until it is killed, filling the whole payload with one value each time; v
      // wraps from 255 to 0. It leaves through _exit, which skips the destructors and exit
      // handlers that belong to the parent, with 3 for a failed decode and 4 for a failed save.
      for (uint8_t v = 0;; ++v) {
        auto slot = decode_save_slot(path);
        if (!slot) ::_exit(3);
        std::fill(slot->payload.begin(), slot->payload.end(), v);
        if (!write_save_slot(*slot)) ::_exit(4);
      }
    }
    // Delays of 200 to 6199 microseconds spread the kills over different points of decoding and
    // saving.
    std::this_thread::sleep_for(std::chrono::microseconds(200 + std::rand() % 6000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child stopped on its own: " << WEXITSTATUS(status);
    auto slot = decode_save_slot(path);
    ASSERT_TRUE(slot) << round << ": " << slot.error().text();
    EXPECT_TRUE(verify_save_checksums(*slot).empty()) << round;
    // An early kill can land before any save has made the original, so it may be absent. Once
    // there, it must hold the first payload, whichever round made it.
    if (fs::exists(dir / "save01.orig")) {
      auto orig = decode_save_slot(dir / "save01.orig");
      ASSERT_TRUE(orig) << round << ": " << orig.error().text();
      EXPECT_EQ(orig->payload, qv::Bytes(1 << 20, 4)) << round;
    }
  }
  // What the kills left beside the slot goes with the next save.
  auto slot = decode_save_slot(path);
  ASSERT_TRUE(slot);
  ASSERT_TRUE(write_save_slot(*slot));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"save01", "save01.orig"}));
}

}  // namespace
}  // namespace tarnwick
