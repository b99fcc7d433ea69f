#pragma once
// Putting a save that lies in some folder into the emulated save the game
// reads, with the previous save moved into the backups and put back when
// anything fails; the saves other emulators keep; the "--import-save" switch.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv-core/error.h"

namespace tarnwick {

struct InstallReport {
  std::optional<std::filesystem::path> previous;  // save root\backups\<label>, when a save was moved aside
  std::filesystem::path source;                   // the folder the save was copied from
  uint64_t files = 0;
};

struct EmulatorSave {
  std::string emulator;  // its data-folder name
  std::filesystem::path path;  // the game's save folder there
  uint64_t files = 0;
  std::optional<int64_t> newest;  // file_time_ticks
};

// The emulators' data-folder names, in the order they are searched.
extern const std::vector<std::string_view> kEmulatorFolders;

qv::Result<InstallReport> install_save_tree(const std::filesystem::path& source, const std::filesystem::path& save_root,
                                            uint64_t owner, std::string_view label);
// The four lines of the meta file beside a user folder, or none for a name
// that is not 32 hexadecimal digits.
std::optional<std::string> build_save_meta(uint64_t owner, std::string_view user_folder_name);
// The line the user sees, and whether it tells of success.
std::pair<std::string, bool> import_summary_text(const qv::Result<InstallReport>& result);
// The game's saves under APPDATA's and LOCALAPPDATA's emulator folders, newest first.
std::vector<EmulatorSave> import_emulator_saves(uint64_t owner);
// The "--import-save" switch: installs `source` into the data folder's save
// root; the exit status.
int import_save_cli(const std::filesystem::path& source, std::FILE* out = stdout, std::FILE* err = stderr);

}  // namespace tarnwick
