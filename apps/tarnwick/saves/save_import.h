#pragma once
// Putting a save that lies in some folder into the emulated save the game
// reads, with the previous save moved into the backups and put back when
// anything fails; the saves other emulators keep; the "--import-save" switch.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv-core/error.h"
#include "tarnwick/data/tree_switch.h"
#include "tarnwick/data/file_tree.h"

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

// How a save write runs: progress and cancel, a check of the staged copy, and
// the words the next start uses when it mends an interrupted one.
struct SaveWriteOptions {
  CopyTick tick;
  std::function<qv::Result<void>(const std::filesystem::path& staged_user_folder)> check;
  std::string what = "save import";
};

// The save is copied into a staging folder under save root\.staging, checked
// (its 000 holds a file, then `options.check`), and switched in by renames:
// the current save to save root\backups\<label> (when it holds files), the
// copy into its place. Any failure before the switch leaves the current save
// untouched; a kill during it is finished by the next start.
qv::Result<InstallReport> install_save_tree(const std::filesystem::path& source, const std::filesystem::path& save_root,
                                            uint64_t owner, std::string_view label,
                                            const SaveWriteOptions& options = {});

// Switches `staged` (inside `staging`) in as the user folder: what stands
// there goes to save root\backups\<label> when it holds files or is no plain
// folder, else into the staging to be dropped; a missing meta file beside it
// (for `owner`) comes in with the same renames. Where the previous save went.
qv::Result<std::optional<std::filesystem::path>> switch_in_user_folder(StagingFolder& staging,
                                                                       const std::filesystem::path& staged,
                                                                       const std::filesystem::path& save_root,
                                                                       std::string_view label, uint64_t owner);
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
