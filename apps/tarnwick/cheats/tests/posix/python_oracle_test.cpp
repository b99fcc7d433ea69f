// The cheat files and tables read as python3 reads them: its json module
// for enabled.json and xml.etree for the tables' trees.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "qv-platform/process.h"
#include "tarnwick/cheats/cheat_table.h"
#include "tarnwick/cheats/enabled.h"
#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using Pattern = std::vector<std::optional<uint8_t>>;

// What python3's json makes of each enabled.json under the rules of the
// reader: one "name\tcode\tcode" line per member, sorted, or nothing; a
// line "end" after each file.
std::vector<std::string> python_enabled(const std::vector<fs::path>& files) {
  // One python3 run handles all the files. A failure to read, decode or parse, or a shape other
  // than an object of string lists, leaves only the "end" line, so a rejected file becomes an
  // empty block.
  static constexpr std::string_view kScript = R"(import json, sys
for f in sys.argv[1:]:
    try:
        data = json.loads(open(f, 'rb').read().decode('utf-8'))
        ok = isinstance(data, dict) and all(isinstance(v, list) and all(isinstance(s, str) for s in v) for v in data.values())
    except Exception:
        ok = False
    if ok:
        for k in sorted(data):
            sys.stdout.write('\t'.join([k] + data[k]) + '\n')
    print('end')
)";
  qv::platform::ProcessOptions o;
  o.argv = {"python3", "-c", std::string(kScript)};
  for (const auto& f : files) o.argv.push_back(f.string());
  auto done = qv::platform::run(std::move(o));
  EXPECT_TRUE(done.has_value());
  // Starts with one open block, and each "end" opens another: ten files give eleven blocks, the
  // last one empty. Callers check for that extra block to know python3 got through the whole list.
  std::vector<std::string> out(1);
  if (done)
    for (const auto& line : done->lines) {
      // A member named "end" with an empty list would print this same line, so the cases must not
      // hold one.
      if (line.text == "end") out.emplace_back();
      else out.back() += (out.back().empty() ? "" : "\n") + line.text;
    }
  return out;
}

// Gives the script's format: the first case becomes "b.txt", then a line with "my-codes.txt", "Max
// gold" and "Inf HP" parted by tabs. The script sorts its keys, so the map has to yield them in
// that order too.
std::string lines_of(const EnabledCheats& map) {
  std::string out;
  for (const auto& [k, names] : map) {
    if (!out.empty()) out += "\n";
    out += k;
    for (const auto& n : names) out += "\t" + n;
  }
  return out;
}

TEST(EnabledCheats, ReadsAsPythonJsonDoes) {
  const std::string_view cases[] = {
      R"({"my-codes.txt": ["Max gold", "Inf HP"], "b.txt": []})",
      R"({"a.txt": ["x"], "a.txt": ["y", "z"]})",  // a repeated key keeps the later value
      "{\"a.txt\": [\"\\u00e9t\\u00e9\"]}\r\n\t ",
      R"({"a.txt": ["x"]} trailing)",
      R"({"a.txt": ["x", 1]})",
      R"({"a.txt": "x"})",
      R"(["a.txt"])",
      "{\"a.txt\": [\"\xFF\"]}",  // not UTF-8
      "",
      R"({"a.txt": ["x"])",
  };
  qv::test::TempDir dir;
  std::vector<fs::path> files;
  for (const auto text : cases) {
    // The loader takes a folder, not a file, so each case gets its own, named by its index: 0, 1,
    // 2 and so on.
    files.push_back(dir / fmt::format("{}", files.size()) / "enabled.json");
    qv::test::write_file(files.back(), text);
  }
  const auto theirs = python_enabled(files);
  ASSERT_EQ(theirs.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(lines_of(load_enabled_cheats(files[i].parent_path())), theirs[i]) << cases[i];
  // Without this, two readers that both rejected everything would agree on empty blocks and pass.
  EXPECT_FALSE(theirs[0].empty());
  EXPECT_TRUE(load_enabled_cheats(dir / "missing").empty());
}

// Hex keeps spaces, line breaks and quotes in a field from upsetting the line format. The loop
// variable is unsigned so that bytes from 0x80 up give two digits.
std::string hex(std::string_view s) {
  std::string out;
  for (const unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// One line per entry, depth first: depth and the fields, each hex-coded.
void dump(const std::vector<CeEntry>& entries, int depth, std::string& out) {
  for (const auto& e : entries) {
    // The order of fields must match the script's print call. The flags are cast to int because
    // Python prints them as 0 or 1.
    out += fmt::format("{} {} {} {} {} {} {}\n", depth, hex(e.id), hex(e.description), hex(e.address), e.value_type,
                       int(e.show_as_signed), int(e.group_header));
    dump(e.children, depth + 1, out);
  }
}

// The same dumps made by python3's xml.etree from the same texts, one block
// per file, each ending in a line "end".
std::vector<std::string> python_dumps(const std::vector<std::filesystem::path>& files) {
  // `find` takes the first direct child, so a second CheatEntries list under one parent is
  // ignored. `c.text` stops at the first nested element: a description of <b>bold</b> text reads
  // as empty. The ID keeps its outer spaces, while the other fields are stripped of WS; the
  // description then loses its outer quotes as well. A type not in TYPES, such as String, gives
  // 255.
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
      // Entry lines begin with a depth number, so none can be taken for this marker.
      if (line.text == "end") out.emplace_back();
      else out.back() += line.text + "\n";
    }
  return out;
}

TEST(CheatTable, TreesMatchPythonsReading) {
  // The first text covers nesting, CDATA, a comment, a foreign element, second lists and wide
  // spaces around an address. The next has CRLF line ends, which XML parsers turn into LF, so its
  // first ID is "a", LF, "b"; its description of two quotes between no-break spaces comes out
  // empty only if the spaces go before the quotes. The last has no list at all and must give an
  // empty dump.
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
    // The import yields a table or a string; the string is fetched only when this check fails.
    ASSERT_TRUE(std::holds_alternative<CeTable>(read)) << std::get<std::string>(read);
    std::string ours;
    dump(std::get<CeTable>(read).entries, 0, ours);
    EXPECT_EQ(ours, theirs[i]) << corpus[i];
  }
  // The dump leaves out the title, the scans and the script flag, so these are checked directly on
  // the first text.
  const auto first = std::get<CeTable>(import_cheat_table("Mine.ct", corpus[0]));
  EXPECT_EQ(first.title, "Mine.ct");
  // The outer entry, the one with an empty ID and the bare <CheatEntry/>; the Other element and
  // the second list add none.
  ASSERT_EQ(first.entries.size(), 3u);
  EXPECT_EQ(first.entries[0].scans, (std::vector<AobScan>{{"player", Pattern{0x48, 0x8B, 0x05}}}));
  EXPECT_FALSE(first.entries[0].unsupported_script);
  // All quotes at both ends go, two of them at the tail, while the one before "base" stays.
  EXPECT_EQ(first.entries[0].description, "Player \"base");
  // The scan belongs to the entry that holds the script and is not passed down to its children.
  EXPECT_TRUE(first.entries[0].children[0].scans.empty());
}

}  // namespace
}  // namespace tarnwick
