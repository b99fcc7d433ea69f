// One game as every kind of game data the folder check takes, through
// prepare_game_data to the last row of check_game_data: every row, in order.

#include <gtest/gtest.h>

#include "apps/tarnwick/gamedata/tests/posix/game_fixture.h"
#include "qv-format/nsp.h"
#include "qv-format/xci.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/gamedata/checks.h"
#include "tarnwick/gamedata/known_dump.h"
#include "tarnwick/gamedata/prepare.h"
#include "tarnwick/gamedata/tests/posix/game_scene.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
using qv::test::TempDir;

// Turns byte counts into the "GB" figure of the .nup row, which is thus counted in units of 2^30
// bytes.
constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr std::string_view kTitle = "Brasswind: Harrowmere";

// The fixture game with two modules in its ExeFS, a content index in its
// RomFS and a control.nacp that names the game.
SampleGame e2e_game() {
  // Changes the sample in three places: rtld becomes a module that can be read, which makes the "2
  // modules" of the ExeFS row, the RomFS gains its index file, and the nacp gets the title and
  // version that the Title row repeats.
  SampleGame g = sample_game();
  for (auto& f : g.exefs)
    if (f.name == "rtld") f.data = module_file("rtld", false, false, false);
  g.romfs.push_back({"Fs.bin.zst", qv::test::bytes_of("index")});
  g.nacp = control_nacp(kTitle, "1.0.2");
  return g;
}

// The rows every road ends in, for this game and the manifest built into the launcher.
std::vector<GameCheck> check_rows(const std::string& romfs_row, const std::optional<GameCheck>& addon_row,
                                  const std::string& title_row) {
  const SampleGame g = e2e_game();
  // The expected build row is put together from the same built-in manifest the check reads, so the
  // test holds whichever manifest the launcher was built with.
  const auto dump = read_known_dump(tested_dump_manifest());
  EXPECT_TRUE(dump);
  std::vector<std::string> present;
  // Collects the modules that are both in the manifest and in the fixture, in the manifest's
  // order, because the row names them in that order. The fixture's bytes are made up, so each of
  // them is expected to differ.
  for (const auto& [name, digest] : dump->sha256)
    for (const auto& f : g.exefs)
      if (f.name == name) present.push_back(name);
  // With a manifest the row is a warning that names the tested build by the first 12 characters of
  // its main build id; without one it is just information, as there is nothing to compare with.
  const GameCheck build =
      carries_tested_dump()
          ? GameCheck{"Game build",
                      fmt::format("a different build of the game ({} differs): the engine was tested with {} {} (main "
                                  "{}), so this may work but is not the tested build",
                                  fmt::join(present, ", "), dump->version, dump->program_id,
                                  dump->main_build_id.substr(0, 12)),
                      CheckStatus::Warning}
          : GameCheck{"Game build", "this build carries no tested-dump manifest, so the dump is not compared",
                      CheckStatus::Info};
  std::vector<GameCheck> rows = {
      {"ExeFS", "2 modules; `main` is `harrowmere` (lz4 + lz4 + none)", CheckStatus::Ok},
      build,
      {"RomFS", romfs_row, CheckStatus::Ok},
  };
  // Add-on packs have their row between RomFS and Title, and the row is left out altogether when a
  // source has no packs. Order matters, as the lists are compared whole.
  if (addon_row) rows.push_back(*addon_row);
  rows.push_back({"Title", title_row, CheckStatus::Ok});
  rows.push_back({"Decoded module", "every segment matches the size its header declares", CheckStatus::Ok});
  return rows;
}

std::vector<GameCheck> joined(std::vector<GameCheck> a, const std::vector<GameCheck>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

GameCheck addon_ok(const fs::path& folder, uint64_t id) {
  return {"Add-on content", fmt::format("1 pack(s) in {}: {:016X}", folder.string(), id), CheckStatus::Ok};
}

// The rows of the .nsp and .xci road before the checks, as that road writes them.
std::vector<GameCheck> package_rows(const fs::path& path, const std::string& summary, const fs::path& copy) {
  // The fixture is tiny, so its unpacked size rounds to "0.0 GB". Both counts are those of
  // e2e_game, the index file included.
  return {
      {"Game file", summary, CheckStatus::Ok},
      {"Game file",
       fmt::format("unpacking {} into {}, which takes a while the first time", path.string(), copy.string()),
       CheckStatus::Info},
      {"Game file",
       fmt::format("unpacked below {}: 3 ExeFS files and 4 RomFS files (0.0 GB), so the package is read once and the "
                   "copy is what the game and the recompiler use; delete that folder to reclaim the space",
                   copy.string()),
       CheckStatus::Warning},
  };
}

TEST(GameDataEndToEnd, EveryKindOfGameDataEndsInTheSameChecks) {
  LauncherEnv env;
  TempDir dir;
  const SampleGame game = e2e_game();
  // The decode task's output where the check looks for it when no folder is set.
  const fs::path decoded = *work_dir() / "decoded" / "main";
  // The contents are zeros because the "Decoded module" row speaks of sizes alone. The three sizes
  // have to equal those declared in the header of the fixture's main, so change them together.
  qv::test::write_file(decoded / "text.bin", qv::Bytes(0x3000, 0));
  qv::test::write_file(decoded / "rodata.bin", qv::Bytes(0x1000, 0));
  qv::test::write_file(decoded / "data.bin", qv::Bytes(0x800, 0));
  const std::string nacp_title = fmt::format("{}, version 1.0.2", kTitle);
  // Add-on ids start at the game's id plus 0x1001, so a game 0100F00D00010000 would have its first
  // pack at 0100F00D00011001.
  const uint64_t addon_id = kGameId + 0x1001;

  struct Case {
    std::string name;
    fs::path root;
    std::vector<GameCheck> rows;
  };
  std::vector<Case> cases;

  // .nsp, .xci with the card's partitions at 0 and at 0x1000, and a .nsp named .xci.
  struct Package {
    std::string name, file;
    bool card;
    uint64_t base;
  };
  // The last entry is an .nsp behind an .xci name: the expected rows and the unpack folder are
  // those of an .nsp, so the kind has to come from the content and not from the extension.
  for (const Package& p : {Package{".nsp", "game.nsp", false, 0}, Package{".xci at 0", "card.xci", true, 0},
                           Package{".xci at 0x1000", "card1000.xci", true, 0x1000},
                           Package{".nsp named .xci", "named.xci", false, 0}}) {
    const fs::path path = dir / p.file;
    const qv::Bytes bytes = p.card ? qv::test::build_xci(game_ncas(game), p.base) : qv::test::build_nsp(game_ncas(game));
    qv::test::write_file(path, bytes);
    // The folder is named after the game id and the package's size in bytes, so the expected path
    // can only be made once the package has been built.
    const fs::path copy = *work_dir() / (p.card ? "xci" : "nsp") / fmt::format("{:016X}-{}", kGameId, bytes.size());
    // Taken from the package reader itself, so the row must carry its summary word for word
    // without the test fixing that wording.
    const std::string summary =
        p.card ? *qv::format::XciImage::open(path)->describe() : *qv::format::NspPackage::open(path)->describe();
    cases.push_back({p.name, path,
                     joined(package_rows(path, summary, copy),
                            check_rows("3 top-level entries, content index present", addon_ok(copy / "dlc", addon_id),
                                       nacp_title))});
  }

  // .nx: read in place, its catalog names the title.
  {
    qv::test::NxArchiveContents nx;
    nx.applications.resize(1);
    nx.applications[0].id = kGameId;
    nx.applications[0].program_ids = {kGameId};
    nx.applications[0].name = std::string(kTitle);
    std::vector<qv::test::NxFileContents> files;
    // ExeFS files are stored compressed and RomFS files raw, so the archive has blocks of both
    // sorts and the "of" count in the second row means something.
    for (const auto& f : game.exefs) files.push_back({"exefs/" + f.name, f.data, qv::test::NxCodec::Zstd});
    for (const auto& f : game.romfs) files.push_back({"romfs/" + f.name, f.data, qv::test::NxCodec::Raw});
    nx.applications[0].snapshots.push_back({1, 3, "1.0.2", false, files});
    const auto image = qv::test::write_nx(nx);
    const fs::path path = dir / "game.nx";
    image.save(path);
    uint64_t zstd_blocks = 0;
    // Counted from the image as written, since how the files fall into blocks is up to the writer.
    // The comparison adds 1 for a zstd block and 0 for others.
    for (const auto& b : image.blocks) zstd_blocks += b.codec == qv::test::NxCodec::Zstd;
    cases.push_back(
        {".nx", path,
         joined({{"Game file", fmt::format(".nx, {} {:016X} v1.0.2, 7 files, checked against its digests", kTitle, kGameId),
                  CheckStatus::Ok},
                 {"Game file",
                  fmt::format("{} of {} blocks are zstd-compressed: each is decoded when the game reads it, so a read "
                              "is a little slower than raw data",
                              zstd_blocks, image.block_count),
                  CheckStatus::Info}},
                check_rows("3 top-level entries, read in place from the .nx", std::nullopt,
                           fmt::format("{}, version 1.0.2", kTitle)))});
  }

  // .nup: a base game, its update (the chosen title) and an add-on pack.
  {
    const auto files = [](const std::vector<NamedBytes>& list) {
      std::vector<qv::test::NupFileContents> out;
      // The third value asks for zstd. The index file alone is stored plain, which gives the "6 of
      // 7 files" in the row below.
      for (const auto& f : list) out.push_back({f.name, f.data, f.name != "Fs.bin.zst"});
      return out;
    };
    const qv::test::NupEntryContents base{kGameId, 0, 0, files(game.exefs), files(game.romfs), {}};
    // The update has the game's id plus 0x800. The row still shows the base id, but with the
    // update's version, v65536, while the work folder is named after the update's own id.
    const qv::test::NupEntryContents update{
        kGameId + 0x800, 1, 65536, files(game.exefs), files(game.romfs),
        {{5, qv::test::bytes_of(kTitle)}, {4, qv::test::bytes_of("1.0.2")}}};
    const qv::test::NupEntryContents addon{addon_id, 2, 0, {}, files(game.addon_romfs), {}};
    const auto image = qv::test::write_nup({base, update, addon});
    const fs::path path = dir / "game.nup";
    image.save(path);
    uint64_t packed = 0;
    // Adds up the sizes before compression, which is the disk space the files need once unpacked,
    // and looks at the update alone because it is the title that gets chosen.
    for (const auto* list : {&update.exefs, &update.romfs})
      for (const auto& f : *list) packed += f.zstd ? f.data.size() : 0;
    const fs::path work = *work_dir() / "nup" / fmt::format("{:016X}-v65536", kGameId + 0x800);
    cases.push_back(
        {".nup", path,
         joined({{"Game file",
                  fmt::format(".nup, title {:016X} v65536, {} files, checked against its SHA-256", kGameId,
                              image.file_count),
                  CheckStatus::Ok},
                 {"Game file",
                  fmt::format("6 of 7 files are zstd-compressed: the engine reads packages in place and cannot read "
                              "into a zstd frame, so the game's files are unpacked into your work folder once, on the "
                              "next build (about {:.1f} GB of disk, and the package itself is never rewritten)",
                              static_cast<double>(packed) / kGiB),
                  CheckStatus::Warning}},
                check_rows("3 top-level entries, read in place from the .nup", addon_ok(work / "dlc", addon_id),
                           fmt::format("{}, version 1.0.2", kTitle)))});
  }

  // An extracted folder; without a package id the game's own id names the packs.
  {
    const fs::path root = dir / "extracted";
    write_tree(root / "exefs", game.exefs);
    write_tree(root / "romfs", game.romfs);
    qv::test::write_file(root / "data" / "control" / "control.nacp", game.nacp);
    // Clears the low 12 bits of the id and adds 0x1001, the same rule as above but from
    // game_program_id(), as a plain folder has no package that could supply the fixture's id.
    const uint64_t tested_addon = (game_program_id() & ~uint64_t{0xFFF}) + 0x1001;
    write_tree(root / "dlc" / fmt::format("{:016X}", tested_addon) / "romfs", game.addon_romfs);
    cases.push_back({"folder", root,
                     check_rows("3 top-level entries, content index present", addon_ok(root / "dlc", tested_addon),
                                nacp_title)});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Paths paths;
    paths.game_root = c.root.string();
    const GameDataReport r = prepare_game_data(paths, UnpackControl{});
    // Compares texts, statuses and order in one go, so an extra, missing or moved row fails for
    // the kind named in the trace.
    EXPECT_EQ(r.checks, c.rows);
    // No decoded folder is set in paths, so this shows that the default place in the work folder
    // was found. The three segment checks belong to its text, rodata and data files.
    EXPECT_EQ(r.decoded, decoded);
    EXPECT_EQ(r.segment_checks.size(), 3u);
  }
}

}  // namespace
