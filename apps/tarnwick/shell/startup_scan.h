#pragma once
// Start-up housekeeping: a build that another copy of the launcher on this PC
// keeps, offered for reuse while this engine has none; and the build stamp of
// ravk.ini brought up to this release after a rebuild.

#include <filesystem>
#include <optional>
#include <string_view>

#include "tarnwick/data/engine_folder.h"
#include "tarnwick/settings/settings.h"

namespace tarnwick {

// Where the scan looks; the defaults are this process's.
struct ReuseScanPlaces {
  std::filesystem::path launcher;                     // the launcher folder
  std::optional<std::filesystem::path> data;          // data_dir
  std::optional<std::filesystem::path> appdata;       // %APPDATA%\Tarnwick
  std::optional<std::filesystem::path> current_engine;  // locate_engine
};
std::optional<ReuseScanPlaces> reuse_scan_places();

// The newest built engine of another copy, unless this engine has a game or
// the user declined that one (`config.reuse_dismissed`).
std::optional<FoundBuild> find_reuse_offer(const Config& config);
std::optional<FoundBuild> find_reuse_offer(const Config& config, const ReuseScanPlaces& places);

// The [engine] built_by line of {data}/play/ravk.ini rewritten to this
// launcher's version when the game was rebuilt after the ini was written.
void refresh_built_by();
void refresh_built_by(const std::filesystem::path& ini, const std::filesystem::path& game_exe);
// The ini text with [engine]'s built_by set to `version`, every line ending in CR LF.
std::string built_by_text(std::string_view ini_text, std::string_view version);

}  // namespace tarnwick
