// The Cheats page: one headless frame in CPU time of the drawing thread with
// 20 cheat files of 50 codes, 3 tables of 2,000 entries (200 value rows read
// from the stand-in game each frame) and 40 units in the grid; a flat table
// of 30,000 rows; and the folder load apart.

#include <fcntl.h>

#include <benchmark/benchmark.h>

#include <fstream>

#include <fmt/format.h>
#include <imgui.h>

#include "bench/page_bench.h"
#include "bench/thread_cpu.h"
#include "qv-platform/game_process.h"
#include "tarnwick/cheats/enabled.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/gui/headless.h"
#include "tarnwick/pages/cheats.h"
#include "tarnwick/app/app.h"
#include "tests/support/cheat_game.h"
#include "tests/support/engine_stand_in.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;
using qv::bench::thread_cpu_seconds;

// Put in as the value of the symbol gold once the tables are loaded. Row i of table 0 then has
// address 0x78003FFFFB + 4i, and the last of the 200 rows has 0x7800400317.
constexpr uint64_t kGold = 0x7800400000 - 5;

// Shared by the page frame and the folder load, so both work on the same 20 cheat files,
// enabled.json and 3 tables.
void write_folder(const fs::path& folder) {
  fs::create_directories(folder);
  EnabledCheats enabled;
  for (int f = 0; f < 20; ++f) {
    std::string text = "{Master}\n04000000 00000010 00000001\n";
    // Code c writes to 0x100 + 4c, so the 50 codes of a file run from 0x100 to 0x1C4.
    for (int c = 0; c < 50; ++c) text += fmt::format("[Code {}]\n04000000 {:08X} 00000001\n", c, 0x100 + 4 * c);
    const std::string name = fmt::format("file{:02}.txt", f);
    std::ofstream(folder / name, std::ios::binary) << text;
    // Every second code is on: 25 in each file, 500 in all. The key must equal the file name and
    // the entry the text between the brackets above, or the two would not match up.
    for (int c = 0; c < 50; c += 2) enabled[name].push_back(fmt::format("Code {}", c));
  }
  std::ofstream(folder / "enabled.json", std::ios::binary) << enabled_json_text(enabled);
  for (int t = 0; t < 3; ++t) {
    // Table 0's script holds the 200 value rows; the rest of each table's
    // 2,000 entries sit in closed groups of 100, as large tables keep them.
    std::string xml = "<CheatTable><CheatEntries>";
    // The script entry stays open here, so the value rows that follow become its children. In
    // tables 1 and 2 it has none.
    xml += "<CheatEntry><ID>1</ID><Description>Find gold</Description><VariableType>Auto Assembler Script</VariableType>"
           "<AssemblerScript>aobscan(gold, 54 57 4B 21 90 13 37 C0 DE 5A)</AssemblerScript><CheatEntries>";
    // Ids run on from the script's 1. In table 0 the values take 2 to 201 and the groups start at
    // 202; in the other tables the groups start at 2.
    int id = 2;
    const int values = t == 0 ? 200 : 0;
    for (int i = 0; i < values; ++i, ++id)
      xml += fmt::format("<CheatEntry><ID>{}</ID><Description>Value {}</Description><VariableType>4 Bytes"
                         "</VariableType><Address>gold+{:X}</Address></CheatEntry>",
                         id, i, 4 * i);
    xml += "</CheatEntries></CheatEntry>";
    while (id <= 2000) {
      xml += fmt::format("<CheatEntry><ID>{}</ID><Description>Group {}</Description><GroupHeader>1</GroupHeader>"
                         "<CheatEntries>",
                         id, id);
      ++id;
      // A group takes one id for its header and up to 99 for its entries. The second test cuts the
      // last group short, so the ids end at 2000: table 0 has 1,799 ids left for groups, which
      // makes 17 full ones and one of 99.
      for (int i = 0; i < 99 && id <= 2000; ++i, ++id)
        xml += fmt::format("<CheatEntry><ID>{}</ID><Description>Entry {}</Description><VariableType>Byte"
                           "</VariableType><Address>other+{:X}</Address></CheatEntry>",
                           id, id, i);
      xml += "</CheatEntries></CheatEntry>";
    }
    xml += "</CheatEntries></CheatTable>";
    std::ofstream(folder / fmt::format("Table{}.CT", t), std::ios::binary) << xml;
  }
}

void BM_CheatsPageFrame(benchmark::State& state) {
  test::LauncherEnv env;
  qv::test::TempDir dir;
  const fs::path engine = test::make_stand_in_engine(dir / "engine");
  const fs::path exe = built_game_exe_path(engine);
  set_game_finder([folder = exe.parent_path()] { return qv::platform::find_game_process(folder); });
  auto game = qv::test::CheatGame::start(exe);
  if (!game) {
    state.SkipWithError("the stand-in game did not start");
    return;
  }
  auto host = qv::bench::open_window(state);
  if (!host) return;
  LauncherApp app;
  app.data_dir = data_dir();
  // Written before the first frame, which is the one that loads it.
  write_folder(*cheats_folder());
  auto live = std::make_shared<LiveCheats>();  // the GUI's side alone
  app.cheats_view.start_live = [live] { return qv::Result<std::shared_ptr<LiveCheats>>(live); };
  // 40 unit records in the heap, copies of one the stand-in planted.
  const auto record = game->peek(0x7802000000, 48);
  // The copies are 0x100 apart and 48 bytes long, so they do not overlap; the last is at
  // 0x7805002700. Every third unit has infinite HP on, 14 of the 40.
  for (uint64_t i = 0; i < 40; ++i) {
    const uint64_t at = 0x7805000000 + 0x100 * i;
    game->poke(at, record);
    app.cheats_view.found_units.push_back(at);
    app.cheats_view.unit_switches[at].infinite_hp = i % 3 == 0;
  }
  const Palette p = palette_for(app.config.theme);
  auto draw = [&] {
    qv::bench::full_window("##cheats", [&] {
      cheats_page(app, p);
    });
  };
  // This frame is drawn outside the timing, so the cost of the load stays out of the measured
  // frames.
  host->frame(draw);  // loads the folder
  // A partly loaded folder would give a smaller page and a figure that looks too good, so the run
  // is skipped instead.
  if (app.cheats_view.cheat_files.size() != 20 || app.cheats_view.ce_tables.size() != 3) {
    state.SkipWithError("the folder was not loaded whole");
    return;
  }
  // The script is not run here: its symbol is set by hand and its id, as text, is marked found.
  // This has to come after the first frame, as the list of tables is empty until then.
  LoadedTable& first = app.cheats_view.ce_tables[0];
  first.symbols["gold"] = kGold;
  first.found_scripts.insert("1");
  qv::bench::time_frames(state, *host, draw);
  // The finder is global to the process, so it is cleared to keep later benchmarks from searching
  // this one's folder.
  set_game_finder({});
}
BENCHMARK(BM_CheatsPageFrame)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A flat table of 30,000 value rows whose addresses no script has found
// yet, the game not running: each row notes what would find its address.
void BM_CheatTableFlatFrame(benchmark::State& state) {
  test::LauncherEnv env;
  auto host = qv::bench::open_window(state);
  if (!host) return;
  LauncherApp app;
  app.data_dir = data_dir();
  const fs::path folder = *cheats_folder();
  fs::create_directories(folder);
  // The script entry is closed at once, so the value rows are its siblings at the top level, not
  // its children as in write_folder.
  std::string xml = "<CheatTable><CheatEntries>"
                    "<CheatEntry><ID>1</ID><Description>Find gold</Description><VariableType>Auto Assembler Script"
                    "</VariableType><AssemblerScript>aobscan(gold, 54 57 4B 21)</AssemblerScript></CheatEntry>";
  // Id 1 is the script's, so the rows take 2 to 30,001; the last address is gold+1D4BC.
  for (int i = 0; i < 30'000; ++i)
    xml += fmt::format("<CheatEntry><ID>{}</ID><Description>Value {}</Description><VariableType>4 Bytes"
                       "</VariableType><Address>gold+{:X}</Address></CheatEntry>",
                       i + 2, i, 4 * i);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // first frame reads it.
  std::ofstream(folder / "Big.CT", std::ios::binary) << xml + "</CheatEntries></CheatTable>";
  const Palette p = palette_for(app.config.theme);
  auto draw = [&] {
    qv::bench::full_window("##cheats", [&] {
      cheats_page(app, p);
    });
  };
  host->frame(draw);  // loads the folder
  if (app.cheats_view.ce_tables.size() != 1) return state.SkipWithError("the table was not loaded");
  qv::bench::time_frames(state, *host, draw);
}
BENCHMARK(BM_CheatTableFlatFrame)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_CheatsFolderLoad(benchmark::State& state) {
  test::LauncherEnv env;
  const fs::path folder = *cheats_folder();
  write_folder(folder);
  for (auto _ : state) {
    // A fresh state each time, so each load starts from nothing.
    CheatsState cheats;
    const double before = thread_cpu_seconds();
    load_cheats_folder(cheats, folder);
    // Only the load lies between the two clock readings; building and destroying the state are
    // left out.
    state.SetIterationTime(thread_cpu_seconds() - before);
    if (cheats.ce_tables.size() != 3) state.SkipWithError("not loaded whole");
  }
}
BENCHMARK(BM_CheatsFolderLoad)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
