#pragma once
// The self-update as start-up and the Overview meet it. The update work is not
// in this build yet: no update is ever pending, and the release check finds nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tarnwick {

// The release the release check found.
struct ReleaseInfo {
  std::string version;  // its tag
  std::string notes;
  std::string page;
  std::optional<std::string> asset;  // the download, when the release has one
  bool operator==(const ReleaseInfo&) const = default;
};

// What finishing a half-done update gave.
struct UpdateNone {};  // the launcher folder is unknown: nothing was looked at
struct UpdateFinished {
  uint64_t files = 0;
};
struct UpdateFailed {
  std::string error;
};
using UpdateResult = std::variant<UpdateNone, UpdateFinished, UpdateFailed>;

UpdateResult finish_pending_update();

// Thread body: deletes the update's leftovers in the temporary folder, unless `keep`.
void remove_update_leftovers(bool keep);

}  // namespace tarnwick
