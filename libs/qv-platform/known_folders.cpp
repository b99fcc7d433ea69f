/*
 * Resolves a folder through one table row, which may give a variable, a place on the system drive
 * or both. The variable is tried first, and the drive is asked only when that yields no absolute
 * path. The drive root comes from a process-wide override if one is set, else from the backend.
 */
#include "qv-platform/known_folders.h"

#include <mutex>

#include "qv-platform/environment.h"
#include "qv-platform/known_folders_native.h"

namespace qv::platform {
namespace {

struct KnownFolderRow {
  KnownFolder folder;
  std::string_view variable;  // empty: fixed
  std::string_view on_drive;  // empty: only the variable names it
};

constexpr KnownFolderRow kKnownFolders[] = {
    {KnownFolder::ProgramFiles, "", "Program Files"},
    {KnownFolder::ProgramFilesX86, "ProgramFiles(x86)", "Program Files (x86)"},
    {KnownFolder::SystemRoot, "SystemRoot", ""},
    {KnownFolder::ProgramData, "ProgramData", ""},
    {KnownFolder::AppData, "APPDATA", ""},
    {KnownFolder::LocalAppData, "LOCALAPPDATA", ""},
    {KnownFolder::UserProfile, "USERPROFILE", ""},
};

const KnownFolderRow& row(KnownFolder folder) {
  for (const auto& r : kKnownFolders)
    if (r.folder == folder) return r;
  return kKnownFolders[0];  // every enumerator has a row
}

// Guards g_drive_override, which any thread may read or replace.
std::mutex g_drive_mutex;
std::optional<std::filesystem::path> g_drive_override;

std::filesystem::path path_of_text(const std::string& text) {
  // Going through u8string makes the path read the bytes as UTF-8 instead of the platform's narrow
  // encoding.
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace

std::string_view known_folder_variable(KnownFolder folder) { return row(folder).variable; }

std::optional<std::filesystem::path> known_folder(KnownFolder folder) {
  const auto& r = row(folder);
  if (!r.variable.empty())
    if (auto value = env_text(r.variable)) {
      auto path = path_of_text(*value);
      if (path.is_absolute()) return path;
    }
  if (r.on_drive.empty()) return std::nullopt;
  // With the drive at "/tmp/t", ProgramFiles becomes "/tmp/t/Program Files".
  return system_drive() / r.on_drive;
}

std::filesystem::path system_drive() {
  {
    // The path is copied out under the lock, which is released before the backend is asked.
    std::lock_guard lock(g_drive_mutex);
    if (g_drive_override) return *g_drive_override;
  }
  return native_system_drive();
}

void override_system_drive(std::optional<std::filesystem::path> root) {
  std::lock_guard lock(g_drive_mutex);
  g_drive_override = std::move(root);
}

}  // namespace qv::platform
