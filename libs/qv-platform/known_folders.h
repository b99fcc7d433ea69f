#pragma once
// The system's well-known folders: the fixed ones on the system drive and the
// ones the environment names. The drive can be re-rooted, so that a test plants
// the trees a Windows machine keeps there (Program Files, Windows Kits) in a
// folder of its own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace qv::platform {

enum class KnownFolder : uint8_t {
  ProgramFiles,     // "{drive}Program Files", fixed
  ProgramFilesX86,  // ProgramFiles(x86), else "{drive}Program Files (x86)"
  SystemRoot,       // SystemRoot
  ProgramData,      // ProgramData
  AppData,          // APPDATA
  LocalAppData,     // LOCALAPPDATA
  UserProfile,      // USERPROFILE
};

// The environment variable that names `folder`; empty for a fixed folder.
std::string_view known_folder_variable(KnownFolder folder);

// The folder: its variable's value when that is an absolute path, else the
// fixed place on the system drive, else none. A relative or empty value
// counts as unset: it would make the lookups search the working folder.
std::optional<std::filesystem::path> known_folder(KnownFolder folder);

// The root of the system drive: "C:\" on Windows. POSIX has no such drive;
// there it is "/", under which none of the Windows trees exist.
std::filesystem::path system_drive();

// Makes system_drive() answer `root` (none: the real one again).
void override_system_drive(std::optional<std::filesystem::path> root);

}  // namespace qv::platform
