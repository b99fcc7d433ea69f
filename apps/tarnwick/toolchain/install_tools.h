#pragma once
// Installing missing build tools: a batch script of install lines from the
// requirements table, opened in a console window of its own where the user
// watches the installers. Nothing is installed by the launcher itself.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/error.h"

namespace tarnwick {

// winget.exe in a folder of the tool PATH override (empty and relative pieces skipped).
bool winget_available();
bool winget_available(std::string_view path_text);

// The install lines of the missing build dependencies, through start_install_script.
qv::Result<std::filesystem::path> install_missing_tools();
// The install lines of the rows named `names` (winget lines given the
// agreement flags, pip lines as they are, none for manual rows), first of equals kept.
std::vector<std::string> install_lines_for(std::span<const std::string> names);
// Writes {work}/install-build-tools.cmd and starts it; an empty path for no lines.
qv::Result<std::filesystem::path> start_install_script(std::span<const std::string> lines);
// The script: CR LF line ends, four lines per install line.
std::string build_tools_script_text(std::span<const std::string> lines);
// Starts `script` with cmd /D /C in a new console window, without waiting.
// A path holding "%" is refused: cmd would expand it.
qv::Result<void> run_install_script(const std::filesystem::path& script);

}  // namespace tarnwick
