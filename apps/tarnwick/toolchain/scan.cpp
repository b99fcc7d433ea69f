/*
 * Joins a build-tools scan, Visual Studio's environment and the text PATH starts with into one
 * ToolchainInfo, or fails with the first message that applies. scan_toolchain gathers the parts
 * and hands them to toolchain_from; a process-wide remembered fact keeps the result for
 * cached_toolchain and toolchain_build_env. toolchain_from repeats the verdict on the scan because
 * it can also be called with parts from elsewhere.
 */
#include "tarnwick/toolchain/scan.h"

#include <fmt/format.h>

#include "tarnwick/toolchain/path_override.h"
#include "tarnwick/toolchain/tool_run.h"
#include "tarnwick/toolchain/windows_sdk.h"
#include "tarnwick/toolchain/msvc_env.h"
#include "tarnwick/toolchain/build_tools.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoSdk =  // the Windows Kits folder
    R"(no complete Windows SDK was found. Visual Studio's own environment names none, and {} has no version with )"
    R"(both `Include\<version>\um\windows.h` and `Lib\<version>\um\x64\kernel32.lib`. An SDK on another drive is )"
    R"(fine once Visual Studio knows about it; otherwise install one through Visual Studio Installer (Individual )"
    R"(components, "Windows 11 SDK") or from https://developer.microsoft.com/windows/downloads/windows-sdk/)";

bool is_separator(char c) { return c == '/' || c == static_cast<char>(fs::path::preferred_separator); }

// The last component of a folder written as text, trailing separators ignored.
std::string last_component(std::string_view folder) {
  while (!folder.empty() && is_separator(folder.back())) folder.remove_suffix(1);
  return path_text(text_path(folder).filename());
}

// The scan's own verdict comes first: its first problem, then a missing clang-cl.
qv::Result<void> scan_verdict(const BuildToolsScan& scan) {
  if (!scan.problems.empty()) return qv::fail("{}", scan.problems.front());
  // toolchain_from reads scan.llvm without another test, so this check has to come before it.
  if (!scan.llvm) return qv::fail("clang-cl was not found");
  return {};
}

// The toolset the environment names wins when it is complete; else the scan's, when complete.
qv::Result<MsvcToolset> establish_toolset(const BuildToolsScan& scan, const MsvcEnv& msvc) {
  if (auto named = msvc.vars.find("VCToolsInstallDir"); named != msvc.vars.end()) {
    const fs::path folder = text_path(named->second);
    const std::string name = last_component(named->second);
    if (!name.empty() && toolset_has_bit_header(folder)) return MsvcToolset{name, folder};
  }
  if (scan.toolset) {
    // The scan's toolset must pass the same header test as the named one, so a returned toolset
    // has its `bit` header either way.
    if (toolset_has_bit_header(scan.toolset->path)) return *scan.toolset;
    return qv::fail("the MSVC toolset {} has no `bit` header in {}", scan.toolset->name,
                    path_text(scan.toolset->path / "include"));
  }
  return qv::fail("Visual Studio sets up no MSVC toolset");
}

}  // namespace

qv::Result<ToolchainInfo> toolchain_from(BuildToolsScan scan, const qv::Result<MsvcEnv>& msvc,
                                         std::string_view tool_path) {
  QV_TRY(scan_verdict(scan));
  if (!msvc) return qv::fail(msvc.error());

  scan.toolset = QV_TRY(establish_toolset(scan, *msvc));
  scan.sdk = sdk_from_env(msvc->vars);
  // The Windows Kits folder is searched only when the environment names no SDK.
  if (!scan.sdk) scan.sdk = find_sdk_in_kits();
  if (!scan.sdk) return qv::fail(fmt::runtime(kNoSdk), path_text(windows_kits_root()));

  ToolchainInfo info;
  info.env = msvc->pairs;
  put_tool_path_first(info.env, tool_path);
  qv::platform::EnvPairs extra;
  if (scan.vs) extra.emplace_back("NX_VCVARS", path_text(vcvars64_path(scan.vs->path)));
  if (scan.llvm->clang_cl.has_parent_path()) {
    const std::string bin = path_text(scan.llvm->clang_cl.parent_path());
    extra.emplace_back("NX_LLVM", bin);
    extra.emplace_back("NX_LLVM_BIN", bin);
  }
  // Visual Studio's pairs come first and win: an NX_ name is appended only if the environment does
  // not hold it yet.
  for (auto& pair : extra)
    if (!qv::platform::find_env_pair(info.env, pair.first, false)) info.env.push_back(std::move(pair));
  info.clang_cl = scan.llvm->clang_cl;
  // The move comes last because the lines before it still read the scan.
  info.scan = std::move(scan);
  return info;
}

qv::Result<ToolchainInfo> scan_toolchain() {
  BuildToolsScan scan = scan_build_tools();
  // Visual Studio's environment is set up only for a scan that passed.
  QV_TRY(scan_verdict(scan));
  return toolchain_from(std::move(scan), cached_msvc_env(), tool_path_override());
}

RememberedFact<qv::Result<ToolchainInfo>>& toolchain_fact() {
  // Allocated once and never deleted, so the reference stays valid even while the program shuts
  // down.
  static auto& fact = *new RememberedFact<qv::Result<ToolchainInfo>>(scan_toolchain);
  return fact;
}

const qv::Result<ToolchainInfo>& cached_toolchain() { return toolchain_fact().get(); }

// Forgetting the toolchain alone would rebuild it from the Visual Studio environment that is still
// remembered.
void forget_toolchain_facts() {
  toolchain_fact().forget();
  msvc_env_fact().forget();
  build_tools_fact().forget();
  tool_path_fact().forget();
}

qv::platform::EnvPairs toolchain_build_env() {
  // Returned by value, so a caller can add pairs without changing the remembered ones.
  if (const auto& toolchain = cached_toolchain()) return toolchain->env;
  return {{"PATH", tool_path_override()}};
}

}  // namespace tarnwick
