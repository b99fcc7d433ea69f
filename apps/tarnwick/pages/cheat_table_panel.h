#pragma once
// One loaded Cheat Engine table on the Cheats page: its entry tree with the
// script switches that search the game's memory, the value rows read live,
// typed values written on Enter, Freeze, and "Remove table".
//
// Index: the panel | entry rows | value texts | removal

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/cheats/game_memory.h"
#include "tarnwick/app/cheats_state.h"
#include "tarnwick/widgets/palette.h"

namespace tarnwick {

// ---------------------------------------------------------------- the panel
void table_panel(LoadedTable& table, const Palette& p, const GameProcessRef& game, ToastRequest& toast,
                 bool& cheats_loaded);
// One entry and, nested, its children.
void table_entry_view(const Palette& p, LoadedTable& table, const CeEntry& entry, std::optional<uint64_t> base,
                      const GameProcessRef& game, ToastRequest& toast);

// Starts the scan of a script entry's patterns in the game's memory.
qv::Result<void> start_table_search(LoadedTable& table, const CeEntry& entry, const GameProcessRef& game);
// Takes a finished scan of `id` in: its symbols and "found", or "pattern not
// found"; then the values held before a game restart whose addresses now
// evaluate are held again. False while the scan runs.
bool adopt_table_search(LoadedTable& table, std::string_view id);
// The address an entry's value row uses, evaluated as the panel draws it;
// none when it does not evaluate or there is no such entry.
std::optional<uint64_t> table_entry_address(const LoadedTable& table, std::string_view id);
// After a game restart: starts the scans to resume and collects the resumed
// ones that finished, drawn or not.
void resume_table_searches(LoadedTable& table, const GameProcessRef& game);

// ---------------------------------------------------------------- entry rows
void script_entry_row(LoadedTable& table, const CeEntry& entry, const Palette& p, const GameProcessRef& game,
                      ToastRequest& toast);
void value_entry_row(LoadedTable& table, const CeEntry& entry, bool has_base, std::optional<uint64_t> address,
                     const Palette& p, const GameProcessRef& game, ToastRequest& toast);
// What a value row says when its address does not evaluate: which switch would give it.
std::string_view no_address_text(const LoadedTable& table, std::string_view id);
// The entry's ID and its descendants', depth first, pre-order.
std::vector<std::string> entry_subtree_ids(const CeEntry& entry);
// Scans or script lines it cannot run.
bool is_script_entry(const CeEntry& entry);

// ---------------------------------------------------------------- value texts
// Bytes of a value type: 1, 2, 4 or 8; 0 for kNoValue.
size_t value_width(uint8_t value_type);
// The shown value of `bytes` (exactly the type's width).
std::string value_text(uint8_t value_type, bool show_as_signed, std::span<const uint8_t> bytes);
// Shortest round trip in plain decimal: 1.5, 100, 0.0000001; NaN, inf, -inf.
std::string float_value_text(float x);
std::string float_value_text(double x);
// The bytes a typed value writes (white space trimmed); none when it does not parse.
std::optional<std::vector<uint8_t>> parse_value(uint8_t value_type, std::string_view text);

// ---------------------------------------------------------------- removal
// Where "Remove table" moves the file: its extension replaced by
// "CT.removed"; the `n`th choice from 2 on adds " ({n})" before it.
std::filesystem::path removed_table_path(const std::filesystem::path& table, unsigned n = 1);
// Moves the table aside without ever replacing a file; where it went.
qv::Result<std::filesystem::path> remove_table_file(const std::filesystem::path& table);

}  // namespace tarnwick
