// Recognising the game data, the .nx road, the extracted-folder road and the
// bounded search below a folder.

#include <gtest/gtest.h>

#include "apps/tarnwick/gamedata/tests/posix/game_fixture.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/gamedata/prepare.h"
#include "tarnwick/jobs/bodies.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
using qv::test::NxArchiveContents;
using qv::test::NxCodec;
using qv::test::NxFileContents;
using qv::test::TempDir;

// nx_game sets no id, so this has to equal the id NxArchiveContents gives its first application.
// The expected row texts below spell out the same digits.
constexpr uint64_t kNxId = 0x0100A5C00DE00000;

// Flattens the sample game into one list of archive paths. Only rtld is stored raw, so an archive
// built from this list holds both codecs.
std::vector<NxFileContents> nx_files(const SampleGame& g) {
  std::vector<NxFileContents> files;
  for (const auto& f : g.exefs) files.push_back({"exefs/" + f.name, f.data, f.name == "rtld" ? NxCodec::Raw : NxCodec::Zstd});
  for (const auto& f : g.romfs) files.push_back({"romfs/" + f.name, f.data, NxCodec::Zstd});
  return files;
}

// The 3 in the snapshot is the version number: it names the work folder, see nx_work(3), and is
// what a row shows as "v3" when the label is empty. With the default label the row shows "v1.0.2"
// instead.
NxArchiveContents nx_game(std::vector<NxFileContents> files, std::string label = "1.0.2") {
  NxArchiveContents c;
  c.applications.resize(1);
  c.applications[0].snapshots.push_back({1, 3, std::move(label), false, std::move(files)});
  return c;
}

// Keeps the built image beside its path, because the block list and block count are needed later
// to work out the expected compression row.
struct NxBuilt {
  fs::path path;
  qv::test::NxImage image;
};
NxBuilt save_nx(const fs::path& path, const NxArchiveContents& c) {
  NxBuilt b{path, qv::test::write_nx(c)};
  b.image.save(path);
  return b;
}

// The empty UnpackControl has neither a progress callback nor a cancel flag, so these runs cannot
// be cancelled.
GameDataReport detect(Paths paths) { return prepare_game_data(paths, UnpackControl{}); }
// Sets the game root and nothing else, so every location in the report was derived from that root.
GameDataReport detect_root(const fs::path& root) {
  Paths p;
  p.game_root = root.string();
  return detect(p);
}

bool has_label(const GameDataReport& r, std::string_view label) {
  return std::any_of(r.checks.begin(), r.checks.end(), [&](const GameCheck& c) { return c.label == label; });
}

// Version 3 gives work/nx/0100A5C00DE00000-v3/exefs below the data folder. data_dir() must hold a
// value here, so the calling test needs its LauncherEnv first.
fs::path nx_work(uint32_t version) { return *data_dir() / "work" / "nx" / fmt::format("{:016X}-v{}", kNxId, version) / "exefs"; }

TEST(NxRoad, ReadsTheArchiveInPlaceAndCopiesOnlyTheExefs) {
  LauncherEnv env;
  TempDir dir;
  const SampleGame game = sample_game();
  const NxBuilt nx = save_nx(dir / "game.nx", nx_game(nx_files(game)));
  const GameDataReport r = detect_root(nx.path);

  // Each comparison adds 0 or 1. The count must be above zero, or the compression row expected
  // further down would have nothing to tell.
  uint64_t zstd_blocks = 0;
  for (const auto& b : nx.image.blocks) zstd_blocks += b.codec == NxCodec::Zstd;
  ASSERT_GT(zstd_blocks, 0u);
  ASSERT_GE(r.checks.size(), 2u);
  // The 6 files are the 3 ExeFS and 3 RomFS files that nx_files puts into the archive.
  EXPECT_EQ(r.checks[0], (GameCheck{"Game file", ".nx, Harrowmere 0100A5C00DE00000 v1.0.2, 6 files, checked against its digests",
                                    CheckStatus::Ok}));
  EXPECT_EQ(r.checks[1],
            (GameCheck{"Game file",
                       fmt::format("{} of {} blocks are zstd-compressed: each is decoded when the game reads it, so a "
                                   "read is a little slower than raw data",
                                   zstd_blocks, nx.image.block_count),
                       CheckStatus::Info}));
  EXPECT_EQ(r.exefs, nx_work(3));
  // The RomFS location is the archive itself, since its files are read from there, while the ExeFS
  // location is a real folder of copies.
  EXPECT_EQ(r.romfs, nx.path);
  EXPECT_EQ(r.nx_archive, nx.path);
  EXPECT_EQ(r.program_id, kNxId);
  EXPECT_EQ(r.title, (GameTitle{"Harrowmere", "1.0.2"}));  // no control.nacp needed for it
  // Counts the names at the top of the RomFS, not its 3 files.
  EXPECT_EQ(r.romfs_entries, 2u);

  TempDir expected;
  write_tree(expected.path(), game.exefs);
  EXPECT_EQ(tree_diff(expected.path(), nx_work(3)), "");
  // Counted one level above exefs, so that RomFS files copied beside that folder would raise the
  // number.
  EXPECT_EQ(stamps(nx_work(3).parent_path()).size(), 1 + game.exefs.size());  // the RomFS is never copied

  // A second run writes nothing; a shortened file makes every file be written again.
  age_files(nx_work(3));
  // This is the baseline for both comparisons below: equal stamps after an undisturbed run, and a
  // new time on each file after one of them was cut.
  const auto before = stamps(nx_work(3));
  const GameDataReport again = detect_root(nx.path);
  EXPECT_EQ(std::vector(again.checks.begin(), again.checks.begin() + 2), std::vector(r.checks.begin(), r.checks.begin() + 2));
  EXPECT_EQ(stamps(nx_work(3)), before);
  // Only rtld is damaged, yet the loop below expects a new time on all the files: the copy is
  // renewed as a whole, not file by file.
  fs::resize_file(nx_work(3) / "rtld", 10);
  detect_root(nx.path);
  const auto rewritten = stamps(nx_work(3));
  for (const auto& [name, stamp] : before) EXPECT_NE(rewritten.at(name).mtime_ns, stamp.mtime_ns) << name;
  EXPECT_EQ(tree_diff(expected.path(), nx_work(3)), "");
}

TEST(NxRoad, WhatTheArchiveLacksIsARowAndLeavesItsFieldsUnset) {
  LauncherEnv env;
  const SampleGame game = sample_game();
  // Drops paths by plain prefix, so "exefs/" removes the whole folder, while "exefs/main" takes
  // away that module and leaves rtld in place.
  auto without = [&](std::string_view prefix) {
    std::vector<NxFileContents> files;
    for (auto& f : nx_files(game))
      if (!f.path.starts_with(prefix)) files.push_back(f);
    return files;
  };
  // The second application is a copy moved to an id of its own, 0x0100A5C00DE02000, with
  // program_ids changed to match. The first one is accepted when it is alone in an archive, so it
  // is the choice between two that fails here.
  NxArchiveContents two = nx_game(nx_files(game));
  two.applications.push_back(two.applications[0]);
  two.applications[1].id = kNxId + 0x2000;
  two.applications[1].program_ids = {kNxId + 0x2000};
  struct Case {
    std::string name;
    NxArchiveContents contents;
    GameCheck row;
  };
  const Case cases[] = {
      {"two applications, neither tested", two, error_check("Game file", "the .nx holds no application for this game")},
      {"no exefs", nx_game(without("exefs/")),
       error_check("ExeFS", "the .nx has no exefs/ folder at the root of this version")},
      {"no main", nx_game(without("exefs/main")), error_check("ExeFS", "the .nx has no exefs/main module")},
      {"no romfs", nx_game(without("romfs/")),
       error_check("RomFS", "the .nx has no romfs/ folder at the root of this version")},
  };
  // Each case gets a new temporary folder, so every archive can be called game.nx without meeting
  // the one before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const GameDataReport r = detect_root(save_nx(dir / "game.nx", c.contents).path);
    // Searched in the whole list instead of at a fixed index, because the missing part may be
    // reported after other rows.
    EXPECT_NE(std::find(r.checks.begin(), r.checks.end(), c.row), r.checks.end());
    // The fields are filled all together or not at all: the archive without romfs/ still has a
    // complete exefs/, yet exefs stays unset as well.
    EXPECT_FALSE(r.romfs);
    EXPECT_FALSE(r.nx_archive);
    EXPECT_FALSE(r.program_id);
    EXPECT_FALSE(r.title);
    EXPECT_FALSE(r.exefs);
  }

  // An empty version text shows the number; a nameless application is "title" and names no title.
  TempDir dir;
  // The empty label makes the row fall back to the version number, and clearing the name below
  // replaces "Harrowmere" by "title". Neither stops the ExeFS from being copied.
  NxArchiveContents nameless = nx_game(nx_files(game), "");
  nameless.applications[0].name = "";
  const GameDataReport r = detect_root(save_nx(dir / "game.nx", nameless).path);
  ASSERT_FALSE(r.checks.empty());
  EXPECT_EQ(r.checks[0].detail, ".nx, title 0100A5C00DE00000 v3, 6 files, checked against its digests");
  EXPECT_FALSE(r.title);
  EXPECT_EQ(r.exefs, nx_work(3));
}

TEST(Recognition, ByContentWithPathsExefsWinningOnEveryPackageRoad) {
  LauncherEnv env;
  TempDir dir;
  const SampleGame game = sample_game();
  // The two file names mislead on purpose: the .nx archive is called game.bin and the .nsp package
  // game.nx, so a choice by extension would take the wrong road for both.
  const fs::path nx = save_nx(dir / "game.bin", nx_game(nx_files(game))).path;
  const fs::path nsp = dir / "game.nx";  // a .nsp whatever its name says
  qv::test::write_file(nsp, qv::test::build_nsp(game_ncas(game)));

  // None of these three paths is created. The exefs entry is still expected back as it stands, so
  // it is taken without a look at the disk.
  Paths p;
  p.exefs = (dir / "mine").string();
  p.romfs = (dir / "elsewhere").string();
  p.nacp = (dir / "other.nacp").string();
  for (const fs::path& root : {nx, nsp}) {
    p.game_root = root.string();
    const GameDataReport r = detect(p);
    EXPECT_EQ(r.exefs, dir / "mine") << root;
    // Only the exefs entry overrides a package. The romfs and nacp entries give way to what the
    // package itself provides.
    EXPECT_NE(r.romfs, dir / "elsewhere");
    EXPECT_NE(r.control_nacp, dir / "other.nacp");
  }
  p.game_root = nsp.string();
  EXPECT_EQ(detect(p).nsp_package, nsp);
}

TEST(FolderRoad, LocationsFromPathsTheLayoutOrTheSearch) {
  LauncherEnv env;
  struct Case {
    std::string name;
    std::vector<std::string> files, folders;  // below the root
    std::string exefs, romfs, nacp;           // expected, below the root; "" for unset
  };
  // The search matches names whatever their case, but where RomFS and romfs stand side by side the
  // lower-case one is expected, which needs a file system that tells them apart. An exefs folder
  // four levels below the root is found and one at level five is not. A folder called control.nacp
  // is passed over in favour of a real file deeper down.
  const Case cases[] = {
      {"unpacked layout", {"exefs/main", "data/control/control.nacp"}, {"romfs"}, "exefs", "romfs",
       "data/control/control.nacp"},
      {"modules in the root", {"main", "rtld"}, {"romfs"}, ".", "romfs", ""},
      {"two levels down, in capitals", {"dump/EXEFS/main", "dump/meta/Control.NACP"}, {"dump/RomFS", "dump/romfs"},
       "dump/EXEFS", "dump/romfs", "dump/meta/Control.NACP"},
      {"four levels down", {"1/2/3/exefs/main"}, {}, "1/2/3/exefs", "", ""},
      {"five levels down", {"1/2/3/4/exefs/main"}, {}, "", "", ""},
      {"a folder named control.nacp", {"exefs/main"}, {"data/control/control.nacp"}, "exefs", "", ""},
      {"control.nacp found below the root", {"exefs/main", "extra/deep/control.nacp"}, {"data/control/control.nacp"},
       "exefs", "", "extra/deep/control.nacp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path root = dir / "game";
    fs::create_directories(root);
    // Every file holds the single byte "x", so these cases turn on names, kinds and depth and not
    // on content.
    for (const auto& f : c.files) qv::test::write_file(root / f, "x");
    for (const auto& f : c.folders) fs::create_directories(root / f);
    const GameDataReport r = detect_root(root);
    // "." has to become the root itself: paths compare by their elements, so "game/." would not
    // equal "game".
    auto at = [&](const std::string& rel) {
      return rel.empty() ? std::nullopt : std::optional(rel == "." ? root : root / rel);
    };
    EXPECT_EQ(r.exefs, at(c.exefs));
    EXPECT_EQ(r.romfs, at(c.romfs));
    EXPECT_EQ(r.control_nacp, at(c.nacp));
    EXPECT_FALSE(has_label(r, "Game folder"));
    // An extracted folder yields no program id on this road, unlike a package.
    EXPECT_FALSE(r.program_id);
  }
}

TEST(FolderRoad, AFolderHoldingOnePackageReadsThePackage) {
  LauncherEnv env;
  TempDir dir;
  const SampleGame game = sample_game();
  const fs::path folder = dir / "dumps";
  const fs::path nsp = folder / "Harrowmere.nsp";
  qv::test::write_file(nsp, qv::test::build_nsp(game_ncas(game)));
  // A file that is no package does not count, so the folder still holds exactly one.
  qv::test::write_file(folder / "notes.txt", "where I keep my dump");
  const GameDataReport one = detect_root(folder);
  EXPECT_EQ(one.nsp_package, nsp);
  ASSERT_FALSE(one.checks.empty());
  // The redirection is announced as the first row, ahead of the package's own rows.
  EXPECT_EQ(one.checks[0], (GameCheck{"Game folder",
                                      fmt::format("{} holds one game package, Harrowmere.nsp: reading that",
                                                  folder.string()),
                                      CheckStatus::Info}));
  EXPECT_TRUE(one.exefs);

  // Two packages, or a package beside an extracted game: the folder road as before.
  for (const std::string second : {"Other.xci", "exefs/main"}) {
    SCOPED_TRACE(second);
    TempDir d;
    qv::test::write_file(d / "game" / "a.nsp", qv::test::build_nsp(game_ncas(game)));
    // The second package is a real image, so what keeps the folder from being read as a package is
    // that there are two, not that one is broken.
    if (second.ends_with(".xci")) qv::test::write_file(d / "game" / second, qv::test::build_xci(game_ncas(game)));
    else qv::test::write_file(d / "game" / second, "x");
    const GameDataReport r = detect_root(d / "game");
    EXPECT_FALSE(r.nsp_package);
    EXPECT_FALSE(r.xci_image);
    EXPECT_FALSE(has_label(r, "Game folder"));
  }
}

TEST(FolderRoad, NoRootOrAFileOfAnotherKind) {
  LauncherEnv env;
  TempDir dir;
  Paths p;
  // The space in front and the tab at the end must be trimmed away. With no game root set, the
  // entries are reported as given although nothing exists at these paths, and no "Game folder" row
  // appears.
  p.exefs = " " + (dir / "e").string();
  p.romfs = (dir / "r").string() + "\t";
  p.nacp = (dir / "c.nacp").string();
  const GameDataReport set = detect(p);
  EXPECT_EQ(set.exefs, dir / "e");
  EXPECT_EQ(set.romfs, dir / "r");
  EXPECT_EQ(set.control_nacp, dir / "c.nacp");
  EXPECT_FALSE(has_label(set, "Game folder"));

  for (const fs::path& root : {dir / "notes.txt", dir / "missing"}) {
    // Only notes.txt is written; the other root stays absent. A file that is no known package and
    // a path with nothing there are expected to give the same row.
    if (root.filename() == "notes.txt") qv::test::write_file(root, "not a game");
    const GameDataReport r = detect_root(root);
    ASSERT_FALSE(r.checks.empty());
    EXPECT_EQ(r.checks[0], error_check("Game folder", fmt::format("{} does not exist", root.string())));
    EXPECT_FALSE(r.exefs);
    EXPECT_FALSE(r.romfs);
    EXPECT_FALSE(r.control_nacp);
  }
}

TEST(DetectTask, StoresTheReportAndCountsItsRows) {
  LauncherEnv env;
  TempDir dir;
  qv::test::write_file(dir / "notes.txt", "not a game");
  std::vector<TaskSlot> tasks;
  Config config;
  config.paths.game_root = (dir / "notes.txt").string();
  const GameDataReport current;
  TaskHost host{tasks, config, current, 0, false, [](std::string_view) {}, [](std::string_view) {}};
  // The body has to be registered before start_task can run it, and it is taken out again once the
  // task has finished.
  install_task_bodies();
  start_task(host, TaskKind::Detect);
  config.paths.game_root.clear();  // the task works on the paths as they were
  ASSERT_EQ(tasks.size(), 1u);
  // Polls until the task is finished. The lock is taken anew on every pass, which leaves the
  // worker room to take it and publish its result.
  for (;;) {
    std::lock_guard lock(tasks[0].state->mutex);
    if (tasks[0].state->state.finished) break;
  }
  set_task_body(TaskKind::Detect, {});
  const TaskState& st = tasks[0].state->state;
  ASSERT_TRUE(st.output);
  // The output is a variant shared by the task kinds, so the alternative is checked before the
  // report is used.
  const auto* report = std::get_if<GameDataReport>(&*st.output);
  ASSERT_TRUE(report);
  ASSERT_FALSE(report->checks.empty());
  EXPECT_EQ(report->checks[0].label, "Game folder");
  ASSERT_EQ(st.steps.size(), 1u);
  EXPECT_EQ(st.steps[0].state, StepState::Done);
  EXPECT_EQ(st.steps[0].detail, fmt::format("{} checks", report->checks.size()));
  // Its log holds the rows themselves, each with its status, before the step line.
  ASSERT_TRUE(st.log_path);
  const std::string log = qv::test::read_file_text(*st.log_path);
  // The status is padded into a column, hence the three spaces after "error".
  EXPECT_NE(log.find(fmt::format("error   Game folder: {} does not exist\n", (dir / "notes.txt").string())),
            std::string::npos)
      << log;
  for (const GameCheck& row : report->checks)
    EXPECT_NE(log.find(fmt::format("{}: {}\n", row.label, row.detail)), std::string::npos) << row.label;
}

TEST(FindNamedEntry, AFrontierOf4000IsSearchedAndOf4001IsNot) {
  // The wanted folder lies inside the last of `width` sibling folders, so finding it means going
  // through the whole second level. That level is searched at exactly the limit and given up at
  // one more.
  for (size_t width : {kSearchFrontierLimit, kSearchFrontierLimit + 1}) {
    TempDir dir;
    for (size_t i = 0; i < width; ++i) fs::create_directory(dir / fmt::format("d{}", i));
    // Written as "ExeFs" so that the match also has to ignore case.
    fs::create_directory(dir / fmt::format("d{}", width - 1) / "ExeFs");
    const auto found = find_named_entry(dir.path(), "exefs", EntryWanted::Folder);
    EXPECT_EQ(found.has_value(), width == kSearchFrontierLimit) << width;
  }
  // Kinds: a file is not a folder, a link to a folder is one.
  TempDir dir;
  qv::test::write_file(dir / "a" / "romfs", "file");
  fs::create_directories(dir / "b" / "target");
  fs::create_directory_symlink(dir / "b" / "target", dir / "b" / "ROMFS");
  // a/romfs has the right name but is a file, so the folder search must go past it to the link in
  // b.
  EXPECT_EQ(find_named_entry(dir.path(), "romfs", EntryWanted::Folder), dir / "b" / "ROMFS");
  EXPECT_EQ(find_named_entry(dir.path(), "romfs", EntryWanted::File), dir / "a" / "romfs");
  // The whole name has to match; "romf" as the beginning of "romfs" is not enough.
  EXPECT_EQ(find_named_entry(dir.path(), "romf", EntryWanted::File), std::nullopt);
}

}  // namespace
