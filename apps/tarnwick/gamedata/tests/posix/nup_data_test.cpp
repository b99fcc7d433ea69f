// The .nup road (read in place, ExeFS and add-on packs copied out) and the
// packed RomFS files.

#include <gtest/gtest.h>

#include "apps/tarnwick/gamedata/tests/posix/game_fixture.h"
#include "qv-format/nup.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/gamedata/nup_data.h"
#include "tarnwick/gamedata/prepare.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
using qv::test::NupEntryContents;
using qv::test::NupFileContents;
using qv::test::TempDir;

// Builds .nup packages from the sample game and compares what the code under test reports and
// writes with values worked out separately: the source files, diff, python3 and the zstd tool. The
// NupRoad tests go through detect() and then look into the folder work() names; both rest on
// data_dir(), so each of these tests creates its LauncherEnv first. The PackedFiles tests call the
// summary and the writer directly, with an output folder of their own.
constexpr uint64_t kBase = 0x0100A5C00DE00000;
constexpr uint64_t kUpdate = kBase + 0x800;
constexpr uint64_t kAddon = kBase + 0x1001;
constexpr uint64_t kGiB = uint64_t{1} << 30;

std::vector<NupFileContents> nup_files(const std::vector<NamedBytes>& files, bool zstd_all = false) {
  std::vector<NupFileContents> out;
  // Data/a.txt stays raw by default, so a package mixes both kinds of storage. The sample update
  // has three ExeFS and three RomFS files, which gives the "5 of 6" in the warning row.
  for (const auto& f : files) out.push_back({f.name, f.data, zstd_all || f.name != "Data/a.txt"});
  return out;
}

qv::Bytes text_bytes(std::string_view t) { return qv::test::bytes_of(t); }

// A base game, its update (the chosen title) and one add-on pack.
std::vector<NupEntryContents> full_nup(const SampleGame& g) {
  // The three numbers are the title id, the kind (0 base, 1 update, 2 add-on) and the version. The
  // tests pick the update as entries[1] and the add-on as entries[2], so the order returned here
  // matters.
  NupEntryContents base{kBase, 0, 0, nup_files(g.exefs), nup_files(g.romfs), {}};
  NupEntryContents update{kUpdate, 1, 65536, nup_files(g.exefs), nup_files(g.romfs),
                          {{5, text_bytes("Harrowmere")}, {4, text_bytes("1.0.2")}}};
  NupEntryContents addon{kAddon, 2, 0, {}, nup_files(g.addon_romfs), {}};
  return {base, update, addon};
}

fs::path work(uint64_t id, uint32_t version) {
  // The id is padded to sixteen upper-case hex digits, so the update at version 65536 gives
  // work/nup/0100A5C00DE00800-v65536.
  return *data_dir() / "work" / "nup" / fmt::format("{:016X}-v{}", id, version);
}

GameDataReport detect(const fs::path& root, const UnpackControl& control = {}) {
  Paths p;
  p.game_root = root.string();
  return prepare_game_data(p, control);
}

uint64_t zstd_bytes(const std::vector<NupFileContents>& files) {
  uint64_t n = 0;
  // Counts the unpacked size, not the size of the stored frame, and nothing for a raw file. The
  // sample RomFS gives 20000 + 70000 = 90000.
  for (const auto& f : files) n += f.zstd ? f.data.size() : 0;
  return n;
}

TEST(NupRoad, BaseUpdateAndAddonGiveTheirRowsFieldsAndCopies) {
  LauncherEnv env;
  TempDir dir;
  const SampleGame game = sample_game();
  const auto entries = full_nup(game);
  const auto image = qv::test::write_nup(entries);
  const fs::path nup = dir / "game.nup";
  image.save(nup);

  const GameDataReport r = detect(nup);
  const auto& upd = entries[1];
  // Only the chosen title's files count. The base holds the same files here, so adding them would
  // double the figure.
  const uint64_t packed = zstd_bytes(upd.exefs) + zstd_bytes(upd.romfs);
  ASSERT_GE(r.checks.size(), 2u);
  // The row pairs the base's id with the update's version, because the update is the title in use
  // while the game keeps the base's id.
  EXPECT_EQ(r.checks[0], (GameCheck{"Game file",
                                    fmt::format(".nup, title {:016X} v65536, {} files, checked against its SHA-256", kBase,
                                                image.file_count),
                                    CheckStatus::Ok}));
  EXPECT_EQ(r.checks[1],
            (GameCheck{"Game file",
                       fmt::format("5 of 6 files are zstd-compressed: the engine reads packages in place and cannot read "
                                   "into a zstd frame, so the game's files are unpacked into your work folder once, on "
                                   "the next build (about {:.1f} GB of disk, and the package itself is never rewritten)",
                                   static_cast<double>(packed) / kGiB),
                       CheckStatus::Warning}));
  EXPECT_EQ(r.exefs, work(kUpdate, 65536) / "exefs");
  // The RomFS is the package itself, since it is read in place; only the ExeFS and the add-on
  // packs get copies in the work folder.
  EXPECT_EQ(r.romfs, nup);
  EXPECT_EQ(r.nup_package, nup);
  EXPECT_EQ(r.program_id, kBase);
  EXPECT_EQ(r.title, (GameTitle{"Harrowmere", "1.0.2"}));
  // Three files, but two names at the top of the RomFS: Data and movie.bin.
  EXPECT_EQ(r.romfs_entries, 2u);

  TempDir expected;
  write_tree(expected / "exefs", game.exefs);
  write_tree(expected / "dlc" / fmt::format("{:016X}", kAddon) / "romfs", game.addon_romfs);
  // The marker is left out because the expected tree has none; its text is checked below. A RomFS
  // copy in the work folder would show here as an extra entry.
  EXPECT_EQ(tree_diff(expected.path(), work(kUpdate, 65536), {".nup-dlc"}), "");
  // Base id, package path, size, modification time cut to 100 ns, and the add-on's id. A change in
  // one of these parts gives another identity.
  const std::string identity = fmt::format("{:016X}|{}|{}|{}|{:016X}", kBase, nup.string(), fs::file_size(nup),
                                           python_time_ns(nup), kAddon);
  EXPECT_EQ(qv::test::read_file_text(work(kUpdate, 65536) / "dlc" / ".nup-dlc"), identity + "\n");

  // Again: nothing written. Touched: the add-on packs again, the ExeFS copy kept.
  age_files(work(kUpdate, 65536));
  // Taken after the ageing, which itself changes the times and would otherwise look like a
  // rewrite.
  const auto before = stamps(work(kUpdate, 65536));
  const GameDataReport again = detect(nup);
  EXPECT_EQ(std::vector(again.checks.begin(), again.checks.begin() + 2), std::vector(r.checks.begin(), r.checks.begin() + 2));
  EXPECT_EQ(stamps(work(kUpdate, 65536)), before);
  // Changes the package's time but not its path, size or content, so the time is the one part of
  // the identity that differs.
  touch(nup, "2022-01-01 00:00:00.5");
  detect(nup);
  const auto touched = stamps(work(kUpdate, 65536));
  EXPECT_EQ(touched.at("exefs/main"), before.at("exefs/main"));
  const std::string pack_file = fmt::format("dlc/{:016X}/romfs/Pack/extra.bin", kAddon);
  // Compares the time alone, because a file system may give a new file the inode number of the one
  // just removed. The aged copy is a year old, so a rewrite is sure to differ.
  EXPECT_NE(touched.at(pack_file).mtime_ns, before.at(pack_file).mtime_ns);
  EXPECT_EQ(tree_diff(expected.path(), work(kUpdate, 65536), {".nup-dlc"}), "");
}

TEST(NupRoad, TheChosenTitleAndWhatMakesTheRoadStop) {
  LauncherEnv env;
  const SampleGame game = sample_game();
  // This base has a name string (5) but no version string (4), and the test expects no title from
  // half a pair. The update below has neither.
  const NupEntryContents base{kBase, 0, 7, nup_files(game.exefs, false), nup_files(game.romfs), {{5, text_bytes("Name only")}}};
  const NupEntryContents update{kUpdate, 1, 9, nup_files(game.exefs), nup_files(game.romfs), {}};
  const NupEntryContents addon{kAddon, 2, 0, {}, nup_files(game.addon_romfs), {}};
  struct Case {
    std::string name;
    std::vector<NupEntryContents> entries;
    std::string first_row;
    std::optional<fs::path> exefs;
  };
  const Case cases[] = {
      {"only an update: its own id", {update}, fmt::format(".nup, title {:016X} v9", kUpdate), work(kUpdate, 9) / "exefs"},
      {"a base game with a name but no version", {base}, fmt::format(".nup, title {:016X} v7", kBase),
       work(kBase, 7) / "exefs"},
      {"only add-on content", {addon}, "the .nup holds no base game or update", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    qv::test::write_nup(c.entries).save(dir / "game.nup");
    const GameDataReport r = detect(dir / "game.nup");
    ASSERT_FALSE(r.checks.empty());
    // Only the start is compared, as the rest of the row depends on the package's file count.
    EXPECT_TRUE(r.checks[0].detail.starts_with(c.first_row)) << r.checks[0].detail;
    EXPECT_EQ(r.exefs, c.exefs);
    EXPECT_FALSE(r.title);
    if (!c.exefs) {
      EXPECT_EQ(r.checks[0].status, CheckStatus::Error);
      EXPECT_FALSE(r.nup_package);
      // The size is tested first so that checks[1] is not read when there is a single row. A
      // second "Game file" row would mean the road went on after its error.
      EXPECT_TRUE(r.checks.size() == 1 || r.checks[1].label != "Game file");
    }
  }
}

TEST(NupRoad, AddonFailuresCostOnlyThePacks) {
  LauncherEnv env;
  const SampleGame game = sample_game();
  struct Case {
    std::string name;
    std::string addon_path;
    bool cancel;
    GameCheck row;
  };
  const Case cases[] = {
      {"climbs out", "../evil.bin", false,
       {"Add-on content",
        "could not unpack the .nup add-on content (the .nup has an unsafe add-on path \"../evil.bin\"); those packs "
        "are not used",
        CheckStatus::Warning}},
      {"cancelled", "Pack/extra.bin", true,
       {"Add-on content", "the .nup add-on unpack was cancelled; those packs are not used", CheckStatus::Info}},
  };
  // Both cases share one LauncherEnv, so the second starts with the work folder the first left
  // behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto entries = full_nup(game);
    // A good file goes ahead of the one under test, so a pack that fails partway has something to
    // leave behind.
    entries[2].romfs = {{"Pack/good.bin", text_bytes("good"), true}, {c.addon_path, text_bytes("pack"), true}};
    qv::test::write_nup(entries).save(dir / "game.nup");
    UnpackControl control;
    control.cancel = std::make_shared<std::atomic<bool>>(false);
    // The flag is raised from the progress call, so the cancel arrives while the run is under way
    // and not before it.
    if (c.cancel) control.progress = [&](uint64_t, uint64_t) { control.cancel->store(true); };
    const GameDataReport r = detect(dir / "game.nup", control);
    EXPECT_NE(std::find(r.checks.begin(), r.checks.end(), c.row), r.checks.end());
    // The whole folder must be absent, Pack/good.bin included; the ExeFS and the package are still
    // reported as usable.
    EXPECT_FALSE(fs::exists(work(kUpdate, 65536) / "dlc"));
    EXPECT_FALSE(fs::exists(work(kUpdate, 65536) / "evil.bin"));
    EXPECT_EQ(r.exefs, work(kUpdate, 65536) / "exefs");
    EXPECT_EQ(r.nup_package, dir / "game.nup");
    EXPECT_EQ(r.program_id, kBase);
  }
}

TEST(PackedFiles, WrittenFilesEqualZstdOfTheirFramesAndAreWrittenOnce) {
  TempDir dir;
  const SampleGame game = sample_game();
  auto entries = full_nup(game);
  const fs::path nup = dir / "game.nup";
  qv::test::write_nup(entries).save(nup);
  const auto& romfs = entries[1].romfs;

  // Two packed files, Data/Sound/x.bin and movie.bin, with 90000 unpacked bytes between them.
  EXPECT_EQ(packed_files_summary(nup), (PackedFiles{2, zstd_bytes(romfs)}));
  std::vector<std::string> messages;
  auto written = write_packed_files(nup, dir / "out", [&](std::string m) { messages.push_back(std::move(m)); });
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(*written, (PackedFiles{2, zstd_bytes(romfs)}));
  EXPECT_EQ(messages, std::vector<std::string>{"0 of 3 unpacked"});  // Data/Sound/x.bin is packed

  // Each written file is what the zstd tool makes of its stored frame.
  const auto container = qv::format::NupContainer::open(nup);
  ASSERT_TRUE(container);
  const auto& upd = container->entries()[1];
  const auto listed = container->list_files(upd.romfs_root);
  ASSERT_TRUE(listed);
  const std::string whole = qv::test::read_file_text(nup);
  size_t compared = 0;
  for (const auto& f : *listed) {
    const auto& row = container->files()[f.file_index];
    if (row.codec != qv::format::kNupCodecZstd) {
      // A raw file can be read straight from the package, so no copy of it may appear in the
      // output.
      EXPECT_FALSE(fs::exists(dir / "out" / f.path)) << f.path;
      continue;
    }
    // Cuts out exactly the stored bytes of this file, so the zstd tool gets one frame without its
    // neighbours.
    qv::test::write_file(dir / "frame.zst", std::string_view(whole).substr(row.data_offset, row.stored_size));
    EXPECT_EQ(shell_output(fmt::format("zstd -dc '{}'", (dir / "frame.zst").string())),
              qv::test::read_file_text(dir / "out" / f.path))
        << f.path;
    ++compared;
  }
  // Without this count the loop would also pass if the listing were empty or held only raw files.
  EXPECT_EQ(compared, 2u);

  const auto before = stamps(dir / "out");
  // A second run finds both files in place, so it reports zero files and zero bytes and leaves
  // inodes and times as they were.
  EXPECT_EQ(write_packed_files(nup, dir / "out", {}), (PackedFiles{0, 0}));
  EXPECT_EQ(stamps(dir / "out"), before);
}

TEST(PackedFiles, ProgressEvery500PositionsAndTheCasesWithNothingPacked) {
  TempDir dir;
  // Positions 0, 1 and 500 packed, the rest raw: only 0 and 500 are multiples of 500.
  NupEntryContents many{kBase, 0, 0, {{"main", text_bytes("m"), false}}, {}, {}};
  // The zero-padded names sort in number order, so f0500 is at position 500 even in a sorted
  // listing; unpadded, f10 would come before f2.
  for (int i = 0; i < 502; ++i)
    many.romfs.push_back({fmt::format("f{:04}", i), text_bytes("x"), i == 0 || i == 1 || i == 500});
  qv::test::write_nup({many}).save(dir / "many.nup");
  std::vector<std::string> messages;
  auto written = write_packed_files(dir / "many.nup", dir / "out", [&](std::string m) { messages.push_back(m); });
  ASSERT_TRUE(written) << written.error().text();
  // Three packed files of one byte each. Position 1 is written as well but sends no message.
  EXPECT_EQ(*written, (PackedFiles{3, 3}));
  EXPECT_EQ(messages, (std::vector<std::string>{"0 of 502 unpacked", "500 of 502 unpacked"}));

  const SampleGame game = sample_game();
  qv::test::write_nup({{kBase, 0, 0, nup_files(game.exefs), {{"a.bin", text_bytes("raw"), false}}, {}}}).save(dir / "raw.nup");
  qv::test::write_nup({{kAddon, 2, 0, {}, nup_files(game.addon_romfs), {}}}).save(dir / "dlc.nup");
  qv::test::write_file(dir / "junk.nup", "not a container");
  // The summary gives the same empty answer for a game with nothing packed, a package without a
  // game, and a file that is unreadable or absent. The writer below tells these apart.
  for (const char* name : {"raw.nup", "dlc.nup", "junk.nup", "missing.nup"})
    EXPECT_EQ(packed_files_summary(dir / name), std::nullopt) << name;

  struct Case {
    const char* name;
    std::string error_start;
  };
  const Case cases[] = {
      {"dlc.nup", "the .nup holds no base game or update"},
      {"junk.nup", fmt::format("reading {}: ", (dir / "junk.nup").string())},
      {"missing.nup", fmt::format("reading {}: ", (dir / "missing.nup").string())},
  };
  for (const auto& c : cases) {
    auto r = write_packed_files(dir / c.name, dir / "out2", {});
    ASSERT_FALSE(r) << c.name;
    // Only the start is fixed; what follows "reading <path>: " is the reason the read failed.
    EXPECT_TRUE(r.error().text().starts_with(c.error_start)) << r.error().text();
  }
  // A game with nothing packed is a success with zero counts here, not an error.
  EXPECT_EQ(write_packed_files(dir / "raw.nup", dir / "out3", {}), (PackedFiles{0, 0}));
}

}  // namespace
