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

// ---------------------------------------------------------------- entry rows
void script_entry_row(LoadedTable& table, const CeEntry& entry, const Palette& p, const GameProcessRef& game,
                      ToastRequest& toast);
void value_entry_row(LoadedTable& table, const CeEntry& entry, bool has_base, std::optional<uint64_t> address,
                     const Palette& p, const GameProcessRef& game, ToastRequest& toast);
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
// Moves the table aside without ever replacing a file.
qv::Result<void> remove_table_file(const std::filesystem::path& table);

}  // namespace tarnwick
