#pragma once
// The checks every road of the game-data preparation ends in, and the dump the
// engine was tested with.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/tasks/outputs.h"
#include "tarnwick/settings/settings.h"

namespace tarnwick {

// Settles the decoded module folder, then appends one row per step (ExeFS,
// tested build, RomFS, add-on content, title, decoded module) after the rows
// already there; never fails. Compares with the manifest built into the launcher.
GameDataReport check_game_data(GameDataReport report, const Paths& paths);
// The same against the manifest `manifest_text`.
GameDataReport check_game_data(GameDataReport report, const Paths& paths, std::string_view manifest_text);

// The program id of the tested dump, from the manifest built into the launcher;
// read anew on every call.
std::optional<uint64_t> tested_program_id();
std::optional<uint64_t> tested_program_id(std::string_view manifest_text);

// Add-on pack folder names directly inside `folder` for the title, sorted.
std::vector<std::string> list_addon_packs(const std::filesystem::path& folder, uint64_t title_id);

}  // namespace tarnwick
