#pragma once
// The script that swaps the launcher's executable once the launcher has
// closed: a command script on Windows, and here a shell script doing the same
// (the command script is written beside it all the same).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "qv-core/error.h"

namespace tarnwick {

struct UpdateScriptPaths {
  std::filesystem::path staged;  // moved over the target
  std::filesystem::path target;  // the launcher's executable, started at the end
  std::filesystem::path log;     // every move attempt appended
  std::optional<std::filesystem::path> failure_note;  // written after the last failed attempt
};

// The shell script's waits: before the first move, and between moves.
struct UpdateScriptWaits {
  std::chrono::seconds first{2};
  std::chrono::seconds between{1};
};
inline constexpr int kUpdateMoveTries = 30;

// The command script: 24 lines each ended by CR LF, in the OEM code page.
// Fails with "the update script cannot carry {}" for a path holding '%', '"',
// CR or LF, or one the code page cannot hold.
qv::Result<std::string> update_cmd_script(const UpdateScriptPaths& paths);
// The shell script; its last step removes itself and the command script `cmd`.
std::string update_sh_script(const UpdateScriptPaths& paths, const std::filesystem::path& cmd,
                             const UpdateScriptWaits& waits);

// {temp}/tarnwick-update-{pid}.cmd
std::filesystem::path update_script_path(const std::filesystem::path& temp, int64_t pid);

// Writes the script(s) into `temp` ("writing the update script: {}") and
// starts it without waiting ("starting the update: {}").
qv::Result<void> write_update_script(const UpdateScriptPaths& paths, const std::filesystem::path& temp, int64_t pid,
                                     const UpdateScriptWaits& waits = {});

// The text a path is inserted as; the system's code page for scripts, checked.
qv::Result<std::string> script_path_text(const std::filesystem::path& path);

}  // namespace tarnwick
