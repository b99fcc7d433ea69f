#pragma once
// Repairing a damaged game build: the CMake build root is emptied so the next
// engine build configures and compiles from nothing.

#include <filesystem>
#include <span>

#include "qv-core/error.h"
#include "tarnwick/tasks/tasks.h"

namespace tarnwick {

std::filesystem::path game_build_root(const std::filesystem::path& engine);  // game-build/ravk/build

// The built game runs (a process named ravk.exe).
bool game_running();

// An engine task of `tasks` is unfinished, or the engine's build lock names a
// live process other than ours.
bool engine_build_busy(const std::filesystem::path& engine, std::span<const TaskSlot> tasks);

// Refuses without an engine folder, while the game runs and while a build
// runs; a missing build root counts as clear.
qv::Result<void> repair_build(std::span<const TaskSlot> tasks);

}  // namespace tarnwick
