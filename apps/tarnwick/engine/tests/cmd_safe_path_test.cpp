// Which paths cmd.exe would split, and the junction names, on both builds.

#include <gtest/gtest.h>

#include "tarnwick/engine/cmd_safe_path.h"
#include "tests/support/env_vars.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;

fs::path utf8_path(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

TEST(CmdSpecialChar, TheFirstSplittingCharacterOfThePath) {
  struct Case {
    std::string_view path;
    std::optional<char32_t> special;
  };
  const Case cases[] = {
      {"C:/Games/Tarnwick", std::nullopt},
      {"C:/Spiele/\xc3\x84rger \xce\x9f\xce\x94\xce\x9f\xce\xa3 [x] {y} !#$'@~", std::nullopt},
      {"C:/a%b", U'%'}, {"C:/a&b", U'&'}, {"C:/a(b", U'('}, {"C:/a)b", U')'},
      {"C:/a<b", U'<'}, {"C:/a>b", U'>'}, {"C:/a^b", U'^'}, {"C:/a|b", U'|'},
      {"C:/\xc3\xa9t\xc3\xa9 (2)/Tom & Jerry", U'('},  // the first one counts
  };
  for (const auto& c : cases) EXPECT_EQ(cmd_special_char(utf8_path(c.path)), c.special) << c.path;
}

TEST(CmdJunctionName, OneNamePerFolderWhateverItsLetterCase) {
  // FNV-1a 64 of "c:/x": offset basis, then xor and multiply per byte.
  uint64_t h = 0xcbf29ce484222325;
  for (char ch : std::string_view("c:/x")) h = (h ^ static_cast<uint8_t>(ch)) * 0x100000001b3;
  const std::string base = fmt::format("tarnwick-build-{:016x}", h);
  EXPECT_EQ(cmd_junction_name(utf8_path("C:/X"), 0), base);
  EXPECT_EQ(cmd_junction_name(utf8_path("c:/x"), 0), base);
  EXPECT_EQ(cmd_junction_name(utf8_path("C:/X"), 1), base + "-1");
  EXPECT_EQ(cmd_junction_name(utf8_path("C:/X"), 3), base + "-3");
  // Full Unicode lower-casing, not the locale's: Ä, final sigma.
  EXPECT_EQ(cmd_junction_name(utf8_path("C:/\xc3\x84 \xce\x9f\xce\xa3"), 0),
            cmd_junction_name(utf8_path("c:/\xc3\xa4 \xce\xbf\xcf\x82"), 0));
}

TEST(CmdSafePath, ACleanPathIsItselfAndMakesNothing) {
  qv::test::TempDir dir;
  fs::create_directories(dir / "clean");
  // A temporary folder of the test's own: the system's changes under other programs.
  const fs::path temp = dir / "temp";
  fs::create_directories(temp);
  qv::test::EnvVars vars;
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) vars.set(name, temp.string());
  {
    auto safe = cmd_safe_path(dir / "clean");
    ASSERT_TRUE(safe) << safe.error().text();
    EXPECT_EQ(safe->path(), dir / "clean");
    EXPECT_EQ(safe->junction(), std::nullopt);
  }
  EXPECT_TRUE(fs::is_empty(temp));
  EXPECT_TRUE(fs::is_directory(dir / "clean"));
}

}  // namespace
