/*
 * Exercises the game data check against a small made-up game written to a fresh folder, and the
 * add-on listing against bare folder trees. The fixture builds a report, paths and a manifest that
 * agree with the files on disk. The case tables then change something in that state, run the whole
 * check, and compare the resulting row and the report fields filled in beside it. Files on disk
 * outlive a case, so the loops have to put back what a setup removed or overwrote, and some tables
 * rely on the order of their cases.
 */
#include "tarnwick/gamedata/checks.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "tarnwick/gamedata/known_dump.h"
#include "tarnwick/gamedata/tests/posix/game_scene.h"
#include "tests/support/launcher_env.h"

namespace tarnwick {
// gtest prints rows and statuses readably in a failed comparison.
static void PrintTo(const GameCheck& c, std::ostream* os) {
  *os << "{\"" << c.label << "\", \"" << c.detail << "\", " << static_cast<int>(c.status) << "}";
}
}  // namespace tarnwick

namespace {

namespace fs = std::filesystem;
using qv::Bytes;
using tarnwick::CheckStatus;
using tarnwick::GameCheck;
using tarnwick::GameDataReport;
using tarnwick::Paths;
using tarnwick::SegmentCheck;
using tarnwick::kSupportedProgramId;
using namespace tarnwick::test;

constexpr CheckStatus kOk = CheckStatus::Ok, kInfo = CheckStatus::Info, kWarning = CheckStatus::Warning,
                      kError = CheckStatus::Error;

std::string shown(const fs::path& p) { return p.string(); }

#if defined(_WIN32)
// The expected text comes from the same error type the check reports through, so the comparison
// holds whatever wording the system gives. Windows answers a listing of a missing folder with its
// own code, hence the separate branch.
const std::string kNoSuchFolder = qv::Error::os(3).text();  // ERROR_PATH_NOT_FOUND
#else
const std::string kNoSuchFolder = qv::Error::os(ENOENT).text();
#endif

class GameDataChecks : public ::testing::Test {
 protected:
  // The baseline in which every step succeeds. Setting the decoded path here means the decoded
  // module step uses a configured folder; cases that want the search through the work folders must
  // clear it. The manifest is made from the digests of the files just written, so the build row
  // matches until a case changes one of the two.
  GameDataChecks() {
    paths_.decoded = scene_.decoded().string();
    report_.exefs = scene_.exefs();
    report_.romfs = scene_.romfs();
    report_.control_nacp = scene_.nacp();
    report_.program_id = kProgramId;
    manifest_ = manifest_text(scene_.digests());
  }
  // Reads the three members at the time of the call, so a case only has to change them, or the
  // files they point to, beforehand.
  GameDataReport run() { return tarnwick::check_game_data(report_, paths_, manifest_); }
  // The row of one step; each step adds at most one.
  static std::optional<GameCheck> row(const GameDataReport& r, std::string_view label) {
    std::optional<GameCheck> found;
    for (const auto& c : r.checks) {
      if (c.label != label) continue;
      // A non-fatal expectation, because the fatal kind needs a function returning void. On a
      // duplicate the test fails, but the later row is still returned and the comparison goes on.
      EXPECT_FALSE(found) << "two rows labelled " << label;
      found = c;
    }
    return found;
  }

  // Declaration order matters: members are initialised from top to bottom, and the scene below
  // needs the root folder this one provides.
  LauncherEnv env_;  // the data folder and the working folder lie in a fresh folder
  GameScene scene_{env_.root()};
  Paths paths_;
  GameDataReport report_;
  std::string manifest_;
};

TEST_F(GameDataChecks, ACompleteGameGetsEveryRowInStepOrder) {
  // A row added before the check runs must survive in front, since the check appends to the rows
  // it is given.
  report_.checks.push_back({"Game file", "already here", kInfo});
  const GameDataReport r = run();
  // Four modules but five hashes: main.npdm has a digest in the manifest beside main, rtld, sdk
  // and subsdk0, yet it does not count as a module.
  const std::vector<GameCheck> want = {
      {"Game file", "already here", kInfo},
      {"ExeFS", "4 modules; `main` is `Harrowmere` (lz4 + lz4 + none)", kOk},
      {"Game build", "matches the dump the engine was tested with (update 3 0123456789ab): all 5 module hashes agree", kOk},
      {"RomFS", "2 top-level entries, content index present", kOk},
      {"Add-on content", fmt::format("1 pack(s) in {}: 0100F00D00011001", shown(scene_.dlc())), kOk},
      {"Title", "Brasswind: Harrowmere, version 1.0.3", kOk},
      {"Decoded module", "every segment matches the size its header declares", kOk},
  };
  EXPECT_EQ(r.checks, want);
  EXPECT_EQ(r.decoded, scene_.decoded());
  ASSERT_TRUE(r.exefs_dir);
  EXPECT_EQ(r.exefs_dir->path, scene_.exefs());
  ASSERT_TRUE(r.npdm);
  EXPECT_EQ(r.npdm->name, "Harrowmere");
  EXPECT_EQ(r.romfs_entries, 2u);
  EXPECT_EQ(r.addon_folder, scene_.dlc());
  EXPECT_EQ(r.addon_packs, std::vector<std::string>{"0100F00D00011001"});
  EXPECT_EQ(r.title, (tarnwick::GameTitle{"Brasswind: Harrowmere", "1.0.3"}));
  // Each entry holds the size found on disk first, then the size the module header declares, then
  // the segment name.
  EXPECT_EQ(r.segment_checks, (std::vector<SegmentCheck>{{kTextSize, kTextSize, "text"},
                                                         {kRodataSize, kRodataSize, "rodata"},
                                                         {kDataSize, kDataSize, "data"}}));
}

TEST_F(GameDataChecks, ExefsRowsAndTheBuildRowBesideThem) {
  // Adds two names the scene has no files for to its five digests, so the row for a missing folder
  // has to list seven names. The digest value itself does not matter there, as no file exists to
  // be hashed.
  const auto all_seven = [&] {
    auto d = scene_.digests();
    d["subsdk1"] = d["subsdk2"] = std::string(64, '0');
    manifest_ = manifest_text(d);
  };
  struct Case {
    const char* name;
    std::function<void()> setup;
    GameCheck exefs;
    std::optional<GameCheck> build;
  };
  const fs::path absent = env_.root() / "absent";
  // The setups are lambdas capturing by reference, so nothing in them happens while the table is
  // built; the expected rows, however, are computed right here. The 39 bytes in the unreadable
  // main case are the length of the text written there, its newline included, so changing that
  // text changes the expected row.
  const Case cases[] = {
      {"no ExeFS at all, the rest present", [&] { report_.exefs.reset(); },
       {"ExeFS", "not found; choose the folder with your extracted exefs", kError}, std::nullopt},
      {"an ExeFS folder that is not there",
       [&] {
         report_.exefs = absent;
         all_seven();
       },
       {"ExeFS", fmt::format("{0}: reading ExeFS directory {0}: {1}", shown(absent), kNoSuchFolder), kError},
       GameCheck{"Game build",
                 "could not compare with the tested build: main, main.npdm, rtld, sdk, subsdk0, subsdk1, subsdk2 "
                 "not found",
                 kInfo}},
      {"no main, the other modules still compared", [&] { fs::remove(scene_.exefs() / "main"); },
       {"ExeFS", "no `main` module in this ExeFS", kError},
       GameCheck{"Game build", "could not compare with the tested build: main not found", kInfo}},
      {"a main that is no module says so, not that it is missing",
       [&] { qv::test::write_file(scene_.exefs() / "main", "a text file where the module should be\n"); },
       {"ExeFS", "`main` is not a readable module: file is smaller than an NSO header (39 bytes)", kError},
       GameCheck{"Game build",
                 "a different build of the game (main differs): the engine was tested with update 3 0100F00D00010000 "
                 "(main 0123456789ab), so this may work but is not the tested build",
                 kWarning}},
      {"main.npdm that does not parse is passed over",
       [&] {
         // A hundred zero bytes do not parse as an npdm. The digests are taken again after the
         // write, which shows that the build row compares raw file contents and does not care
         // whether they parse.
         qv::test::write_file(scene_.exefs() / "main.npdm", Bytes(100, 0));
         manifest_ = manifest_text(scene_.digests());
       },
       {"ExeFS", "4 modules; `main` is `Harrowmere` (lz4 + lz4 + none)", kOk},
       GameCheck{"Game build",
                 "matches the dump the engine was tested with (update 3 0123456789ab): all 5 module hashes agree",
                 kOk}},
      {"codecs in segment order",
       [&] {
         // An empty module name appears as an empty pair of backticks, and the three flags set the
         // compression of text, rodata and data in that order: false, false, true reads as none +
         // none + lz4. The manifest is renewed so that the build row still matches.
         qv::test::write_file(scene_.exefs() / "main", module_file("", false, false, true));
         manifest_ = manifest_text(scene_.digests());
       },
       {"ExeFS", "4 modules; `main` is `` (none + none + lz4)", kOk},
       GameCheck{"Game build",
                 "matches the dump the engine was tested with (update 3 0123456789ab): all 5 module hashes agree",
                 kOk}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto saved_report = report_;
    const auto saved_manifest = manifest_;
    c.setup();
    const GameDataReport r = run();
    ASSERT_FALSE(r.checks.empty());
    // The fixture's report starts without rows and ExeFS is the first step, so its row is at index
    // 0.
    EXPECT_EQ(r.checks[0], c.exefs);
    EXPECT_EQ(row(r, "Game build"), c.build);
    if (c.exefs.status == kOk) {
      ASSERT_TRUE(r.exefs_dir);
      EXPECT_EQ(r.exefs_dir->modules.size(), 4u);
    }
    report_ = saved_report;
    manifest_ = saved_manifest;
    // Setups delete or overwrite files in the ExeFS, and restoring the report and manifest does
    // not undo that. Building the scene again on the same root writes the files back, and the
    // saved manifest and paths fit them once more.
    scene_ = GameScene(env_.root());
  }
  // The npdm case leaves npdm unset without a row of its own.
  qv::test::write_file(scene_.exefs() / "main.npdm", Bytes(100, 0));
  EXPECT_FALSE(run().npdm);
}

TEST_F(GameDataChecks, BuildRowComparesEveryDigestExactly) {
  const auto base = scene_.digests();
  // Works on a copy of the scene's digests and returns the manifest text, so each row of the table
  // starts from a full match and the fixture's own manifest stays untouched.
  const auto with = [&](std::function<void(std::map<std::string, std::string>&)> change,
                        std::string_view build = kBuildId) {
    auto d = base;
    change(d);
    return manifest_text(d, build);
  };
  // The same digest with its letters raised, so it differs in spelling but not in value. The cast
  // to unsigned char is required because toupper is undefined for negative char values.
  const std::string upper = [&] {
    std::string s = base.at("main");
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  }();
  // A real folder inside the ExeFS, for the case that lists its name in the manifest: the name
  // exists on disk, but there is no file to hash.
  fs::create_directories(scene_.exefs() / "folder");
  struct Case {
    const char* name;
    std::string manifest;
    std::optional<GameCheck> want;
  };
  // The common end of the rows for a differing build. It is a std::string so that the literals in
  // front can be joined to it with +.
  const std::string tested = "the engine was tested with update 3 0100F00D00010000 (main 0123456789ab), so this may "
                             "work but is not the tested build";
  // A difference gives a warning, while a missing file gives only an information row, because
  // nothing was shown to be wrong. The build id is cut to twelve characters in the row, whereas
  // the three characters of abc appear as they are.
  const Case cases[] = {
      {"every file matches", with([](auto&) {}),
       GameCheck{"Game build",
                 "matches the dump the engine was tested with (update 3 0123456789ab): all 5 module hashes agree",
                 kOk}},
      {"one file missing", with([](auto& d) { d["subsdk1"] = std::string(64, 'a'); }),
       GameCheck{"Game build", "could not compare with the tested build: subsdk1 not found", kInfo}},
      {"a folder under a manifest name counts as not found", with([](auto& d) { d["folder"] = std::string(64, 'a'); }),
       GameCheck{"Game build", "could not compare with the tested build: folder not found", kInfo}},
      {"a differing file outweighs a missing one",
       with([](auto& d) {
         // One name missing and one differing at once: the row must be the warning and name sdk
         // alone, with subsdk1 left out.
         d["subsdk1"] = std::string(64, 'a');
         d["sdk"] = std::string(64, 'b');
       }),
       GameCheck{"Game build", "a different build of the game (sdk differs): " + tested, kWarning}},
      {"an upper-case digest never matches", with([&](auto& d) { d["main"] = upper; }),
       GameCheck{"Game build", "a different build of the game (main differs): " + tested, kWarning}},
      {"differing names in key order",
       with([](auto& d) {
         // Inserted in the opposite order to the expected text. The map sorts its keys, so
         // main.npdm comes before sdk in the row.
         d["sdk"] = std::string(64, 'b');
         d["main.npdm"] = std::string(64, 'b');
       }),
       GameCheck{"Game build", "a different build of the game (main.npdm, sdk differs): " + tested, kWarning}},
      {"a short build id is shown whole", with([](auto&) {}, "abc"),
       GameCheck{"Game build", "matches the dump the engine was tested with (update 3 abc): all 5 module hashes agree",
                 kOk}},
      {"a manifest without digests", with([](auto& d) { d.clear(); }), std::nullopt},
      {"the placeholder's zero digests are not compared",
       fmt::format(R"({{"program_id": "0000000000000000", "version": "update 0", "main_build_id": "{}", )"
                   R"("sha256": {{"main": "{}", "sdk": "{}"}}}})",
                   std::string(40, '0'), std::string(64, '0'), std::string(64, '0')),
       GameCheck{"Game build", "this build carries no tested-dump manifest, so the dump is not compared", kInfo}},
      {"a manifest that does not read", "{\"program_id\": \"1\"}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manifest_ = c.manifest;
    const GameDataReport r = run();
    EXPECT_EQ(row(r, "Game build"), c.want);
    // ExeFS, RomFS, add-on content, title and decoded module always give a row here, which makes
    // five; the build row is the sixth when there is one. The count catches a stray row under some
    // other label.
    EXPECT_EQ(r.checks.size(), c.want ? 6u : 5u);
  }
}

TEST_F(GameDataChecks, RomfsRows) {
  const fs::path empty = env_.root() / "empty", absent = env_.root() / "absent", no_index = env_.root() / "no-index";
  fs::create_directories(empty);
  fs::create_directories(no_index / "Fs.bin.zst");  // a folder, not the index
  qv::test::write_file(no_index / "file", std::string_view("x"));
  // Neither package is created on disk. A row for them can therefore only come from the paths and
  // the entry count already in the report, not from a listing.
  const fs::path nup = env_.root() / "game.nup", nx = env_.root() / "game.nx";
  struct Case {
    const char* name;
    std::function<void()> setup;
    GameCheck want;
    uint64_t entries;
  };
  // The last column tells whether the folder was listed: 9 means the count set in the loop was
  // left alone, as for a package or no RomFS at all, while 0 or 2 means the check counted the
  // folder itself.
  const Case cases[] = {
      {"no RomFS", [&] { report_.romfs.reset(); }, {"RomFS", "not found; the game cannot load its assets", kError}, 9},
      {"read in place from a .nup",
       [&] {
         // The RomFS path equals the package path, which is how the check sees that it is read in
         // place. The .nx path is set as well to pin down that the .nup is the one named.
         report_.romfs = report_.nup_package = nup;
         report_.nx_archive = nx;
       },
       {"RomFS", "9 top-level entries, read in place from the .nup", kOk}, 9},
      {"read in place from a .nx", [&] { report_.romfs = report_.nx_archive = nx; },
       {"RomFS", "9 top-level entries, read in place from the .nx", kOk}, 9},
      {"an empty folder", [&] { report_.romfs = empty; }, {"RomFS", fmt::format("{} is empty", shown(empty)), kError}, 0},
      {"a folder that cannot be listed", [&] { report_.romfs = absent; },
       {"RomFS", fmt::format("{} is empty", shown(absent)), kError}, 0},
      {"a folder named like the index", [&] { report_.romfs = no_index; },
       {"RomFS", "Fs.bin.zst (the content index) is missing", kWarning}, 2},
      {"the index present", [] {}, {"RomFS", "2 top-level entries, content index present", kOk}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto saved = report_;
    report_.romfs_entries = 9;  // what a package road counted
    c.setup();
    const GameDataReport r = run();
    EXPECT_EQ(row(r, "RomFS"), c.want);
    EXPECT_EQ(r.romfs_entries, c.entries);
    report_ = saved;
  }
}

TEST(AddonPacks, ListsOnlyPacksOfTheGameWithARomfs) {
  qv::test::TempDir tmp;
  const fs::path dlc = tmp / "dlc";
  // Add-on ids start 0x1000 above the title id, and the low twelve bits number the pack. For title
  // 0100F00D00010000 that leaves 0100F00D00011001 to 0100F00D00011FFF; 0100F00D00011000 is the
  // base itself and does not count.
  const char* const packs[] = {
      "0100F00D00011002/romfs",     // a pack
      "0100F00D00011001/1/romfs",   // romfs one level down in a version folder
      "0100f00d00011fff/0042/romfs",  // lower-case digits read the same
      "0100F00D00011000/romfs",     // the add-on base id, low bits zero: not a pack
      "0100F00D00010001/romfs",     // the game's own id range
      "0100F00D00021001/romfs",     // another game
      "0100F00D0001100/romfs",      // 15 digits
      "0100F00D0001100G/romfs",     // not hexadecimal
      "0100F00D00011003/v1/romfs",  // a version folder must be digits only
      "0100F00D00011004/data",      // no romfs
  };
  for (const char* p : packs) fs::create_directories(dlc / p);
  // Valid ids with the wrong kind of entry: here romfs is a file, and below the id itself is one.
  // Both must be passed over.
  qv::test::write_file(dlc / "0100F00D00011005" / "romfs", std::string_view("a file, not a folder"));
  qv::test::write_file(dlc / "0100F00D00011006", std::string_view("a file"));

  // The packs above are created out of order, but the list comes back sorted. It holds the folder
  // names as spelled on disk, so the lower-case one stays lower-case, and the pack with a version
  // folder appears under its id alone.
  const std::vector<std::string> want = {"0100F00D00011001", "0100F00D00011002", "0100f00d00011fff"};
  EXPECT_EQ(tarnwick::list_addon_packs(dlc, kProgramId), want);
  EXPECT_EQ(tarnwick::list_addon_packs(dlc, kProgramId | 0xABC), want) << "the low bits of the title id do not count";
  // The folder rejected above as another game's is found once that game's id is asked for:
  // 0100F00D00020000 plus 0x1000 gives the base 0100F00D00021000.
  EXPECT_EQ(tarnwick::list_addon_packs(dlc, 0x0100F00D00020000), std::vector<std::string>{"0100F00D00021001"});
  EXPECT_TRUE(tarnwick::list_addon_packs(dlc, 0x0100F00D00030000).empty());
  EXPECT_TRUE(tarnwick::list_addon_packs(tmp / "absent", kProgramId).empty());

  // Adding 0x1000 to FFFFFFFFFFFFF000 would wrap round to zero in 64 bits, so that title has no
  // add-on range. For FFFFFFFFFFFFE000 the base is FFFFFFFFFFFFF000, and this same folder is its
  // pack 1.
  fs::create_directories(tmp / "top" / "FFFFFFFFFFFFF001" / "romfs");
  EXPECT_TRUE(tarnwick::list_addon_packs(tmp / "top", 0xFFFFFFFFFFFFF000).empty()) << "no add-on id past the last";
  EXPECT_EQ(tarnwick::list_addon_packs(tmp / "top", 0xFFFFFFFFFFFFE000), std::vector<std::string>{"FFFFFFFFFFFFF001"});
}

TEST_F(GameDataChecks, AddonRowsAndWhereTheyLook) {
  const fs::path configured = env_.root() / "configured";
  fs::create_directories(configured);
  const fs::path other = env_.root() / "other";
  // Pack 1009 differs from the scene's 1001, so the expected row shows which of the two dlc
  // folders was used.
  fs::create_directories(other / "dlc" / "0100F00D00011009" / "romfs");
  fs::create_directories(other / "exefs");
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::optional<GameCheck> want;
  };
  // The configured path is padded with blanks and a tab, but the row shows it trimmed. That case
  // also shows that a configured folder is final: the scene's dlc folder holds a pack, yet the
  // check warns instead of falling back to it.
  const Case cases[] = {
      {"a configured folder with no pack warns",
       [&] { paths_.dlc = "  " + configured.string() + "\t"; },
       GameCheck{"Add-on content",
                 fmt::format("{} has no <title id>/romfs pack; the game will start without DLC", shown(configured)),
                 kWarning}},
      {"no pack anywhere and no folder configured", [&] { fs::remove_all(scene_.dlc()); }, std::nullopt},
      {"without a manifest's id, the supported game's packs",
       [&] {
         // With no id in the report and none in the manifest, the check falls back to the
         // supported program id. Adding 0x1001 gives that title's pack 1: 0x1000 to reach the
         // add-on base, plus one.
         report_.program_id.reset();
         manifest_ = "{}";
         fs::create_directories(scene_.dlc() / fmt::format("{:016X}", kSupportedProgramId + 0x1001) / "romfs");
       },
       GameCheck{"Add-on content",
                 fmt::format("1 pack(s) in {}: {:016X}", shown(scene_.dlc()), kSupportedProgramId + 0x1001), kOk}},
      {"the manifest's id stands in for the package's",
       [&] { report_.program_id.reset(); },
       GameCheck{"Add-on content", fmt::format("1 pack(s) in {}: 0100F00D00011001", shown(scene_.dlc())), kOk}},
      {"beside the RomFS before beside the ExeFS",
       [&] { report_.exefs = other / "exefs"; },
       GameCheck{"Add-on content", fmt::format("1 pack(s) in {}: 0100F00D00011001", shown(scene_.dlc())), kOk}},
      {"beside the ExeFS when the RomFS has none",
       [&] {
         report_.exefs = other / "exefs";
         fs::remove_all(scene_.dlc());
       },
       GameCheck{"Add-on content", fmt::format("1 pack(s) in {}: 0100F00D00011009", shown(other / "dlc")), kOk}},
      {"under the game root last",
       [&] {
         // Clearing both folders leaves the game root as the only place to search. The scene's own
         // dlc folder still has its pack, but nothing in the report leads there any more.
         report_.exefs.reset();
         report_.romfs.reset();
         paths_.game_root = other.string();
       },
       GameCheck{"Add-on content", fmt::format("1 pack(s) in {}: 0100F00D00011009", shown(other / "dlc")), kOk}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto saved_report = report_;
    const auto saved_paths = paths_;
    const auto saved_manifest = manifest_;
    // Some setups delete this folder, so it is put back before the next one runs. Doing it after
    // the setup would undo the very change a case is testing.
    if (!fs::exists(scene_.dlc())) fs::create_directories(scene_.dlc() / "0100F00D00011001" / "romfs");
    c.setup();
    const GameDataReport r = run();
    EXPECT_EQ(row(r, "Add-on content"), c.want);
    if (c.want && c.want->status == kOk) {
      EXPECT_EQ(r.addon_packs.size(), 1u);
      EXPECT_TRUE(r.addon_folder);
    } else {
      EXPECT_TRUE(r.addon_packs.empty());
      EXPECT_FALSE(r.addon_folder);
    }
    report_ = saved_report;
    paths_ = saved_paths;
    manifest_ = saved_manifest;
  }
}

TEST_F(GameDataChecks, TitleRows) {
  const fs::path other_nacp = env_.root() / "other.nacp";
  qv::test::write_file(other_nacp, control_nacp("Brasswind: Harrowmere (fr)", "1.0.3"));
  // One row serves every way of having no title: no file, an unreadable file, or a package that
  // names none. Its label differs from the usual Title.
  const GameCheck metadata{"Title metadata",
                           "control.nacp not found: the title name and display version stay blank, and neither the "
                           "build nor the game needs it. An extracted .nsp keeps it at data/control/control.nacp",
                           kWarning};
  // The version is unlike the 1.0.3 in control.nacp, so a row shows which source won. It also
  // shows that the status depends on the name alone: v7 is still Ok, while the (fr) name warns.
  const tarnwick::GameTitle catalog{"Brasswind: Harrowmere", "v7"};
  struct Case {
    const char* name;
    std::function<void()> setup;
    GameCheck want;
    std::optional<tarnwick::GameTitle> title;
  };
  const Case cases[] = {
      {"the exact title", [] {}, {"Title", "Brasswind: Harrowmere, version 1.0.3", kOk},
       tarnwick::GameTitle{"Brasswind: Harrowmere", "1.0.3"}},
      {"another title warns", [&] { report_.control_nacp = other_nacp; },
       {"Title", "Brasswind: Harrowmere (fr), version 1.0.3", kWarning},
       tarnwick::GameTitle{"Brasswind: Harrowmere (fr)", "1.0.3"}},
      {"no control.nacp", [&] { report_.control_nacp.reset(); }, metadata, std::nullopt},
      {"a control.nacp that does not read", [&] { report_.control_nacp = env_.root() / "absent.nacp"; }, metadata,
       std::nullopt},
      {"a .nup names its own title",
       [&] {
         // The control.nacp path stays set here, so the expected v7 proves that the package's
         // title takes precedence over the file.
         report_.nup_package = env_.root() / "game.nup";
         report_.title = catalog;
       },
       {"Title", "Brasswind: Harrowmere, version v7", kOk}, catalog},
      {"a .nup without title metadata ignores control.nacp",
       [&] { report_.nup_package = env_.root() / "game.nup"; }, metadata, std::nullopt},
      {"a .nx names its own title from its catalog",
       [&] {
         report_.nx_archive = env_.root() / "game.nx";
         report_.control_nacp.reset();
         report_.title = catalog;
       },
       {"Title", "Brasswind: Harrowmere, version v7", kOk}, catalog},
      {"a .nx without a named application",
       [&] {
         report_.nx_archive = env_.root() / "game.nx";
         report_.control_nacp.reset();
       },
       metadata, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto saved = report_;
    c.setup();
    const GameDataReport r = run();
    ASSERT_GE(r.checks.size(), 2u);
    // Found by position because the label varies between Title and Title metadata. The decoded
    // module row is last, which puts the title row just before it.
    EXPECT_EQ(r.checks[r.checks.size() - 2], c.want);
    EXPECT_EQ(r.title, c.title);
    report_ = saved;
  }
}

TEST_F(GameDataChecks, DecodedModuleRows) {
  const fs::path in_data = env_.per_user() / "work" / "decoded" / "main";
  const fs::path in_cwd = env_.root() / "work" / "decoded" / "main";
  // Builds the expected segment list: the three sizes found on disk, each empty when the file is
  // missing, beside the declared sizes, which are present only when the header of main could be
  // read.
  const auto sizes = [](std::optional<uint64_t> t, std::optional<uint64_t> r, std::optional<uint64_t> d,
                        bool header) {
    return std::vector<SegmentCheck>{{t, header ? std::optional(kTextSize) : std::nullopt, "text"},
                                     {r, header ? std::optional(kRodataSize) : std::nullopt, "rodata"},
                                     {d, header ? std::optional(kDataSize) : std::nullopt, "data"}};
  };
  const GameCheck ok{"Decoded module", "every segment matches the size its header declares", kOk};
  const GameCheck mismatch{"Decoded module", "segment sizes do not match its header; decode again", kError};
  const GameCheck unchecked{"Decoded module", "present, but there is no ExeFS to check it against", kWarning};
  const GameCheck none{"Decoded module", "not decoded yet; decode the RUDE-compressed main module once", kWarning};
  struct Case {
    const char* name;
    std::function<void()> setup;
    GameCheck want;
    std::optional<fs::path> decoded;
    std::vector<SegmentCheck> segments;
  };
  // Order matters from the blank path case on. That case needs both work folders to be still
  // empty, and the cases after it build on files left by the ones before.
  const Case cases[] = {
      {"right sizes", [] {}, ok, scene_.decoded(), sizes(kTextSize, kRodataSize, kDataSize, true)},
      {"one size wrong", [&] { scene_.write_decoded(kTextSize, kRodataSize + 4, kDataSize); }, mismatch,
       scene_.decoded(), sizes(kTextSize, kRodataSize + 4, kDataSize, true)},
      {"a segment file missing", [&] { fs::remove(scene_.decoded() / "data.bin"); }, mismatch, scene_.decoded(),
       sizes(kTextSize, kRodataSize, std::nullopt, true)},
      {"a configured folder that is not there",
       [&] { paths_.decoded = (env_.root() / "absent").string(); }, mismatch, env_.root() / "absent",
       sizes(std::nullopt, std::nullopt, std::nullopt, true)},
      {"a configured folder that is not there, no header",
       [&] {
         paths_.decoded = (env_.root() / "absent").string();
         report_.exefs.reset();
       },
       unchecked, env_.root() / "absent", sizes(std::nullopt, std::nullopt, std::nullopt, false)},
      {"nothing to compare with", [&] { report_.exefs.reset(); }, unchecked, scene_.decoded(),
       sizes(kTextSize, kRodataSize, kDataSize, false)},
      {"an ExeFS without main", [&] { fs::remove(scene_.exefs() / "main"); }, unchecked, scene_.decoded(),
       sizes(kTextSize, kRodataSize, kDataSize, false)},
      {"not decoded, nothing in the work folders", [&] { paths_.decoded = " "; }, none, std::nullopt, {}},
      {"found in the data folder's work folder",
       [&] {
         paths_.decoded.clear();
         qv::test::write_file(in_data / "text.bin", Bytes(kTextSize, 0));
         // Both work folders now hold a text.bin, one of full size and one of a single byte, so
         // the size in the result tells which was chosen. The one-byte file stays for the next two
         // cases: first it must be ignored, then found.
         qv::test::write_file(in_cwd / "text.bin", Bytes(1, 0));
       },
       mismatch, in_data, sizes(kTextSize, std::nullopt, std::nullopt, true)},
      // Beside a data folder the working folder's work folder is never tried.
      {"a data folder without a decoded module",
       [&] {
         paths_.decoded.clear();
         // Clears the text.bin written by the previous case, since a folder of that name cannot be
         // created while the file is there.
         fs::remove_all(in_data);
         fs::create_directories(in_data / "text.bin");  // a folder named like the file is no decoded module
       },
       none, std::nullopt, {}},
      {"no data folder: the working folder's work folder, absolute",
       [&] {
         paths_.decoded.clear();
         // The loop does not restore this setting, so the case has to stay last. The expected size
         // of 1 is the single byte written to the working folder's work folder two cases earlier.
         env_.set_appdata(std::nullopt);
       },
       mismatch, fs::absolute(fs::path("work") / "decoded" / "main"), sizes(1, std::nullopt, std::nullopt, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto saved_report = report_;
    const auto saved_paths = paths_;
    c.setup();
    const GameDataReport r = run();
    // The decoded module step runs last, so its row is at the back whatever the earlier steps
    // added.
    EXPECT_EQ(r.checks.back(), c.want);
    EXPECT_EQ(r.decoded, c.decoded);
    EXPECT_EQ(r.segment_checks, c.segments);
    report_ = saved_report;
    paths_ = saved_paths;
    // Puts back the files that setups removed or resized. The module is rebuilt with the arguments
    // that match the lz4 + lz4 + none layout of the scene, so its header declares the usual sizes
    // again.
    if (!fs::exists(scene_.exefs() / "main"))
      qv::test::write_file(scene_.exefs() / "main", module_file("Harrowmere", true, true, false));
    scene_.write_decoded(kTextSize, kRodataSize, kDataSize);
  }
}

}  // namespace
