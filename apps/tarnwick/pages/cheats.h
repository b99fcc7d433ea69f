#pragma once
// The Cheats page (page 4): the units panel, the Atmosphere cheat files with a
// switch per code, the Cheat Engine tables, and every frame the switched-on
// codes and frozen values handed to the live cheat thread. Header included.
//
// Index: the page | loading the folder | enabled.json | publishing | the game's identity

#include <filesystem>
#include <vector>

#include "qv-core/error.h"
#include "tarnwick/app/cheats_state.h"
#include "tarnwick/app/app.h"
#include "tarnwick/widgets/palette.h"

namespace tarnwick {

// ---------------------------------------------------------------- the page
void cheats_page(LauncherApp& app, const Palette& p);

// ---------------------------------------------------------------- loading the folder
// Reads the folder into `state`: enabled.json, then every .txt and .ct entry
// by full path in byte order; tables that fail to import, unreadable entries
// and files past the folder's totals (kCheatFolderByteLimit,
// kCheatFolderEntryLimit) are passed over and named in
// `skipped_cheat_files`. Leaves `cheats_loaded` alone. The pages read the
// folder on a worker the same way.
void load_cheats_folder(CheatsState& state, const std::filesystem::path& folder);
// The lower-cased extension as the folder load compares it; empty for none
// (".txt" has none, "x.TXT" has "txt").
std::string cheat_file_extension(const std::filesystem::path& path);

// ---------------------------------------------------------------- enabled.json
// The object's text: one member a line, each list as write_string_list_pretty writes it.
std::string enabled_json_text(const EnabledCheats& enabled);
// Writes enabled.json of `folder` (made with its parents) through a temporary and a rename.
qv::Result<void> write_enabled_cheats(const std::filesystem::path& folder, const EnabledCheats& enabled);

// ---------------------------------------------------------------- publishing
// Per file with a non-empty enabled list: its master codes, then its codes
// whose names are in the list, in file order.
std::vector<CheatCode> published_codes(const std::vector<CheatFile>& files, const EnabledCheats& enabled);
// Every table's frozen values, tables in order.
std::vector<FreezeWrite> published_freezes(const std::vector<LoadedTable>& tables);

// ---------------------------------------------------------------- the live thread and the game
// The live cheat state, started on the first need; none while it cannot start
// (one Error toast a visit).
LiveCheats* ensure_live_cheats(LauncherApp& app);
// Stops the thread ensure_live_cheats started, waiting at most a second for it.
void stop_live_cheats(CheatsState& state);
// Addresses found in one game process mean nothing in the next: when the
// game's serial differs from the one the state was built against, a unit
// search under way and every table's symbols are dropped; the found units and
// their switches stay (writes check the records), and each table's found
// scripts are searched again with its frozen values held again once found.
void follow_game_identity(CheatsState& state, const GameProcess* game);

// ---------------------------------------------------------------- applied without the page
// Whether any code, unit cheat or frozen value is on (or waits to be held again).
bool any_cheat_on(const CheatsState& state);
// Replaces the live lists with the codes, frozen values and unit cheats that are on.
void publish_cheats(const CheatsState& state, LiveCheats& live);
// Run every frame while the game runs, whatever page is shown: reads the
// cheats folder once, starts the live thread when something is on, follows a
// restarted game and publishes, so switched-on cheats apply without the page.
void keep_cheats_applied(LauncherApp& app);
// Switches every code off (enabled.json written), every unit cheat off and
// lets go of every frozen value.
void stop_all_cheats(CheatsState& state, const std::filesystem::path& folder);

}  // namespace tarnwick
