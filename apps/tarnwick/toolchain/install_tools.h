#pragma once
// Installing missing build tools: a batch script of install lines from the
// requirements table, opened in a console window of its own where the user
// watches the installers. Nothing is installed by the launcher itself.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/error.h"
#include "tarnwick/toolchain/requirements.h"

namespace tarnwick {

// Only Windows has the package manager the install lines are written for.
#if defined(_WIN32)
inline constexpr bool kInstallsBuildTools = true;
#else
inline constexpr bool kInstallsBuildTools = false;
#endif
// kInstallsBuildTools, unless a test has said otherwise (to draw the Windows
// pages on another system); none restores it.
bool installs_build_tools();
void set_installs_build_tools(std::optional<bool> value);
// Why nothing is installed here, naming what to install (the names joined
// with ", "; "them" for none): "Installing build tools needs Windows' package
// manager; on this system install {} with your package manager".
std::string no_installer_text(std::span<const std::string> names);
std::string no_installer_text(std::string_view name);

// Why a winget line cannot run here: the hover text and row note of every install button.
inline constexpr std::string_view kNoWingetText =
    "winget is not available on this PC. Install App Installer from the Microsoft Store, then check again.";

// winget.exe in a folder of the tool PATH override (empty and relative pieces skipped).
bool winget_available();
bool winget_available(std::string_view path_text);

// The install lines of the missing build dependencies, through start_install_script;
// no_installer_text where the launcher installs nothing.
qv::Result<std::filesystem::path> install_missing_tools();
// The line of one hint: a winget line lacking "--accept-package-agreements"
// gets both agreement flags, a pip line stays as it is, a manual one gives none.
std::optional<std::string> install_line(const InstallHint& hint);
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
