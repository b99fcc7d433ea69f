#pragma once
// The game build through the engine's PowerShell script, run again once per
// known cause of stale build-folder state; the probe that picks PowerShell 7
// or Windows PowerShell; and the linker's leftover temporary files.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/engine/build.h"
#include "tarnwick/tasks/runner.h"
#include "tarnwick/tasks/tasks.h"

namespace tarnwick {

// Where and how the build script runs; its notes go to the task.
struct BuildCommandContext {
  const TaskCtx& ctx;
  std::filesystem::path folder;   // working folder: the engine folder
  std::vector<EnvPair> env;       // extra pairs (NX_VCVARS)
  std::string tool_path;          // PATH of program_runs' probe (the tool PATH override)
};

// Runs game-build\scripts\build_ravk.ps1 with pwsh (or powershell), at most
// four times: each known cause seen in a failure clears its part of every
// build folder under `build_root` once. The result is the last run's failure text.
StepResult build_with_retries(const std::filesystem::path& build_root, const BuildCommandContext& command);

// `program --version` starts with PATH = the tool PATH override (or
// `tool_path`) and exits with 0.
bool program_runs(std::string_view program);
bool program_runs(std::string_view program, std::string_view tool_path);

// The build folder was configured for the clang++ driver and rejects clang-cl's flags.
bool is_clang_driver_mismatch(std::string_view text);

// Deletes RCX*.tmp (exact case) in <entry>/release of every entry of the
// build root; the number deleted.
size_t remove_linker_temp_files(const std::filesystem::path& build_root);

}  // namespace tarnwick
