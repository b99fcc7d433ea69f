#pragma once
// The task bodies of the kinds whose work has landed, installed once at start-up.

#include <functional>

#include "tarnwick/tasks/tasks.h"

namespace tarnwick {

void install_task_bodies();

struct BuildServices;
// The engine task's body over `services`, which outlive it: the process's own
// in install_task_bodies; a stand-in toolchain's where the game is not built
// on this system.
std::function<TaskBody(const TaskHost&)> engine_task_body(const BuildServices& services);

// The detect task's body around its check (prepare_game_data): the report is
// the task's output; a fault thrown out of the check ends the task with
// "internal error: ..." instead of ending the launcher.
void detect_task_thread(const TaskCtx& ctx, const std::function<GameDataReport()>& check);

}  // namespace tarnwick
