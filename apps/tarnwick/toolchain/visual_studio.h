#pragma once
// Visual Studio installs with the x64 C++ tools, as vswhere reports them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/toolchain/tool_run.h"

namespace tarnwick {

struct VsInstall {
  std::filesystem::path path;  // installationPath, trimmed
  std::string version;         // installationVersion, trimmed; empty when the query printed nothing
  uint32_t major = 0;          // the number before the first "."; 0 when that is not a number
  bool operator==(const VsInstall&) const = default;
};

// The component every listed install must have.
inline constexpr std::string_view kVcToolsComponent = "Microsoft.VisualStudio.Component.VC.Tools.x86.x64";

// {install}\VC\Auxiliary\Build\vcvars64.bat; the disk is not looked at.
std::filesystem::path vcvars64_path(const std::filesystem::path& install);

// {ProgramFiles(x86)}\Microsoft Visual Studio\Installer\vswhere.exe, where the
// Visual Studio Installer keeps it.
std::filesystem::path vswhere_path();

// What vswhere printed for `args`; none when it is absent, cannot be started
// or does not answer within the tool time limit.
std::optional<ToolOutput> run_vswhere(const std::vector<std::string>& args);

// Every install vswhere lists that has its vcvars64.bat, newest version first
// (by version numbers, then version text, then folder, each descending).
std::vector<VsInstall> find_vs_installs();

}  // namespace tarnwick
