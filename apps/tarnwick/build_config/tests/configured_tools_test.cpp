// A launcher built with carried-tool digests of its own (tests/carried_tool_digests.txt,
// Ninja's alone): that row can be fetched and carried, the others still cannot.

#include <filesystem>

#include <gtest/gtest.h>

#include "qv-core/files.h"
#include "tarnwick/toolchain/carried_tools.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
using tarnwick::test::LauncherEnv;
namespace fs = std::filesystem;

constexpr std::string_view kNinjaDigest = "3596cac56f3e8f50fdfd18c12a6c79252668dee79466a97f6e34407393eef50e";

TEST(ConfiguredTools, TheConfiguredDigestIsTheRowsAndOnlyItsRowIsFetchable) {
  EXPECT_EQ(kCarriedTools[2].id, "ninja");
  EXPECT_EQ(kCarriedTools[2].sha256, kNinjaDigest);
  for (size_t i : {0u, 1u, 3u}) EXPECT_EQ(kCarriedTools[i].sha256, "") << kCarriedTools[i].id;  // "python ABC" is none
  const auto rows = unfetchable_tools();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(unfetchable_tools_text(),
            "This build cannot fetch LLVM (clang-cl and lld-link), CMake, Python itself: it knows no published checksum "
            "for their download, and a download it cannot check is never made. Install them yourself.");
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

  // What is left has no digest: nothing more to fetch, so no start-up thread.
  EXPECT_FALSE(tools_fetch_wanted());
  // The rows without one are still refused by the fetch itself.
  const CarriedTool python[] = {kCarriedTools[3]};
  auto refused = download_tools({.rows = python}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "the published SHA-256 of python-3.12.8-embed-amd64.zip is not known to this build, so it is not downloaded");
}

}  // namespace
