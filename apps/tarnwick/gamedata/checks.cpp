#include "tarnwick/gamedata/checks.h"

namespace tarnwick {

// Placeholder until the checks land: the report passes through unchanged.
GameDataReport check_game_data(GameDataReport report, const Paths&) { return report; }

std::optional<uint64_t> tested_program_id() { return std::nullopt; }

std::vector<std::string> list_addon_packs(const std::filesystem::path&, uint64_t) { return {}; }

}  // namespace tarnwick
