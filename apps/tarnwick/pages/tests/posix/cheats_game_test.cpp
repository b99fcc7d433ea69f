// The Cheats page on the running stand-in game: units found, shown, switched
// and applied by the live cheat thread; a table's script found, its values
// read, written and frozen; and nothing of one game's addresses kept for
// the next.

#include <fcntl.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qv-platform/game_process.h"
#include "tarnwick/data/engine_folder.h"
#include "apps/tarnwick/pages/tests/cheats_host.h"
#include "tests/support/cheat_game.h"
#include "tests/support/engine_stand_in.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using gui::Role;
using test::CheatsHost;

struct GameStage {
  qv::test::TempDir dir;
  fs::path engine = test::make_stand_in_engine(dir / "engine");
  fs::path exe = built_game_exe_path(engine);
  GameStage() {
    set_game_finder([folder = exe.parent_path()] { return qv::platform::find_game_process(folder); });
    (void)game_process_alive();
  }
  ~GameStage() { set_game_finder({}); }
};

// The record slots the grid shows, each with its hover text.
std::vector<std::pair<std::string, std::string>> grid_slots(const CheatsHost& h) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& n : h.nodes())
    if (n.role == Role::Label && n.hover.starts_with("record at ")) out.emplace_back(n.name, n.hover);
  return out;
}

TEST(CheatsGame, UnitsAreFoundShownAndSwitched) {
  GameStage stage;
  auto game = qv::test::CheatGame::start(stage.exe);
  ASSERT_TRUE(game.has_value());
  CheatsHost h(true);
  h.real_thread();
  h.frame();
  ASSERT_TRUE(h.node(Role::Button, "Find units")->enabled);
  h.act(h.node(Role::Button, "Find units"));
  const auto* searching = h.node(Role::Button, "Searching…");
  ASSERT_NE(searching, nullptr);  // the next frame already says so
  EXPECT_FALSE(searching->enabled);
  ASSERT_TRUE(h.frames_until([&] { return h.has(Role::Button, "Find units"); }));
  const std::vector<uint64_t> units = {0x6000000100, 0x7020000040, 0x7100100800, 0x7802000000, 0x7804000000 - 16};
  EXPECT_EQ(h.app.cheats_view.found_units, units);
  h.frame();
  EXPECT_EQ(grid_slots(h).size(), 5u);
  EXPECT_EQ(h.node(Role::Grid, "Units")->value, "6");  // the header and five units
  EXPECT_TRUE(h.has(Role::Label, "12"));               // the first unit's level
  EXPECT_TRUE(h.has(Role::Label, "0 / 50"));

  // A record that no longer passes the test loses its row; the slots keep their numbers.
  h.app.cheats_view.found_units.resize(3);
  game->poke(units[1], {0});
  h.frame();
  EXPECT_EQ(grid_slots(h), (std::vector<std::pair<std::string, std::string>>{{"1", "record at 0x6000000100"},
                                                                             {"3", "record at 0x7100100800"}}));

  h.act(h.node(Role::Switch, "Slot 1 Max stats"));
  {
    std::lock_guard lock(h.state().mutex);
    EXPECT_EQ(h.state().unit_cheats, (std::vector<UnitCheat>{{units[0], false, false, true}}));
  }
  EXPECT_EQ(h.node(Role::Switch, "Slot 1 Max stats")->hover,
            "max HP and every stat set to 200 (the game may cap them by class)");
  const auto maxed = [&] {
    const auto r = game->peek(units[0], 48);
    if (r.size() != 48 || r[8] != 200) return false;
    for (int i = 10; i <= 24; i += 2)
      if (r[i] != 200) return false;
    return true;
  };
  EXPECT_TRUE(h.frames_until(maxed, std::chrono::seconds(5)));
}

constexpr std::string_view kCheatsGameTable = R"(<CheatTable><CheatEntries>
<CheatEntry><ID>10</ID><Description>"Find gold"</Description><VariableType>Auto Assembler Script</VariableType>
<AssemblerScript>[ENABLE]
aobscan(Gold, 54 57 4B 21 90 13 37 C0 DE 5A)
registersymbol(Gold)
[DISABLE]
unregistersymbol(Gold)
</AssemblerScript>
<CheatEntries>
<CheatEntry><ID>14</ID><Description>Head</Description><VariableType>4 Bytes</VariableType><Address>gold</Address></CheatEntry>
<CheatEntry><ID>11</ID><Description>Word</Description><VariableType>2 Bytes</VariableType><Address>gold+10</Address></CheatEntry>
<CheatEntry><ID>12</ID><Description>Signed</Description><VariableType>Byte</VariableType><ShowAsSigned>1</ShowAsSigned><Address>gold+12</Address></CheatEntry>
<CheatEntry><ID>13</ID><Description>Plain</Description><VariableType>Byte</VariableType><Address>gold+12</Address></CheatEntry>
<CheatEntry><ID>15</ID><Description>Inner</Description><Address>gold+20</Address><CheatEntries>
<CheatEntry><ID>16</ID><Description>Nested</Description><VariableType>Byte</VariableType><Address>+1</Address></CheatEntry>
</CheatEntries></CheatEntry>
</CheatEntries></CheatEntry>
<CheatEntry><ID>20</ID><Description>Three patterns</Description><VariableType>Auto Assembler Script</VariableType>
<AssemblerScript>aobscan(one, 54 57 4B 21 90)
aobscan(two, 13 37 C0 DE 5A)
aobscan(three, 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D EE)</AssemblerScript></CheatEntry>
</CheatEntries></CheatTable>)";

constexpr uint64_t kGold = 0x7800400000 - 5;  // the lowest writable copy of the pattern

TEST(CheatsGame, ATableFindsReadsWritesAndFreezes) {
  GameStage stage;
  auto game = qv::test::CheatGame::start(stage.exe);
  ASSERT_TRUE(game.has_value());
  CheatsHost h;
  h.real_thread();
  qv::test::write_file(h.folder / "Cheats.CT", std::string(kCheatsGameTable));
  game->poke(kGold + 0x10, {0x00, 0x00, 0x80});
  h.frame();
  EXPECT_TRUE(h.has(Role::Label, fmt::format("Attached to ravk.exe (process {}). Switched-on codes are applied about "
                                             "60 times a second.",
                                             game->pid())));
  h.act(h.node(Role::Switch, "Find gold"));
  ASSERT_TRUE(h.frames_until([&] { return h.has(Role::Label, "found"); }));
  EXPECT_EQ(h.node(Role::Switch, "Find gold")->value, "on");
  LoadedTable& table = h.app.cheats_view.ce_tables.at(0);
  EXPECT_EQ(table.symbols, (SymbolMap{{"gold", kGold}}));
  h.act(h.node(Role::Section, "Values"));  // first shown before the search found it: closed

  const auto head = game->peek(kGold, 4);
  const uint32_t head_value = head[0] | head[1] << 8 | head[2] << 16 | uint32_t(head[3]) << 24;
  EXPECT_TRUE(h.has(Role::Label, std::to_string(head_value)));
  EXPECT_TRUE(h.has(Role::Label, "-128"));
  EXPECT_TRUE(h.has(Role::Label, "128"));

  h.type_into(Role::TextField, "Word", "0x1F", true);
  EXPECT_EQ(game->peek(kGold + 0x10, 2), (std::vector<uint8_t>{0x1F, 0x00}));
  h.type_into(Role::TextField, "Word", "0X1F", true);
  EXPECT_EQ(h.toasts().back(), "0X1F is not a valid value");
  EXPECT_EQ(table.edit_texts.at("11"), "");

  // Freeze holds a value the game keeps overwriting.
  h.act(h.node(Role::CheckBox, "Freeze Head"));
  ASSERT_TRUE(table.frozen_values.contains("14"));
  for (int i = 0; i < 3; ++i) {
    game->poke(kGold, {0, 0, 0, 0});
    EXPECT_TRUE(h.frames_until([&] { return game->peek(kGold, 4) == head; }, std::chrono::seconds(5))) << i;
  }
  h.act(h.node(Role::CheckBox, "Freeze Nested"));
  EXPECT_EQ(table.frozen_values.at("16").address, kGold + 0x21);
  {
    std::lock_guard lock(h.state().mutex);
    EXPECT_EQ(h.state().freezes.size(), 2u);
  }

  // Switched off: its symbols and every value frozen under it go.
  h.act(h.node(Role::Switch, "Find gold"));
  EXPECT_TRUE(table.symbols.empty());
  EXPECT_TRUE(table.frozen_values.empty());
  EXPECT_TRUE(h.has(Role::Label, "switch on the entry above"));
  {
    std::lock_guard lock(h.state().mutex);
    EXPECT_TRUE(h.state().freezes.empty());
  }

  // Two of three patterns: not found, nothing registered, the switch off.
  h.act(h.node(Role::Switch, "Three patterns"));
  ASSERT_TRUE(h.frames_until([&] {
    return h.has(Role::Label, "pattern not found (the data may not be loaded yet: try again in game)");
  }));
  EXPECT_EQ(h.node(Role::Switch, "Three patterns")->value, "off");
  EXPECT_TRUE(table.symbols.empty());
}

TEST(CheatsGame, AnotherGameDropsTheAddressesOfTheLast) {
  GameStage stage;
  auto game = qv::test::CheatGame::start(stage.exe);
  ASSERT_TRUE(game.has_value());
  CheatsHost h;
  qv::test::write_file(h.folder / "Cheats.CT", std::string(kCheatsGameTable));
  h.frame();
  h.act(h.node(Role::Switch, "Find gold"));
  ASSERT_TRUE(h.frames_until([&] { return h.has(Role::Label, "found"); }));
  h.act(h.node(Role::Section, "Values"));
  h.act(h.node(Role::CheckBox, "Freeze Head"));
  h.app.cheats_view.found_units = {0x6000000100};
  h.app.cheats_view.unit_switches[0x6000000100].max_stats = true;
  h.frame();
  ASSERT_EQ(h.state().freezes.size(), 1u);

  game->stop();
  game.reset();
  h.frame();
  // While no game runs, what was found stays.
  EXPECT_EQ(h.app.cheats_view.found_units.size(), 1u);
  EXPECT_TRUE(h.has(Role::Label, "Game not running"));
  auto next = qv::test::CheatGame::start(stage.exe);
  ASSERT_TRUE(next.has_value());
  h.frame();
  const LoadedTable& table = h.app.cheats_view.ce_tables.at(0);
  EXPECT_TRUE(table.symbols.empty());
  EXPECT_TRUE(table.found_scripts.empty());
  EXPECT_TRUE(table.frozen_values.empty());
  // The units and their switches carry over: each write checks the record first.
  EXPECT_EQ(h.app.cheats_view.found_units, (std::vector<uint64_t>{0x6000000100}));
  EXPECT_TRUE(h.app.cheats_view.unit_switches.at(0x6000000100).max_stats);
  std::lock_guard lock(h.state().mutex);
  EXPECT_TRUE(h.state().freezes.empty());
  EXPECT_EQ(h.state().unit_cheats, (std::vector<UnitCheat>{{0x6000000100, false, false, true}}));
}

TEST(CheatsGame, ScriptsWaitForTheGameAndValuesSayItIsNotRunning) {
  GameStage stage;
  CheatsHost h;
  qv::test::write_file(h.folder / "Cheats.CT", std::string(kCheatsGameTable));
  h.frame();
  h.act(h.node(Role::Switch, "Find gold"));
  EXPECT_EQ(h.toasts().back(), "Start the game first: the pattern is searched in its memory");
  EXPECT_EQ(h.app.toasts.back().tone, Tone::Warning);
  EXPECT_EQ(h.node(Role::Switch, "Find gold")->value, "off");
  EXPECT_TRUE(h.app.cheats_view.ce_tables.at(0).pending_searches.empty());
  // A known address with no game: "game not running".
  h.app.cheats_view.ce_tables.at(0).symbols["gold"] = kGold;
  h.act(h.node(Role::Section, "Values"));
  EXPECT_TRUE(h.has(Role::Label, "game not running"));
}

// A value that cannot be read shows "??" and offers no Freeze: holding it
// would write the zeros of a read that never happened.
TEST(CheatsGame, NoFreezeAfterAFailedRead) {
  GameStage stage;
  auto game = qv::test::CheatGame::start(stage.exe);
  ASSERT_TRUE(game.has_value());
  CheatsHost h;
  qv::test::write_file(h.folder / "Reads.CT",
                       "<CheatTable><CheatEntries>"
                       "<CheatEntry><ID>1</ID><Description>Hidden</Description><VariableType>Byte</VariableType>"
                       "<Address>7010000000</Address></CheatEntry>"
                       "<CheatEntry><ID>2</ID><Description>Heap</Description><VariableType>Byte</VariableType>"
                       "<Address>7800000000</Address></CheatEntry></CheatEntries></CheatTable>");
  h.frame();
  h.frame();
  EXPECT_TRUE(h.has(Role::Label, "??"));
  EXPECT_FALSE(h.has(Role::CheckBox, "Freeze Hidden"));
  EXPECT_TRUE(h.has(Role::TextField, "Hidden"));  // typing a value stays possible
  ASSERT_TRUE(h.has(Role::CheckBox, "Freeze Heap"));
  // A value held before its read failed can still be let go.
  h.act(h.node(Role::CheckBox, "Freeze Heap"));
  ASSERT_TRUE(game->protect(0x7800000000, 0x1000));
  h.frame();
  ASSERT_TRUE(h.has(Role::CheckBox, "Freeze Heap"));
  h.act(h.node(Role::CheckBox, "Freeze Heap"));
  EXPECT_TRUE(h.app.cheats_view.ce_tables.at(0).frozen_values.empty());
}

// Tab walks the value fields of a long table past the bottom of the
// screen: the rows it reaches are drawn though they were out of view.
TEST(CheatsGame, TabWalksTheFieldsOfALongTable) {
  GameStage stage;
  auto game = qv::test::CheatGame::start(stage.exe);
  ASSERT_TRUE(game.has_value());
  CheatsHost h;
  h.host->resize(1440, 900);
  std::string table = "<CheatTable><CheatEntries>";
  for (int i = 0; i < 200; ++i)
    table += fmt::format("<CheatEntry><ID>{}</ID><Description>V {}</Description><VariableType>Byte</VariableType>"
                         "<Address>{:X}</Address></CheatEntry>",
                         i + 1, i, 0x7800000000 + i);
  qv::test::write_file(h.folder / "Long.CT", table + "</CheatEntries></CheatTable>");
  ASSERT_TRUE(h.frames_until([&] { return h.has(Role::TextField, "V 0"); }));
  h.act(h.node(Role::TextField, "V 0"));
  constexpr int kTabs = 80;  // well past the rows a 900-point screen shows
  ASSERT_FALSE(h.has(Role::TextField, fmt::format("V {}", kTabs)));
  for (int i = 0; i < kTabs; ++i) {
    h.host->set_key_down(ImGuiKey_Tab, true);
    h.frame();
    h.host->set_key_down(ImGuiKey_Tab, false);
    h.frame();
  }
  h.host->type_text("7");
  h.frame();
  h.frame();
  const LoadedTable& loaded = h.app.cheats_view.ce_tables.at(0);
  std::vector<std::string> typed;
  for (const auto& [id, text] : loaded.edit_texts)
    if (!text.empty()) typed.push_back(id + "=" + text);
  EXPECT_EQ(typed, std::vector<std::string>{fmt::format("{}=7", kTabs + 1)});
}

}  // namespace
}  // namespace tarnwick
