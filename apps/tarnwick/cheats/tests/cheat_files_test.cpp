/*
 * Checks the cheat text parser, the white-space helpers beneath it and the import of a cheat file
 * into its folder. Parser results are flattened to one string, so a single table can hold both
 * good texts and error messages. The import test works in a temporary directory and builds on its
 * own earlier steps: the file imported first is the one later replaced and counted.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "tarnwick/cheats/cheat_text.h"
#include "tarnwick/cheats/enabled.h"
#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// A code prints as its bracketed name, its words as eight hex digits and a semicolon, so "[Gold]"
// with the word 1 becomes "[Gold] 00000001;". Braces mark a master code.
std::string describe(const std::variant<std::vector<CheatCode>, std::string>& parsed) {
  if (const auto* error = std::get_if<std::string>(&parsed)) return "error: " + *error;
  std::string out;
  for (const auto& c : std::get<std::vector<CheatCode>>(parsed)) {
    out += fmt::format("{}{}{}", c.master ? "{" : "[", c.name, c.master ? "}" : "]");
    for (const uint32_t w : c.words) out += fmt::format(" {:08X}", w);
    out += ";";
  }
  return out;
}

// An ordinary code without words is dropped when another follows, while a master code without
// words stays. Words are limited by value, not by length: 000000001 passes and 100000000 does not
// fit 32 bits. Codes with equal names stay separate.
TEST(CheatText, ParsesAtmosphereText) {
  const struct {
    std::string_view text, want;
  } cases[] = {
      {"[A]\n[B]\n04000000 00001234 00000005\n", "[B] 04000000 00001234 00000005;"},
      {"{Master}\n", "{Master};"},
      {"{ M }\r\n[ Gold ]\r\n  +1A 000000001\tFFFFFFFF  \r\n", "{M};[Gold] 0000001A 00000001 FFFFFFFF;"},
      {"[A]\n04000000 // remark\n", "error: line 2: // is not a hex word"},
      {"[A]\n0x10\n", "error: line 2: 0x10 is not a hex word"},
      {"[A]\n-1\n", "error: line 2: -1 is not a hex word"},
      {"[A]\n+\n", "error: line 2: + is not a hex word"},
      {"[A]\n100000000\n", "error: line 2: 100000000 is not a hex word"},
      {"[A]\n12 ++1\n", "error: line 2: ++1 is not a hex word"},
      {"", ""},
      {"// only\n# comments\n\n", ""},
      {"\n\n01020304\n[A]\n01020304\n", "error: line 3: code before any [name]"},
      {"[A]\n[Open\n", "error: line 2: [Open is not a hex word"},
      {"[A]\n]\n", "error: line 2: ] is not a hex word"},
      {"[]\n1\n[A]\n2\n[A]\n3\n", "[] 00000001;[A] 00000002;[A] 00000003;"},
      // U+00A0 and U+3000 are white space; U+001C is not.
      {"\xC2\xA0[A]\xE3\x80\x80\n\xE3\x80\x80" "1\xC2\xA0" "2\n", "[A] 00000001 00000002;"},
      {"[A]\n1\x1C\n", "error: line 2: 1\x1C is not a hex word"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(parse_cheat_codes(c.text)), c.want) << c.text;
}

TEST(CheatText, WhiteSpaceIsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_white_space("\xC2\xA0\xE3\x80\x80x y\xE2\x80\xAF\x0B"), "x y");
  EXPECT_EQ(trim_white_space("\x1Cx\x1F"), "\x1Cx\x1F");  // separators that Python's isspace counts
  // The literals are split before "b" and "c" because a hex escape would otherwise take those
  // letters as further digits.
  EXPECT_EQ(split_white_space(" a\xE2\x80\x80" "b\xC2\x85" "c "), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_EQ(remove_white_space("pl ayer\xE3\x80\x80+ 1c"), "player+1c");
}

TEST(EnabledCheats, ImportCopiesThroughATemporaryName) {
  qv::test::TempDir dir;
  const fs::path folder = dir / "data" / "play" / "cheats";
  qv::test::write_file(dir / "src" / "gold.txt", "[Gold]\n1\n");
  EXPECT_EQ(import_into_cheats_folder(folder, dir / "src" / "gold.txt"), std::nullopt);
  EXPECT_EQ(qv::test::read_file_text(folder / "gold.txt"), "[Gold]\n1\n");
  qv::test::write_file(dir / "src" / "gold.txt", "[Gold]\n2\n");
  EXPECT_EQ(import_into_cheats_folder(folder, dir / "src" / "gold.txt"), std::nullopt);  // replaces
  EXPECT_EQ(qv::test::read_file_text(folder / "gold.txt"), "[Gold]\n2\n");

  const fs::path fresh = dir / "other";
  // A path ending in ".." names no file to copy to. The next check shows that the folder is
  // created before the name is looked at.
  EXPECT_EQ(import_into_cheats_folder(fresh, dir / "src" / ".."), "no file name");
  EXPECT_TRUE(fs::is_directory(fresh));  // the folder is made all the same
  EXPECT_EQ(import_into_cheats_folder(fresh, "/"), "no file name");

  const auto missing = import_into_cheats_folder(folder, dir / "src" / "none.txt");
  ASSERT_TRUE(missing.has_value());
  // Only the start of the message is compared, since the reason after it comes from the system.
  EXPECT_TRUE(missing->starts_with(fmt::format("copying {}: ", (dir / "src" / "none.txt").string()))) << *missing;
  size_t names = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++names;
  // The one entry is gold.txt from the imports above; the failed copy must add nothing.
  EXPECT_EQ(names, 1u);  // no temporary left behind

  // A plain file in the parent's place makes creating the folder fail, whatever rights the test
  // runs with.
  qv::test::write_file(dir / "blocker", "a file where the folder should be");
  EXPECT_NE(import_into_cheats_folder(dir / "blocker" / "cheats", dir / "src" / "gold.txt"), std::nullopt);
}

}  // namespace
}  // namespace tarnwick
