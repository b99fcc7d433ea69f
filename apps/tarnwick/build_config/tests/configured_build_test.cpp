// A launcher built with a tested-dump manifest of its own (tests/tested_dump.json,
// linked in place of the placeholder): the roads that manifest opens.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "apps/tarnwick/gamedata/tests/posix/game_fixture.h"
#include "tarnwick/gamedata/checks.h"
#include "tarnwick/gamedata/known_dump.h"
#include "tarnwick/gamedata/prepare.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
using qv::test::TempDir;

constexpr uint64_t kConfiguredId = 0x0100A5C00DE00000;  // the test manifest's program id

// The pointer leads into r.checks, so it holds only while the report lives. A label that is not
// there gives null, which is why the test asserts on the pointer before it dereferences it.
const GameCheck* row(const GameDataReport& r, std::string_view label) {
  for (const GameCheck& c : r.checks)
    if (c.label == label) return &c;
  return nullptr;
}

// Only game_root is set, and it may name a folder or a single file: one test hands over a
// directory with exefs, romfs and dlc in it, the other a .nx archive.
GameDataReport detect_root(const fs::path& root) {
  Paths p;
  p.game_root = root.string();
  return prepare_game_data(p, UnpackControl{});
}

TEST(ConfiguredBuild, CarriesItsManifestAndItsProgramId) {
  EXPECT_TRUE(carries_tested_dump());
  EXPECT_EQ(game_program_id(), kConfiguredId);
  EXPECT_EQ(tested_program_id(), kConfiguredId);
}

TEST(ConfiguredBuild, ExtractedFolderIsComparedAndItsPacksFound) {
  LauncherEnv env;
  TempDir dir;
  const SampleGame game = sample_game();
  write_tree(dir / "exefs", game.exefs);
  write_tree(dir / "romfs", game.romfs);
  // The pack's folder is named by its id in 16 upper-case hex digits: the low 12 bits of the
  // program id are cleared and 0x1001 is added, so 0100A5C00DE00000 gives 0100A5C00DE01001.
  const std::string pack = fmt::format("{:016X}", (kConfiguredId & ~uint64_t{0xFFF}) + 0x1001);
  write_tree(dir / "dlc" / pack / "romfs", game.addon_romfs);

  const GameDataReport r = detect_root(dir.path());
  const GameCheck* build = row(r, "Game build");
  ASSERT_NE(build, nullptr);
  // The sample's main and rtld differ from the manifest's, which must give a warning and not a
  // failure. The whole row is compared, so a change of wording breaks this test too.
  EXPECT_EQ(*build, (GameCheck{"Game build",
                               "a different build of the game (main, rtld differs): the engine was tested with update 2 "
                               "0100A5C00DE00000 (main 5eed5eed5eed), so this may work but is not the tested build",
                               CheckStatus::Warning}));
  const GameCheck* addon = row(r, "Add-on content");
  ASSERT_NE(addon, nullptr);
  EXPECT_EQ(*addon, (GameCheck{"Add-on content", fmt::format("1 pack(s) in {}: {}", (dir / "dlc").string(), pack),
                               CheckStatus::Ok}));
}

TEST(ConfiguredBuild, NxWithTwoApplicationsGivesTheTestedOne) {
  LauncherEnv env;
  TempDir dir;
  const SampleGame game = sample_game();
  std::vector<qv::test::NxFileContents> files;
  // Both sets go into one flat list, so the prefix is what tells an exefs file from a romfs file
  // inside the archive.
  for (const auto& f : game.exefs) files.push_back({"exefs/" + f.name, f.data});
  for (const auto& f : game.romfs) files.push_back({"romfs/" + f.name, f.data});
  qv::test::NxArchiveContents nx;
  nx.applications.resize(2);
  nx.applications[0].id = kConfiguredId + 0x2000;  // another title first: the id decides, not the order
  nx.applications[0].program_ids = {kConfiguredId + 0x2000};
  nx.applications[0].name = "Other";
  nx.applications[1].id = kConfiguredId;
  nx.applications[1].program_ids = {kConfiguredId};
  // Both applications get the same snapshot, so neither files nor version can tell them apart.
  for (auto& a : nx.applications) a.snapshots.push_back({1, 3, "1.0.2", false, files});
  qv::test::write_nx(nx).save(dir / "game.nx");

  const GameDataReport r = detect_root(dir / "game.nx");
  ASSERT_FALSE(r.checks.empty());
  EXPECT_EQ(r.checks[0], (GameCheck{"Game file", ".nx, Harrowmere 0100A5C00DE00000 v1.0.2, 6 files, checked against its digests",
                                    CheckStatus::Ok}));
  EXPECT_EQ(r.program_id, kConfiguredId);
}

}  // namespace
