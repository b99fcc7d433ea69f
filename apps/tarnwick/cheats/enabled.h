#pragma once
// The switched-on cheats as the Overview counts them. The cheat store is not
// in this build yet: there is no folder and nothing is on.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick {

// {data}/play/cheats; none without a data folder.
std::optional<std::filesystem::path> cheats_folder();
// The names of the cheats enabled.json switches on.
std::vector<std::string> load_enabled_cheats(const std::filesystem::path& cheats);

}  // namespace tarnwick
