#pragma once
// The interactive rows of the cheat cards and the "Units on the map" card:
// a code's switch, a file's "Edit file", the "Add codes" area, "Load table…",
// the unit finder and the units grid; and the unit cheats panel itself.
//
// Index: Atmosphere rows | Add codes | tables | units | the unit cheats panel

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/cheats/game_memory.h"
#include "tarnwick/app/cheats_state.h"
#include "tarnwick/app/app.h"
#include "tarnwick/widgets/palette.h"
#include "tarnwick/widgets/services.h"

namespace tarnwick {

// ---------------------------------------------------------------- Atmosphere rows
// A master code's badge, or the switch that adds or removes the code's name
// in `enabled` and sets `changed`.
void code_switch_row(const CheatCode& code, const Palette& p, std::vector<std::string>& enabled, bool& changed);
// "Edit file": the file in the system's editor.
void cheat_file_row(const Palette& p, const CheatFile& file);

// ---------------------------------------------------------------- Add codes
void file_name_row(const Palette& p, std::string& cheat_file_name);
void add_codes_actions(bool& cheats_loaded, const std::string& cheat_file_name, std::string& cheat_paste,
                       const Palette& p, const std::filesystem::path& folder, ToastRequest& toast,
                       WidgetServices& services);
// The file "Add" writes: {folder}/{safe name}.txt, "codes" for a blank name.
std::filesystem::path add_codes_target(const std::filesystem::path& folder, std::string_view cheat_file_name);
// Appends the trimmed paste and a line feed to the file's bytes as they are
// (a line feed first when they do not end in one), through a temporary and a
// rename; none on success, else "Could not write {}: {}".
std::optional<std::string> append_cheat_codes(const std::filesystem::path& target, std::string_view paste);

// ---------------------------------------------------------------- tables
void load_table_row(const Palette& p, ToastRequest& toast, const std::filesystem::path& folder,
                    bool& cheats_loaded, WidgetServices& services);

// ---------------------------------------------------------------- units
void unit_finder_row(std::optional<UnitFinderSlot>& unit_finder, const Palette& p, const GameProcessRef& game);
// The header and one row per found unit whose record still passes the test.
void unit_grid_rows(const std::vector<uint64_t>& found_units, std::map<uint64_t, UnitSwitches>& unit_switches,
                    const Palette& p, const GameProcess& game);
// What the live thread gets: the found units with a switch on, in map order.
std::vector<UnitCheat> unit_cheat_list(const std::vector<uint64_t>& found_units,
                                       const std::map<uint64_t, UnitSwitches>& unit_switches);
// Drops the frozen values inside a found unit's 48 bytes (u <= a < u + 48).
void prune_unit_freezes(std::vector<FreezeWrite>& freezes, const std::vector<uint64_t>& found_units);
// Takes a finished search's result: the first 40 become the found units and
// the switches of units no longer found go. True when there was a result.
bool adopt_unit_search(CheatsState& state);

// ---------------------------------------------------------------- the unit cheats panel
// The "Units on the map" card, the refused-writes line, and the unit cheats published.
void unit_cheats_panel(LauncherApp& app, const Palette& p);

}  // namespace tarnwick
