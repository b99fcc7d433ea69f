/*
 * Finds the C++ build tools on this machine and turns what is missing or too old into messages for
 * the player. scan_build_tools fills the facts first, with the toolset taken from the chosen
 * Visual Studio install, and then hands the half-filled scan to build_tools_problems, which judges
 * it. cmake and ninja are found by starting them with a given PATH and reading the version they
 * print. The process-wide scan lives in build_tools_fact, and the vcvars path is derived from that
 * one instead of from a new scan.
 */
#include "tarnwick/toolchain/build_tools.h"

#include <algorithm>

#include <fmt/format.h>

#include "tarnwick/data/listings.h"
#include "tarnwick/toolchain/path_override.h"
#include "tarnwick/toolchain/tool_run.h"
#include "tarnwick/toolchain/toolchain.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// --- The player's messages, one per problem ---------------------------------

constexpr std::string_view kVsTooOld =  // A: version, install folder, the install line
    "Visual Studio {} at {} is too old. The engine's C++ needs 2022 (17) or newer for `<bit>`, and this is what "
    "the `'bit' file not found` build failure means.\n\nInstall the current tools with:\n{}";
constexpr std::string_view kNoVs =  // B: component, the install line
    "no Visual Studio C++ tools were found. `vswhere.exe` reports no install with the x64 C++ workload ({}).\n\n"
    "Install Visual Studio 2022 Build Tools with \"Desktop development with C++\":\n{}";
// Raw strings here, so the backslashes in the Windows paths stay as written.
constexpr std::string_view kNoToolset =  // C: install folder
    R"(Visual Studio at {} has no MSVC toolset (`VC\Tools\MSVC` is empty). The install is there but the C++ )"
    R"(workload with its headers and libraries is not: open Visual Studio Installer, modify that install, and )"
    R"(add "Desktop development with C++".)";
constexpr std::string_view kNoBitHeader =  // D: toolset name, include folder, the install line
    "the MSVC toolset {} has no `bit` header ({}), so its C++ standard library is older than 2022 or its "
    "libraries did not install. Update the C++ workload in Visual Studio Installer, or install the current tools "
    "with:\n{}";
constexpr std::string_view kNoClangCl =  // E
    R"(clang-cl was not found. Looked in `NX_LLVM`, `NX_TOOLCHAIN\llvm\bin`, `C:\Program Files\LLVM\bin` and )"
    R"(PATH. Install LLVM 23 or newer with `winget install LLVM.LLVM`)";
constexpr std::string_view kNoLldLink =  // F: clang-cl path
    "`lld-link.exe` is missing beside {}. CMake uses it as clang-cl's linker, and without it every link step "
    "fails with \"linker command failed\". Reinstall LLVM so its `bin` folder is complete";
constexpr std::string_view kClangTooOld =  // G: version, required major, clang-cl path
    "clang-cl {} is older than {}: the engine's lifted code is generated for that codegen. It was found at {}. "
    "Install the current one with `winget upgrade LLVM.LLVM`";
constexpr std::string_view kCMakeTooOld =  // H: version
    "CMake {} is too old: the engine's projects ask for 3.25, and an older one reports only \"CMake Generate step "
    "failed\". Update it with `winget upgrade Kitware.CMake`";
constexpr std::string_view kNoCMake = "CMake was not found on PATH. Install it with `winget install Kitware.CMake`";
constexpr std::string_view kNoNinja =
    "Ninja was not found on PATH. Install it with `winget install Ninja-build.Ninja`";

// fmt::runtime turns off the compile-time check of the pattern, so the arguments at each call must
// match the placeholders in number and order, as the letters' notes list them. Too few arguments
// throw fmt::format_error at run time.
std::string format_message(std::string_view pattern, auto&&... args) { return fmt::format(fmt::runtime(pattern), args...); }

// 3.25 is the oldest CMake the engine's projects accept; a version with fewer
// than two numbers is not judged.
bool cmake_too_old(std::string_view version) {
  const auto numbers = parse_tool_version(version);
  if (!numbers || numbers->size() < 2) return false;
  // The minor number counts only when the major is exactly 3: 3.24 is too old because 24 < 25,
  // while 4.0 passes although 0 < 25.
  return (*numbers)[0] < 3 || ((*numbers)[0] == 3 && (*numbers)[1] < 25);
}

}  // namespace

bool toolset_has_bit_header(const fs::path& toolset) { return is_existing_file(toolset / "include" / "bit"); }

std::optional<MsvcToolset> newest_msvc_toolset(const fs::path& install) {
  const fs::path msvc = install / "VC" / "Tools" / "MSVC";
  std::optional<VersionFolder> newest;
  FolderListing listing(msvc);
  while (auto folder = collect_version_folders(listing)) {
    if (!newest) {
      newest = std::move(folder);
      continue;
    }
    const auto order = compare_tool_versions(folder->version, newest->version);
    // Two folder names can compare as equal versions; the larger name then wins, so the result
    // does not depend on the order in which the disk lists them.
    if (order > 0 || (order == 0 && folder->name > newest->name)) newest = std::move(folder);
  }
  if (!newest) return std::nullopt;
  return MsvcToolset{newest->name, msvc / text_path(newest->name)};
}

std::optional<std::string> tool_runs(std::string_view program, std::string_view tool_path) {
  const auto printed =
      run_tool({std::string(program), "--version"}, {qv::platform::EnvEdit::set("PATH", std::string(tool_path))});
  if (!printed) return std::nullopt;
  // The first line with a version wins, so a banner or blank line before it does no harm.
  for (std::string_view line : text_lines(printed->out))
    if (auto token = version_token(line)) return token;
  return std::nullopt;
}

std::optional<std::string> tool_runs(std::string_view program) { return tool_runs(program, tool_path_override()); }

// The checks form four groups: Visual Studio with its toolset, clang-cl, CMake and Ninja. Each
// group adds at most one message, since its later checks only make sense once the earlier ones
// pass. An install without a toolset, for example, gets the toolset message and no word about the
// header.
std::vector<std::string> build_tools_problems(const BuildToolsScan& scan) {
  std::vector<std::string> problems;
  if (!scan.vs) {
    // No install is new enough at this point. With some found, the message names the first, which
    // is the newest; with none, there is no version or path to quote.
    if (!scan.installs.empty())
      problems.push_back(
          format_message(kVsTooOld, scan.installs.front().version, path_text(scan.installs.front().path), kInstallVsBuildTools));
    else
      problems.push_back(format_message(kNoVs, kVcToolsComponent, kInstallVsBuildTools));
  } else if (!scan.toolset) {
    problems.push_back(format_message(kNoToolset, path_text(scan.vs->path)));
  } else if (!toolset_has_bit_header(scan.toolset->path)) {
    problems.push_back(
        format_message(kNoBitHeader, scan.toolset->name, path_text(scan.toolset->path / "include"), kInstallVsBuildTools));
  }

  if (!scan.llvm) {
    problems.emplace_back(kNoClangCl);
  } else if (scan.llvm->major < kMinClangMajor) {
    problems.push_back(format_message(kClangTooOld, scan.llvm->version, kMinClangMajor, path_text(scan.llvm->clang_cl)));
  } else if (!lld_link_beside(scan.llvm->clang_cl)) {
    problems.push_back(format_message(kNoLldLink, path_text(scan.llvm->clang_cl)));
  }

  if (!scan.cmake)
    problems.emplace_back(kNoCMake);
  else if (cmake_too_old(*scan.cmake))
    problems.push_back(format_message(kCMakeTooOld, *scan.cmake));

  if (!scan.ninja) problems.emplace_back(kNoNinja);
  return problems;
}

BuildToolsScan scan_build_tools(std::string_view tool_path) {
  BuildToolsScan scan;
  scan.installs = find_vs_installs();
  // The list runs from newest to oldest, so the first match is also the newest install that
  // qualifies.
  const auto current = std::find_if(scan.installs.begin(), scan.installs.end(),
                                    [](const VsInstall& i) { return i.major >= kMinVsMajor; });
  if (current != scan.installs.end()) scan.vs = *current;
  if (scan.vs) scan.toolset = newest_msvc_toolset(scan.vs->path);
  scan.sdk = find_sdk_in_kits();
  scan.llvm = find_llvm();
  // The given path steers only these two lookups; the finders above take no path from the caller.
  scan.cmake = tool_runs("cmake", tool_path);
  scan.ninja = tool_runs("ninja", tool_path);
  // Has to come last, because it reads the fields filled above.
  scan.problems = build_tools_problems(scan);
  return scan;
}

BuildToolsScan scan_build_tools() { return scan_build_tools(tool_path_override()); }

RememberedFact<BuildToolsScan>& build_tools_fact() {
  // Allocated once and never deleted, so no destructor runs at exit while another thread may still
  // hold a reference to the scan. The lambda reads the tool PATH override when the scan runs, not
  // when this object is made.
  static auto& fact = *new RememberedFact<BuildToolsScan>([] { return scan_build_tools(); });
  return fact;
}

const BuildToolsScan& cached_build_tools_scan() { return build_tools_fact().get(); }

std::optional<fs::path> build_tools_vcvars_path() {
  const auto& vs = cached_build_tools_scan().vs;
  if (!vs) return std::nullopt;
  return vcvars64_path(vs->path);
}

}  // namespace tarnwick
