/*
 * Checks how table scripts are reduced to byte-pattern searches, and how whole tables are refused.
 * Script cases compare both the searches found and the flag for lines that cannot be run, since
 * one bad line must not lose the good searches around it. Table cases pin the exact error text,
 * offsets included, so a change of wording or of XML parser shows up here.
 */
#include "tarnwick/cheats/cheat_table.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

using Pattern = std::vector<std::optional<uint8_t>>;
// Lets the expected patterns below show a wildcard byte as a plain word.
constexpr std::nullopt_t any = std::nullopt;

// Spaced tokens are read by value, so 00F is the byte 0x0F. A pattern without spaces is cut into
// pairs, and an odd last digit stands alone: 4A5 gives 4A 05, and 100 gives 10 00. Lines after
// "[DISABLE]" are ignored, but the lower-case form is just another line that cannot be run, so the
// search after it still counts.
TEST(CheatTable, ScriptsReduceToPatternSearches) {
  const struct {
    std::string_view what, script;
    std::vector<AobScan> scans;
    bool unsupported;
  } cases[] = {
      {"searches, symbols, comments, braces",
       "[ENABLE]\r\n// find it\n{ $lua }\nAOBScan(Player, 48 8B ?? ?? 05) // the player\nregistersymbol(player)\n"
       "aobscan(ammo,488B????05)\n[DISABLE]\nalloc(newmem,2048)\n",
       {{"player", Pattern{0x48, 0x8B, any, any, 0x05}}, {"ammo", Pattern{0x48, 0x8B, any, any, 0x05}}},
       false},
      {"one line it cannot run", "aobscan(a, 01)\nalloc(newmem,2048)\n", {{"a", Pattern{0x01}}}, true},
      {"mov", "mov eax,1\n", {}, true},
      {"** and ? are any byte; +0A and 00F are bytes", "aobscan(a, ** ? +0A 00F)", {{"a", Pattern{any, any, 0x0A, 0x0F}}},
       false},
      {"odd last character", "aobscan(a,4A5)", {{"a", Pattern{0x4A, 0x05}}}, false},
      {"a bad token", "aobscan(a, 48 1G)\naobscan(b, 100)", {{"b", Pattern{0x10, 0x00}}}, true},
      {"module search: third piece", "aobscanmodule(m, game.exe, C3 90)", {{"m", Pattern{0xC3, 0x90}}}, false},
      {"region search, three pieces", "aobscanregion(r, 10, C3 90)", {{"r", Pattern{0xC3, 0x90}}}, false},
      {"region search, four pieces", "aobscanregion(r, 10, 20, 90 90)))", {{"r", Pattern{0x90, 0x90}}}, false},
      {"too few pieces", "aobscan(a)\naobscanmodule(m, 90)", {}, true},
      {"an empty pattern", "aobscan(a, )", {{"a", Pattern{}}}, false},
      {"[disable] is searched with case", "aobscan(a,01)\n[disable]\naobscan(b,02)", {{"a", Pattern{1}}, {"b", Pattern{2}}},
       true},
  };
  for (const auto& c : cases) {
    const auto reduced = reduce_script(c.script);
    EXPECT_EQ(reduced.scans, c.scans) << c.what;
    EXPECT_EQ(reduced.unsupported, c.unsupported) << c.what;
  }
}

// Each level is one entry list holding one entry, so `depth` equals the number of nested entries.
std::string nested(int depth) {
  std::string text = "<CheatTable>";
  for (int i = 0; i < depth; ++i) text += "<CheatEntries><CheatEntry>";
  for (int i = 0; i < depth; ++i) text += "</CheatEntry></CheatEntries>";
  return text + "</CheatTable>";
}

TEST(CheatTable, BadTablesAreRefusedWithTheirTexts) {
  // Entity a is ten characters and each later one repeats the one before it ten times, so j would
  // expand to 10^10 characters. The expected error points at offset 32, inside the declaration, so
  // the table is refused before any expansion.
  std::string bomb = "<?xml version=\"1.0\"?>\n<!DOCTYPE CheatTable [\n <!ENTITY a \"aaaaaaaaaa\">\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string refs;
    for (int i = 0; i < 10; ++i) refs += fmt::format("&{};", char(c - 1));
    bomb += fmt::format(" <!ENTITY {} \"{}\">\n", c, refs);
  }
  bomb += "]>\n<CheatTable><CheatEntries><CheatEntry><ID>&j;</ID></CheatEntry></CheatEntries></CheatTable>";
  const struct {
    std::string what, text, error;
  } cases[] = {
      {"not XML", "this is no table", "not a Cheat Engine table: No document element found at offset 16"},
      {"cut short", "<CheatTable><CheatEntries><CheatEntry><ID>1</ID>",
       "not a Cheat Engine table: Start-end tags mismatch at offset 47"},
      {"another root", "<CheatTables/>", "not a Cheat Engine table (no <CheatTable>)"},
      {"a declaration carrying an entity bomb", bomb,
       "not a Cheat Engine table: a document type declaration at offset 32"},
      {"too deep", nested(257), "not a Cheat Engine table: entries nest deeper than 256"},
  };
  for (const auto& c : cases) {
    const auto read = import_cheat_table("t.ct", c.text);
    ASSERT_TRUE(std::holds_alternative<std::string>(read)) << c.what;
    EXPECT_EQ(std::get<std::string>(read), c.error) << c.what;
  }
  // 256 levels is the deepest table accepted; together with the 257 case above this fixes the
  // limit from both sides.
  const auto deepest = import_cheat_table("t.ct", nested(256));
  ASSERT_TRUE(std::holds_alternative<CeTable>(deepest));
}

}  // namespace
}  // namespace tarnwick
