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

// What an install replaced and created, so that a failure can put it all
// back: each new copy is written beside its target, the old file moved into
// the rollback folder, then the copy renamed in.
class InstallJournal {
 public:
  explicit InstallJournal(std::filesystem::path rollback) : rollback_(std::move(rollback)) {}
  qv::Result<void> replace(const std::filesystem::path& source, const std::filesystem::path& target);
  qv::Result<void> create_folder(const std::filesystem::path& folder);
  // Puts replaced files back and removes new files and folders, newest first.
  void roll_back();
  uint64_t files() const { return files_; }

 private:
  struct Step {
    std::filesystem::path target;
    std::optional<std::filesystem::path> backup;  // none: the target is new
    bool folder = false;
  };
  std::filesystem::path rollback_;
  std::vector<Step> steps_;
  uint64_t files_ = 0;
};

// Copies `source` into `target`, skipping sub-folders listed in `skips`
// (relative to where `relative` started). Links are refused, never followed.
qv::Result<uint64_t> copy_tree(const std::filesystem::path& source, const std::filesystem::path& target,
                               const std::filesystem::path& relative, std::span<const std::string_view> skips,
                               InstallJournal& journal);
// The release folder's files beside the launcher (not data, engine,
// portable.txt, tarnwick.exe), then its engine/ravk-recomp over `engine`
// outside KEPT_ENGINE_FOLDERS. The number of files copied.
qv::Result<uint64_t> install_engine_sources(const std::filesystem::path& release,
                                            const std::filesystem::path& launcher_folder,
                                            const std::filesystem::path& engine, InstallJournal& journal);

// Tarnwick.exe (any letter case) depth-first, `depth` folder levels down.
std::optional<std::filesystem::path> find_launcher_exe(const std::filesystem::path& folder, unsigned depth);
// The first folder named for this launcher's version holding docs/PACKAGE.md and engine/ravk-recomp.
std::optional<std::filesystem::path> find_unpacked_release(const std::filesystem::path& folder);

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
using UpdateResult = std::variant<UpdateNone, UpdateFinished, UpdateFailed>;

struct PendingUpdatePlaces {
  std::filesystem::path temp;
  std::filesystem::path launcher_folder;
  std::filesystem::path engine;
};
// Finishes a release left unpacked in the work folder whose download still
// matches the digest recorded for it.
UpdateResult finish_pending_update(const PendingUpdatePlaces& places);
UpdateResult finish_pending_update();

// Deletes the work folder, the scripts and the rollback folder, unless `keep`.
void remove_update_leftovers(const std::filesystem::path& temp, const std::optional<std::filesystem::path>& launcher_folder,
                             bool keep);
void remove_update_leftovers(bool keep);

}  // namespace tarnwick
