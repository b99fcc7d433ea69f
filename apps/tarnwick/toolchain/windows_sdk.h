#pragma once
// The Windows SDK clang-cl builds against: from the variables vcvars64.bat
// sets, or the newest complete version under the Windows Kits folder.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tarnwick {

struct WindowsSdk {
  std::string version;            // the version folder's name, such as 10.0.22621.0
  std::filesystem::path include;  // {root}\Include\{version}
  std::filesystem::path lib;      // {root}\Lib\{version}
  bool operator==(const WindowsSdk&) const = default;
};

// {include}\um\windows.h is a file.
bool sdk_include_complete(const std::filesystem::path& include);
// {lib}\um\x64\kernel32.lib is a file.
bool sdk_lib_complete(const std::filesystem::path& lib);

// The SDK that WindowsSdkDir and WindowsSDKVersion (exact names) name, when
// both its folders are complete; there is no fallback to another version.
std::optional<WindowsSdk> sdk_from_env(const std::map<std::string, std::string>& vars);

// {ProgramFiles(x86)}\Windows Kits\10.
std::filesystem::path windows_kits_root();
// The newest version under the Windows Kits folder whose folders are both complete.
std::optional<WindowsSdk> find_sdk_in_kits();

}  // namespace tarnwick
