#pragma once
// The task bodies of the launcher's kinds, installed once at start-up.

namespace tarnwick {

void install_task_bodies();

}  // namespace tarnwick
