// The id-name scan of the game's GameData files, its keys against python3's
// FNV-1 64, the ravk.ini romfs line, the picker's filter, and the portraits.

#include "tarnwick/saves/save_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "qv-core/bytes.h"
#include "tarnwick/gamedata/known_dump.h"
#include "tarnwick/saves/portraits.h"
#include "tarnwick/saves/saves_state.h"
#include "tests/support/command_output.h"
#include "tests/support/nup_writer.h"
#include "tests/support/nx_writer.h"
#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using qv::test::command_output;
using qv::test::TempDir;
using qv::test::write_file;

// python3's key of each identifier: the low 32 bits of FNV-1 64.
std::vector<uint32_t> python_keys(const std::vector<std::string>& ids) {
  // Works by round trip: the identifiers go to a file, python3 hashes each line, and the printed
  // numbers are parsed back in the same order. Callers rely on that order, since key i belongs to
  // identifier i.
  TempDir dir;
  std::string lines;
  // Each identifier gets its own newline, so none may contain one. The script's [:-1] then drops
  // the empty piece after the last newline.
  for (const auto& id : ids) lines += id + "\n";
  write_file(dir / "ids", lines);
  // The backslashes pass through two readers: C++ turns four into two, and the shell's double
  // quotes turn two into one, so python3 sees b'\n'. The file is read as bytes so that UTF-8 names
  // hash byte by byte. Multiplying before the xor is what makes this FNV-1 and not FNV-1a, and the
  // modulo stands in for uint64_t wrap-around.
  const std::string out = command_output(fmt::format(
      "python3 -c \"import sys\n"
      "for line in open(sys.argv[1], 'rb').read().split(b'\\\\n')[:-1]:\n"
      "    h = 0xcbf29ce484222325\n"
      "    for b in line: h = ((h * 0x100000001b3) % 2**64) ^ b\n"
      "    print(h & 0xffffffff)\" '{}'",
      (dir / "ids").string()));
  std::vector<uint32_t> keys;
  // Only text ended by a newline is parsed. If python3 prints nothing, the result is empty, which
  // is why the caller checks the count before indexing.
  for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
    keys.push_back(static_cast<uint32_t>(std::stoul(out.substr(at, nl - at))));
  return keys;
}

TEST(SaveIdNames, ScanEdgeCasesAndPythonKeys) {
  QV_NEEDS_POSIX_TOOLS();
  // The prefix counts towards the length: 4 + 91 = 95 bytes and 4 + 92 = 96 bytes, one on each
  // side of the limit.
  const std::string long95 = "PID_" + std::string(91, 'x'), long96 = "PID_" + std::string(92, 'y');
  std::string file;
  file += "junkPID_A\x01";                       // five bytes: taken
  file += long95 + '\n' + long96 + '\t';       // 95 taken, 96 not
  file += "JID_Bad\xff\xfe\x02";                 // not UTF-8: skipped
  file += "IID_Sw\xc3\xb6rd\x1f";                // valid UTF-8 name
  // The explicit length is 11 characters plus the zero byte; without it the string would stop
  // before the zero and this name would run into the next one.
  file += std::string("PID_A_again\0", 12);      // ended by a zero byte
  // After "PID" the scan meets a second P where it wanted the underscore. It must try that P as a
  // new start, or the name is lost.
  file += "PIDPID_Overlap\x03";                  // the prefix found after a near miss
  // Must stay the last piece appended, as it has no end byte.
  file += "JID_Wizard";                          // runs to the end of the file
  SaveIdTables t;
  scan_id_names({reinterpret_cast<const uint8_t*>(file.data()), file.size()}, t);
  const std::vector<std::string> persons = {"PID_A", long95, "PID_A_again", "PID_Overlap"};
  // Positions matter below: 0 to 3 are the persons in the order of the list above, 4 is the class
  // and 5 the item.
  const auto keys = python_keys({"PID_A", long95, "PID_A_again", "PID_Overlap", "JID_Wizard", "IID_Sw\xc3\xb6rd"});
  ASSERT_EQ(keys.size(), 6u);
  // Four persons means the 96-byte name was dropped whole, not cut to 95 bytes and stored.
  EXPECT_EQ(t.persons.size(), 4u);
  // The key is taken over the whole identifier, while the stored name lacks its four-byte prefix.
  for (size_t i = 0; i < persons.size(); ++i) EXPECT_EQ(t.persons.at(keys[i]), persons[i].substr(4));
  EXPECT_EQ(t.classes, (SaveIdMap{{keys[4], "Wizard"}}));
  EXPECT_EQ(t.items, (SaveIdMap{{keys[5], "Sw\xc3\xb6rd"}}));
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(save_id_key(i < 4 ? persons[i] : i == 4 ? "JID_Wizard" : "IID_Sw\xc3\xb6rd"), keys[i]);
}

TEST(SaveIdNames, GameDataFolderFilesAndRavkIni) {
  QV_NEEDS_POSIX_TOOLS();
  struct Ini {
    std::string text;
    std::optional<std::string> want;
  };
  // The rows cover a CRLF ending, a missing or doubled equals sign, spaces inside a path (kept)
  // and around it (trimmed), two romfs lines (the first wins) and a commented line (ignored).
  const std::vector<Ini> inis = {
      {"romfs = D:\\dump\\romfs\n", "D:\\dump\\romfs"},
      {"romfs=D:\\dump\\romfs\r\n", "D:\\dump\\romfs"},
      {"[game]\n  romfs D:\\dump\\romfs  \n", "D:\\dump\\romfs"},
      {"romfs==D:\\x\n", "D:\\x"},
      {"   romfs   =   /a b/c  \nromfs = /second\n", "/a b/c"},
      {"# romfs = no\nother = 1\n", std::nullopt},
  };
  for (const Ini& c : inis) EXPECT_EQ(ravk_ini_romfs(c.text), c.want) << c.text;

  TempDir dir;
  const fs::path data = dir / "data", romfs = dir / "dump" / "romfs";
  write_file(romfs / "GameData" / "a.bin", std::string("PID_First\x01", 10));
  // PID_First is repeated from a.bin on purpose: one identifier in two files must give one entry.
  // The length 22 also takes in the literal's own closing zero byte.
  write_file(romfs / "GameData" / "b.bin", std::string("PID_First\x02PID_Second\x01", 22));
  write_file(romfs / "GameData" / "c.BIN", std::string("PID_Upper\x01", 10));
  write_file(romfs / "GameData" / "sub" / "d.bin", std::string("PID_Deep\x01", 9));
  write_file(data / "play" / "ravk.ini", fmt::format("[paths]\n romfs = {}\n", romfs.string()));
  ASSERT_EQ(find_game_data_folder(data, std::nullopt), romfs / "GameData");
  const SaveIdTables t = scan_game_data_names(romfs / "GameData");
  EXPECT_EQ(t.persons.size(), 2u);  // c.BIN and sub/ are not read
  EXPECT_EQ(t.persons.at(save_id_key("PID_Second")), "Second");
  EXPECT_FALSE(t.persons.contains(save_id_key("PID_Upper")));

  // The ini's folder must be a real folder; the game data's RomFS is the fallback.
  const fs::path linked = dir / "linked";
  fs::create_directories(linked);
  // The link leads to the same readable tables, so the nullopt below can only come from GameData
  // being a link, not from missing files.
  fs::create_directory_symlink(romfs / "GameData", linked / "GameData");
  write_file(data / "play" / "ravk.ini", fmt::format("romfs={}\n", linked.string()));
  EXPECT_EQ(find_game_data_folder(data, std::nullopt), std::nullopt);
  EXPECT_EQ(find_game_data_folder(data, romfs), romfs / "GameData");
  EXPECT_EQ(find_game_data_folder(std::nullopt, dir / "none"), std::nullopt);
}

// A view made from a literal ends at its first zero byte, so the tables built with this close
// their names with \x01 instead.
qv::Bytes text_bytes(std::string_view text) { return qv::Bytes(text.begin(), text.end()); }

TEST(SaveIdNames, PackagesAreReadInPlace) {
  TempDir dir;
  qv::test::NxSnapshotContents snap;
  // Only the first two files may count: the others lie in a subfolder, in another romfs folder or
  // outside romfs. person.bin also holds an IID_ name, since the prefix and not the file name
  // picks the table.
  snap.files = {
      {"romfs/GameData/person.bin", text_bytes("PID_Brannock\x01IID_Iron\x01")},
      {"romfs/GameData/job.bin", text_bytes("JID_Knight\x01"), qv::test::NxCodec::Raw},
      {"romfs/GameData/sub/deep.bin", text_bytes("PID_Deep\x01")},
      {"romfs/Other/other.bin", text_bytes("PID_Other\x01")},
      {"exefs/main.bin", text_bytes("PID_Code\x01")},
  };
  qv::test::NxApplicationContents app;
  app.snapshots.push_back(std::move(snap));
  qv::test::NxArchiveContents contents;
  contents.applications.push_back(std::move(app));
  const fs::path nx = dir / "game.nx";
  qv::test::write_nx(contents).save(nx);
  auto t = scan_package_names(nx);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->persons.size(), 1u);
  EXPECT_EQ(t->persons.at(save_id_key("PID_Brannock")), "Brannock");
  EXPECT_EQ(t->classes.at(save_id_key("JID_Knight")), "Knight");
  EXPECT_EQ(t->items.at(save_id_key("IID_Iron")), "Iron");

  // A .nup: the update's tables and the base game's.
  qv::test::NupEntryContents base, update;
  base.romfs = {{"GameData/person.bin", text_bytes("PID_Base\x01")},
                {"Other/x.bin", text_bytes("PID_Other\x01")}};
  update.kind = 1;
  update.version = 65536;
  update.romfs = {{"GameData/person.bin", text_bytes("PID_Update\x01"), false}};
  const fs::path nup = dir / "game.nup";
  qv::test::write_nup({base, update}).save(nup);
  auto u = scan_package_names(nup);
  ASSERT_TRUE(u) << u.error().text();
  // Both entries carry GameData/person.bin, yet the update's file does not hide the base game's:
  // the names of both are merged.
  EXPECT_EQ(u->persons.size(), 2u);
  EXPECT_TRUE(u->persons.contains(save_id_key("PID_Update")));
  EXPECT_TRUE(u->persons.contains(save_id_key("PID_Base")));

  // The package is the source when no GameData folder is found; a changed
  // package or ravk.ini changes its stamp.
  const fs::path data = dir / "data";
  // The data folder does not exist yet, so there is no ravk.ini to read, and the .nup given as the
  // RomFS is no folder with GameData in it. That leaves the package.
  const auto source = find_game_data_names(data, nup, nup);
  ASSERT_TRUE(source);
  EXPECT_TRUE(source->package);
  EXPECT_EQ(source->path, nup);
  EXPECT_EQ(scan_game_data_names(source).persons, u->persons);
  EXPECT_EQ(find_game_data_names(data, nup, nup), source);
  // This ini names no romfs, so the package stays the source; the result must differ all the same.
  write_file(data / "play" / "ravk.ini", "[paths]\n");
  EXPECT_NE(find_game_data_names(data, nup, nup), source);
  qv::test::write_nup({base}).save(nup);
  const auto again = find_game_data_names(data, nup, nup);
  ASSERT_TRUE(again);
  EXPECT_NE(again->stamp, source->stamp);
  EXPECT_EQ(scan_game_data_names(again).persons.size(), 1u);
  EXPECT_EQ(find_game_data_names(data, std::nullopt, std::nullopt), std::nullopt);
  // An absent source gives empty tables, not an error. The optional is spelled out because the
  // function also takes a path.
  EXPECT_TRUE(scan_game_data_names(std::optional<GameDataNamesSource>{}).persons.empty());
}

// With no tested dump built in, a .nx of two applications is read from the
// game's own, as Game Setup picks it, whatever its place in the archive.
TEST(SaveIdNames, TwoApplicationNxIsReadFromTheGame) {
  TempDir dir;
  const auto app_with = [](uint64_t id, std::string_view table) {
    qv::test::NxApplicationContents app;
    app.id = id;
    app.program_ids = {id};
    qv::test::NxSnapshotContents snap;
    snap.files = {{"romfs/GameData/person.bin", text_bytes(table)}};
    app.snapshots.push_back(std::move(snap));
    return app;
  };
  qv::test::NxArchiveContents contents;
  // The stranger comes first, so a reader that simply took the first application would fail here.
  contents.applications.push_back(app_with(0x0100000000AB0000, "PID_Stranger\x01"));
  contents.applications.push_back(app_with(kSupportedProgramId, "PID_Brannock\x01"));
  const fs::path nx = dir / "two.nx";
  qv::test::write_nx(contents).save(nx);
  auto t = scan_package_names(nx);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->persons, (SaveIdMap{{save_id_key("PID_Brannock"), "Brannock"}}));

  // Taking the game out leaves two strangers. The scan must then report an error and not fall back
  // to either.
  contents.applications.pop_back();
  contents.applications.push_back(app_with(0x0100000000CD0000, "PID_Other\x01"));
  qv::test::write_nx(contents).save(nx);
  auto none = scan_package_names(nx);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), nx.string() + " holds no application for this game");
}

TEST(SaveIdNames, FirstFileInListingOrderWins) {
  QV_NEEDS_POSIX_TOOLS();
  // Two identifiers with one key (the key keeps 32 bits, so a few ten
  // thousand names meet one): whichever file the listing gives first names it.
  std::unordered_map<uint32_t, std::string> seen;
  std::string a, b;
  for (int i = 0; a.empty(); ++i) {
    std::string id = fmt::format("PID_{}", i);
    // try_emplace keeps the earlier entry when the key is taken, so on a clash it->second is the
    // first identifier and id the second. Filling a ends the loop.
    auto [it, fresh] = seen.try_emplace(save_id_key(id), id);
    if (!fresh) a = it->second, b = id;
  }
  TempDir dir;
  write_file(dir / "x.bin", a + '\x01');
  write_file(dir / "y.bin", b + '\x01');
  // python3's scandir walks the folder in the order the system lists it, as ours does.
  const std::string first = command_output(fmt::format(
      "python3 -c \"import os,sys; print([e.name for e in os.scandir(sys.argv[1])][0])\" '{}'", dir.path().string()));
  const SaveIdTables t = scan_game_data_names(dir.path());
  // One entry from two different names confirms that they share a key.
  ASSERT_EQ(t.persons.size(), 1u);
  EXPECT_EQ(t.persons.begin()->second, (first == "x.bin\n" ? a : b).substr(4)) << first;
}

TEST(SaveIdNames, PickerFilter) {
  const SaveIdMap table = {{1, "Sword"}, {2, "Short Sword"}, {3, "S word"}, {4, "\u00c9p\u00e9e"}};
  const auto matches = [&](std::string_view q) {
    std::vector<uint32_t> keys;
    // The iterator is the cursor between calls: next_matching_name has to move it past each match,
    // or the loop would not end.
    auto it = table.begin();
    while (auto m = next_matching_name(it, table.end(), q)) keys.push_back(m->first);
    // Sorted so that the expected lists do not depend on the order of the map.
    std::ranges::sort(keys);
    return keys;
  };
  EXPECT_EQ(matches(""), (std::vector<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(matches("sword"), (std::vector<uint32_t>{1, 2}));  // not "S word"
  // A small é finds the capital É, so case is folded beyond ASCII.
  EXPECT_EQ(matches("\u00e9p"), (std::vector<uint32_t>{4}));
  EXPECT_EQ(matches("axe"), (std::vector<uint32_t>{}));
}

TEST(Portraits, TableMatchAndProfileChoice) {
  for (const auto& row : kPortraits) {
    const auto p = match_portrait(row.key);
    ASSERT_TRUE(p) << row.key;
    // The PNG signature, then IHDR: 80 x 80, 8 bits, colour type 6 (RGBA).
    ASSERT_GT(p->png.size(), 33u) << row.key;
    EXPECT_EQ(p->png[1], 'P');
    // PNG stores numbers big-endian, so the little-endian load is swapped: bytes 00 00 00 50 load
    // as 0x50000000 and swap to 0x50, which is 80. Width is at 16, after the 8-byte signature and
    // the chunk's length and type; height follows at 20.
    EXPECT_EQ(std::byteswap(qv::load_le<uint32_t>(p->png.data() + 16)), 80u);
    EXPECT_EQ(std::byteswap(qv::load_le<uint32_t>(p->png.data() + 20)), 80u);
    EXPECT_EQ(p->png[24], 8);
    EXPECT_EQ(p->png[25], 6);
  }
  struct Match {
    std::string text;
    std::optional<std::string_view> key;
  };
  // The whole text must equal a key, ignoring ASCII case: a trailing space, a mere beginning or an
  // accented letter is no match.
  for (const Match& c : std::vector<Match>{{"ZELPH", "zelph"}, {"Gorvix", "gorvix"}, {"zelph ", std::nullopt},
                                           {"zel", std::nullopt}, {"Z\u00c9LPH", std::nullopt}})
    EXPECT_EQ(match_portrait(c.text) ? std::optional(match_portrait(c.text)->key) : std::nullopt, c.key) << c.text;

  const auto card = [](std::string name, std::optional<std::string> character) {
    ProfileCard c;
    c.profile.name = std::move(name);
    c.slots.character = std::move(character);
    return c;
  };
  // Keyed by profile name. The value may differ in case from the portrait's key: "Mirquel" comes
  // back as "mirquel".
  std::map<std::string, std::string, std::less<>> choices = {{"Chosen", "Mirquel"}, {"Odd", "nobody"}};
  struct Pick {
    ProfileCard card;
    std::optional<std::string> want;
  };
  // The order tried is the stored choice, then the character from the slots, then a portrait name
  // anywhere in the profile's name. Unlike match_portrait, that last step accepts text around the
  // name.
  const std::vector<Pick> picks = {
      {card("Chosen", "zelph"), "mirquel"},         // a choice beats the slots
      {card("Odd", "zelph"), "zelph"},              // a choice naming no portrait is ignored
      {card("BRANNOCK run two", std::nullopt), "brannock"},
      {card("ゼルフの旅", std::nullopt), "zelph"},  // katakana inside a longer name
      {card("gorvix and zelph", std::nullopt), "gorvix"},
      {card("Nobody", std::nullopt), std::nullopt},
  };
  for (const Pick& p : picks) EXPECT_EQ(portrait_for_profile(choices, p.card), p.want) << p.card.profile.name;
}

}  // namespace
}  // namespace tarnwick
