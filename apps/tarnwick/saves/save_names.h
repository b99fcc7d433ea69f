#pragma once
// The id-name tables (persons, classes, items) scanned from the game's RomFS
// GameData folder, or from the package the game is read from in place, and
// the picker's filter over one table.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "qv-core/error.h"
#include "tarnwick/saves/save_ids.h"

namespace tarnwick {

// The value of ravk.ini's first line beginning "romfs" once trimmed: the rest
// without leading white space, then without a run of "=", trimmed.
std::optional<std::string> ravk_ini_romfs(std::string_view ini_text);
// <romfs>\GameData from <data>\play\ravk.ini, else from the game data's
// RomFS folder; a real folder (not a link), else none.
std::optional<std::filesystem::path> find_game_data_folder(const std::optional<std::filesystem::path>& data_dir,
                                                          const std::optional<std::filesystem::path>& report_romfs);
// Adds the "PID_", "JID_", "IID_" identifiers of one file (5 to 95 bytes of
// valid UTF-8, ended by a byte below 0x20 or the end); the first one wins.
void scan_id_names(std::span<const uint8_t> bytes, SaveIdTables& tables);
// Every "*.bin" directly in the folder (case-sensitive), in listing order.
SaveIdTables scan_game_data_names(const std::filesystem::path& game_data);
// The same files in a .nx or .nup package, read in place: the RomFS of the
// application (the tested one, else the only one) or of the update, then the
// base game's for names the update does not have.
qv::Result<SaveIdTables> scan_package_names(const std::filesystem::path& package);

// Where the tables come from, with what changes when they may have: the
// folder's or package's time and size, and ravk.ini's.
struct GameDataNamesSource {
  std::filesystem::path path;  // a GameData folder, or a package
  bool package = false;
  std::string stamp;
  bool operator==(const GameDataNamesSource&) const = default;
};
// As `find_game_data_folder`, then the package the game data is read from in place.
std::optional<GameDataNamesSource> find_game_data_names(const std::optional<std::filesystem::path>& data_dir,
                                                        const std::optional<std::filesystem::path>& report_romfs,
                                                        const std::optional<std::filesystem::path>& package);
// Empty tables for no source or a package that cannot be read.
SaveIdTables scan_game_data_names(const std::optional<GameDataNamesSource>& source);

// One step of the picker's filter: the next entry whose lower-cased name
// contains `lowered_query` (every entry for an empty query).
std::optional<std::pair<uint32_t, std::string>> next_matching_name(SaveIdMap::const_iterator& it,
                                                                    SaveIdMap::const_iterator end,
                                                                    std::string_view lowered_query);

}  // namespace tarnwick
