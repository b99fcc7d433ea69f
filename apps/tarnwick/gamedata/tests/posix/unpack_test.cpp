// The .nsp and .xci road: the copy in the work folder, its markers, reuse,
// cancellation, the add-on packs and the progress text.

#include <gtest/gtest.h>

#include "apps/tarnwick/gamedata/tests/posix/game_fixture.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/gamedata/prepare.h"
#include "tarnwick/gamedata/unpack.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
using qv::test::TempDir;

// XciAt1000 is a card image built with 0x1000 as the second argument of build_xci. NspNamedXci
// holds .nsp bytes in a file called game.xci, so it shows whether content or name decides.
enum class Kind { Nsp, Xci, XciAt1000, NspNamedXci };

struct Built {
  fs::path path;
  fs::path copy;  // the work folder the road should use
  std::string summary;
  bool card = false;
};

// Writes the package and works out what the road should do with it. The copy's folder is named by
// program id and package size, so it can only be known once the bytes are built. The summary comes
// from the package reader itself, which keeps the tests free of its wording.
Built build_package(const fs::path& dir, Kind kind, const std::vector<NamedBytes>& ncas) {
  Built b;
  b.card = kind == Kind::Xci || kind == Kind::XciAt1000;
  b.path = dir / (kind == Kind::Nsp ? "game.nsp" : "game.xci");
  const qv::Bytes bytes = b.card ? qv::test::build_xci(ncas, kind == Kind::XciAt1000 ? 0x1000 : 0)
                                 : qv::test::build_nsp(ncas);
  qv::test::write_file(b.path, bytes);
  b.copy = *data_dir() / "work" / (b.card ? "xci" : "nsp") / fmt::format("{:016X}-{}", kGameId, bytes.size());
  b.summary = b.card ? *qv::format::XciImage::open(b.path)->describe() : *qv::format::NspPackage::open(b.path)->describe();
  return b;
}

// Wraps the root in white space so that each test here also relies on the trimming.
GameDataReport unpack_detect(const fs::path& root, const UnpackControl& control = {}) {
  Paths paths;
  paths.game_root = "  " + root.string() + "\n";  // entries are trimmed
  return prepare_game_data(paths, control);
}

// Clamped to the rows there are, so a report that is too short fails the comparison instead of
// being read past its end.
std::vector<GameCheck> first_rows(const GameDataReport& r, size_t n) {
  return {r.checks.begin(), r.checks.begin() + static_cast<std::ptrdiff_t>(std::min(n, r.checks.size()))};
}

GameCheck ok(std::string d) { return {"Game file", std::move(d), CheckStatus::Ok}; }
GameCheck info(std::string d) { return {"Game file", std::move(d), CheckStatus::Info}; }
GameCheck unpacked_below(const fs::path& copy, uint64_t exefs, uint64_t romfs) {
  return {"Game file",
          fmt::format("unpacked below {}: {} ExeFS files and {} RomFS files (0.0 GB), so the package is read once and "
                      "the copy is what the game and the recompiler use; delete that folder to reclaim the space",
                      copy.string(), exefs, romfs),
          CheckStatus::Warning};
}
// This row is written only when the copy is about to be unpacked, so the tests take its presence
// or absence as the sign of a fresh unpack or a reuse.
GameCheck unpacking(const Built& b) {
  return info(fmt::format("unpacking {} into {}, which takes a while the first time", b.path.string(), b.copy.string()));
}

// Matches the byte count in dump.txt: the control file, the ExeFS and the game's own RomFS. The
// add-on files are left out because their unpack comes later and has its own marker.
uint64_t total_bytes(const SampleGame& g) {
  uint64_t n = g.nacp.size();
  for (const auto* list : {&g.exefs, &g.romfs}) for (const auto& f : *list) n += f.data.size();
  return n;
}

TEST(PackageRoad, EachKindUnpacksTheGameOnceWithItsMarkers) {
  LauncherEnv env;
  const SampleGame game = sample_game();
  TempDir expected;
  write_tree(expected / "exefs", game.exefs);
  write_tree(expected / "romfs", game.romfs);
  qv::test::write_file(expected / "data" / "control" / "control.nacp", game.nacp);
  write_tree(expected / "dlc" / fmt::format("{:016X}", kGameId + 0x1001) / "romfs", game.addon_romfs);

  for (Kind kind : {Kind::Nsp, Kind::Xci, Kind::XciAt1000, Kind::NspNamedXci}) {
    SCOPED_TRACE(static_cast<int>(kind));
    TempDir dir;
    const Built b = build_package(dir.path(), kind, game_ncas(game));
    const GameDataReport r = unpack_detect(b.path);
    const std::vector<GameCheck> rows = {ok(b.summary), unpacking(b), unpacked_below(b.copy, 3, 3)};
    EXPECT_EQ(first_rows(r, 3), rows);
    // The add-on pack was unpacked without a row of its own: the checks follow the three rows
    // at once, and the one add-on row is theirs, finding the unpacked pack.
    ASSERT_GT(r.checks.size(), 3u);
    EXPECT_EQ(r.checks[3].label, "ExeFS");
    EXPECT_EQ(std::count_if(r.checks.begin(), r.checks.end(), [](const GameCheck& c) { return c.label == "Add-on content"; }), 1);
    EXPECT_EQ(r.addon_packs, std::vector<std::string>{fmt::format("{:016X}", kGameId + 0x1001)});

    EXPECT_EQ(r.program_id, kGameId);
    EXPECT_EQ(r.exefs, b.copy / "exefs");
    EXPECT_EQ(r.romfs, b.copy / "romfs");
    EXPECT_EQ(r.control_nacp, b.copy / "data" / "control" / "control.nacp");
    // Follows the kind of the content: the .nsp named game.xci must still land in nsp_package and
    // leave xci_image unset.
    EXPECT_EQ(r.nsp_package, b.card ? std::nullopt : std::optional(b.path));
    EXPECT_EQ(r.xci_image, b.card ? std::optional(b.path) : std::nullopt);
    EXPECT_EQ(r.romfs_entries, 2u);  // Data, movie.bin
    // The two markers are left out of the tree comparison because they are no game files; their
    // exact text is checked just below.
    EXPECT_EQ(tree_diff(expected.path(), b.copy, {"dump.txt", ".nup-dlc"}), "");

    const std::string time = python_time_ns(b.path);
    const uint64_t size = fs::file_size(b.path);
    // The first line is size and time of the package, the second the ExeFS count, the RomFS count
    // and the bytes.
    EXPECT_EQ(qv::test::read_file_text(b.copy / "dump.txt"),
              fmt::format("{}-{}\n3 3 {}\n", size, time, total_bytes(game)));
    // One line with the game's id, then path, size and time of the package, then the ids of the
    // packs.
    EXPECT_EQ(qv::test::read_file_text(b.copy / "dlc" / ".nup-dlc"),
              fmt::format("{:016X}|{}|{}|{}|{:016X}\n", kGameId, b.path.string(), size, time, kGameId + 0x1001));
  }
}

TEST(PackageRoad, ASecondRunReusesTheCopyAndATouchUnpacksAgain) {
  LauncherEnv env;
  TempDir dir;
  const Built b = build_package(dir.path(), Kind::Nsp, game_ncas(sample_game()));
  touch(b.path, "2021-03-04 05:06:07.123456789");
  unpack_detect(b.path);
  age_files(b.copy);
  // The baseline for both later runs, which must leave it alone after an unchanged package and
  // replace it after a touched one.
  const auto before = stamps(b.copy);

  const GameDataReport again = unpack_detect(b.path);
  // The second row is already the "unpacked below" one; no "unpacking" row stands between it and
  // the summary.
  EXPECT_EQ(first_rows(again, 2), (std::vector<GameCheck>{ok(b.summary), unpacked_below(b.copy, 3, 3)}));
  EXPECT_EQ(stamps(b.copy), before);  // nothing written, removed or renamed
  EXPECT_EQ(again.exefs, b.copy / "exefs");

  touch(b.path, "2021-03-04 05:06:08");  // same size, another time
  const GameDataReport touched = unpack_detect(b.path);
  EXPECT_EQ(first_rows(touched, 3), (std::vector<GameCheck>{ok(b.summary), unpacking(b), unpacked_below(b.copy, 3, 3)}));
  // The size is unchanged, so the copy keeps its folder name and is replaced in place. Only the
  // time in dump.txt tells the two states of the package apart.
  EXPECT_NE(stamps(b.copy).at("exefs/main").mtime_ns, before.at("exefs/main").mtime_ns);
  EXPECT_TRUE(qv::test::read_file_text(b.copy / "dump.txt").starts_with(
      fmt::format("{}-{}\n", fs::file_size(b.path), python_time_ns(b.path))));
}

TEST(PackageRoad, ADumpMarkerIsCurrentOnlyWhenItsBothLinesHold) {
  LauncherEnv env;
  TempDir dir;
  // Built without add-on content, so that only dump.txt decides what happens.
  const Built b = build_package(dir.path(), Kind::Nsp, game_ncas(sample_game(), false));
  unpack_detect(b.path);
  const std::string identity = fmt::format("{}-{}", fs::file_size(b.path), python_time_ns(b.path));
  struct Case {
    std::string marker;
    bool reused;
  };
  // A carriage return before the line break, tabs, repeated spaces and text after the third count
  // are accepted, and the second line may lack its end. A missing, signed or non-numeric count is
  // refused, and so is an identity with one more digit or without a line break after it.
  const Case cases[] = {
      {identity + "\n3 3 123\n", true},
      {identity + "\r\n3\t3  123 and more\n", true},
      {identity + "\n7 9 1", true},  // the counts come from the marker
      {identity + "\n3 3\n", false},
      {identity + "\n3 3 x\n", false},
      {identity + "\n3 -3 1\n", false},
      {identity + "0\n3 3 1\n", false},
      {identity, false},
      {"", false},
  };
  for (const auto& c : cases) {
    // A refused marker leads to a full unpack that writes a proper one, so the next case again
    // starts from a complete copy.
    qv::test::write_file(b.copy / "dump.txt", c.marker);
    const GameDataReport r = unpack_detect(b.path);
    ASSERT_GE(r.checks.size(), 2u);
    // Row 1 is the "unpacking" row after a refused marker and the "unpacked below" row after an
    // accepted one.
    EXPECT_EQ(r.checks[1] == unpacking(b), !c.reused) << c.marker;
    if (c.marker == identity + "\n7 9 1") {
      EXPECT_EQ(r.checks[1], unpacked_below(b.copy, 7, 9));
    }
  }
}

TEST(PackageRoad, CancelInTheMainUnpackLeavesNoCopyAndRunsNoChecks) {
  LauncherEnv env;
  TempDir dir;
  const Built b = build_package(dir.path(), Kind::Nsp, game_ncas(sample_game()));
  UnpackControl control;
  control.cancel = std::make_shared<std::atomic<bool>>(false);
  control.progress = [&](uint64_t, uint64_t) { control.cancel->store(true); };  // at the opening report
  const GameDataReport r = unpack_detect(b.path, control);
  // Compares the complete list, which also proves that no check row follows a cancelled unpack.
  EXPECT_EQ(r.checks, (std::vector<GameCheck>{
                          ok(b.summary), unpacking(b),
                          info("the unpack was cancelled and the copy was removed; Detect starts it again")}));
  EXPECT_FALSE(fs::exists(b.copy));
  EXPECT_FALSE(r.exefs);
  EXPECT_FALSE(r.program_id);
}

TEST(PackageRoad, CancelInTheAddonUnpackKeepsTheMainCopy) {
  LauncherEnv env;
  TempDir dir;
  const Built b = build_package(dir.path(), Kind::Nsp, game_ncas(sample_game()));
  UnpackControl control;
  control.cancel = std::make_shared<std::atomic<bool>>(false);
  // One callback serves both unpacks, so this flag marks the border between them. The cancel test
  // stands first: the main unpack's last report then only sets the flag, and the next call,
  // already from the add-on unpack, cancels. The total > 0 test keeps a report of 0 of 0 from
  // counting as the end.
  bool main_done = false;
  control.progress = [&](uint64_t done, uint64_t total) {
    if (main_done) control.cancel->store(true);  // the add-on unpack's opening report
    if (done == total && total > 0) main_done = true;
  };
  const GameDataReport r = unpack_detect(b.path, control);
  EXPECT_EQ(first_rows(r, 4),
            (std::vector<GameCheck>{ok(b.summary), unpacking(b), unpacked_below(b.copy, 3, 3),
                                    {"Add-on content", "the add-on unpack was cancelled; those packs are not used",
                                     CheckStatus::Info}}));
  // The add-on folder goes as a whole, while dump.txt, written before the add-on step, keeps the
  // main copy valid for the next run.
  EXPECT_FALSE(fs::exists(b.copy / "dlc"));
  EXPECT_TRUE(fs::is_regular_file(b.copy / "dump.txt"));
  EXPECT_EQ(r.exefs, b.copy / "exefs");
  EXPECT_EQ(r.romfs, b.copy / "romfs");
}

TEST(PackageRoad, StopsWithoutAProgramNcaOrADataFolder) {
  LauncherEnv env;
  TempDir dir;
  const SampleGame game = sample_game();
  // Only an add-on: not a game package.
  const fs::path dlc_only = dir / "dlc.nsp";
  qv::test::write_file(dlc_only, qv::test::build_nsp({{"00112233445566778899aabbccddeeff.nca",
                                                       qv::test::data_nca(game.addon_romfs, kGameId + 0x1001)}}));
  const GameDataReport r = unpack_detect(dlc_only);
  ASSERT_FALSE(r.checks.empty());
  EXPECT_EQ(r.checks[0], error_check("Game file", fmt::format("{} holds no program NCA; this is not a game package (a DLC "
                                                              "or update alone cannot be recompiled)",
                                                              dlc_only.string())));
  EXPECT_FALSE(r.exefs);

  const Built b = build_package(dir.path(), Kind::Nsp, game_ncas(game));
  // Must come after build_package, which needs the data folder to name the expected copy. Without
  // that folder the package is described but not unpacked, and the checks still run and report the
  // ExeFS as not found.
  env.set_appdata(std::nullopt);  // no data folder at all
  const GameDataReport none = unpack_detect(b.path);
  EXPECT_EQ(first_rows(none, 2),
            (std::vector<GameCheck>{ok(b.summary),
                                    error_check("ExeFS", "not found; choose the folder with your extracted exefs")}));
  EXPECT_FALSE(none.exefs);
  EXPECT_FALSE(none.program_id);
}

TEST(PackageRoad, AddonPacksAreTheGamesRomfsNcasOnly) {
  struct Case {
    uint64_t base, id;
    bool pack;
  };
  // The fourth case clears the low bits of 0x0100ABCD00010800 and adds 0x1000, giving
  // 0x0100ABCD00011000, the same as the id 0x0100ABCD00011FFF without its low 12 bits. In the last
  // case the sum would wrap round to 0 and match the id 1, so it has to be refused beforehand.
  const Case cases[] = {
      {0x0100ABCD00010000, 0x0100ABCD00011001, true},
      {0x0100ABCD00010000, 0x0100ABCD00011000, false},  // low 12 bits zero
      {0x0100ABCD00010000, 0x0100ABCD00012001, false},  // another title
      {0x0100ABCD00010800, 0x0100ABCD00011FFF, true},   // the base's low bits do not count
      {0xFFFFFFFFFFFFEFFF, 0xFFFFFFFFFFFFF001, true},
      {0xFFFFFFFFFFFFF000, 0x0000000000000001, false},  // the sum does not fit
  };
  for (const auto& c : cases) EXPECT_EQ(is_addon_of(c.base, c.id), c.pack) << fmt::format("{:#x} {:#x}", c.base, c.id);

  // A package without add-on NCAs: no "dlc" folder and no row, even one left from before.
  LauncherEnv env;
  TempDir dir;
  const Built b = build_package(dir.path(), Kind::Nsp, game_ncas(sample_game(), false));
  // Left in a copy that has no dump.txt, so the folder belongs to a state the road must clear
  // away.
  fs::create_directories(b.copy / "dlc" / "stale");
  const GameDataReport r = unpack_detect(b.path);
  EXPECT_FALSE(fs::exists(b.copy / "dlc"));
  for (const auto& c : r.checks) EXPECT_NE(c.label, "Add-on content");
}

TEST(UnpackProgress, TextsMatchPythonsFormatAndThePairIsStored) {
  // Chosen for the edges: one byte below 1 GiB stays in MB and reads "1024 MB", while 0.5, 1.5 and
  // 2.5 MiB are exact ties, which go to the even number as 0, 2 and 2 MB.
  const std::pair<uint64_t, uint64_t> cases[] = {
      {1073741823, 1073741824}, {1572864, 2621440}, {0, 0}, {536870912, 3435973837}, {524288, 1610612736},
      {1073741824ull * 5 / 100, 1073741824ull * 15 / 100},
  };
  std::string script = "t=lambda n: format(n/1048576,'.0f')+' MB' if n < 1<<30 else format(n/(1<<30),'.1f')+' GB'\n";
  for (const auto& [a, b] : cases) script += fmt::format("print('Unpacking the package: '+t({})+' of '+t({})+' copied')\n", a, b);
  TempDir dir;
  qv::test::write_file(dir / "texts.py", script);
  const std::string expected = shell_output(fmt::format("{} '{}'", python3(), (dir / "texts.py").string()));
  // Empty output would mean that the script did not run, and the comparison would then say nothing
  // about the format.
  ASSERT_FALSE(expected.empty());

  TaskCtx ctx{std::make_shared<SharedTaskState>(), nullptr, std::make_shared<TaskLog>(), nullptr};
  std::string actual;
  for (const auto& [a, b] : cases) {
    report_unpack_progress(ctx, a, b);
    EXPECT_EQ(ctx.state->state.progress_done, a);
    EXPECT_EQ(ctx.state->state.progress_total, b);
    actual += ctx.state->state.current + "\n";
  }
  EXPECT_EQ(actual, expected);
  EXPECT_TRUE(actual.starts_with("Unpacking the package: 1024 MB of 1.0 GB copied\n")) << actual;
  EXPECT_TRUE(ctx.state->state.lines.empty());  // nothing for the log
}

TEST(ResetFolder, EmptiesOrCreatesTheFolder) {
  TempDir dir;
  const fs::path missing = dir / "a" / "b";
  // Two levels are missing, so the parent has to be created too.
  ASSERT_TRUE(reset_folder(missing));
  EXPECT_TRUE(fs::is_directory(missing));
  qv::test::write_file(missing / "x" / "y.bin", "data");
  ASSERT_TRUE(reset_folder(missing));
  EXPECT_TRUE(fs::is_empty(missing));
  qv::test::write_file(dir / "file", "x");
  // The parent is a regular file. Clearing finds nothing to object to, so the error must name the
  // creating step.
  auto blocked = reset_folder(dir / "file" / "below");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().text().starts_with(fmt::format("creating {}: ", (dir / "file" / "below").string())))
      << blocked.error().text();
}

}  // namespace
