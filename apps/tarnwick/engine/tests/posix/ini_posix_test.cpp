// The ini model against outside tools: diff shows that an edit touches only
// its line, and configparser reads what parse_ini reads.

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "qv-core/json.h"
#include "tarnwick/engine/ini.h"
#include "tests/support/command_output.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;
using qv::test::command_output;
using qv::test::TempDir;
using qv::test::write_file;
namespace fs = std::filesystem;

using Map = std::map<std::string, std::string>;
// Sorting into a map makes the comparison with configparser's values independent of the order in
// which parse_ini returns them.
Map ini_sorted(const IniValues& v) { return Map(v.begin(), v.end()); }

const std::string kIniBom = "\xEF\xBB\xBF";
// The two editors differ in what the cases below expect. Merge replaces the first matching line,
// adds a key at the top of its section and puts a blank line before a new section. Set also drops
// later duplicates, adds at the end of the section's first occurrence and appends a section
// without a blank line.
enum class IniEditor { Merge, Set };

// A text with everything a user's file holds. Each edit, diffed against the
// input without its carriage returns, shows only the edited or added lines.
TEST(IniEditors, RoundTripsTouchOnlyTheEditedLine) {
  const std::string rich = kIniBom +
                           "; written by hand\r\n"
                           "loose = before any header\r\n"
                           "\r\n"
                           "[display]\r\n"
                           "  width = 1280   ; indented\r\n"
                           "height=720\r\n"
                           "# height = 1\r\n"
                           "unknown_key = keep me\r\n"
                           "\r\n"
                           "[Unknown Section]\r\n"
                           "a = 1\r\n"
                           "a = 2\r\n"
                           "[display]\r\n"
                           "width = 999\r\n"
                           "plain line\r\n"
                           "[pad]\r\n"
                           "deadzone = 0.15";  // no final line break
  struct Case {
    const char* what;
    IniEditor editor;
    std::string section, key, value;
    // "<" marks a line of the input and ">" one of the result. The indented width therefore reads
    // "<   width": one blank from diff and two from the line itself.
    std::vector<std::string> diff;  // the lines diff shows, changed and added
  };
  const Case cases[] = {
      {"merge replaces the first width", IniEditor::Merge, "display", "width", "1920",
       {"<   width = 1280   ; indented", "> width = 1920"}},
      {"merge adds a key at the top of display", IniEditor::Merge, "display", "vsync", "1", {"> vsync = 1"}},
      {"merge appends a section", IniEditor::Merge, "audio", "volume", "1.00", {"> ", "> [audio]", "> volume = 1.00"}},
      {"set replaces a duplicate's first line and drops the second", IniEditor::Set, "Unknown Section", "a", "9",
       {"< a = 1", "< a = 2", "> a = 9"}},
      {"set adds at the end of the first display", IniEditor::Set, "display", "vsync", "1", {"> vsync = 1"}},
      {"set appends a section", IniEditor::Set, "engine", "carried_by", "0.1.40",
       {"> [engine]", "> carried_by = 0.1.40"}},
  };
  TempDir dir;
  std::string input = rich;
  // The editors are expected to write plain line feeds. Were the carriage returns kept here, diff
  // would report nearly every line as changed.
  std::erase(input, '\r');
  write_file(dir / "in.ini", input + "\n");  // the final line feed the editors add
  for (const auto& c : cases) {
    // Both editors get the text with its carriage returns and byte order mark. in.ini keeps the
    // mark, so an editor that lost it would show the first line as changed.
    const std::string out = c.editor == IniEditor::Merge ? merge_ini_key(rich, c.section, c.key, c.value)
                                                      : set_ini_key(rich, c.section, c.key, c.value);
    write_file(dir / "out.ini", out);
    std::vector<std::string> shown;
    // diff also prints positions such as "5c5" and the "---" separator; only the text lines are
    // kept.
    for (auto& line : collect_lines(command_output(fmt::format("diff '{}' '{}'", (dir / "in.ini").string(),
                                                               (dir / "out.ini").string()))))
      if (line.starts_with("< ") || line.starts_with("> ")) shown.push_back(line);
    // Both lists are sorted, so the comparison is over which lines changed, whatever order diff
    // shows them in.
    std::sort(shown.begin(), shown.end());
    auto want = c.diff;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(shown, want) << c.what << "\n" << out;
  }
}

TEST(ParseIni, ReadsWhatConfigparserReads) {
  // The 500 passed to the script is the number of texts required below, so a short answer cannot
  // pass unnoticed.
  const std::string json = command_output(
      fmt::format("python3 '{}/apps/tarnwick/engine/tests/ini_texts.py' 20261216 500", QV_SOURCE_DIR));
  auto doc = qv::json::parse(json);
  ASSERT_TRUE(doc) << json.substr(0, 200);
  ASSERT_EQ(doc->items().size(), 500u);
  size_t checked_keys = 0;
  for (const auto& c : doc->items()) {
    Map want;
    // The script sends each text along with the values it must yield; copied into a map, they
    // compare directly with ini_sorted.
    for (const auto& m : c.find("values")->members()) want[m.key] = m.value.str();
    const std::string text = c.find("text")->str();
    EXPECT_EQ(ini_sorted(parse_ini(text)), want) << text;
    checked_keys += want.size();
  }
  // Over 500 texts this asks for more than four keys each on average; a parser and a generator
  // that both came up empty would otherwise agree.
  EXPECT_GT(checked_keys, 2000u);  // the texts hold keys, not only headers
}

}  // namespace
