#pragma once
// ravk.ini as the engine build writes it (step 7): a fixed template filled
// with this build's paths, LF line ends; Play merges its own keys later.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qv-core/error.h"
#include "tarnwick/tasks/tasks.h"

namespace tarnwick {

inline constexpr size_t kIniStep = 7;

struct EngineIniPaths {
  std::filesystem::path exefs;
  std::filesystem::path romfs;  // a folder or a package read in place
  std::optional<std::filesystem::path> romfs_overlay;
  std::filesystem::path save_dir;
  std::filesystem::path mods;
  std::optional<std::filesystem::path> aoc_dir;
};

std::string engine_ini_text(const std::filesystem::path& engine, const EngineIniPaths& paths);

// "writing ravk.ini: {}"
std::string writing_ini_error(std::string_view system_error);

// The first path of `paths` (or of the engine's) whose text holds a CR or LF:
// written as an ini value it would start keys of its own.
std::optional<std::filesystem::path> ini_path_with_line_break(const std::filesystem::path& engine,
                                                              const EngineIniPaths& paths);

// Step 7's inputs besides the engine folder.
struct IniStepInputs {
  std::filesystem::path game_data;
  std::optional<std::filesystem::path> aoc_dir;
  std::optional<std::filesystem::path> romfs_overlay;  // kept by step 6
};
// Step 7 up to and with the settings file: gives the run folder. Recording
// the patch state is the caller's, after this succeeds.
qv::Result<std::filesystem::path> run_ini_step(const TaskCtx& ctx, const std::filesystem::path& engine,
                                               const IniStepInputs& inputs);

}  // namespace tarnwick
