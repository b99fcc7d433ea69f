#pragma once
// The checks every road of the game-data preparation ends in, and the dump the
// engine was tested with.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/gamedata/report.h"
#include "tarnwick/settings/settings.h"

namespace tarnwick {

// Appends the location, module and add-on rows; never fails.
GameDataReport check_game_data(GameDataReport report, const Paths& paths);

// The program id of the tested dump, from the manifest built into the launcher.
std::optional<uint64_t> tested_program_id();

// Add-on pack folder names directly inside `folder` for the title, sorted.
std::vector<std::string> list_addon_packs(const std::filesystem::path& folder, uint64_t title_id);

}  // namespace tarnwick
