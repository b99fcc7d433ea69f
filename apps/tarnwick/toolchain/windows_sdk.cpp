/*
 * Finds a Windows SDK in two independent ways: from a given set of variables, or by scanning the
 * kits folder. Both accept a version only when a probe file exists under its Include folder and
 * another under its Lib folder, so a half-installed SDK is passed over.
 */
#include "tarnwick/toolchain/windows_sdk.h"

#include <algorithm>
#include <vector>

#include "qv-platform/known_folders.h"
#include "tarnwick/data/listings.h"
#include "tarnwick/toolchain/tool_run.h"
#include "tarnwick/toolchain/toolchain.h"

namespace tarnwick {

namespace fs = std::filesystem;

bool sdk_include_complete(const fs::path& include) { return is_existing_file(include / "um" / "windows.h"); }

bool sdk_lib_complete(const fs::path& lib) { return is_existing_file(lib / "um" / "x64" / "kernel32.lib"); }

std::optional<WindowsSdk> sdk_from_env(const std::map<std::string, std::string>& vars) {
  const auto dir = vars.find("WindowsSdkDir");
  const auto ver = vars.find("WindowsSDKVersion");
  if (dir == vars.end() || ver == vars.end()) return std::nullopt;
  // vcvars64.bat sets this with a trailing backslash, as in "10.0.22621.0\"; stripped, it equals
  // the folder name. Nothing but backslashes counts as no version, since an empty name would point
  // at Include and Lib themselves.
  std::string_view version = ver->second;
  while (version.ends_with('\\')) version.remove_suffix(1);
  if (version.empty()) return std::nullopt;
  const fs::path root = text_path(dir->second);
  WindowsSdk sdk{std::string(version), root / "Include" / text_path(version), root / "Lib" / text_path(version)};
  if (!sdk_include_complete(sdk.include) || !sdk_lib_complete(sdk.lib)) return std::nullopt;
  return sdk;
}

fs::path windows_kits_root() {
  return *qv::platform::known_folder(qv::platform::KnownFolder::ProgramFilesX86) / "Windows Kits" / "10";
}

std::optional<WindowsSdk> find_sdk_in_kits() {
  const fs::path root = windows_kits_root();
  const fs::path include_root = root / "Include", lib_root = root / "Lib";
  std::vector<VersionFolder> versions;
  FolderListing listing(include_root);
  while (auto folder = collect_sdk_version_folders(listing)) versions.push_back(std::move(*folder));
  // Compared as numbers, 10.0.22621.0 ranks above 10.0.9600.0; text order would reverse them.
  std::sort(versions.begin(), versions.end(), [](const VersionFolder& a, const VersionFolder& b) {
    if (a.version != b.version) return a.version > b.version;
    return a.name > b.name;
  });
  // The scan read Include alone, so Lib may lack a version; the next older one is then tried.
  for (const auto& v : versions) {
    WindowsSdk sdk{v.name, include_root / text_path(v.name), lib_root / text_path(v.name)};
    if (sdk_include_complete(sdk.include) && sdk_lib_complete(sdk.lib)) return sdk;
  }
  return std::nullopt;
}

}  // namespace tarnwick
