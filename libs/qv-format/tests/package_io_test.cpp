/*
 * Checks the steps that carry a package entry to disk: refusing unsafe names, copying a byte range
 * into a new file, and counting progress while polling for a cancel. The copy tests use patterned
 * data, so misplaced bytes show up as differences and not just as a wrong length. The unpack tests
 * record what the hooks receive. There a state is started with the hooks first and then fed file
 * by file, and the output tree is published before its result is looked at.
 */
#include "qv-format/range_copy.h"
#include "qv-format/safe_path.h"
#include "qv-format/unpack_step.h"

#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

using qv::format::PartitionEntry;
using qv::format::UnpackHooks;
using qv::format::UnpackState;
namespace fs = std::filesystem;

TEST(SafePath, AcceptsRelativeNamesAndRefusesEscapes) {
  // Names that merely begin like a device name, such as com10 or nul_file, must pass. Empty and
  // single-dot components are tolerated inside a path, although a leading one is refused below.
  for (const char* ok : {"a/b/c.bin", "a\\b\\c.bin", "a//b", "a/./b", "a/", "Data/x.bin", "console.txt", "com10",
                         "nul_file", ".hidden", "x..y", "com\xE2\x81\xB4", "lpt\xC2\xB9x"}) {
    EXPECT_TRUE(qv::format::check_safe_path(ok)) << ok;
  }
  // The shown text is the name as the error prints it, with backslashes turned into slashes: c:\x
  // is reported as c:/x.
  struct Case {
    std::string name;
    std::string shown;
  };
  // Device names are refused in any case, in any directory and with an extension. The row with a
  // NUL passes its length of 3 explicitly, since a plain literal would end at the NUL and test the
  // harmless name a.
  const std::vector<Case> refused = {
      {"", ""},
      {"/x", "/x"},
      {"\\x", "/x"},
      {"//x", "//x"},
      {"C:x", "C:x"},
      {"c:\\x", "c:/x"},
      {"a/b:stream", "a/b:stream"},
      {"./x", "./x"},
      {".", "."},
      {"a/../b", "a/../b"},
      {"..\\x", "../x"},
      {"../x", "../x"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"CON", "CON"},
      {"dir/nul.txt", "dir/nul.txt"},
      {"Com1", "Com1"},
      {"lpt9.bin", "lpt9.bin"},
      {"COM\xC2\xB9", "COM\xC2\xB9"},
      {"dir/lpt\xC2\xB3.txt", "dir/lpt\xC2\xB3.txt"},
      {"aux /x", "aux /x"},
      // Windows drops a trailing dot or space: "x." and "x" would be one file there.
      {"x.", "x."},
      {"x ", "x "},
      {"a./b", "a./b"},
      {"a\\b \\c", "a/b /c"},
      {"...", "..."},
  };
  for (const auto& c : refused) {
    auto r = qv::format::check_safe_path(c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.shown + " names an unsafe path");
  }
}

TEST(SafePath, DestinationReadsBackslashesAsSeparators) {
  // On systems where a backslash is an ordinary character, the unconverted name would create one
  // oddly named file instead of two directories and a file.
  EXPECT_EQ(qv::format::unpack_destination("out", "a\\b\\c.bin"), fs::path("out") / "a" / "b" / "c.bin");
  EXPECT_EQ(qv::format::unpack_destination("out", "a/b/c.bin"), fs::path("out") / "a" / "b" / "c.bin");
}

TEST(CopyRange, CopiesTheRangeAndReportsATruncatedPackage) {
  qv::test::TempDir dir;
  std::string data(10000, '\0');
  // Since 7 is odd, the low byte takes 256 different values before it repeats, so a copy that
  // starts a few bytes off cannot match.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  qv::test::write_file(dir / "pkg", data);
  auto file = qv::File::open(dir / "pkg");
  ASSERT_TRUE(file);

  ASSERT_TRUE(qv::format::copy_range_to_file(*file, 100, 5000, dir / "out"));
  EXPECT_EQ(qv::test::read_file_text(dir / "out"), data.substr(100, 5000));
  // A small buffer forces several rounds.
  std::vector<uint8_t> small(333);
  // The range is the file without its first byte, and 9999 bytes through a 333-byte buffer take at
  // least 31 rounds.
  ASSERT_TRUE(qv::format::copy_range_to_file(*file, 1, 9999, dir / "out", small));
  EXPECT_EQ(qv::test::read_file_text(dir / "out"), data.substr(1));

  // The range would end at 11000 in a file of 10000 bytes, so 1000 bytes can be copied before the
  // data runs out.
  auto cut = qv::format::copy_range_to_file(*file, 9000, 2000, dir / "cut");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "the package ended after 1000 of 2000 bytes");
  // No short file under the final name, and no temporary left beside it.
  EXPECT_FALSE(fs::exists(dir / "cut"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);  // pkg, out

  auto bad = qv::format::copy_range_to_file(*file, 0, 1, dir / "missing" / "out");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().context_lines().at(0), "creating " + (dir / "missing" / "out").string());
  EXPECT_EQ(bad.error().kind(), qv::ErrorKind::Os);

  // Offset 9990 (0x2706) has 10 bytes left. A partial read counts as a failure and is not returned
  // as a short result.
  auto read = qv::format::read_at(*file, 9990, 20);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "reading 20 bytes at 0x2706: failed to fill whole buffer (20 bytes at 0x2706 of a 10000-byte file)");
}

TEST(CopyRange, PiecesAtPageAndBufferEdgesJoinUp) {
  // The copy moves the head up to a 4 KiB boundary of the package, then
  // buffer-sized pieces: ranges that start, end or turn on those edges.
  constexpr uint64_t kBuf = qv::format::kCopyBufferSize;
  qv::test::TempDir dir;
  std::string data(2 * kBuf + 3 * 4096, '\0');
  // The product alone repeats every 256 bytes and would hide a piece taken from the wrong page.
  // The second term changes every 8 KiB, so a piece read 8 KiB too early or too late differs.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 13));
  qv::test::write_file(dir / "pkg", data);
  auto file = qv::File::open(dir / "pkg");
  ASSERT_TRUE(file);
  // From 3120, 976 bytes end exactly on the 4096 boundary and 977 go one byte past it, while 4095
  // with 2 puts one byte on either side. 4096 needs no head piece, and 1 with kBuf + 4095 has a
  // head of 4095 bytes followed by one full buffer.
  const struct {
    uint64_t offset, size;
  } cases[] = {{3120, 2 * kBuf + 5000}, {3120, 976}, {3120, 977}, {4095, 2}, {4096, kBuf}, {0, data.size()}, {1, kBuf + 4095}};
  for (const auto& c : cases) {
    ASSERT_TRUE(qv::format::copy_range_to_file(*file, c.offset, c.size, dir / "out")) << c.offset << "+" << c.size;
    EXPECT_TRUE(qv::test::read_file_text(dir / "out") == data.substr(c.offset, c.size)) << c.offset << "+" << c.size;
  }
  auto cut = qv::format::copy_range_to_file(*file, data.size() - 5000, kBuf, dir / "cut");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), fmt::format("the package ended after 5000 of {} bytes", kBuf));
}

struct Recorder {
  std::vector<std::pair<uint64_t, uint64_t>> reports;
  int polls = 0;
  // The default of -1 turns cancelling off. With 1, the first poll compares 0 >= 1 and goes on,
  // and the second compares 1 >= 1 and cancels.
  int cancel_after = -1;  // polls answered false before the cancel
  // The hooks point back to this object, so it must outlive them and stay at its address.
  UnpackHooks hooks() {
    return {[this](uint64_t d, uint64_t t) { reports.emplace_back(d, t); },
            [this] { return cancel_after >= 0 && polls++ >= cancel_after; }};
  }
};

TEST(UnpackStep, ReportsEvery16MiBAndAtTheEnd) {
  qv::test::TempDir dir;
  qv::test::write_file(dir / "pkg", std::string(64, 'x'));
  auto file = qv::File::open(dir / "pkg");
  ASSERT_TRUE(file);
  // Sizes are what the state counts; the copies themselves read 0 or a few bytes.
  Recorder rec;
  auto hooks = rec.hooks();
  auto out = qv::OutputTree::open(dir / "out");
  ASSERT_TRUE(out);
  UnpackState state(3);
  state.start(hooks);
  // The running totals are 0, 1, 1 and 3. Just the last one reaches the total, so neither the
  // empty files nor the first byte cause a report.
  for (uint64_t size : {0, 1, 0, 2}) {
    ASSERT_TRUE(qv::format::write_unpacked_file(hooks, state, *file, {"f", 0, size}, *out, "f"));
  }
  using R = std::vector<std::pair<uint64_t, uint64_t>>;
  EXPECT_EQ(rec.reports, (R{{0, 3}, {3, 3}}));

  // Counting alone: a report once more than 0xFFFFFF bytes passed since the last one.
  Recorder big;
  auto big_hooks = big.hooks();
  UnpackState counted(0x3000000);
  counted.start(big_hooks);
  // The first two sizes add up to 0xFFFFFF, which is not yet enough, and the next byte makes
  // 0x1000000 and reports. The byte after that stays silent, and the last size brings the count to
  // 0x3000000, the end.
  for (uint64_t size : {0x800000ull, 0x7FFFFFull, 0x1ull, 0x1ull, 0x1FFFFFFull}) counted.add(big_hooks, size);
  EXPECT_EQ(big.reports, (R{{0, 0x3000000}, {0x1000000, 0x3000000}, {0x3000000, 0x3000000}}));

  // All files empty: (0, 0) first, then once per file.
  Recorder empty;
  auto empty_hooks = empty.hooks();
  UnpackState zero(0);
  zero.start(empty_hooks);
  // With a total of 0 the count is at its end from the start, so even an empty file triggers a
  // report.
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(qv::format::write_unpacked_file(empty_hooks, zero, *file, {"e", 0, 0}, *out, "e"));
  EXPECT_EQ(empty.reports, (R{{0, 0}, {0, 0}, {0, 0}}));
  ASSERT_TRUE(out->publish());
  EXPECT_EQ(fs::file_size(dir / "out" / "e"), 0u);
}

TEST(UnpackStep, CancelIsPolledBeforeEachFileAndCreatesNothing) {
  qv::test::TempDir dir;
  qv::test::write_file(dir / "pkg", std::string(64, 'x'));
  auto file = qv::File::open(dir / "pkg");
  ASSERT_TRUE(file);
  Recorder rec;
  rec.cancel_after = 1;
  auto hooks = rec.hooks();
  auto out = qv::OutputTree::open(dir / "out");
  ASSERT_TRUE(out);
  UnpackState state(20);
  ASSERT_TRUE(qv::format::write_unpacked_file(hooks, state, *file, {"a", 0, 10}, *out, "a"));
  // This file's poll is the second one, which cancels.
  auto second = qv::format::write_unpacked_file(hooks, state, *file, {"b/c", 10, 10}, *out, "b/c");
  ASSERT_FALSE(second);
  EXPECT_TRUE(qv::format::UnpackCancelled::is(second.error()));
  EXPECT_EQ(second.error().text(), "the unpack was cancelled");
  EXPECT_FALSE(fs::exists(dir / "out" / "b"));

  // Unset hooks are allowed, and with no cancel function to ask, the refusal can come only from
  // the name. Resolved against the output directory it would land beside it, which is where the
  // last check looks.
  auto unsafe = qv::format::write_unpacked_file({}, state, *file, {"../x", 0, 1}, *out, "../x");
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().text(), "../x names an unsafe path");
  EXPECT_FALSE(unsafe.error().is_cancelled());
  EXPECT_FALSE(fs::exists(dir / "x"));
}

}  // namespace
