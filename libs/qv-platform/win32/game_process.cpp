/*
 * Fixed answers that touch no process: lookups find nothing, suspending reports 0, and the
 * remaining calls return false whatever they are given.
 */
#include "qv-platform/game_process.h"

namespace qv::platform {

std::optional<uint32_t> find_game_process(const std::filesystem::path&) { return std::nullopt; }
uint32_t suspend_process(uint32_t, bool) { return 0; }
std::optional<WindowId> find_game_window(uint32_t) { return std::nullopt; }
bool raise_window(WindowId) { return false; }
bool stop_game_process(uint32_t) { return false; }
bool take_stopped_on_purpose(uint32_t) { return false; }

}  // namespace qv::platform
