// The ini model: parser and readers on one line rule, the two editors with
// the differences callers see, round trips that touch nothing but the edited
// line (posix/: diffs and configparser).

#include <map>

#include <gtest/gtest.h>

#include "tarnwick/engine/ini.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;
using qv::test::read_file_text;
using qv::test::TempDir;
using qv::test::write_file;
namespace fs = std::filesystem;

using Map = std::map<std::string, std::string>;
// Copies the values into an ordered map so that comparisons and failure messages do not depend on
// the order in which IniValues yields them.
Map sorted(const IniValues& v) { return Map(v.begin(), v.end()); }

const std::string kBom = "\xEF\xBB\xBF";

// A line feed ends a line instead of separating two, so "a\n" is one line and "a\n\n" is two. One
// carriage return directly before the line feed goes with it: "a\r\r\nb" keeps the first of its
// two. Blanks and tabs stay for the callers to trim.
TEST(CollectLines, SplitsAtLineFeeds) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\n", {"a", ""}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r", {"a\r"}},  // a carriage return without a line feed stays
      {"a\r\r\nb", {"a\r", "b"}},
      {" x \n\ty", {" x ", "\ty"}},
  };
  for (const auto& c : cases) EXPECT_EQ(collect_lines(c.text), c.lines) << c.text;
}

// Every edge case of parse_ini, the dialect points configparser reads
// otherwise included.
TEST(ParseIni, EdgeCases) {
  struct Case {
    const char* what;
    std::string text;
    // Keys are the section, a dot and the key name, with ASCII letters lower-cased. A key outside
    // a named section keeps the dot, as in ".width".
    Map values;
  };
  // A line that is neither a header nor has an equals sign is dropped without an error: "k: v"
  // gives nothing, while "k:x = 1" gives the key "k:x". The split is at the first equals sign, so
  // "K=V=W" has the value "V=W".
  const Case cases[] = {
      {"CRLF, case folded in names only", "[Display]\r\nWidth = 1920\r\n", {{"display.width", "1920"}}},
      {"keys before a header, last wins", "width = 1\n[display]\nwidth = 2\nwidth = 3\n",
       {{".width", "1"}, {"display.width", "3"}}},
      {"comments and lines without =", "[s]\n  # x = 1\n; x = 1\nplain words\n", {}},
      {"an unclosed header is a key", "[s]\n[sec = 1\n", {{"s.[sec", "1"}}},
      {"no inline comments", "[display]\nwidth = 1920 ; px\n", {{"display.width", "1920 ; px"}}},
      {"an empty key", "[display]\n= x\n", {{"display.", "x"}}},
      {"value case kept, first = splits", "[A]\nK=V=W\n", {{"a.k", "V=W"}}},
      {"header blanks and case", "[ Display ]\nW = 1\n", {{"display.w", "1"}}},
      {"indented continuation is no value", "[a]\nk = 1\n  more\n  n = 2\n", {{"a.k", "1"}, {"a.n", "2"}}},
      {"colon is no delimiter", "[a]\nk: v\nk:x = 1\n", {{"a.k:x", "1"}}},
      {"Unicode blanks trimmed", "[a]\n\u00a0k\u2003=\u3000v\u00a0\n", {{"a.k", "v"}}},
      {"a byte-order mark hides no header", kBom + "[display]\nwidth = 1\n", {{"display.width", "1"}}},
      {"non-ASCII letters keep their case", "[\u00c9t\u00c9]\n\u00c9 = 1\n", {{"\u00c9t\u00c9.\u00c9", "1"}}},
      {"an empty header", "[]\nk = 1\n", {{".k", "1"}}},
      {"a lone carriage return stays in the line", "[a]\nk = 1\rj = 2", {{"a.k", "1\rj = 2"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(sorted(parse_ini(c.text)), c.values) << c.what;
}

// read_ini_value and parse_ini give different answers for the same file. The single-value reader
// stops at the first match and cuts the value at a semicolon; the parser keeps the last duplicate
// and the whole value.
TEST(ReadIni, FileAndValueReaders) {
  TempDir dir;
  const fs::path ini = dir / "controls.ini";
  // The display section comes back in several spellings and mode is set three times, so the value
  // returned tells which line was used.
  write_file(ini, kBom +
                      "top = 0\n[display]\nmode = borderless ; changed in game\nw = 1 # not a comment\n"
                      "[[fps]]\nshow = 1\n[ display ]\nmode = spaced\n[Display\nextra = 2\n[display]\nmode = second\n");
  struct Case {
    std::string section, key;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"display", "mode", "borderless"},  // cut at ';', the first match wins
      {"DISPLAY", "MODE", "borderless"},
      {"display", "w", "1 # not a comment"},
      {"fps", "show", "1"},           // brackets stripped however many
      {"display", "extra", "2"},      // no closing bracket needed
      {"", "top", std::nullopt},      // lines before the first header never match
      {"audio", "volume", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_ini_value(ini, c.section, c.key), c.value) << c.section << "." << c.key;
  // The last of the three mode lines wins here, where read_ini_value gave "borderless" from the
  // first.
  EXPECT_EQ(parse_ini(read_file_text(ini)).at("display.mode"), "second");
  EXPECT_EQ(read_ini_file(ini).at("display.mode"), "second");

  // Missing and not UTF-8: nothing, reported nowhere.
  write_file(dir / "bad.ini", std::string("[display]\nmode = \xff\n"));
  // The third path is the folder itself, which has to come out like a missing file instead of
  // throwing.
  for (const fs::path& p : {dir / "missing.ini", dir / "bad.ini", fs::path(dir.path())}) {
    EXPECT_TRUE(read_ini_file(p).empty()) << p;
    EXPECT_EQ(read_ini_value(p, "display", "mode"), std::nullopt) << p;
  }
}

// Picks the function a case goes through: merge_ini_key or set_ini_key.
enum class Editor { Merge, Set };
// One edit and the complete text it has to produce, so a change to any other line or line ending
// fails the case.
struct EditCase {
  const char* what;
  Editor editor;
  std::string text, section, key, value, result;
};

// The editors differ in where a missing key goes: merge puts it right below the header, set at the
// end of the section's first occurrence, after any trailing blank line. For a key that occurs
// twice, merge replaces the first line and keeps the rest, while set also removes the later ones,
// even under a repeated header. A new section gets a blank line before it and a lower-case name
// from merge, but neither from set.
TEST(IniEditors, EdgeCasesAndTheirDifferences) {
  // Merge treats spaced headers in two ways. Looking for an existing key it accepts "[ Display ]"
  // as display, so width = 1 there becomes width = 2. Looking for a place to insert it does not,
  // so a missing width gets a new "[display]" section at the end. Set does not accept the spaced
  // header for either purpose.
  const EditCase cases[] = {
      // merge_ini_key
      {"merge into nothing", Editor::Merge, "", "display", "width", "1920", "[display]\nwidth = 1920\n"},
      {"merge: new keys at the top of the section", Editor::Merge, "[upscale]\nquality = native\nmode = off\n",
       "upscale", "scene_scale", "100", "[upscale]\nscene_scale = 100\nquality = native\nmode = off\n"},
      {"merge: a new section after a blank line", Editor::Merge, "[a]\nx = 1", "b", "y", "2",
       "[a]\nx = 1\n\n[b]\ny = 2\n"},
      {"merge: no second blank line", Editor::Merge, "[a]\nx = 1\n\n", "b", "y", "2", "[a]\nx = 1\n\n[b]\ny = 2\n"},
      {"merge: indentation and comment go", Editor::Merge, "[Display]\n  Width=1280 ; old\n", "display", "width",
       "1920", "[Display]\nwidth = 1920\n"},
      {"merge: a spaced header is found for the key only", Editor::Merge, "[ Display ]\nx = 1\n", "display",
       "width", "1920", "[ Display ]\nx = 1\n\n[display]\nwidth = 1920\n"},
      {"merge: a spaced header's key is replaced", Editor::Merge, "[ Display ]\nwidth = 1\n", "display", "width",
       "2", "[ Display ]\nwidth = 2\n"},
      {"merge: only the first duplicate", Editor::Merge, "[a]\nk = 1\nk = 2\n[a]\nk = 3\n", "a", "k", "9",
       "[a]\nk = 9\nk = 2\n[a]\nk = 3\n"},
      {"merge: a bare key is not the key", Editor::Merge, "[a]\nk\n", "a", "k", "1", "[a]\nk = 1\nk\n"},
      {"merge: the section name is lower-cased", Editor::Merge, "[x]\n", "Display", "W", "1",
       "[x]\n\n[display]\nW = 1\n"},
      {"merge: CRLF becomes LF", Editor::Merge, "[o]\r\na = 1\r\n[d]\r\nw = 1\r\n", "d", "w", "2",
       "[o]\na = 1\n[d]\nw = 2\n"},
      {"merge: a byte-order mark stays in front", Editor::Merge, kBom + "[display]\nwidth = 1\n", "display",
       "width", "2", kBom + "[display]\nwidth = 2\n"},
      {"merge: the mark stays when the first line is replaced", Editor::Merge, kBom + "width = 1\n", "", "width",
       "2", kBom + "width = 2\n"},
      // set_ini_key
      {"set: later duplicates go", Editor::Set, "[engine]\nbuilt_by = 2\ncarried_by = a\ncarried_by = b\n",
       "engine", "carried_by", "X", "[engine]\nbuilt_by = 2\ncarried_by = X\n"},
      {"set: after the section's trailing blank", Editor::Set, "[engine]\nbuilt_by = 1\n\n[fs]\nmods = m\n",
       "engine", "carried_by", "X", "[engine]\nbuilt_by = 1\n\ncarried_by = X\n[fs]\nmods = m\n"},
      {"set: a new section straight after", Editor::Set, "[fs]\nmods = m", "engine", "carried_by", "X",
       "[fs]\nmods = m\n[engine]\ncarried_by = X\n"},
      {"set: end of the first occurrence, later one cleaned", Editor::Set,
       "[engine]\na = 1\n[fs]\n[engine]\ncarried_by = old\n", "engine", "carried_by", "X",
       "[engine]\na = 1\ncarried_by = X\n[fs]\n[engine]\n"},
      {"set: a bare key is the key", Editor::Set, "[a]\n  k  \n", "a", "k", "1", "[a]\nk = 1\n"},
      {"set: a spaced header does not match", Editor::Set, "[ fs ]\nk = 1\n", "fs", "k", "2",
       "[ fs ]\nk = 1\n[fs]\nk = 2\n"},
      {"set: header case ignored, name kept as written", Editor::Set, "[FS]\nk = 1\n", "fs", "K", "2",
       "[FS]\nK = 2\n"},
      {"set: the section as the caller writes it", Editor::Set, "", "Engine", "k", "1", "[Engine]\nk = 1\n"},
      {"set: CRLF becomes LF", Editor::Set, "[fs]\r\nk = 1\r\n[o]\r\nx = 1\r\n", "fs", "k", "2",
       "[fs]\nk = 2\n[o]\nx = 1\n"},
      {"set: a byte-order mark stays in front", Editor::Set, kBom + "[fs]\nk = 1\n", "fs", "k", "2",
       kBom + "[fs]\nk = 2\n"},
  };
  for (const auto& c : cases) {
    // Both editors take the text and return a new one, so nothing here touches a file.
    const std::string got = c.editor == Editor::Merge ? merge_ini_key(c.text, c.section, c.key, c.value)
                                                      : set_ini_key(c.text, c.section, c.key, c.value);
    EXPECT_EQ(got, c.result) << c.what;
  }
  // Both spellings of the spaced header read back as one section.
  EXPECT_EQ(sorted(parse_ini("[ Display ]\nx = 1\n\n[display]\nwidth = 1920\n")),
            (Map{{"display.x", "1"}, {"display.width", "1920"}}));
}

// Removal compares the whole value, so a line the game or the user has changed stays. In this text
// "width = 1920" goes from both spellings of the display section, "Width=1920 ; game" stays
// because its value includes the comment, and the audio section is not touched.
TEST(IniEditors, RemoveOnlyWhileTheLineHoldsTheValue) {
  const std::string text = "[display]\r\nwidth = 1920\r\nWidth=1920 ; game\r\n[ Display ]\r\nwidth = 1920\r\n"
                           "[audio]\r\nwidth = 1920\r\n";
  EXPECT_EQ(remove_ini_key(text, "display", "width", "1920"),
            "[display]\nWidth=1920 ; game\n[ Display ]\n[audio]\nwidth = 1920\n");
  // No line holds 1280, so all of them stay, but CRLF still becomes LF: the result can differ from
  // the input even when nothing was removed.
  EXPECT_EQ(remove_ini_key(text, "display", "width", "1280"),
            "[display]\nwidth = 1920\nWidth=1920 ; game\n[ Display ]\nwidth = 1920\n[audio]\nwidth = 1920\n");
  // An empty section name means the lines before the first header. The byte-order mark does not
  // belong to the first line, so it outlives that line's removal.
  EXPECT_EQ(remove_ini_key(kBom + "k = 1\nj = 2\n", "", "k", "1"), kBom + "j = 2\n");
  // The header stays even when its last key is gone.
  EXPECT_EQ(remove_ini_key("[a]\nk = 1\n", "a", "k", "1"), "[a]\n");
}

}  // namespace
