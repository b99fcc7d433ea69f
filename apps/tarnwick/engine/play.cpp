#include "tarnwick/engine/play.h"

namespace tarnwick {

void play_game(PlayHost& host) { host.toast("Play is not available in this build yet", Tone::Error); }
std::vector<qv::platform::EnvEdit> game_environment(const std::filesystem::path&, bool) { return {}; }
std::optional<uint32_t> find_game_process() { return std::nullopt; }

}  // namespace tarnwick
