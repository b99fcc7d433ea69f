#pragma once
// The task bodies of the kinds whose work has landed, installed once at start-up.

namespace tarnwick {

void install_task_bodies();

}  // namespace tarnwick
