#pragma once
// The repair task: the RomFS files a .nup keeps packed are written once into
// the engine's overlay folder, and the run folder's ravk.ini is pointed at it.

#include <filesystem>

#include "tarnwick/tasks/tasks.h"

namespace tarnwick {

// The repair task's body for the game data (the package read in place, or the
// RomFS folder): ends the task with the overlay folder, none, or a failure.
void repair_task_thread(const std::filesystem::path& game_data, TaskCtx ctx);

}  // namespace tarnwick
