#include "tarnwick/engine/game_watch.h"

namespace tarnwick {

std::atomic<uint32_t> running_game_watchers{0};

void spawn_game_watcher(qv::platform::Process, std::filesystem::path, uint64_t, WatchTiming) {}
void run_game_thread(GameWatchJob) {}

}  // namespace tarnwick
