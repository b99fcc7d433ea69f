// Every message of the patch files, each from a small file python3 writes
// (patch_cases.py), and the files that are accepted with what they write.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "qv-core/format.h"
#include "tarnwick/mods/patches.h"
#include "tests/support/command_output.h"
#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// 40 hexadecimal digits, the length of a SHA-1 build ID. The shorter IDs in the cases are cut from
// the front of this one.
constexpr std::string_view kMainId = "0123456789ABCDEF0123456789ABCDEF01234567";
constexpr std::string_view kOtherId = "FEDCBA9876543210FEDCBA9876543210FEDCBA98";
// 8192 bytes, the bound for a write's end: four bytes at 0x1FFC end exactly at 0x2000 and fit,
// while four at 0x1FFD reach 0x2001 and are refused.
constexpr uint64_t kMainSize = 0x2000;

// The files are written and loaded once for the whole suite, and the tests read the shared set
// without changing it. A test that needs other arguments loads a set of its own from the same
// folder.
class PatchFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new qv::test::TempDir;
    const std::string script = std::string(QV_SOURCE_DIR) + "/apps/tarnwick/mods/tests/posix/patch_cases.py";
    // The shell prints "made" only if python3 exits with success, so this one comparison covers
    // both a failed script and unexpected output.
    ASSERT_EQ(qv::test::command_output(fmt::format("python3 '{}' '{}' && echo made", script, dir_->path().string())),
              "made\n");
    set_ = new PatchSet(load_exefs_patches(dir_->path(), std::string(kMainId), kMainSize));
  }
  static void TearDownTestSuite() {
    delete set_;
    delete dir_;
  }
  // Looks a record up by its path below the exefs folder. When there is none, it records a test
  // failure and returns an empty static record, so the reference stays valid and the caller can go
  // on to its other cases.
  static const PatchRecord& record(std::string_view file) {
    for (const PatchRecord& r : set_->records)
      if (r.file == file) return r;
    static const PatchRecord none;
    ADD_FAILURE() << "no record for " << file;
    return none;
  }
  // The system's tool gives a digest independent of the loader's. Its output starts with 64
  // hexadecimal digits, followed by the file name, which is cut off.
  static std::string sha256sum(std::string_view file) {
    const fs::path path = dir_->path() / "Cases" / "exefs" / file;
    return qv::test::command_output(fmt::format("sha256sum '{}'", path.string())).substr(0, 64);
  }
  static inline qv::test::TempDir* dir_ = nullptr;
  static inline PatchSet* set_ = nullptr;
};

// An IPS file is matched by its name, so each case needs its own folder around the same name:
// id_file("cut") gives cut/, then the 40 digits of kMainId, then .ips.
std::string id_file(std::string_view folder, std::string_view ext = "ips") {
  return fmt::format("{}/{}.{}", folder, kMainId, ext);
}

TEST_F(PatchFiles, EveryMessageExactly) {
  // 16 MiB is 16 * 1024 * 1024 = 16,777,216 bytes, so this is the smallest size refused. The
  // accepted cases include size16m.
  const std::string too_large = "the file is 16777217 bytes; patches over 16 MiB are refused";
  const std::string not_lifted = "are not supported: only main is written uncompressed before the lifter";
  const std::string generic = "an IPS file must be named after main's build ID; a generic main.ips is not verifiable";
  const std::string first = "the first directive must be @nsobid-<build id>";
  // Whole messages are compared, so a missing line number matters as much as a wrong one. The end
  // of a range is exclusive: 0x1FFF-0x2001 means two bytes, the second of them outside main. The
  // cut names fail for different reasons, one having 31 digits and the other 32 characters that
  // are not all hexadecimal. The big offset is 2^64, one more than 64 bits can hold.
  const std::map<std::string, std::string> cases = {
      {id_file("dangling"), "cannot read the file: No such file or directory (os error 2)"},
      {id_file("size16m1"), too_large},
      {"module/sdk.pchtxt", "patches for sdk " + not_lifted},
      {"module/Rtld.ips", "patches for rtld " + not_lifted},
      {"module/subsdk3.ips", "the file name does not identify main's build ID or a known module"},
      {"generic/main.ips", generic},
      {"generic/MAIN.ips32", generic},
      {"name/" + std::string(kMainId.substr(0, 31)) + ".ips", "the file name does not identify main's build ID or a known module"},
      {"name/" + std::string(kMainId.substr(0, 30)) + "XY.ips", "the file name does not identify main's build ID or a known module"},
      {fmt::format("other/{}.ips", kOtherId), fmt::format("the file name names build {}, but this main is {}", kOtherId, kMainId)},
      {id_file("header"), "not an IPS or IPS32 file (no PATCH or IPS32 header)"},
      {id_file("header2"), "not an IPS or IPS32 file (no PATCH or IPS32 header)"},
      {id_file("noeof"), "the file ends before its EOF marker"},
      {id_file("ips32cut", "ips32"), "the file ends before its EOF marker"},
      {id_file("nolength"), "a record is missing its two-byte length"},
      {id_file("cut"), "a record at 0x100 says 5 bytes, but the file ends first"},
      {id_file("rlecut"), "an RLE record is missing its run length or value"},
      {id_file("rlezero"), "an RLE record has a zero run length"},
      {id_file("lowff"), "a record at 0xFF writes into the NSO header; offsets start at 0x100"},
      {id_file("pastend"), "a record at 0x1FFD-0x2001 is past the end of main (8192 bytes)"},
      {id_file("norecords"), "the patch contains no records"},
      {id_file("inner"), "records at 0x200 and 0x202 overlap inside one patch"},
      {"p/utf8.pchtxt", "the pchtxt is not UTF-8 text"},
      {"p/first.pchtxt", "line 3: " + first},
      {"p/enabledfirst.pchtxt", "line 2: " + first},
      {"p/empty.pchtxt", first},
      {"p/comments.pchtxt", first},
      {"p/stopfirst.pchtxt", first},
      {"p/only.pchtxt", "the pchtxt has no patch records"},
      {"p/case.pchtxt", "line 2: unsupported directive @Stop"},
      {"p/nsobidcase.pchtxt", fmt::format("line 1: unsupported directive @NSOBID-{}", kMainId)},
      {"p/twice.pchtxt", "line 3: @nsobid must be the first directive and appear once"},
      {"p/shortid.pchtxt", "line 1: @nsobid needs 32 or 40 hexadecimal digits"},
      {"p/other.pchtxt", fmt::format("the patch targets build {} but this main is {}", kOtherId, kMainId)},
      {"p/flaglate.pchtxt", "line 3: @flag must come before the first patch record"},
      {"p/flagname.pchtxt", "line 2: @flag needs a name"},
      {"p/shiftnone.pchtxt", "line 2: offset_shift needs a value"},
      {"p/shifttwo.pchtxt", "line 2: offset_shift takes one value"},
      {"p/shiftbad.pchtxt", "'0xZZ' is not a hexadecimal offset shift"},
      {"p/shiftsum.pchtxt", "the offset shift overflows"},
      {"p/flagother.pchtxt", "line 2: unsupported @flag big_endian"},
      {"p/noword.pchtxt", "line 2: a patch line needs an offset and bytes"},
      {"p/badoffset.pchtxt", "'0x10G' is not a hexadecimal offset"},
      {"p/bigoffset.pchtxt", "'0x10000000000000000' is too large for an offset"},
      {"p/shiftover.pchtxt", "line 3: the offset shift overflows"},
      {"p/negative.pchtxt", "line 3: the offset shift makes the offset negative"},
      {"p/highbit.pchtxt", "line 2: the offset shift makes the offset negative"},
      {"p/oddword.pchtxt", "line 2: 'DEADBEE' is not a two-digit hexadecimal byte"},
      {"p/badrun.pchtxt", "line 2: '1F20G3D5' is not a two-digit hexadecimal byte"},
      {"p/nobytes.pchtxt", "line 2: the patch line has no bytes"},
      {"p/header.pchtxt", "line 2: offset 0xFF writes into the NSO header; offsets start at 0x100"},
      {"p/pastend.pchtxt", "line 2: 0x1FFF-0x2001 is past the end of main (8192 bytes)"},
      {"p/ascii.pchtxt", "line 2: 'é' is not an ASCII byte"},
      {"p/escape.pchtxt", "line 2: unsupported string escape \\q"},
      {"p/backslash.pchtxt", "line 2: a backslash at the end of a string"},
      {"p/xshort.pchtxt", "line 2: \\x needs two hex digits"},
      {"p/xquote.pchtxt", "line 2: '4\"' is not a two-digit hexadecimal byte"},
      {"p/noclose.pchtxt", "line 2: the string value has no closing quote"},
      {"p/after.pchtxt", "line 2: unexpected text after the closing quote"},
      {"p/overlap.pchtxt", "records at 0x200 and 0x201 overlap inside one patch"},
      {"p/disabledbad.pchtxt", "line 3: '0G' is not a two-digit hexadecimal byte"},
  };
  for (const auto& [file, message] : cases) {
    const PatchRecord& r = record(file);
    EXPECT_EQ(r.error.value_or("(none)"), message) << file;
    EXPECT_TRUE(r.writes.empty()) << file;
    // IPS records are left out because theirs may keep a build ID: it comes from the file name,
    // which can match even when the body is bad.
    if (!file.starts_with("p/")) continue;
    EXPECT_FALSE(r.build_id) << file;  // a failed pchtxt names no build
  }
}

TEST_F(PatchFiles, RecordsKeepWhatWasSettledBeforeTheFailure) {
  EXPECT_EQ(record(id_file("size16m1")).sha256, "");  // refused unread
  EXPECT_EQ(record(id_file("dangling")).sha256, "");
  // The file was read and hashed as a whole before its cut record was found, so the digest is
  // there beside the error.
  EXPECT_EQ(record(id_file("cut")).sha256, sha256sum(id_file("cut")));
  EXPECT_EQ(record(id_file("cut")).build_id, std::string(kMainId));  // the name matched before the body failed
  // The name is a well-formed build ID, but not this main's, so it is not taken over into the
  // record.
  EXPECT_FALSE(record(fmt::format("other/{}.ips", kOtherId)).build_id);
  EXPECT_EQ(record("module/sdk.pchtxt").module, "sdk");
  // The module is kept in lower case whatever the file name's case. An unknown name such as
  // subsdk3 leaves it at main, as the next check shows.
  EXPECT_EQ(record("module/Rtld.ips").module, "rtld");
  EXPECT_EQ(record("module/subsdk3.ips").module, "main");
  EXPECT_EQ(record("generic/MAIN.ips32").format, PatchFormat::IPS32);  // the extension's, the body unread
}

TEST_F(PatchFiles, AcceptedFilesAndWhatTheyWrite) {
  struct Case {
    std::string file;
    std::vector<PatchWrite> writes;
    PatchFormat format;
    std::string build_id;
  };
  // The AArch64 RET instruction, 0xD65F03C0, in the little-endian byte order it has in memory.
  const qv::Bytes ret = {0xc0, 0x03, 0x5f, 0xd6};
  const std::string id32(kMainId.substr(0, 32));
  // Several cases sit right on a limit. at100 writes at the first offset after the header, and
  // atend stops at main's last byte. In touch, 0x300 plus 4 bytes ends where 0x304 begins, which
  // is no overlap. ips32patch and ipsips32 have an extension that disagrees with the expected
  // format, so the body decides it. In short32 a lower-case name is matched, and the ID is
  // reported in upper case. alldisabled is accepted with nothing to write, unlike a file without
  // records.
  const Case cases[] = {
      {id_file("size16m"), {{ret, 0x100}}, PatchFormat::IPS, std::string(kMainId)},
      {"short32/" + qv::ascii_lowercase(id32) + ".ips", {{ret, 0x100}}, PatchFormat::IPS, id32},
      {id_file("at100"), {{{0x01}, 0x100}}, PatchFormat::IPS, std::string(kMainId)},
      {id_file("atend"), {{ret, kMainSize - 4}}, PatchFormat::IPS, std::string(kMainId)},
      {id_file("touch"), {{ret, 0x300}, {{0xAA, 0xAA, 0xAA, 0xAA}, 0x304}}, PatchFormat::IPS, std::string(kMainId)},
      {id_file("ips32patch", "ips32"), {{ret, 0x400}}, PatchFormat::IPS, std::string(kMainId)},
      {id_file("ipsips32"), {{ret, 0x1400}}, PatchFormat::IPS32, std::string(kMainId)},
      {"generic/main.pchtxt", {{{0x00}, 0x100}}, PatchFormat::Pchtxt, std::string(kMainId)},
      {"p/id32.pchtxt", {{{0x00}, 0x100}}, PatchFormat::Pchtxt, id32},
      {"ok/crlf.pchtxt",
       {{{'A', 0x41, 0x00, '"', '\\', '\n', '\r', '\t', 0x00}, 0x100}, {{0xde, 0xad, 0xbe, 0xef}, 0x200}},
       PatchFormat::Pchtxt, std::string(kMainId)},
      // Bytes written run together, as patch files are often shared, and mixed with pairs.
      {"ok/runtogether.pchtxt",
       {{{0x1f, 0x20, 0x03, 0xd5}, 0x100}, {{0xde, 0xad, 0xbe, 0xef, 0x00}, 0x200}},
       PatchFormat::Pchtxt, std::string(kMainId)},
      {"ok/stop.pchtxt", {{{0x01}, 0x300}}, PatchFormat::Pchtxt, std::string(kMainId)},
      {"ok/disabled.pchtxt", {{{0x03}, 0x401}}, PatchFormat::Pchtxt, std::string(kMainId)},
      {"ok/alldisabled.pchtxt", {}, PatchFormat::Pchtxt, std::string(kMainId)},
      {"ok/shifts.pchtxt", {{{0xAA}, 0x1C0}}, PatchFormat::Pchtxt, std::string(kMainId)},
      {"ok/overdisabled.pchtxt", {{{0x01}, 0x600}}, PatchFormat::Pchtxt, std::string(kMainId)},
  };
  for (const Case& c : cases) {
    const PatchRecord& r = record(c.file);
    EXPECT_EQ(r.error.value_or("(none)"), "(none)") << c.file;
    // Offsets, bytes and order are compared together, so writes that were merged, split or
    // reordered would fail too.
    EXPECT_EQ(r.writes, c.writes) << c.file;
    EXPECT_EQ(r.format, c.format) << c.file;
    EXPECT_EQ(r.build_id.value_or(""), c.build_id) << c.file;
    EXPECT_EQ(r.module, "main") << c.file;
    EXPECT_EQ(r.sha256, sha256sum(c.file)) << c.file;
    // The mod's name is the folder directly below the one given to the loader, here Cases.
    EXPECT_EQ(r.name, "Cases") << c.file;
  }
}

TEST_F(PatchFiles, WithoutMainsBuildIdNothingIsVerifiable) {
  // The same files as in the shared set, but with neither an ID nor a size to check them against.
  const PatchSet set = load_exefs_patches(dir_->path(), std::nullopt, std::nullopt);
  size_t valid = 0;
  for (const PatchRecord& r : set.records) {
    valid += !r.error;
    if (r.file == id_file("at100")) {
      // The two formats word this differently: an IPS file is matched by name, while a pchtxt
      // carries its target in its text.
      EXPECT_EQ(r.error, "main's build ID is not available");
    } else if (r.file == "p/nobuild.pchtxt") {
      EXPECT_EQ(r.error, "main's build ID is not available, so the patch cannot be checked");
    }
  }
  EXPECT_EQ(valid, 0u);
  // Refused files keep their records, so the count matches the shared set's even though nothing
  // here can be used.
  EXPECT_EQ(set.records.size(), set_->records.size());
  // Without main's size only the header bounds a write.
  const PatchSet unbounded = load_exefs_patches(dir_->path(), std::string(kMainId), std::nullopt);
  for (const PatchRecord& r : unbounded.records)
    if (r.file == id_file("pastend") || r.file == "p/pastend.pchtxt") {
      // Both files reach offset 0x2001, which is an error in the shared set, where the size is
      // known. Here the same writes are accepted, and the end of main is left to be checked when
      // the patches are applied.
      EXPECT_FALSE(r.error) << r.file;
    }
}

}  // namespace
}  // namespace tarnwick
