// The Cheats page as a user meets it, over a cheats folder made here: the
// folder load, switches and enabled.json, publishing, "Add codes", the
// dialogs and the opener, the units panel's adoption, publishing and
// pruning, and the table values' texts, parsing and removal.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "qv-core/bytes.h"
#include "qv-platform/process.h"
#include "tarnwick/pages/cheat_table_panel.h"
#include "apps/tarnwick/pages/tests/cheats_host.h"
#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using gui::Role;
using test::CheatsHost;

// Exercises the Cheats page from files on disk to the state that the cheat thread reads. A test
// writes files into the host's folder and draws frames, in which the page loads them, saves
// enabled.json and publishes the switched-on codes and unit cheats into the shared LiveCheats. The
// results are then read from three places: the access tree, cheats_view and that shared state,
// whose mutex must be released again before the next frame publishes. Node pointers belong to the
// frame they were found in, so nodes are looked up again after each action. Naming, parsing and
// restart rules are tested directly on their functions.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  qv::test::write_file(path, std::string(text));
}
// An unreadable file gives a marker text instead of an error, so a comparison fails with a message
// that shows the file was not there.
std::string read(const fs::path& path) {
  auto bytes = qv::read_file(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<missing>";
}

// A name in braces is a master code and one in square brackets a code with a switch of its own.
// This file and kCodesB share the name "code" on purpose, to show that switches belong to a file
// and not to a name.
constexpr std::string_view kCodesA = "{Master}\n04000000 00000010 00000001\n[code]\n04000000 00000014 00000004\n"
                                     "[other]\n04000000 00000018 00000008 00000000\n";
constexpr std::string_view kCodesB = "[code]\n04000000 00000020 00000002\n";
constexpr std::string_view kTable =
    "<CheatTable><CheatEntries><CheatEntry><ID>1</ID><Description>\"Gold\"</Description>"
    "<VariableType>4 Bytes</VariableType><Address>7800000000</Address></CheatEntry></CheatEntries></CheatTable>";

#ifndef _WIN32
// python3's json module reads the file as it was written.
std::string python_json(const fs::path& file) {
  // The path is passed as an argument of its own, so no quoting is needed. The items are sorted
  // before printing, which makes the result independent of the order of keys in the file.
  qv::platform::ProcessOptions o;
  o.argv = {"python3", "-c",
            "import json,sys; d=json.load(open(sys.argv[1])); print(sorted((k, v) for k, v in d.items()))",
            file.string()};
  auto done = qv::platform::run(std::move(o));
  return done && done->status.success() ? done->text(qv::platform::Stream::Stdout) : "<failed>";
}
#endif

// The folder mixes good files, a broken one, wrong extensions and a directory, and the test then
// follows one switch on and off again. Saving writes a list for each text file on the page, the
// broken one included, while the table gets none. Publishing sends the master code along only
// while a code of its file is on.
TEST(CheatsPage, LoadsTheFolderInByteOrderAndSwitchesCodesPerFile) {
  CheatsHost h;
  write(h.folder / "b.txt", kCodesB);
  write(h.folder / "C.CT", kTable);
  write(h.folder / "A.txt", kCodesA);
  write(h.folder / ".txt", kCodesB);   // no extension
  write(h.folder / "notes.md", "x");  // another extension
  write(h.folder / "bad.txt", "zz\n");
  fs::create_directories(h.folder / "sub.txt");  // cannot be read
  h.frame();
  h.frame();

  std::vector<std::string> files;
  for (const auto& f : h.app.cheats_view.cheat_files) files.push_back(f.name);
  // Byte order puts capitals before small letters, so A comes before b, and "b.txt" before
  // "bad.txt" because a dot sorts below the letter a. The broken file stays listed with its error,
  // while the directory is left out.
  EXPECT_EQ(files, (std::vector<std::string>{"A.txt", "b.txt", "bad.txt"}));
  ASSERT_EQ(h.app.cheats_view.ce_tables.size(), 1u);
  EXPECT_TRUE(h.has(Role::Section, "C.CT"));
  EXPECT_TRUE(h.has(Role::Label, "Could not read it"));
  EXPECT_TRUE(h.has(Role::Label, "Game not running"));
  EXPECT_TRUE(h.has(Role::Badge, "master"));
  EXPECT_FALSE(fs::exists(h.folder / "enabled.json"));  // opening the page writes nothing

  // Nothing switched on: nothing published, not even the master code.
  EXPECT_TRUE(h.state().codes.empty());
  const auto switches = h.all(Role::Switch, "code");
  ASSERT_EQ(switches.size(), 2u);  // A's and b's
  // These pointers belong to the frame before the click. Acting on one draws new frames, so the
  // switches are looked up again below.
  h.act(switches[0]);
#ifndef _WIN32  // python3 reads the file back
  EXPECT_EQ(python_json(h.folder / "enabled.json"), "[('A.txt', ['code']), ('b.txt', []), ('bad.txt', [])]");
#endif
  EXPECT_EQ(h.all(Role::Switch, "code")[0]->value, "on");
  EXPECT_EQ(h.all(Role::Switch, "code")[1]->value, "off");  // the lists are per file
  {
    std::lock_guard lock(h.state().mutex);
    // The two codes are the master and "code"; "other" stays out, as its switch is off.
    ASSERT_EQ(h.state().codes.size(), 2u);
    EXPECT_TRUE(h.state().codes[0].master);
    EXPECT_EQ(h.state().codes[1].name, "code");
    EXPECT_EQ(h.state().codes[1].words, (std::vector<uint32_t>{0x04000000, 0x14, 4}));
  }
  EXPECT_TRUE(h.has(Role::Label, "Game not running"));  // published all the same

  h.act(h.all(Role::Switch, "code")[0]);
#ifndef _WIN32  // python3 reads the file back
  EXPECT_EQ(python_json(h.folder / "enabled.json"), "[('A.txt', []), ('b.txt', []), ('bad.txt', [])]");
#endif
  // With the last code of the file off, its master code is withdrawn as well.
  EXPECT_TRUE(h.state().codes.empty());
}

// The folder's totals, beside each file's cap: files past them are not read
// and the page names each with its reason. Sparse files: the disk holds none
// of their bytes.
TEST(CheatsPage, FilesPastTheFolderTotalsAreNamedNotRead) {
  CheatsHost h;
  // Growing an empty file sets its size without writing data, which keeps the test quick and small
  // on disk.
  const auto sparse = [&](const char* name, uint64_t size) {
    write(h.folder / name, "");
    fs::resize_file(h.folder / name, size);
  };
  sparse("a.txt", 20u << 20);
  sparse("b.txt", 20u << 20);
  std::string table = "<CheatTable><CheatEntries>";
  // The loop includes the limit itself, so the table holds one entry too many.
  for (uint64_t i = 0; i <= kCheatFolderEntryLimit; ++i)
    table += fmt::format("<CheatEntry><ID>{}</ID><Description>\"v\"</Description></CheatEntry>", i);
  write(h.folder / "big.ct", table + "</CheatEntries></CheatTable>");
  // Files are taken in name order: a and b bring 40 MiB, and another 30 would make 70, past the 64
  // allowed.
  sparse("c.txt", 30u << 20);  // 20 + 20 + the table + 30 passes the bytes in all
  // One byte past the cap for a single file is enough to be refused for its own size, whatever the
  // total.
  sparse("huge.txt", kCheatFileLimit + 1);
  write(h.folder / "small.ct", kTable);
  h.frame();

  const std::vector<std::string>& skipped = h.app.cheats_view.skipped_cheat_files;
  ASSERT_EQ(skipped.size(), 3u) << fmt::format("{}", fmt::join(skipped, "\n"));
  EXPECT_EQ(skipped[0], fmt::format("big.ct: the cheat files together pass {} entries; this one is not read",
                                    kCheatFolderEntryLimit));
  EXPECT_EQ(skipped[1], "c.txt: the cheat files together pass 64 MiB; this one is not read");
  // Just the name at the start is compared, as the rest of this reason is not under test.
  EXPECT_TRUE(skipped[2].starts_with("huge.txt: ")) << skipped[2];
  EXPECT_TRUE(h.has(Role::Label, "3 files not read"));
  // A skipped file uses up nothing: had the entries of big.ct or the 30 MiB of c.txt been counted,
  // small.ct would have been refused too.
  ASSERT_EQ(h.app.cheats_view.ce_tables.size(), 1u) << "what fits is still read";
  EXPECT_EQ(h.app.cheats_view.ce_tables[0].path.filename(), "small.ct");
}

#ifndef _WIN32
// Links in the cheats folder are read only where they lead to inside it: one
// to a text outside (by a full or a relative path) is named and not listed,
// so it has no card and no "Edit file"; one to a text of the folder is.
TEST(CheatsPage, LinksOutOfTheFolderAreNamedNotListed) {
  CheatsHost h;
  write(h.folder / "A.txt", kCodesA);
  // This folder lies beside the cheats folder, so the relative link below reaches it by one step
  // up.
  const fs::path outside = h.folder.parent_path() / "elsewhere";
  write(outside / "secret.txt", "[secret]\n04000000 00000030 00000003\n");
  write(outside / "secret.ct", kTable);
  fs::create_symlink(outside / "secret.txt", h.folder / "out.txt");
  fs::create_symlink("../elsewhere/secret.txt", h.folder / "relative.txt");
  fs::create_symlink(outside / "secret.ct", h.folder / "out.ct");
  fs::create_symlink("A.txt", h.folder / "same.txt");
  h.frame();
  h.frame();

  std::vector<std::string> files;
  for (const auto& f : h.app.cheats_view.cheat_files) files.push_back(f.name);
  EXPECT_EQ(files, (std::vector<std::string>{"A.txt", "same.txt"}));
  EXPECT_TRUE(h.app.cheats_view.ce_tables.empty());
  // The reasons come in name order too, with "out.ct" before "out.txt".
  EXPECT_EQ(h.app.cheats_view.skipped_cheat_files,
            (std::vector<std::string>{"out.ct: a link out of the cheats folder, not followed",
                                      "out.txt: a link out of the cheats folder, not followed",
                                      "relative.txt: a link out of the cheats folder, not followed"}));
  EXPECT_FALSE(h.has(Role::Section, "out.txt"));
  EXPECT_FALSE(h.has(Role::Switch, "secret"));
  // The link inside the folder counts as a file of its own, so the same code shows up once for
  // each name.
  EXPECT_EQ(h.all(Role::Switch, "code").size(), 2u);  // A's and its link's
}
#endif

// Rows out of sight are not drawn but keep their place: what follows the
// codes lies where it lies when every row is drawn.
// Rows out of sight are not drawn but keep their place, and stand in the
// access tree where they would be: a switch far below a 900-point screen
// shows its state and takes a request.
TEST(CheatsPage, RowsOutOfSightKeepTheirPlace) {
  std::string text = "{Master}\n1\n";
  for (int i = 0; i < 300; ++i) text += fmt::format("[Code {}]\n04000000 00000010 00000001\n", i);
  float tops[2], switch_tops[2];
  for (int tall = 0; tall < 2; ++tall) {
    CheatsHost h;
    // The host starts out 4000 points tall, so the height has to be set before the first frame.
    h.host->resize(1440, tall ? 16000 : 900);
    write(h.folder / "many.txt", text);
    h.frame();
    h.frame();
    h.frame();
    tops[tall] = h.node(Role::Label, "Add codes")->rect.top;
    const gui::AccessNode* far = h.node(Role::Switch, "Code 299");
    ASSERT_NE(far, nullptr) << "tall " << tall;
    EXPECT_EQ(far->value, "off");
    switch_tops[tall] = far->rect.top;
    EXPECT_TRUE(h.has(Role::Switch, "Code 0"));
    // The request is tried on the short screen alone, since on the tall one the switch is in view
    // and a click could reach it.
    if (tall) continue;
    h.request(far);  // out of sight: no pointer reaches it, the access tree does
    EXPECT_EQ(h.app.cheats_view.enabled_cheats["many.txt"], std::vector<std::string>{"Code 299"});
    EXPECT_EQ(h.node(Role::Switch, "Code 299")->value, "on");
  }
  EXPECT_GT(tops[0], 5000);  // far below a 900-point screen
  EXPECT_FLOAT_EQ(tops[0], tops[1]);
  // The tolerance allows for the hidden row's node not having the exact rect of a drawn switch.
  EXPECT_NEAR(switch_tops[0], switch_tops[1], 22.0f);  // the hidden row's node is where its switch would be
}

// A table of 30,000 rows draws only the rows in view, keeps the space of
// the rest, and scrolled to its end draws the rows there; a field in view
// still takes typing.
TEST(CheatsPage, ALargeTableDrawsOnlyTheRowsInView) {
  constexpr int kRows = 30'000;
  std::string table = "<CheatTable><CheatEntries>";
  for (int i = 0; i < kRows; ++i)
    table += fmt::format("<CheatEntry><ID>{}</ID><Description>Value {}</Description><VariableType>4 Bytes"
                         "</VariableType><Address>{:X}</Address></CheatEntry>",
                         i + 1, i, 0x7800000000 + 4 * i);
  CheatsHost h;
  h.host->resize(1440, 900);
  write(h.folder / "Big.CT", table + "</CheatEntries></CheatTable>");
  // A table this large may take more than one frame to arrive, so frames are drawn until it is
  // there, for at most ten seconds.
  ASSERT_TRUE(h.frames_until([&] { return h.app.cheats_view.ce_tables.size() == 1; }));
  h.frame();
  h.frame();
  // The row number is read back from the label: "Value 12" without its first six characters is 12.
  const auto drawn = [&] {
    std::vector<int> rows;
    for (const auto& n : h.nodes())
      if (n.role == Role::Label && n.name.starts_with("Value ")) rows.push_back(std::stoi(n.name.substr(6)));
    return rows;
  };
  const std::vector<int> first = drawn();
  ASSERT_FALSE(first.empty());
  // The bound is loose but far from 30,000: it allows what fits into 900 points with some rows to
  // spare.
  EXPECT_LT(first.size(), 80u);
  EXPECT_EQ(first.front(), 0);
  const gui::AccessNode* remove = h.node(Role::Button, "Remove table");
  ASSERT_NE(remove, nullptr);
  // At 15 points or more for each row, the button after the table must lie below 450,000 points.
  EXPECT_GT(remove->rect.top, kRows * 15.0f);  // the undrawn rows keep their space

  // The wheel acts on the window under the pointer, so the pointer is first placed inside the
  // page.
  h.host->move_mouse(700, 450);
  // A negative value scrolls down, and the amount is chosen to run past the end, where the scroll
  // position stops.
  h.host->scroll_wheel(-float(kRows));
  h.frame();
  h.frame();
  const std::vector<int> last = drawn();
  ASSERT_FALSE(last.empty());
  EXPECT_LT(last.size(), 80u);
  EXPECT_EQ(last.back(), kRows - 1);
  EXPECT_TRUE(h.has(Role::Button, "Remove table"));
}

TEST(CheatsPage, FileExtensionsAndPublishingRules) {
  // The extension is what follows the last dot, in small letters. A name that is just a dot and a
  // word has none, and neither has one that ends in a dot.
  const struct {
    std::string_view name, extension;
  } names[] = {{"A.txt", "txt"}, {"x.TXT", "txt"}, {".txt", ""}, {"..", ""}, {"plain", ""},
               {"t.Ct", "ct"},   {"a.b.ct", "ct"}, {"x.", ""}};
  for (const auto& n : names) EXPECT_EQ(cheat_file_extension(fs::path("/f") / n.name), n.extension) << n.name;

  const CheatCode master{"M", {1}, true}, one{"one", {2}, false}, two{"two", {3}, false};
  // The first file holds "one" twice, so the cases also show what happens to codes that share a
  // name.
  const std::vector<CheatFile> files = {{"a.txt", "", {one, master, two, one}, {}}, {"b.txt", "", {master, two}, {}}};
  // The codes follow the order of the file and not of the switch list: {"two", "one"} gives one,
  // two, one after the master, and both codes of the same name are sent. A file with an empty list
  // adds nothing, but a list whose name matches no code still brings the master along.
  const struct {
    std::string_view what;
    EnabledCheats enabled;
    std::vector<CheatCode> codes;
  } cases[] = {
      {"nothing on", {}, {}},
      {"an empty list adds nothing", {{"a.txt", {}}, {"b.txt", {}}}, {}},
      {"masters first, then in file order", {{"a.txt", {"two", "one"}}}, {master, one, two, one}},
      {"names are case-sensitive", {{"a.txt", {"ONE"}}}, {master}},
      {"per file", {{"b.txt", {"two"}}}, {master, two}},
  };
  for (const auto& c : cases) EXPECT_EQ(published_codes(files, c.enabled), c.codes) << c.what;

  // The exact text is fixed here: two spaces for each level, one name to a line, and an empty list
  // kept on the line of its key.
  EXPECT_EQ(enabled_json_text({}), "{}");
  EXPECT_EQ(enabled_json_text({{"a.txt", {"x", "y"}}, {"b.txt", {}}}),
            "{\n  \"a.txt\": [\n    \"x\",\n    \"y\"\n  ],\n  \"b.txt\": []\n}");
}

TEST(CheatsPage, SwitchedOnCodesApplyWithoutThePage) {
  // Frames of another page: only the shell's per-frame step touches the cheats.
  CheatsHost h(CheatsHost::Body([](LauncherApp& a, const Palette&, WidgetServices&) { keep_cheats_applied(a); }));
  write(h.folder / "A.txt", kCodesA);
  // The first frame loads the folder and finds nothing switched on, so it has no reason to start
  // the live state.
  h.frame();
  EXPECT_FALSE(h.app.cheats_view.live_cheats);  // nothing on: no thread for it
  EXPECT_TRUE(h.app.cheats_view.cheats_loaded);

  write(h.folder / "enabled.json", R"({"A.txt": ["code"]})");
  // Clearing the flag makes the next frame read the folder again, and with it the enabled.json
  // written just above.
  h.app.cheats_view.cheats_loaded = false;  // as at start-up
  h.frame();
  ASSERT_TRUE(h.app.cheats_view.live_cheats);
  std::vector<std::string> names;
  {
    // The lock ends with this block. The next frame publishes into the same state, and a lock
    // still held by this thread would block it.
    std::lock_guard lock(h.state().mutex);
    for (const CheatCode& c : h.state().codes) names.push_back(c.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Master", "code"}));

  // Switched-on unit cheats are published too.
  h.app.cheats_view.found_units = {0x1000, 0x2000};
  h.app.cheats_view.unit_switches[0x2000] = {.infinite_hp = true};
  h.frame();
  std::lock_guard lock(h.state().mutex);
  EXPECT_EQ(h.state().unit_cheats, (std::vector<UnitCheat>{{0x2000, true, false, false}}));
}

TEST(CheatsPage, ARestartedGameKeepsUnitsAndHoldsTableValuesAgainOnceFound) {
  CheatsState s;
  s.found_units = {0x1000};
  s.unit_switches[0x1000] = {.max_stats = true};
  LoadedTable& t = s.ce_tables.emplace_back();
  // The script's search finds the symbol "gold", and its child's address is written relative to
  // it. With the symbol at 0x5000 the child "gold+8" lies at 0x5008.
  CeEntry script{.id = "1", .description = "Find gold", .address = {}, .scans = {AobScan{"gold", {0x11, 0x22}}}, .children = {}};
  script.children.push_back(CeEntry{.id = "2", .description = "Gold", .address = "gold+8", .scans = {}, .children = {}, .value_type = kType4Bytes});
  t.entries.push_back(script);
  t.entries.push_back(CeEntry{.id = "3", .description = "Loose", .address = "elsewhere", .scans = {}, .children = {}, .value_type = kTypeByte});
  t.symbols["gold"] = 0x5000;
  t.found_scripts.insert("1");
  t.frozen_values["2"] = {0x5008, {9, 0, 0, 0}};
  EXPECT_EQ(table_entry_address(t, "2"), 0x5008u);
  EXPECT_EQ(no_address_text(t, "2"), "switch on the entry above");
  EXPECT_EQ(no_address_text(t, "3"), "switch on the script entry that finds its address");
  // The text depends on what the table offers. The same entry names a script to switch on while
  // the table has one, and here, in a table without scripts, it says that nothing finds the
  // address.
  LoadedTable bare;
  bare.entries.push_back(t.entries[1]);
  EXPECT_EQ(no_address_text(bare, "3"), "no address: nothing in this table finds it");

  // The two objects stand for two runs of the game. They are told apart as objects, so neither
  // needs a real process behind it.
  const GameProcess first(nullptr), second(nullptr);
  follow_game_identity(s, &first);
  EXPECT_EQ(t.frozen_values.size(), 1u);  // the first game seen changes nothing
  // A new game makes the found addresses worthless, so the symbol and the held value are dropped.
  // The value's bytes and the script's id are kept aside for a new search, while units and their
  // switches stay as they are.
  follow_game_identity(s, &second);
  EXPECT_EQ(s.found_units, (std::vector<uint64_t>{0x1000}));
  EXPECT_TRUE(s.unit_switches.at(0x1000).max_stats);
  EXPECT_TRUE(t.symbols.empty());
  EXPECT_TRUE(t.frozen_values.empty());
  EXPECT_EQ(t.searches_to_resume, (std::set<std::string, std::less<>>{"1"}));
  EXPECT_EQ(t.frozen_to_restore.at("2"), (std::vector<uint8_t>{9, 0, 0, 0}));
  // Values waiting to be held again do not turn the cheats off: the state still counts as on
  // during the restart.
  EXPECT_TRUE(any_cheat_on(s));

  // The search of the new game lands elsewhere: the value is held there.
  SearchSlot slot;
  // The test takes the place of the step that starts the search: it clears the waiting list and
  // enters a running search with the same id.
  t.searches_to_resume.clear();
  t.pending_searches.insert_or_assign("1", slot);
  t.resumed_searches.insert("1");
  // The slot has no result yet, so this call must leave the search and the saved bytes alone.
  resume_table_searches(t, nullptr);
  EXPECT_TRUE(t.frozen_values.empty());  // still searching
  // The map holds a copy of the slot, yet the result set here reaches it, because copies share
  // their state.
  slot.set(std::vector<SymbolMatch>{{"gold", 0x9000}});
  resume_table_searches(t, nullptr);
  EXPECT_TRUE(t.found_scripts.contains("1"));
  // The address is worked out afresh from the new symbol, 0x9000 + 8, and the saved bytes 9, 0, 0,
  // 0 are held there.
  EXPECT_EQ(t.frozen_values.at("2"), (FreezeWrite{0x9008, {9, 0, 0, 0}}));
  EXPECT_TRUE(t.frozen_to_restore.empty());
  EXPECT_TRUE(t.resumed_searches.empty());

  // Stop all lets go of everything.
  qv::test::TempDir dir;
  s.enabled_cheats["A.txt"] = {"code"};
  stop_all_cheats(s, dir.path());
  EXPECT_FALSE(any_cheat_on(s));
  // The file keeps its key with an empty list, so stopping switches codes off without dropping the
  // file from the record.
  EXPECT_EQ(read(dir / "enabled.json"), "{\n  \"A.txt\": []\n}");
}

TEST(CheatsPage, AddWritesSafeNamesAndKeepsWhatTheFileHeld) {
  qv::test::TempDir dir;
  // Blanks at the ends are cut, and a name with nothing left becomes "codes". Characters a file
  // name cannot hold turn into underscores one by one, so "a<b>:c" gives a_b__c. The slashes in
  // "x/../y" are replaced too, which keeps the target directly inside the folder. Windows device
  // names get an underscore, in capitals or small letters.
  const struct {
    std::string_view typed, file;
  } names[] = {{"", "codes.txt"},   {"  ", "codes.txt"}, {" my codes ", "my codes.txt"}, {"a<b>:c", "a_b__c.txt"},
               {"CON", "CON_.txt"}, {"nul", "nul_.txt"}, {"a.", "a.txt"},              {"x/../y", "x_.._y.txt"}};
  for (const auto& n : names) EXPECT_EQ(add_codes_target(dir.path(), n.typed), dir.path() / n.file) << n.typed;

  // The blank line and spaces around the paste are cut before writing, and one line feed ends it.
  const std::string paste = "\n [Gold]\n04000000 00000010 00000001 \n";
  // A line feed is added between the old text and the new when the old text lacks one, so that the
  // pasted name starts on its own line. The old bytes are not decoded, which is why invalid UTF-8
  // comes through unchanged.
  const struct {
    std::string_view what;
    std::optional<std::string> before;
    std::string after;
  } files[] = {
      {"new file: no blank line first", std::nullopt, "[Gold]\n04000000 00000010 00000001\n"},
      {"empty file", "", "[Gold]\n04000000 00000010 00000001\n"},
      {"no line feed at its end", "[A]\n1", "[A]\n1\n[Gold]\n04000000 00000010 00000001\n"},
      {"a line feed at its end", "[A]\n1\n", "[A]\n1\n[Gold]\n04000000 00000010 00000001\n"},
      {"not valid UTF-8: its bytes kept", std::string("[\xff\xfe]\n1"), "[\xff\xfe]\n1\n[Gold]\n04000000 00000010 00000001\n"},
  };
  for (const auto& f : files) {
    const fs::path target = dir.path() / "f.txt";
    // The same path serves each case, so the file left by the previous one is removed to make "new
    // file" true.
    fs::remove(target);
    if (f.before) write(target, *f.before);
    // No value means success; a failure returns its message.
    EXPECT_EQ(append_cheat_codes(target, paste), std::nullopt) << f.what;
    EXPECT_EQ(read(target), f.after) << f.what;
  }
  // A folder where the file goes: the error names it, nothing is lost.
  fs::create_directories(dir.path() / "taken.txt" / "inside");
  const auto error = append_cheat_codes(dir.path() / "taken.txt", paste);
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->starts_with(fmt::format("Could not write {}: ", (dir.path() / "taken.txt").string()))) << *error;
  EXPECT_TRUE(fs::exists(dir.path() / "taken.txt" / "inside"));
}

TEST(CheatsPage, AddCodesThroughTheFields) {
  CheatsHost h;
  h.frame();
  // The button follows the state of the paste: it is off for an empty one and for one with an
  // error, and the error is shown only once there is text.
  const auto* add = h.node(Role::Button, "Add");
  ASSERT_NE(add, nullptr);
  EXPECT_FALSE(add->enabled);  // an empty paste: no error, nothing to add
  EXPECT_FALSE(h.has(Role::Label, "line 1: code before any [name]"));

  h.type_into(Role::TextArea, "Codes to add", "04000000 00000010 00000001");
  EXPECT_TRUE(h.has(Role::Label, "line 1: code before any [name]"));
  EXPECT_FALSE(h.node(Role::Button, "Add")->enabled);
  // The error is drawn in the palette's Error colour.
  const auto* error = h.node(Role::Label, "line 1: code before any [name]");
  // The access tree holds no colours, so the drawn vertices are searched for one of this colour
  // inside the label's rect.
  const ImU32 want = ui::im(palette_for(h.app.config.theme).error);
  bool red = false;
  const ImDrawData* data = h.host->draw_data();
  for (int i = 0; i < data->CmdListsCount; ++i)
    for (const ImDrawVert& v : data->CmdLists[i]->VtxBuffer)
      if (v.col == want && v.pos.x >= error->rect.left && v.pos.x <= error->rect.right &&
          v.pos.y >= error->rect.top && v.pos.y <= error->rect.bottom)
        red = true;
  EXPECT_TRUE(red);

  // A focused ImGui field works on its own copy of the text and would write it over a value set
  // from outside, so the focus must move before the paste is replaced.
  h.type_into(Role::TextField, "File name", "my:codes");  // the paste field gives up its focus
  h.app.cheats_view.cheat_paste = "[Max gold]\n04000000 00000010 00000001";
  h.frame();
  EXPECT_TRUE(h.node(Role::Button, "Add")->enabled);
  h.act(h.node(Role::Button, "Add"));
  const fs::path target = h.folder / "my_codes.txt";
  // The file name typed as "my:codes" has lost its colon on disk, while the field keeps it.
  EXPECT_EQ(read(target), "[Max gold]\n04000000 00000010 00000001\n");
  EXPECT_EQ(h.toasts(), std::vector<std::string>{fmt::format("Added to {}", target.string())});
  EXPECT_EQ(h.app.cheats_view.cheat_paste, "");
  EXPECT_EQ(h.app.cheats_view.cheat_file_name, "my:codes");  // kept as typed
  ASSERT_EQ(h.app.cheats_view.cheat_files.size(), 1u);        // read again
  EXPECT_EQ(h.app.cheats_view.cheat_files[0].name, "my_codes.txt");
}

TEST(CheatsPage, DialogsAndTheOpenerTakeWholeAbsolutePaths) {
  QV_NEEDS_STAND_IN_TOOLS();
  CheatsHost h;
  h.stand_in("xdg-open");
  // The name starts with a dash and holds a space and a semicolon. It must arrive as one argument,
  // and as a full path it cannot be taken for an option.
  const fs::path odd = h.folder / "-x b;c.txt";
  write(odd, "[A]\n1\n");
  h.frame();
  h.act(h.node(Role::Button, "Edit file"));
  h.act(h.node(Role::Button, "Open cheats folder"));
  auto runs = h.wait_for_runs(2);
  ASSERT_EQ(runs.size(), 2u);
  // Two detached programs may record in either order. Sorted by arguments, the folder comes first,
  // because its path is the beginning of the file's path.
  std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.argv < b.argv; });
  EXPECT_EQ(runs[0].argv, (std::vector<std::string>{"xdg-open", h.folder.string()}));
  EXPECT_EQ(runs[1].argv, (std::vector<std::string>{"xdg-open", odd.string()}));

  // The import dialog: a chosen file is copied in; a cancelled one does nothing.
  qv::test::TempDir elsewhere;
  write(elsewhere / "gold.txt", "[Gold]\n1\n");
  h.stand_in("zenity", (elsewhere / "gold.txt").string() + "\n");
  h.act(h.node(Role::Button, "Import .txt…"));
  EXPECT_EQ(read(h.folder / "gold.txt"), "[Gold]\n1\n");
  EXPECT_EQ(h.toasts().back(), "Imported the cheat file");
  // An exit code of 1 with no output is a cancelled dialog; the toast count below shows that
  // nothing was reported for it.
  h.stand_in("zenity", "", 1);
  h.act(h.node(Role::Button, "Import .txt…"));
  EXPECT_EQ(h.toasts().size(), 1u);

  write(elsewhere / "Table.CT", kTable);
  write(elsewhere / "nope.ct", "<CheatTables/>");
  h.stand_in("zenity", (elsewhere / "nope.ct").string() + "\n");
  h.act(h.node(Role::Button, "Load table…"));
  // The file is checked before it is copied, so a refused table leaves nothing in the folder.
  EXPECT_EQ(h.toasts().back(), "not a Cheat Engine table (no <CheatTable>)");
  EXPECT_FALSE(fs::exists(h.folder / "nope.ct"));
  h.stand_in("zenity", (elsewhere / "Table.CT").string() + "\n");
  h.act(h.node(Role::Button, "Load table…"));
  EXPECT_EQ(h.toasts().back(), "Loaded the table");
  EXPECT_TRUE(h.has(Role::Section, "Table.CT"));
  // Four dialogs were opened: two imports, one of them cancelled, and then two tables. Indexes 0
  // and 3 thus pick one of each kind.
  std::vector<std::string> filters;
  for (const auto& r : h.runs())
    if (r.program == "zenity") filters.push_back(r.argv.back());
  ASSERT_GE(filters.size(), 4u);
  EXPECT_EQ(filters[0], "--file-filter=Atmosphere cheats | *.txt");
  EXPECT_EQ(filters[3], "--file-filter=Cheat Engine table | *.CT *.ct");
}

TEST(CheatsPage, RemoveTableMovesItAsideWithoutReplacing) {
  CheatsHost h;
  write(h.folder / "Cheats.ct", kTable);
  // The first name for a removed table is already taken, so the move has to choose the next one,
  // which counts from 2.
  write(h.folder / "Cheats.CT.removed", "older");
  h.frame();
  h.act(h.node(Role::Button, "Remove table"));
  EXPECT_FALSE(fs::exists(h.folder / "Cheats.ct"));
  EXPECT_EQ(read(h.folder / "Cheats.CT.removed"), "older");
  EXPECT_EQ(read(h.folder / "Cheats (2).CT.removed"), kTable);
  EXPECT_TRUE(h.app.cheats_view.ce_tables.empty());
  // The first try carries no number, and the ending is written as .CT.removed however the table
  // spelled it.
  EXPECT_EQ(removed_table_path("/c/T.CT"), fs::path("/c/T.CT.removed"));
  EXPECT_EQ(removed_table_path("/c/T.ct", 3), fs::path("/c/T (3).CT.removed"));
}

TEST(CheatsPage, ACheatThreadThatCannotStartIsToldOnceAVisit) {
  CheatsHost h;
  write(h.folder / "A.txt", kCodesA);
  // A code that is on from the start makes the page want the cheat thread in its first frame.
  write(h.folder / "enabled.json", "{\"A.txt\": [\"code\"]}");
  int starts = 0;
  // This replaces the host's own start function with one that fails and counts its calls.
  h.app.cheats_view.start_live = [&starts]() -> qv::Result<std::shared_ptr<LiveCheats>> {
    ++starts;
    return qv::fail(std::move(qv::Error("no threads left").context("starting the cheat thread")));
  };
  for (int i = 0; i < 4; ++i) h.frame();
  // Four frames on the same page give one toast, with the step put before the reason.
  EXPECT_EQ(h.toasts(), std::vector<std::string>{"starting the cheat thread: no threads left"});
  EXPECT_EQ(h.app.toasts.front().tone, Tone::Error);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(h.app.cheats_view.live_cheats, nullptr);  // nothing published
  // A frame that does not draw the page ends the visit, and with it the memory of the failed
  // start.
  h.host->frame([] {});                          // another page
  h.frame();
  EXPECT_EQ(starts, 2);  // the next visit tries again
  EXPECT_EQ(h.toasts().size(), 2u);
}

TEST(UnitCheatsPanel, AdoptsAtMostFortyAndPublishesWhatIsOn) {
  CheatsHost h(true);
  auto& s = h.app.cheats_view;
  s.found_units = {0x7800000000, 0x7800000100};
  // The first unit has one switch on and the second has a record with nothing on, which must not
  // be sent.
  s.unit_switches = {{0x7800000000, {true, false, false}}, {0x7800000100, {false, false, false}}};
  h.frame();
  EXPECT_EQ(h.state().unit_cheats, (std::vector<UnitCheat>{{0x7800000000, true, false, false}}));  // all off: not sent
  EXPECT_FALSE(h.has(Role::Grid, "Units"));  // no game: no grid
  EXPECT_TRUE(h.has(Role::Label, "Start the game first."));
  EXPECT_FALSE(h.node(Role::Button, "Find units")->enabled);

  // An empty slot changes nothing.
  s.unit_finder.emplace();
  h.frame();
  EXPECT_EQ(s.found_units.size(), 2u);
  EXPECT_TRUE(h.has(Role::Button, "Searching…"));
  // 41 found: the first 40 stay; a unit no longer found loses its switches in the same frame.
  std::vector<uint64_t> found;
  // The addresses start at the second unit, so the first is no longer among them and must lose its
  // switches. The last one, 0x7800002900, is number 41 and falls outside the limit.
  for (uint64_t i = 0; i < 41; ++i) found.push_back(0x7800000100 + 0x100 * i);
  s.unit_finder->set(found);
  h.frame();
  EXPECT_FALSE(s.unit_finder.has_value());
  EXPECT_EQ(s.found_units, std::vector<uint64_t>(found.begin(), found.begin() + 40));
  EXPECT_FALSE(s.unit_switches.contains(0x7800000000));
  // The unit that was switched on is gone from the published list in the very frame that took the
  // result, so nothing is written to its old address afterwards.
  EXPECT_TRUE(h.state().unit_cheats.empty());
  h.frame();
  EXPECT_TRUE(h.has(Role::Button, "Find units"));
}

TEST(UnitCheatsPanel, PrunesFreezesInsideUnitsAndShowsRefusedWrites) {
  CheatsHost h(true);
  // A unit's record covers 48 bytes from its address.
  const uint64_t u = 0x7800001000;
  h.app.cheats_view.found_units = {u};
  h.frame();
  {
    std::lock_guard lock(h.state().mutex);
    // The four writes sit on both sides of each edge: offsets 0 and 47 lie inside the record and
    // are removed, while -1 and 48 lie just outside and stay.
    h.state().freezes = {{u - 1, {1}}, {u, {2}}, {u + 47, {3}}, {u + 48, {4}}};
    h.state().refused_writes = 3;
  }
  h.frame();
  EXPECT_EQ(h.state().freezes, (std::vector<FreezeWrite>{{u - 1, {1}}, {u + 48, {4}}}));
  EXPECT_TRUE(h.has(Role::Label, "3 writes were refused by the game: the record may have moved (find units again)."));
}

TEST(CheatTablePanel, ValueTextsAndTypedValues) {
  using Bytes = std::vector<uint8_t>;
  // The bytes are in little-endian order, so 00 80 is 0x8000, which reads as -32768 when signed.
  // Floats are shown in plain decimals without an exponent, even 0.0000001, and whole ones without
  // a point.
  const struct {
    uint8_t type;
    bool is_signed;
    Bytes bytes;
    std::string_view text;
  } shown[] = {
      {kTypeByte, false, {0xFF}, "255"},
      {kTypeByte, true, {0xFF}, "-1"},
      {kTypeByte, true, {0x80}, "-128"},
      {kTypeByte, false, {0x80}, "128"},
      {kType2Bytes, true, {0x00, 0x80}, "-32768"},
      {kType4Bytes, false, {0xFF, 0xFF, 0xFF, 0xFF}, "4294967295"},
      {kType8Bytes, true, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "-1"},
      {kType8Bytes, false, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "18446744073709551615"},
      {kTypeFloat, false, {0x00, 0x00, 0xC0, 0x3F}, "1.5"},
      {kTypeFloat, false, {0x00, 0x00, 0xC8, 0x42}, "100"},
      {kTypeFloat, false, {0x95, 0xBF, 0xD6, 0x33}, "0.0000001"},
      {kTypeFloat, false, {0x00, 0x00, 0xC0, 0x7F}, "NaN"},
      {kTypeFloat, false, {0x00, 0x00, 0x80, 0x7F}, "inf"},
      {kTypeFloat, false, {0x00, 0x00, 0x80, 0xFF}, "-inf"},
      {kTypeDouble, false, {0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0xB9, 0x3F}, "0.1"},
  };
  for (const auto& s : shown) EXPECT_EQ(value_text(s.type, s.is_signed, s.bytes), s.text) << s.text;

  // Whole numbers are read in 128 bits and then cut to the type's size: 300 in one byte is 300 -
  // 256 = 44, and the largest 128-bit value leaves eight bytes of FF. A number past 128 bits is
  // refused, not cut. Hex needs a small x and takes no sign, and a second sign is refused for
  // whole numbers and floats alike.
  const struct {
    uint8_t type;
    std::string_view typed;
    std::optional<Bytes> bytes;
  } typed[] = {
      {kType2Bytes, "0x1F", Bytes{0x1F, 0x00}},
      {kType2Bytes, "0X1F", std::nullopt},
      {kType2Bytes, " 12 ", Bytes{12, 0}},
      {kTypeByte, "300", Bytes{44}},
      {kType4Bytes, "-1", Bytes{0xFF, 0xFF, 0xFF, 0xFF}},
      {kType4Bytes, "+7", Bytes{7, 0, 0, 0}},
      {kType4Bytes, "0x", std::nullopt},
      {kType4Bytes, "-0x1", std::nullopt},
      {kType4Bytes, "--1", std::nullopt},
      {kType4Bytes, "1 2", std::nullopt},
      {kType8Bytes, "170141183460469231731687303715884105727", Bytes(8, 0xFF)},
      {kType8Bytes, "-170141183460469231731687303715884105728", Bytes(8, 0)},
      {kType8Bytes, "170141183460469231731687303715884105728", std::nullopt},  // past 128 bits
      {kType8Bytes, "0x7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", Bytes(8, 0xFF)},
      {kType8Bytes, "0x80000000000000000000000000000000", std::nullopt},
      {kTypeFloat, "1.5", Bytes{0x00, 0x00, 0xC0, 0x3F}},
      {kTypeFloat, "+1.5e0", Bytes{0x00, 0x00, 0xC0, 0x3F}},
      {kTypeFloat, "-inf", Bytes{0x00, 0x00, 0x80, 0xFF}},
      {kTypeFloat, "Infinity", Bytes{0x00, 0x00, 0x80, 0x7F}},
      {kTypeFloat, "abc", std::nullopt},
      {kTypeFloat, "+-1", std::nullopt},
      {kTypeDouble, "0.1", Bytes{0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0xB9, 0x3F}},
  };
  for (const auto& t : typed) EXPECT_EQ(parse_value(t.type, t.typed), t.bytes) << t.typed;
  // NaN has many bit patterns, so this case is tested by its meaning and not by fixed bytes.
  const auto nan = parse_value(kTypeFloat, "nan");
  ASSERT_TRUE(nan.has_value());
  float f;
  std::memcpy(&f, nan->data(), 4);
  EXPECT_TRUE(std::isnan(f));
}

TEST(CheatTablePanel, SubtreeIdsAreDepthFirst) {
  const auto entry = [](std::string id) {
    CeEntry e;
    e.id = std::move(id);
    return e;
  };
  CeEntry e = entry("1");
  e.children = {entry("2"), entry("4")};
  e.children[0].children = {entry("3")};
  // The child of "2" comes before "4", its parent's sibling, since each branch is finished before
  // the next begins.
  EXPECT_EQ(entry_subtree_ids(e), (std::vector<std::string>{"1", "2", "3", "4"}));
}

}  // namespace
}  // namespace tarnwick
