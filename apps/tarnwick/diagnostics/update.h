#pragma once
// The self-update: the release download checked against its published
// digest, unpacked, the release files and engine sources installed with a
// way back, the new launcher staged beside the running one, and the swap
// script started; at the next start, an interrupted update finished and the
// leftovers removed.
//
// Index: places | installing files | the install | the next start

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qv-core/error.h"
#include "qv-core/shared_slot.h"
#include "qv-platform/thread.h"
#include "tarnwick/diagnostics/release_check.h"
#include "tarnwick/diagnostics/update_script.h"

namespace tarnwick {

// --- places -----------------------------------------------------------------

// Engine sub-folders an update never writes into, by whole path components.
inline constexpr std::array<std::string_view, 7> KEPT_ENGINE_FOLDERS = {
    "game-build/ravk/build", "work", "tools/.venv", "tools/bin", "tools/textures/third_party",
    "tools/shaders/third_party", "tools/shaders/build"};

inline constexpr std::string_view kUpdateWorkName = "tarnwick-update";
// Beside the launcher: the files an install replaced, until the next start.
inline constexpr std::string_view kUpdateRollbackName = "tarnwick-update-rollback";
// In the work folder: the tag and digest of the downloaded release.
inline constexpr std::string_view kUpdateRecordName = "release.json";

std::optional<std::filesystem::path> old_launcher_path();  // the launcher + ".old"
std::filesystem::path update_log_path();                    // {data}/logs/update.log, else {temp}/tarnwick-update.log
std::optional<std::filesystem::path> update_failed_path();  // {data}/update-failed.txt

// --- installing files -------------------------------------------------------

// In the rollback folder while an install is under way or not yet taken up by
// the next start: the version being installed and every file it switches.
inline constexpr std::string_view kUpdateJournalName = "journal.json";
// Beside the engine's files while they are staged and switched.
inline constexpr std::string_view kEngineRollbackName = ".tarnwick-update-rollback";

// An install of release files over the launcher folder and the engine folder,
// all or nothing. Every new file is first copied into a staging folder of its
// own root (the rollback folder beside the launcher; kEngineRollbackName in
// the engine folder), so nothing in place changes while the download is
// copied; then the journal naming the version and every file is written, and
// each file is switched with renames: the old one into the root's "old"
// folder, the new one into its place. A start after a kill finds the journal
// and completes the switch when it runs the version being installed, else
// rolls it back (recover_update_journal).
class ReleaseSwitch {
 public:
  ReleaseSwitch(std::filesystem::path launcher_folder, std::filesystem::path engine, std::string version);
  ReleaseSwitch(ReleaseSwitch&&) = default;
  // Stages a copy of `source` for `target`, which must lie below one of the two roots.
  qv::Result<void> stage(const std::filesystem::path& source, const std::filesystem::path& target);
  // Records a folder to make (with its missing parents) when the switch runs.
  qv::Result<void> create_folder(const std::filesystem::path& folder);
  // Writes the journal and switches every staged file in.
  qv::Result<void> commit();
  // Undoes a commit or drops the staging; the roots are as they were.
  void roll_back();
  uint64_t files() const { return files_.size(); }

 private:
  struct Entry {
    size_t root = 0;
    std::filesystem::path relative;
  };
  qv::Result<Entry> locate(const std::filesystem::path& target) const;
  std::filesystem::path roots_[2];
  std::string version_;
  std::vector<Entry> files_, folders_;
  bool journal_written_ = false;
};

// Copies `source` into `target`, skipping sub-folders listed in `skips`
// (relative to where `relative` started). Links are refused, never followed.
qv::Result<uint64_t> copy_tree(const std::filesystem::path& source, const std::filesystem::path& target,
                               const std::filesystem::path& relative, std::span<const std::string_view> skips,
                               ReleaseSwitch& journal);
// The release folder's files beside the launcher (not data, engine,
// portable.txt, tarnwick.exe), then its engine/ravk-recomp over `engine`
// outside KEPT_ENGINE_FOLDERS, staged into `journal`. The number of files.
qv::Result<uint64_t> install_engine_sources(const std::filesystem::path& release,
                                            const std::filesystem::path& launcher_folder,
                                            const std::filesystem::path& engine, ReleaseSwitch& journal);

// Tarnwick.exe (any letter case) depth-first, `depth` folder levels down.
std::optional<std::filesystem::path> find_launcher_exe(const std::filesystem::path& folder, unsigned depth);
// The first folder named for `version` (the one the pending-update record
// names) holding docs/PACKAGE.md and engine/ravk-recomp.
std::optional<std::filesystem::path> find_unpacked_release(const std::filesystem::path& folder, std::string_view version);

// --- the install --------------------------------------------------------------

using UpdateOutcome = std::expected<void, std::string>;

inline constexpr std::chrono::seconds kUpdateDownloadLimit{900};

struct UpdateJob {
  ReleaseInfo release;
  std::string tag;
  std::optional<std::filesystem::path> engine;  // locate_engine at the click
  std::filesystem::path temp;                   // update_temp_dir
  std::optional<std::filesystem::path> launcher;  // the running executable
  int64_t pid = 0;
  std::filesystem::path log;
  std::optional<std::filesystem::path> failure_note;
  UpdateScriptWaits waits{};
  std::chrono::seconds download_limit = kUpdateDownloadLimit;
};

UpdateOutcome install_update(const UpdateJob& job);
// The thread body: the job from this process's places, then the slot filled once.
void update_install_thread(ReleaseInfo release, std::string tag, std::optional<std::filesystem::path> engine,
                           qv::SharedSlot<UpdateOutcome> slot);

// --- the next start -----------------------------------------------------------

struct UpdateNone {};  // nothing pending
struct UpdateFinished {
  uint64_t files = 0;  // 0: only the engine was stamped
};
struct UpdateFailed {
  std::string error;
};
struct UpdateRolledBack {
  std::string version;  // the one whose install was undone
};
using UpdateResult = std::variant<UpdateNone, UpdateFinished, UpdateFailed, UpdateRolledBack>;

struct PendingUpdatePlaces {
  std::filesystem::path temp;
  std::filesystem::path launcher_folder;
  std::filesystem::path engine;
  std::string running_version = std::string(LAUNCHER_VERSION);
};
// An install journal left beside the launcher: completed when this launcher
// runs the version it names (the swap went through), otherwise rolled back.
// None when there is no journal.
std::optional<UpdateResult> recover_update_journal(const PendingUpdatePlaces& places);
// First recover_update_journal; then a release left unpacked in the work
// folder for the version the record names, when that is the running one and
// its download still matches the digest recorded for it, is finished.
UpdateResult finish_pending_update(const PendingUpdatePlaces& places);
UpdateResult finish_pending_update();

// Beside the launcher while an update installs: the new launcher (moved into
// place by the update script) and the backup of the running one.
inline constexpr std::string_view kStagedLauncherSuffix = ".new";
inline constexpr std::string_view kLauncherBackupSuffix = ".old.tarnwick-new";
inline constexpr std::string_view kUpdateScriptPrefix = "tarnwick-update-";
struct LauncherCopies {
  std::filesystem::path staged, backup;
};
// Copies `new_exe` to the launcher + kStagedLauncherSuffix and the launcher
// to + kLauncherBackupSuffix ("staging the new launcher: {}", "keeping the
// current version: {}"; a failure removes both).
qv::Result<LauncherCopies> stage_launcher_copies(const std::filesystem::path& new_exe,
                                                 const std::filesystem::path& launcher);

// Deletes the work folder, the scripts and the rollback folder, unless `keep`
// (the rollback folder also stays while it holds a journal), and what a kill
// left: the scripts' temporaries whose writer is gone, and the launcher
// copies beside the launcher (named after `launcher_name`, by default the
// running program's) unless an update script is still to run or running. A
// script stays while its launcher runs or a shell reads it. Stops between
// them once `stop` is requested.
void remove_update_leftovers(const std::filesystem::path& temp, const std::optional<std::filesystem::path>& launcher_folder,
                             bool keep, const qv::platform::StopToken& stop = {}, std::string_view launcher_name = {});
void remove_update_leftovers(bool keep, const qv::platform::StopToken& stop = {});

}  // namespace tarnwick
