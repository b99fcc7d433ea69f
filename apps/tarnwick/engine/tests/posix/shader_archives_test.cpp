// Shader archives copied out of .nx and .nup packages made by the test writers:
// which files are archives, where they land, the stamp, and the failures.

#include <map>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/tarnwick/gamedata/tests/posix/game_fixture.h"
#include "tarnwick/engine/shader_archives.h"
#include "qv-core/digest.h"
#include "tests/support/byte_noise.h"
#include "tests/support/nup_writer.h"
#include "tests/support/nx_writer.h"

namespace tarnwick::test {
namespace {

// Every file below `root` but the stamp, with its SHA-256 as python3's hashlib gives it.
std::map<std::string, std::string> python_digests(const fs::path& root) {
  // The program stands in single quotes for the shell, so it uses double quotes inside, and the
  // root path must hold no single quote. Paths are printed relative to the root, which keeps the
  // temporary folder's name out of the map keys.
  const std::string out = shell_output(fmt::format(
      "'{}' -c 'import hashlib,os,sys\nr=sys.argv[1]\nfor d,_,fs in os.walk(r):\n for f in fs:\n  p=os.path.join(d,f)\n"
      "  if f!=\".source\": print(os.path.relpath(p,r), hashlib.sha256(open(p,\"rb\").read()).hexdigest())' '{}'",
      python3(), root.string()));
  std::map<std::string, std::string> digests;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    // Output without a final newline still yields its last line.
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    // The split is at the last space, because a hex digest has none while a path may: "a b.bfsha
    // 12ab" gives "a b.bfsha" and "12ab". A line without a space is skipped.
    const size_t space = line.rfind(' ');
    if (space != std::string::npos) digests[line.substr(0, space)] = line.substr(space + 1);
  }
  return digests;
}

std::string digest_of(const qv::Bytes& b) { return qv::sha256_hex(b); }

// Payloads of 300000, 70000 and 5000 bytes, so a full copy has to report 375000 bytes, and files
// swapped with each other would show up in the digests.
struct Fixture {
  qv::Bytes shader = qv::test::byte_noise(300000, 1, 200);
  qv::Bytes upper = qv::test::byte_noise(70000, 2, 30);
  qv::Bytes nested = qv::test::byte_noise(5000, 3, 90);
};

// GoogleTest builds a new fixture object for each test, so no copy or stamp carries over. `dir`
// has to be declared before `engine`, whose initializer reads it.
class ShaderArchives : public ::testing::Test {
 protected:
  qv::test::TempDir dir;
  fs::path engine = dir / "engine";
  Fixture data;

  // The path is game.nx whatever the version, so two calls with different versions leave packages
  // that differ in content but not in name.
  fs::path write_nx(uint32_t version = 7) {
    qv::test::NxArchiveContents c;
    qv::test::NxApplicationContents app;
    qv::test::NxSnapshotContents snap;
    snap.version = version;
    // Three of the six files should be copied. exefs/shaders.bfsha has a fitting suffix but lies
    // outside romfs, and readme.txt lies inside with the wrong suffix. Effects.BNSH.zst is stored
    // raw, so its name and the container's own codec can be told apart.
    snap.files = {
        {"exefs/main", qv::test::bytes_of("module"), qv::test::NxCodec::Raw},
        {"exefs/shaders.bfsha", qv::test::bytes_of("outside romfs"), qv::test::NxCodec::Raw},
        {"romfs/Shader/Main.bfsha", data.shader, qv::test::NxCodec::Zstd},
        {"romfs/Shader/Effects.BNSH.zst", data.upper, qv::test::NxCodec::Raw},
        {"romfs/Shader/readme.txt", qv::test::bytes_of("not an archive"), qv::test::NxCodec::Raw},
        {"romfs/Layout/deep/ui.sarc", data.nested, qv::test::NxCodec::Zstd},
    };
    app.snapshots.push_back(std::move(snap));
    c.applications.push_back(std::move(app));
    const fs::path p = dir / "game.nx";
    qv::test::write_nx(c).save(p);
    return p;
  }
};

TEST(ShaderArchiveNames, SuffixesCountInAnyCaseWithOrWithoutZst) {
  // One trailing .zst is set aside and the rest must end in a known suffix: "x.ptcl.zst" counts by
  // .ptcl, while "x.bnsh.zst.zst" still ends in .zst after that. "x.zst" has no suffix left, and
  // "bfsha" lacks the dot.
  struct Case {
    const char* path;
    bool archive;
  } cases[] = {
      {"a/b.bfsha", true},  {"a/B.BFSHA", true},    {"x.ptcl.zst", true},  {"x.Arc.ZST", true},
      {"x.sarc", true},     {"x.bnsh", true},       {"x.txt", false},      {"x.bfsha.bak", false},
      {"x.zst", false},     {"x.bnsh.zst.zst", false}, {"bfsha", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_shader_archive(c.path), c.archive) << c.path;
}

TEST_F(ShaderArchives, NxArchivesLandWithTheirBytesAndCaseKeptAndTheStampSkipsAgain) {
  const fs::path nx = write_nx();
  auto copied = copy_shader_archives(engine, nx);
  ASSERT_TRUE(copied) << copied.error().text();
  const auto* written = std::get_if<ShaderArchivesWritten>(&*copied);
  // get_if gives null when the variant holds the "current" result, so this also proves that a copy
  // took place.
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(written->folder, shader_archive_dir(engine));
  EXPECT_EQ(written->count, 3u);
  EXPECT_EQ(written->bytes, data.shader.size() + data.upper.size() + data.nested.size());

  // The keys have lost the "romfs/" prefix and the .zst ending but keep their upper and lower
  // case. The bytes of Effects.BNSH are those stored in the package.
  const std::map<std::string, std::string> expected = {
      {"Shader/Main.bfsha", digest_of(data.shader)},
      {"Shader/Effects.BNSH", digest_of(data.upper)},
      {"Layout/deep/ui.sarc", digest_of(data.nested)},
  };
  EXPECT_EQ(python_digests(written->folder), expected);
  // The stamp counts all 6 files of the snapshot, not the 3 archives copied from it.
  EXPECT_EQ(qv::test::read_file_text(written->folder / ".source"), fmt::format("{}|6 files|v7", nx.string()));

  // The same package again: nothing is copied, a file put there stays.
  qv::test::write_file(written->folder / "marker", "kept");
  auto again = copy_shader_archives(engine, nx);
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_TRUE(std::holds_alternative<ShaderArchivesCurrent>(*again));
  EXPECT_EQ(std::get<ShaderArchivesCurrent>(*again).folder, written->folder);
  EXPECT_TRUE(fs::exists(written->folder / "marker"));

  // Another version under the same path: a fresh copy.
  write_nx(8);
  // Path and file count are unchanged, so v7 against v8 is the one difference in the stamp. The
  // marker's absence afterwards shows that the old folder was emptied, not written over. `written`
  // points into `copied`, which therefore has to live until the end of the test.
  auto fresh = copy_shader_archives(engine, nx);
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_TRUE(std::holds_alternative<ShaderArchivesWritten>(*fresh));
  EXPECT_FALSE(fs::exists(written->folder / "marker"));
}

TEST_F(ShaderArchives, NupArchivesOfTheUpdateEntryLandWithTheirBytes) {
  // Both entries hold an archive, so the result tells which one was read: Shader/old.bfsha of the
  // base must not appear among the copied files.
  qv::test::NupEntryContents base, update;
  base.version = 0;
  base.romfs = {{"Shader/old.bfsha", qv::test::bytes_of("base game"), false}};
  update.kind = 1;
  update.version = 65536;
  update.romfs = {{"Shader/Main.bfsha", data.shader, true},
                  {"Shader/Effects.PTCL.zst", data.upper, false},
                  {"Shader/notes.txt", qv::test::bytes_of("text"), false}};
  const fs::path nup = dir / "game.nup";
  qv::test::write_nup({base, update}).save(nup);

  auto copied = copy_shader_archives(engine, nup);
  ASSERT_TRUE(copied) << copied.error().text();
  const auto* written = std::get_if<ShaderArchivesWritten>(&*copied);
  ASSERT_NE(written, nullptr);
  const std::map<std::string, std::string> expected = {
      {"Shader/Main.bfsha", digest_of(data.shader)},
      {"Shader/Effects.PTCL", digest_of(data.upper)},
  };
  EXPECT_EQ(python_digests(written->folder), expected);
  // The 4 files are the base's one and the update's three, while the version is the update's.
  EXPECT_EQ(qv::test::read_file_text(written->folder / ".source"), fmt::format("{}|4 files|v65536", nup.string()));
}

TEST_F(ShaderArchives, AFolderIsReadAsItIsEvenBesideAnOlderCopy) {
  // value() throws if this first copy fails, so the test cannot go on without the older copy it
  // depends on.
  copy_shader_archives(engine, write_nx()).value();
  const fs::path romfs = dir / "romfs";
  fs::create_directories(romfs);
  auto copied = copy_shader_archives(engine, romfs);
  ASSERT_TRUE(copied) << copied.error().text();
  ASSERT_TRUE(std::holds_alternative<ShaderArchivesCurrent>(*copied));
  // The folder itself comes back, not the copy under the engine. It is empty here, so a folder is
  // not searched for archives at this point.
  EXPECT_EQ(std::get<ShaderArchivesCurrent>(*copied).folder, romfs);
}

TEST_F(ShaderArchives, APackageWithoutArchivesFailsAndLeavesNoStamp) {
  qv::test::NupEntryContents base;
  base.romfs = {{"Data/a.txt", qv::test::bytes_of("text"), false}};
  const fs::path nup = dir / "plain.nup";
  qv::test::write_nup({base}).save(nup);
  auto copied = copy_shader_archives(engine, nup);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().text(),
            fmt::format("{} holds no shader archive ([\".bfsha\", \".ptcl\", \".arc\", \".sarc\", \".bnsh\"]), so no "
                        "shaders can be translated",
                        nup.string()));
  // A matching stamp makes the next call skip the copy, so one left behind here would pass an
  // empty folder off as a finished copy.
  EXPECT_FALSE(fs::exists(shader_archive_dir(engine) / ".source"));
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(shader_archive_dir(engine)) || fs::is_empty(shader_archive_dir(engine), ec));
}

TEST_F(ShaderArchives, PackagesThatNameNoGameFail) {
  // Two applications, neither the tested one.
  qv::test::NxArchiveContents two;
  // Each application holds a valid archive, so the failure comes from the choice of application
  // and not from a lack of shaders.
  for (uint64_t id : {0x0100000000001000ull, 0x0100000000002000ull}) {
    qv::test::NxApplicationContents app;
    app.id = id;
    app.program_ids = {id};
    qv::test::NxSnapshotContents snap;
    snap.files = {{"romfs/a.bfsha", qv::test::bytes_of("x"), qv::test::NxCodec::Raw}};
    app.snapshots.push_back(snap);
    two.applications.push_back(app);
  }
  const fs::path nx = dir / "two.nx";
  qv::test::write_nx(two).save(nx);
  auto a = copy_shader_archives(engine, nx);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), fmt::format("{} holds no application for this game", nx.string()));

  // An entry of kind 2 is neither the base game nor an update. It holds an archive as well, which
  // rules out the "no shader archive" error.
  qv::test::NupEntryContents addon;
  addon.kind = 2;
  addon.romfs = {{"a.bfsha", qv::test::bytes_of("x"), false}};
  const fs::path nup = dir / "addon.nup";
  qv::test::write_nup({addon}).save(nup);
  auto b = copy_shader_archives(engine, nup);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(),
            fmt::format("{} holds no base game or update, so its shaders cannot be read", nup.string()));

  const fs::path junk = dir / "junk.bin";
  qv::test::write_file(junk, "neither");
  auto c = copy_shader_archives(engine, junk);
  ASSERT_FALSE(c);
  // A file of neither format is tried as a .nup, so the error names that reader. What follows the
  // prefix is the reader's own text and is not pinned down.
  EXPECT_TRUE(c.error().text().starts_with(fmt::format("reading {} as a .nup: ", junk.string()))) << c.error().text();
}

}  // namespace
}  // namespace tarnwick::test
