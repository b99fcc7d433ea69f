// A launcher built with carried-tool digests of its own (tests/carried_tool_digests.txt,
// Ninja's alone): that row's digest replaces the published one, the others keep theirs.

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qv-core/files.h"
#include "tarnwick/toolchain/carried_tools.h"
#include "tarnwick/toolchain/tests/posix/loopback_fetch.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
using tarnwick::test::LauncherEnv;
namespace fs = std::filesystem;

constexpr std::string_view kNinjaDigest = "3596cac56f3e8f50fdfd18c12a6c79252668dee79466a97f6e34407393eef50e";

TEST(ConfiguredTools, TheConfiguredDigestReplacesOnlyItsRow) {
  EXPECT_EQ(kCarriedTools[2].id, "ninja");
  EXPECT_EQ(kCarriedTools[2].sha256, kNinjaDigest);
  // "python ABC" names no digest: the published one stays.
  EXPECT_EQ(kCarriedTools[0].sha256, "62fdada7f6fa2b73856486dfbbdba3d2c1882991621615bcb55c60207611c6d4");
  EXPECT_EQ(kCarriedTools[1].sha256, "d163cd3ab4959b0a53fa8988f2ddbd2e6c501658201e6a154386bad9dbe4f836");
  EXPECT_EQ(kCarriedTools[3].sha256, "8d3f33be9eb810f23c102f08475af2854e50484b8e4e06275e937be61ce3d2fb");
  EXPECT_TRUE(unfetchable_tools().empty());
  EXPECT_EQ(unfetchable_tools_text(), "");
  // A table with other hosts keeps the configured digest too.
  const CarriedToolTable mirrored(ToolHosts{.ninja = "https://mirror.example"});
  EXPECT_EQ(mirrored.rows()[2].sha256, kNinjaDigest);
}

TEST(ConfiguredTools, ADownloadMatchingTheConfiguredDigestIsCarried) {
  LauncherEnv env;
  const fs::path engine = env.launcher() / "engine" / "ravk-recomp";
  fs::create_directories(engine / "game-build");
  // Ninja is missing and its digest known: the start-up fetch has something to do.
  EXPECT_TRUE(tools_fetch_wanted());

  // The archive the digest was published for, already downloaded: checked, unpacked, carried.
  fs::create_directories(engine / "tools" / "download");
  fs::copy_file(fs::path(QV_SOURCE_DIR) / "apps/tarnwick/build_config/tests/ninja-win.zip",
                engine / "tools" / "download" / "ninja-win.zip");
  const CarriedTool rows[] = {kCarriedTools[2]};
  std::vector<std::string> said;
  auto r = download_tools({.rows = rows}, [&](float, std::string_view m) { said.emplace_back(m); });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(said.front(), "ninja-win.zip is already downloaded");
  EXPECT_EQ(said.back(), "Ninja 1.13.1 is carried");
  EXPECT_TRUE(tool_is_carried(kCarriedTools[2]));
  EXPECT_EQ(qv::test::read_file_text(engine / "tools" / "bin" / "ninja.exe"), "a stand-in ninja\n");

  // The others are still missing, with digests to check them against.
  EXPECT_TRUE(tools_fetch_wanted());
}

// The archive the configured digest names, fetched from a host set in
// config.json at the table's own path: carried, and its marker names the digest.
using ConfiguredHostFetch = tarnwick::test::LoopbackFetch;

TEST_F(ConfiguredHostFetch, TheConfiguredHostServesTheTablesPath) {
  const fs::path at = served_ / "ninja-build" / "ninja" / "releases" / "download" / "v1.13.1" / "ninja-win.zip";
  fs::create_directories(at.parent_path());
  fs::copy_file(fs::path(QV_SOURCE_DIR) / "apps/tarnwick/build_config/tests/ninja-win.zip", at);
  qv::test::write_file(env_.per_user() / "config.json",
                       fmt::format(R"({{"tool_hosts": {{"ninja": "https://127.0.0.1:{}"}}}})", https_port_));

  const CarriedToolTable table(configured_tool_hosts());
  const CarriedTool rows[] = {table.rows()[2]};
  std::vector<std::string> said;
  auto r = download_tools({.rows = rows}, [&](float, std::string_view m) { said.emplace_back(m); });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(said.back(), "Ninja 1.13.1 is carried");
  EXPECT_EQ(qv::test::read_file_text(tools() / "bin" / ".carried-ninja"), std::string(kNinjaDigest) + "\n");
  EXPECT_EQ(qv::test::read_file_text(tools() / "bin" / "ninja.exe"), "a stand-in ninja\n");
  EXPECT_TRUE(tool_is_carried(kCarriedTools[2]));
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].starts_with("https GET /ninja-build/ninja/releases/download/v1.13.1/ninja-win.zip ")) << seen[0];
}

}  // namespace
