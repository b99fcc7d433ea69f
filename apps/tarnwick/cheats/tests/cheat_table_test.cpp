#include "tarnwick/cheats/cheat_table.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "qv-platform/process.h"
#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

using Pattern = std::vector<std::optional<uint8_t>>;
constexpr std::nullopt_t any = std::nullopt;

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

std::string hex(std::string_view s) {
  std::string out;
  for (const unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// One line per entry, depth first: depth and the fields, each hex-coded.
void dump(const std::vector<CeEntry>& entries, int depth, std::string& out) {
  for (const auto& e : entries) {
    out += fmt::format("{} {} {} {} {} {} {}\n", depth, hex(e.id), hex(e.description), hex(e.address), e.value_type,
                       int(e.show_as_signed), int(e.group_header));
    dump(e.children, depth + 1, out);
  }
}

// The same dumps made by python3's xml.etree from the same texts, one block
// per file, each ending in a line "end".
std::vector<std::string> python_dumps(const std::vector<std::filesystem::path>& files) {
  static constexpr std::string_view kScript = R"(import sys, xml.etree.ElementTree as ET
WS = ''.join(map(chr, [9, 10, 11, 12, 13, 32, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B), 0x2028, 0x2029, 0x202F, 0x205F, 0x3000]))
TYPES = {'Byte': 0, '2 Bytes': 1, '4 Bytes': 2, '8 Bytes': 3, 'Float': 4, 'Double': 5}
def text(e, name):
    c = e.find(name)
    return (c.text or '') if c is not None else ''
def h(s):
    return s.encode('utf-8').hex()
def walk(parent, depth):
    entries = parent.find('CheatEntries')
    if entries is None:
        return
    for e in entries.findall('CheatEntry'):
        d = text(e, 'Description').strip(WS).strip('"')
        print(depth, h(text(e, 'ID')), h(d), h(text(e, 'Address').strip(WS)), TYPES.get(text(e, 'VariableType').strip(WS), 255),
              int(text(e, 'ShowAsSigned').strip(WS) == '1'), int(text(e, 'GroupHeader').strip(WS) == '1'))
        walk(e, depth + 1)
for f in sys.argv[1:]:
    walk(ET.parse(f).getroot(), 0)
    print('end')
)";
  qv::platform::ProcessOptions o;
  o.argv = {"python3", "-c", std::string(kScript)};
  for (const auto& f : files) o.argv.push_back(f.string());
  auto done = qv::platform::run(std::move(o));
  EXPECT_TRUE(done.has_value() && done->status.success());
  std::vector<std::string> out(1);
  if (done)
    for (const auto& line : done->lines) {
      if (line.text == "end") out.emplace_back();
      else out.back() += line.text + "\n";
    }
  return out;
}

TEST(CheatTable, TreesMatchPythonsReading) {
  const std::string_view corpus[] = {
      R"(<?xml version="1.0" encoding="utf-8"?>
<CheatTable CheatEngineTableVersion="42">
  <CheatEntries>
    <CheatEntry>
      <ID>0</ID>
      <Description>"Player "base""</Description>
      <VariableType>Auto Assembler Script</VariableType>
      <AssemblerScript>[ENABLE]
aobscan(player, 48 8B 05)
[DISABLE]
</AssemblerScript>
      <CheatEntries>
        <CheatEntry>
          <ID> 1 </ID>
          <Description>Gold</Description>
          <ShowAsSigned> 1 </ShowAsSigned>
          <VariableType> 4 Bytes </VariableType>
          <Address>+1C</Address>
          <CheatEntries>
            <CheatEntry><ID>2</ID><Description><![CDATA[Deep & "odd"]]></Description><VariableType>Double</VariableType><Address>player + 0x10</Address></CheatEntry>
          </CheatEntries>
          <CheatEntries>
            <CheatEntry><ID>ignored</ID></CheatEntry>
          </CheatEntries>
        </CheatEntry>
        <CheatEntry><ID>3</ID><GroupHeader>1</GroupHeader><Description><b>bold</b> text</Description></CheatEntry>
      </CheatEntries>
    </CheatEntry>
    <!-- a remark -->
    <Other><ID>not an entry</ID></Other>
    <CheatEntry><ID></ID><VariableType>String</VariableType><Address>&#x3000;7100001000&#x3000;</Address></CheatEntry>
    <CheatEntry/>
  </CheatEntries>
  <CheatEntries><CheatEntry><ID>second list</ID></CheatEntry></CheatEntries>
</CheatTable>
)",
      "<CheatTable>\r\n<CheatEntries>\r\n<CheatEntry>\r\n<ID>a\r\nb</ID>\r\n<Description>&lt;x&gt; &amp; &#65;</Description>\r\n"
      "<VariableType>Byte</VariableType></CheatEntry>\r\n<CheatEntry><VariableType>2 Bytes</VariableType><Description>"
      "\xC2\xA0\"\"\xC2\xA0</Description></CheatEntry><CheatEntry><VariableType>8 Bytes</VariableType></CheatEntry>"
      "<CheatEntry><VariableType>Float</VariableType><ShowAsSigned>0</ShowAsSigned></CheatEntry></CheatEntries>\r\n</CheatTable>",
      "<CheatTable/>",
  };
  qv::test::TempDir dir;
  std::vector<std::filesystem::path> files;
  for (const auto text : corpus) {
    files.push_back(dir / fmt::format("t{}.ct", files.size()));
    qv::test::write_file(files.back(), text);
  }
  const auto theirs = python_dumps(files);
  ASSERT_EQ(theirs.size(), std::size(corpus) + 1);
  for (size_t i = 0; i < std::size(corpus); ++i) {
    const auto read = import_cheat_table("t.ct", corpus[i]);
    ASSERT_TRUE(std::holds_alternative<CeTable>(read)) << std::get<std::string>(read);
    std::string ours;
    dump(std::get<CeTable>(read).entries, 0, ours);
    EXPECT_EQ(ours, theirs[i]) << corpus[i];
  }
  const auto first = std::get<CeTable>(import_cheat_table("Mine.ct", corpus[0]));
  EXPECT_EQ(first.title, "Mine.ct");
  ASSERT_EQ(first.entries.size(), 3u);
  EXPECT_EQ(first.entries[0].scans, (std::vector<AobScan>{{"player", Pattern{0x48, 0x8B, 0x05}}}));
  EXPECT_FALSE(first.entries[0].unsupported_script);
  EXPECT_EQ(first.entries[0].description, "Player \"base");
  EXPECT_TRUE(first.entries[0].children[0].scans.empty());
}

std::string nested(int depth) {
  std::string text = "<CheatTable>";
  for (int i = 0; i < depth; ++i) text += "<CheatEntries><CheatEntry>";
  for (int i = 0; i < depth; ++i) text += "</CheatEntry></CheatEntries>";
  return text + "</CheatTable>";
}

TEST(CheatTable, BadTablesAreRefusedWithTheirTexts) {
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
  const auto deepest = import_cheat_table("t.ct", nested(256));
  ASSERT_TRUE(std::holds_alternative<CeTable>(deepest));
}

}  // namespace
}  // namespace tarnwick
