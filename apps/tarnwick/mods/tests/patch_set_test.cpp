// Discovery of patch files, overlaps between mods, the problems text, the
// fingerprint, applying a set to main and the recorded patch state.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "qv-core/bytes.h"
#include "qv-core/digest.h"
#include "qv-core/format.h"
#include "tarnwick/mods/patch_state.h"
#include "tarnwick/mods/patches.h"
#include "tests/support/launcher_env.h"
#include "tests/support/nso_writer.h"
#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using qv::test::TempDir;
using qv::test::write_file;

// 40 hex digits for 20 bytes, in upper case. The case matters: the fingerprint takes the ID as
// text, and a lower-case copy counts as a different build.
constexpr std::string_view kId = "00112233445566778899AABBCCDDEEFF00112233";

// One plain IPS record: a 3-byte offset and a 2-byte size, both big-endian, then the data. Offset
// 0x100 becomes 00 01 00. The offset must fit in 24 bits, and the data must not be empty, because
// a size of 0 marks a run-length record in this format.
std::string ips(uint32_t offset, std::string_view data) {
  std::string out = "PATCH";
  out += static_cast<char>(offset >> 16);
  out += static_cast<char>(offset >> 8);
  out += static_cast<char>(offset);
  out += static_cast<char>(data.size() >> 8);
  out += static_cast<char>(data.size());
  out += data;
  return out + "EOF";
}

// The file is named after the build ID, which is what ties a patch to main. An empty sub adds no
// folder level, so the file then lies directly in exefs.
void add_ips(const fs::path& mods, std::string_view mod, uint32_t offset, std::string_view data,
             std::string_view sub = "") {
  write_file(mods / mod / "exefs" / sub / fmt::format("{}.ips", kId), ips(offset, data));
}

// Builds a record by hand, without a file behind it: the digest is a fixed filler that does not
// follow the writes, and no error is set. Tests that need a broken record set its error
// afterwards.
PatchRecord valid(std::string name, std::string file, std::vector<PatchWrite> writes) {
  PatchRecord r;
  r.name = std::move(name);
  r.file = std::move(file);
  r.writes = std::move(writes);
  r.build_id = std::string(kId);
  r.sha256 = std::string(64, 'a');
  return r;
}

// A literal passed here ends at its first zero byte, because the view takes its length from the
// terminator.
qv::Bytes bytes(std::string_view s) { return qv::Bytes(s.begin(), s.end()); }

// The mod that is off gives no record at all, and neither do ".ips" and "notes.txt". "X.IPS" does
// give one, with an error, so a patch that cannot be used is shown and not silently skipped.
TEST(PatchDiscovery, FindsFilesInEnabledModsInOrder) {
  TempDir dir;
  add_ips(dir.path(), "beta", 0x100, "b", "sub");
  add_ips(dir.path(), "Alpha", 0x200, "a");
  add_ips(dir.path(), "_off", 0x300, "o");
  write_file(dir / "beta" / "deep" / "EXEFS" / "X.IPS", "not even an IPS");
  write_file(dir / "beta" / "exefs" / ".ips", "x");
  write_file(dir / "beta" / "exefs" / "notes.txt", "x");
  const PatchSet set = load_exefs_patches(dir.path(), std::string(kId), 0x1000);
  ASSERT_EQ(set.records.size(), 3u);
  EXPECT_EQ(set.records[0].name, "Alpha");
  EXPECT_EQ(set.records[0].file, fmt::format("{}.ips", kId));
  EXPECT_EQ(set.records[1].name, "beta");
  EXPECT_EQ(set.records[1].file, "X.IPS");
  // The content is no IPS either, but the name is what gets reported. A file is named relative to
  // its exefs folder, which is why "deep" does not show here while "sub" does in the next record.
  EXPECT_EQ(set.records[1].error, "the file name does not identify main's build ID or a known module");
  EXPECT_EQ(set.records[2].file, fmt::format("sub/{}.ips", kId));
  EXPECT_FALSE(set.records[2].error);
  EXPECT_EQ(set.main_build_id, std::string(kId));
  EXPECT_EQ(set.main_size, 0x1000u);

  // Without a mods folder the set is empty, and an empty set counts as applicable.
  const PatchSet none = load_exefs_patches(dir / "missing", std::string(kId), 0x1000);
  EXPECT_TRUE(none.records.empty());
  EXPECT_TRUE(patches_applicable(none));
}

TEST(PatchConflicts, OverlapsProblemsAndApplicability) {
  PatchSet same;
  // Ranges are half-open: four bytes at 0x1000 give 0x1000-0x1004. Two mods writing the same bytes
  // overlap, but that neither blocks the set nor appears in the problems text.
  same.records = {valid("a", "x.ips", {{bytes("wxyz"), 0x1000}}), valid("b", "y.ips", {{bytes("wxyz"), 0x1000}})};
  same.overlaps = find_patch_overlaps(same.records);
  EXPECT_EQ(same.overlaps, (std::vector<PatchOverlap>{{"a / x.ips", "b / y.ips", 0x1000, 0x1004, false}}));
  EXPECT_TRUE(patches_applicable(same));
  EXPECT_EQ(patch_problems_text(same), "");

  PatchSet shifted;
  // The writes share only 0x1002-0x1004. There the first has "yz" and the second "ab", so the
  // overlap differs and the whole set is refused.
  shifted.records = {valid("a", "x.ips", {{bytes("wxyz"), 0x1000}}), valid("b", "y.ips", {{bytes("abzz"), 0x1002}})};
  shifted.overlaps = find_patch_overlaps(shifted.records);
  EXPECT_EQ(shifted.overlaps, (std::vector<PatchOverlap>{{"a / x.ips", "b / y.ips", 0x1002, 0x1004, true}}));
  EXPECT_FALSE(patches_applicable(shifted));
  EXPECT_EQ(patch_problems_text(shifted), "a / x.ips and b / y.ips both write 0x1002-0x1004 with different bytes");
  // Shared bytes that match where they meet are not a conflict.
  shifted.records[1].writes[0].bytes = bytes("yzab");
  // With "yzab" the shared two bytes are "yz" on both sides. The overlap is still reported, only
  // not as differing.
  EXPECT_FALSE(find_patch_overlaps(shifted.records)[0].differs);

  PatchSet three;
  // The first record has its writes out of order, and two records belong to the same mod: neither
  // keeps the overlap at 0x100 from being found. Three records meeting there give three pairs, of
  // which only the two with "r" differ. The record without writes meets nothing.
  three.records = {valid("c", "1", {{bytes("q"), 0x200}, {bytes("p"), 0x100}}), valid("c", "2", {{bytes("p"), 0x100}}),
                   valid("d", "3", {{bytes("r"), 0x100}}), valid("e", "4", {})};
  PatchRecord broken = valid("a", "bad.ips", {});
  broken.error = "the patch contains no records";
  three.records.insert(three.records.begin(), broken);
  three.overlaps = find_patch_overlaps(three.records);
  EXPECT_EQ(three.overlaps, (std::vector<PatchOverlap>{{"c / 1", "c / 2", 0x100, 0x101, false},
                                                        {"c / 1", "d / 3", 0x100, 0x101, true},
                                                        {"c / 2", "d / 3", 0x100, 0x101, true}}));
  // Broken records come first, then the overlaps that differ. The harmless one between the two "c"
  // files is left out.
  EXPECT_EQ(patch_problems_text(three),
            "a / bad.ips: the patch contains no records\n"
            "c / 1 and d / 3 both write 0x100-0x101 with different bytes\n"
            "c / 2 and d / 3 both write 0x100-0x101 with different bytes");
  ASSERT_EQ(invalid_patch_records(three.records).size(), 1u);
  // The result points into the vector passed in, so it is valid only while that vector is left
  // unchanged.
  EXPECT_EQ(invalid_patch_records(three.records)[0], &three.records[0]);
}

// An IPS file of `runs` RLE records of 65535 bytes of `value`, one every 64 KiB from 0x1000.
std::string rle_ips(int runs, char value) {
  std::string out = "PATCH";
  for (int r = 0; r < runs; ++r) {
    // Each run ends one byte before the next begins: the first covers 0x1000-0x10FFF and the
    // second starts at 0x11000, so the runs of one file never overlap. The zero size marks a
    // run-length record, and the count 0xFFFF and the value follow it.
    const uint32_t at = 0x1000 + uint32_t(r) * 0x10000;
    out += {char(at >> 16), char(at >> 8), char(at), 0, 0, char(0xFF), char(0xFF), value};
  }
  return out + "EOF";
}

// A mod of many small files that each expand to a lot: the set's totals
// refuse the files past them, each with its reason, before their writes are
// held; the overlaps of all those files with each other are bounded too, and
// the set stays refused for the bytes they disagree on.
TEST(PatchTotals, ManyFilesAreRefusedPastTheBoundsWithTheirReasons) {
  TempDir dir;
  constexpr int kFiles = 200, kRuns = 5;  // 320 KiB of writes each
  // Each file gets its own folder, since all carry the same name, and its own byte value. 200
  // values are distinct in a byte, so every two files write the same ranges with different bytes.
  for (int f = 0; f < kFiles; ++f)
    write_file(dir / "many" / "exefs" / fmt::format("p{:03}", f) / fmt::format("{}.ips", kId), rle_ips(kRuns, char(f)));
  const PatchSet set = load_exefs_patches(dir.path(), std::string(kId), std::nullopt);
  ASSERT_EQ(set.records.size(), size_t(kFiles));
  const auto count = [&](std::string_view reason) {
    return std::ranges::count_if(set.records, [&](const PatchRecord& r) { return r.error && r.error->find(reason) != std::string::npos; });
  };
  // 5 runs of 65535 bytes make 327675.
  const uint64_t per_file = uint64_t(kRuns) * 0xFFFF;
  // The division rounds down to the number of whole files below the byte limit. The counts that
  // follow split the 200 files in two steps: those past the file limit are refused for their
  // number, and of the rest those past this one for their bytes.
  const auto fit = ptrdiff_t(kMaxPatchSetWrittenBytesPerMod / per_file);
  EXPECT_EQ(count(fmt::format("the mod has more than {} patch files", kMaxPatchFilesPerMod)),
            kFiles - ptrdiff_t(kMaxPatchFilesPerMod));
  EXPECT_EQ(count(fmt::format("the mod's patch files write more than {} bytes together", kMaxPatchSetWrittenBytesPerMod)),
            ptrdiff_t(kMaxPatchFilesPerMod) - fit);
  // A refused record must hold no writes, so the sum over all records comes to exactly the files
  // that fit. This is what bounds the memory used.
  uint64_t held = 0;
  for (const PatchRecord& r : set.records)
    for (const PatchWrite& w : r.writes) held += w.bytes.size();
  EXPECT_EQ(held, uint64_t(fit) * per_file);
  EXPECT_EQ(set.overlaps.size(), kMaxPatchOverlaps + 1) << "the first ones, and one that differs past them";
  EXPECT_FALSE(patches_applicable(set));
}

TEST(PatchConflicts, FingerprintCoversTheEffectivePatchesOnly) {
  PatchSet empty;
  // Without a build ID and without patches, the hashed text is the format line and "unknown", each
  // ended by a line break. Changing this text makes every recorded fingerprint stale.
  const std::string header_only = qv::sha256_hex(bytes("tarnwick-exefs-patches-v1\nunknown\n"));
  EXPECT_EQ(patches_fingerprint(empty), header_only);
  PatchSet set;
  set.main_build_id = std::string(kId);
  set.records = {valid("m", "a.ips", {{bytes("x"), 0x100}}), valid("n|o", "b/c.ips", {{bytes("y"), 0x200}})};
  const std::string base = patches_fingerprint(set);

  // Each change is made to a fresh copy, so the cases do not build on each other.
  auto changed = [&](auto change) {
    PatchSet copy = set;
    change(copy);
    return patches_fingerprint(copy) != base;
  };
  // The order of the records must not matter, and neither may records that write nothing or carry
  // an error. Everything that names or identifies an effective patch must: mod, file, digest,
  // format and main's build ID.
  EXPECT_FALSE(changed([](PatchSet& s) { std::swap(s.records[0], s.records[1]); }));
  EXPECT_FALSE(changed([](PatchSet& s) { s.records.push_back(valid("z", "off.pchtxt", {})); }));
  EXPECT_FALSE(changed([](PatchSet& s) {
    s.records.push_back(valid("z", "bad.ips", {{bytes("x"), 0x100}}));
    s.records.back().error = "broken";
  }));
  EXPECT_TRUE(changed([](PatchSet& s) { s.records[0].name = "M"; }));
  EXPECT_TRUE(changed([](PatchSet& s) { s.records[0].file = "sub/a.ips"; }));
  EXPECT_TRUE(changed([](PatchSet& s) { s.records[0].sha256[0] = 'b'; }));
  EXPECT_TRUE(changed([](PatchSet& s) { s.records[0].format = PatchFormat::IPS32; }));
  EXPECT_TRUE(changed([](PatchSet& s) { s.main_build_id.reset(); }));
}

// A main of `size` bytes with a valid NSO0 header naming kId.
qv::Bytes make_main(size_t size) {
  qv::test::NsoContents c;
  // The header takes 0x100 bytes, so the file comes out at exactly the size asked for. 0x5A is the
  // letter Z, which lets a test write "ZZ" as a patch that changes nothing.
  c.text.bytes.assign(size - 0x100, 0x5A);
  qv::Bytes main = qv::test::write_nso(c);
  // The build ID lies at 0x40 in the header. Each pair of hex digits becomes one byte, from "00"
  // and "11" on.
  for (size_t i = 0; i < 20; ++i) main[0x40 + i] = static_cast<uint8_t>(std::stoul(std::string(kId.substr(2 * i, 2)), nullptr, 16));
  return main;
}

class PatchApply : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own environment and a new main of 0x400 bytes, so one may patch it
    // without affecting the next.
    main_ = env_.root() / "engine" / "game" / "dump" / "exefs" / "main";
    write_file(main_, make_main(0x400));
    fs::create_directories(env_.per_user() / "play");
  }
  // Read from disk on every call, so a value kept from before can be compared with the file as it
  // is now.
  std::string main_digest() { return qv::sha256_hex(qv::read_file(main_).value()); }
  fs::path audit_path() { return env_.per_user() / "play" / "patch-audit.json"; }
  test::LauncherEnv env_;
  fs::path main_;
};

TEST_F(PatchApply, WritesThePatchesAndTheAudit) {
  EXPECT_EQ(read_main_build_id(main_), std::string(kId));
  PatchSet set;
  set.main_build_id = std::string(kId);
  // The second patch writes one byte inside the first one's range, equal to the byte there: an
  // overlap that does no harm. The third writes 0x3ff, the last byte of the file.
  set.records = {valid("a", "x.ips", {{bytes("\x01\x02\x03\x04"), 0x1a0}}), valid("b", "y.ips", {{bytes("\x03"), 0x1a2}}),
                 valid("c", "z.pchtxt", {{bytes("!"), 0x3ff}})};
  set.records[1].writes[0].bytes = {0x03};
  set.records[2].format = PatchFormat::Pchtxt;
  // The set is put together by hand, so its overlaps have to be filled in here.
  set.overlaps = find_patch_overlaps(set.records);
  const std::string before = main_digest();
  const auto applied = apply_code_patches(set, main_);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(applied->original_sha256, before);
  EXPECT_EQ(applied->patched_sha256, main_digest());
  EXPECT_NE(applied->patched_sha256, before);
  // Writes are counted as the patches give them; the one covered by another still counts.
  EXPECT_EQ(applied->write_count, 3u);
  EXPECT_EQ(applied->fingerprint, patches_fingerprint(set));
  const qv::Bytes now = qv::read_file(main_).value();
  EXPECT_EQ(now[0x1a0], 0x01);
  EXPECT_EQ(now[0x1a3], 0x04);
  EXPECT_EQ(now[0x3ff], '!');
  EXPECT_FALSE(fs::exists(main_.parent_path() / "patched.tmp"));

  const auto audit = read_patch_state(qv::read_text_file(audit_path()).value());
  ASSERT_TRUE(audit);
  // The audit writes ranges as half-open upper-case hex: 4 bytes at 0x1a0 give 0x1A0-0x1A4. It
  // also notes the overlap with identical bytes, which the problems text leaves out.
  EXPECT_EQ(audit->patches[0].ranges, (std::vector<std::string>{"0x1A0-0x1A4"}));
  EXPECT_EQ(audit->patches[2].format, "pchtxt");
  EXPECT_EQ(audit->conflicts, (std::vector<std::string>{"a / x.ips + b / y.ips at 0x1A2-0x1A3: identical bytes"}));
  EXPECT_EQ(audit->build_id, std::string(kId));
}

TEST_F(PatchApply, LeavesMainAloneWhenNothingChanges) {
  PatchSet set;
  // "ZZ" equals the filler already at 0x200, and the first record has no writes, so the patched
  // bytes are the same as before.
  set.records = {valid("a", "off.pchtxt", {}), valid("b", "same.ips", {{bytes("ZZ"), 0x200}})};
  const auto mtime = fs::last_write_time(main_);
  const auto applied = apply_code_patches(set, main_);
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->original_sha256, applied->patched_sha256);
  EXPECT_EQ(applied->write_count, 1u);
  // Main is not written again when its content stays the same, as its time shows. The audit is
  // still made, and the write that changed nothing counts as applied.
  EXPECT_EQ(fs::last_write_time(main_), mtime);
  const auto audit = read_patch_state(qv::read_text_file(audit_path()).value());
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->patches[0].status, "disabled or empty");
  EXPECT_TRUE(audit->patches[0].ranges.empty());
  EXPECT_EQ(audit->patches[1].status, "applied");
  EXPECT_EQ(audit->build_id, std::nullopt);
}

// A fresh data folder's first build comes before anything made its play folder.
TEST_F(PatchApply, TheAuditIsWrittenBeforeThePlayFolderExists) {
  // SetUp made this folder; it is removed so that writing the audit has to create it.
  fs::remove_all(env_.per_user() / "play");
  PatchSet set;
  set.records = {valid("a", "x.ips", {{bytes("\x01"), 0x1a0}})};
  ASSERT_TRUE(apply_code_patches(set, main_));
  const auto audit = read_patch_state(qv::read_text_file(audit_path()).value_or(""));
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->patches[0].status, "applied");
}

TEST_F(PatchApply, FailuresLeaveMainAsItWas) {
  const std::string before = main_digest();
  // In the first case one write fits into the last byte and the next ends at 0x401. The fitting
  // one must not reach main either. In the second, offset plus length would wrap around 64 bits,
  // which has to be caught before the end is compared with the file size.
  struct Case {
    std::vector<PatchWrite> writes;
    std::string error;
  } const cases[] = {
      {{{bytes("x"), 0x3ff}, {bytes("xy"), 0x3ff}}, "a / x.ips: 0x3FF-0x401 is past the end of " + main_.string()},
      {{{bytes("xy"), UINT64_MAX}}, "a / x.ips: the range overflows"},
  };
  for (const Case& c : cases) {
    PatchSet set;
    set.records = {valid("a", "x.ips", c.writes)};
    const auto applied = apply_code_patches(set, main_);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message(), c.error);
    EXPECT_EQ(main_digest(), before);
  }
  PatchSet invalid;
  // One broken record refuses the whole set, although the first patch alone could be applied.
  invalid.records = {valid("a", "x.ips", {{bytes("x"), 0x100}}), valid("b", "y.ips", {})};
  invalid.records[1].error = "the patch contains no records";
  EXPECT_EQ(apply_code_patches(invalid, main_).error().message(),
            "the active code patches cannot be applied:\nb / y.ips: the patch contains no records");
  EXPECT_EQ(main_digest(), before);
  // None of the failures above wrote an audit, so an audit always stands for a patching that went
  // through.
  EXPECT_FALSE(fs::exists(audit_path()));
  // Main is read even when the set is empty, so a missing main is an error there too.
  EXPECT_TRUE(apply_code_patches(PatchSet{}, env_.root() / "no-main").error().message().starts_with(
      "reading " + (env_.root() / "no-main").string() + ": "));
}

TEST_F(PatchApply, ReplacesMainThatStandsAndAnOldTemporary) {
  // A temporary left by an earlier run must neither stop the patching nor end up in main; the size
  // check shows that the content is the new one.
  write_file(main_.parent_path() / "patched.tmp", "left by a crash");
  PatchSet set;
  set.records = {valid("a", "x.ips", {{bytes("\x01"), 0x100}})};
  ASSERT_TRUE(apply_code_patches(set, main_));
  EXPECT_EQ(qv::read_file(main_).value()[0x100], 0x01);
  EXPECT_EQ(qv::read_file(main_).value().size(), 0x400u);
  EXPECT_FALSE(fs::exists(main_.parent_path() / "patched.tmp"));
}

TEST_F(PatchApply, WithoutADataFolderNoAuditIsWritten) {
  // Without the data folder patching still succeeds and only the audit is dropped. Recording the
  // state does return an error, since the check for a stale build depends on it.
  env_.set_appdata(std::nullopt);
  PatchSet set;
  set.records = {valid("a", "x.ips", {{bytes("\x01"), 0x100}})};
  EXPECT_TRUE(apply_code_patches(set, main_));
  EXPECT_FALSE(fs::exists(audit_path()));
  EXPECT_EQ(record_patch_state(set, {}).error().message(), "APPDATA is not set");
  EXPECT_TRUE(patches_changed_since_build(set));  // no state: a patch with writes asks for a build
}

TEST(MainBuildId, ReadFromTheHeader) {
  TempDir dir;
  qv::Bytes main = make_main(0x200);
  write_file(dir / "main", main);
  EXPECT_EQ(read_main_build_id(dir / "main"), std::string(kId));
  // The ID field is 32 bytes at 0x40 and so ends at 0x60, which is 96: with 95 bytes it is
  // incomplete, with 96 nothing more of the file is needed.
  write_file(dir / "short", qv::ByteSpan(main).first(95));
  EXPECT_EQ(read_main_build_id(dir / "short"), std::nullopt);
  write_file(dir / "head", qv::ByteSpan(main).first(96));
  EXPECT_EQ(read_main_build_id(dir / "head"), std::string(kId));
  // Turns the magic NSO0 into NSO1. A wrong magic, a short file and a missing one all give no ID,
  // without telling them apart.
  main[3] = '1';
  write_file(dir / "magic", main);
  EXPECT_EQ(read_main_build_id(dir / "magic"), std::nullopt);
  EXPECT_EQ(read_main_build_id(dir / "missing"), std::nullopt);
}

TEST_F(PatchApply, StateDecidesWhetherTheBuildIsStale) {
  PatchSet set;
  set.main_build_id = std::string(kId);
  // With no recorded state the answer depends on the set alone: only a patch that writes something
  // asks for a build.
  EXPECT_FALSE(patches_changed_since_build(set));  // no state, nothing to write
  set.records = {valid("a", "off.pchtxt", {})};
  EXPECT_FALSE(patches_changed_since_build(set));
  set.records.push_back(valid("b", "x.ips", {{bytes("\x01"), 0x100}}));
  EXPECT_TRUE(patches_changed_since_build(set));

  const auto applied = apply_code_patches(set, main_);
  ASSERT_TRUE(applied);
  // The state is recorded from the result of the patching, so the apply has to come first. From
  // here on the set is compared with this record.
  ASSERT_TRUE(record_patch_state(set, *applied));
  EXPECT_FALSE(patches_changed_since_build(set));
  // What is left writes nothing, but the last build still contains the removed patch. With a state
  // on record, an empty effective set can therefore be stale as well.
  PatchSet removed = set;
  removed.records.pop_back();
  EXPECT_TRUE(patches_changed_since_build(removed));
  PatchSet lower = set;
  lower.main_build_id = qv::ascii_lowercase(kId);
  EXPECT_TRUE(patches_changed_since_build(lower));

  // A state that cannot be written leaves none behind: an old one would pass
  // a different build as current. (An empty folder in its place refuses the
  // rename, as no permission does for every user.)
  const fs::path state = env_.per_user() / "play" / "patch-state.json";
  fs::remove(state);
  fs::create_directories(state);
  // On failure the record is removed, here the empty folder standing in its place. Without a
  // state, the set with its write asks for a build again.
  const auto failed = record_patch_state(removed, *applied);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("writing " + state.string() + ": ")) << failed.error().message();
  EXPECT_FALSE(fs::exists(state));
  EXPECT_TRUE(patches_changed_since_build(set));
}

TEST(PatchState, ReadingRules) {
  const std::string sha(64, 'a');
  const std::string entry = R"({"module": "main", "name": "m", "file": "f", "format": "IPS", "sha256": "s", "status": "applied", "ranges": ["0x100-0x101"]})";
  // Supplies all the required members except applied_at, which each case adds itself. The doubled
  // braces are literal ones for the formatter.
  auto state = [&](std::string_view members) {
    return fmt::format(R"({{"fingerprint": "f", "original_sha256": "o", "patched_sha256": "p", "patches": [{}], "conflicts": [], {}}})",
                       entry, members);
  };
  // Two layouts are read: an object with named members, or an array with exactly seven values in
  // fixed order whose patches have exactly eight. One value more or less refuses the array. In an
  // object unknown members are skipped, a repeated one refuses it, and a missing build_id means
  // the same as null. The time must be an unsigned 64-bit integer. Around the text only JSON's own
  // white space is allowed, so a form feed refuses it.
  struct Case {
    std::string text;
    bool valid;
    std::optional<std::string> build_id;
  } const cases[] = {
      {state(R"("applied_at": 5)"), true, std::nullopt},
      {state(R"("applied_at": 5, "build_id": null)"), true, std::nullopt},
      {state(R"("applied_at": 5, "build_id": "ab")"), true, "ab"},
      {state(R"("applied_at": 18446744073709551615, "extra": {"x": [1]})"), true, std::nullopt},
      {" \t\r\n" + state(R"("applied_at": 0)") + "\n\r\t ", true, std::nullopt},
      {R"(["f", "ID", "o", "p", [["main", "m", "f", "IPS", null, "s", [], "applied"]], ["c"], 7])", true, "ID"},
      {R"(["f", null, "o", "p", [], [], 7, "extra"])", false, std::nullopt},
      {R"(["f", null, "o", "p", [], []])", false, std::nullopt},
      {R"(["f", null, "o", "p", [["main", "m", "f", "IPS", null, "s", []]], [], 7])", false, std::nullopt},
      {state(R"("applied_at": -1)"), false, std::nullopt},
      {state(R"("applied_at": 1.5)"), false, std::nullopt},
      {state(R"("applied_at": 18446744073709551616)"), false, std::nullopt},
      {state(R"("applied_at": "5")"), false, std::nullopt},
      {state(R"("applied_at": 5, "applied_at": 5)"), false, std::nullopt},
      {state(R"("applied_at": 5, "build_id": 3)"), false, std::nullopt},
      {state(R"("build_id": "x")"), false, std::nullopt},
      {state(R"("applied_at": 5)") + " x", false, std::nullopt},
      {state(R"("applied_at": 5)") + "\f", false, std::nullopt},
      {R"({"fingerprint": "f", "original_sha256": "o", "patched_sha256": "p", "patches": [{"module": "main"}], "conflicts": [], "applied_at": 1})",
       false, std::nullopt},
      {"\xff", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto read = read_patch_state(c.text);
    EXPECT_EQ(read.has_value(), c.valid) << c.text;
    // Refused texts have no build ID to compare; the check above has already covered them.
    if (read) {
      EXPECT_EQ(read->build_id, c.build_id) << c.text;
    }
  }
}

}  // namespace
}  // namespace tarnwick
