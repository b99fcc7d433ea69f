#include "tarnwick/cheats/enabled.h"

namespace tarnwick {

std::optional<std::filesystem::path> cheats_folder() { return std::nullopt; }

std::vector<std::string> load_enabled_cheats(const std::filesystem::path&) { return {}; }

}  // namespace tarnwick
