#pragma once
// Replacing a folder tree that the game or the launcher reads, all or
// nothing: the new tree is built in a staging folder beside the old one (on
// the same file system, so the switch is renames only), checked, and then
// switched in with renames that a marker names before the first of them. A
// start after a kill finishes a switch whose marker it finds and removes a
// staging folder without one, so the tree is the old one or the new one,
// whole, never a mix.
//
// Index: staging folders | the switch | the next start

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv-core/error.h"
#include "qv-platform/thread.h"

namespace tarnwick {

// --- staging folders ------------------------------------------------------------

// In each staging folder: who made it, and what for (the toast's words).
inline constexpr std::string_view kStagingWriterFile = ".writer";
// In a staging folder whose switch has begun: the renames, in order.
inline constexpr std::string_view kSwitchMarkerFile = "switch.json";

// <parent>/<nanoseconds since 1970>-<process id>, made exclusively, with the
// writer record (this process's id and `what`) in it. The folder and everything in it is
// removed when the value goes, unless a switch has taken it over; a kill
// leaves it for the next start's recover_staging.
class StagingFolder {
 public:
  // `what` names the operation for the next start's toast ("save import");
  // empty for a staging area nobody needs to hear about.
  static qv::Result<StagingFolder> create(const std::filesystem::path& parent, std::string_view what);
  StagingFolder(StagingFolder&& other) noexcept;
  StagingFolder& operator=(StagingFolder&&) = delete;
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  ~StagingFolder();

  const std::filesystem::path& path() const { return path_; }
  const std::string& what() const { return what_; }
  // Hands the folder to the caller, who removes it; the value no longer does.
  std::filesystem::path release() { return std::exchange(path_, std::filesystem::path()); }

 private:
  StagingFolder(std::filesystem::path path, std::string what) : path_(std::move(path)), what_(std::move(what)) {}
  std::filesystem::path path_;
  std::string what_;
};

// --- the switch -------------------------------------------------------------------

struct SwitchRename {
  std::filesystem::path from, to;
};

// Writes the marker naming `renames` into the staging folder, renames each
// `from` to `to` in order (never over something already at `to`), then
// removes the staging folder with whatever is left in it (old trees moved
// there to be dropped). A rename that fails undoes the ones before it, newest
// first, and removes the marker: the trees are as they were. Its text is
// "moving {} to {}: {}".
qv::Result<void> switch_trees(StagingFolder& staging, std::span<const SwitchRename> renames);

// Tests: called before each rename of a switch with its index; a kill there
// is what the next start has to mend.
void set_switch_step_hook(void (*hook)(size_t step));

// --- the next start -------------------------------------------------------------------

struct RecoveredWrite {
  std::string what;        // the writer's words; empty when it gave none
  bool completed = false;  // a switch finished; otherwise the staging was dropped
  std::optional<std::string> problem;  // a rename that could not be done: the staging is kept
};

// Goes through the staging folders directly in `parent` whose writer (named
// in the folder's name, else in its record) no longer runs; a folder that
// names none counts once it is a minute old: one with a marker has its remaining renames done, any other is
// removed (or, with `drop_later`, listed there for the caller to remove off
// the start's path: a staging can be large). A missing parent holds none.
std::vector<RecoveredWrite> recover_staging(const std::filesystem::path& parent,
                                            std::vector<std::filesystem::path>* drop_later = nullptr);

// The toast for a recovered write: "Finished the {} that was interrupted" or
// "Undid the {} that was interrupted; the files are as they were before it".
std::string recovered_write_text(const RecoveredWrite& r);

// Every staging parent of the data folder: {data}/save/.staging and
// {data}/play/mods-incoming.
std::vector<std::filesystem::path> staging_parents(const std::filesystem::path& data);

// Removes, below the data folder's own folders (not through links), every
// temporary of ours (".qvtmp") whose writer no longer runs. The number removed.
// Stops at the first folder it reaches after `stop` is requested.
uint64_t remove_stale_temporaries_below(const std::filesystem::path& data, const qv::platform::StopToken& stop = {});

}  // namespace tarnwick
