#pragma once
// The build-tools scan: which Visual Studio install, MSVC toolset, Windows SDK,
// clang-cl, CMake and Ninja a build would use, and a message for the player
// for every piece that is missing or too old.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/toolchain/llvm.h"
#include "tarnwick/toolchain/visual_studio.h"
#include "tarnwick/toolchain/windows_sdk.h"
#include "tarnwick/toolchain/facts.h"

namespace tarnwick {

struct MsvcToolset {
  std::string name;            // the toolset folder's name, such as 14.44.35207
  std::filesystem::path path;  // the toolset folder
  bool operator==(const MsvcToolset&) const = default;
};

struct BuildToolsScan {
  // --- facts
  std::vector<VsInstall> installs;     // every install found, newest first
  std::optional<VsInstall> vs;         // the first install of 2022 (17) or newer
  std::optional<MsvcToolset> toolset;  // the newest toolset of `vs`
  std::optional<WindowsSdk> sdk;       // the newest complete SDK under the Windows Kits folder
  std::optional<LlvmInfo> llvm;        // the clang-cl found
  std::optional<std::string> cmake;    // version texts
  std::optional<std::string> ninja;
  // --- verdict: one message per problem, in the order of the checks; empty when complete
  std::vector<std::string> problems;
};

// The oldest Visual Studio major and the oldest clang-cl major the engine builds with.
inline constexpr uint32_t kMinVsMajor = 17;
inline constexpr uint32_t kMinClangMajor = 23;

// The winget line that installs the current C++ build tools; the messages quote it.
inline constexpr std::string_view kInstallVsBuildTools =
    "winget install --id Microsoft.VisualStudio.2022.BuildTools --exact --override \"--add "
    "Microsoft.VisualStudio.Workload.VCTools --includeRecommended\" --accept-package-agreements "
    "--accept-source-agreements";

// A fresh scan. Never fails: what is missing is none in its field and a message in `problems`.
BuildToolsScan scan_build_tools();
// As above, with cmake and ninja looked for in `tool_path` (PATH's syntax)
// instead of the tool PATH override.
BuildToolsScan scan_build_tools(std::string_view tool_path);

// The scan taken on the first call (concurrent first callers wait for it), then kept for the process.
const BuildToolsScan& cached_build_tools_scan();
RememberedFact<BuildToolsScan>& build_tools_fact();

// vcvars64.bat of the cached scan's `vs`; none without one. The file is not checked.
std::optional<std::filesystem::path> build_tools_vcvars_path();

// The version `program --version` prints on standard output, started with PATH
// set to the tool PATH override (or to `tool_path`); none when it cannot be
// started or no line holds a version.
std::optional<std::string> tool_runs(std::string_view program);
std::optional<std::string> tool_runs(std::string_view program, std::string_view tool_path);

// {toolset}\include\bit is a file: without it the C++ library predates Visual Studio 2022.
bool toolset_has_bit_header(const std::filesystem::path& toolset);

// The newest version folder of {install}\VC\Tools\MSVC; none when there is none
// or the folder cannot be listed.
std::optional<MsvcToolset> newest_msvc_toolset(const std::filesystem::path& install);

// The messages for what `scan` lacks, in the order of the checks. The toolset
// check reads the disk (the `bit` header).
std::vector<std::string> build_tools_problems(const BuildToolsScan& scan);

}  // namespace tarnwick
