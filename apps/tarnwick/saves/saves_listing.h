#pragma once
// The save folder as the Saves page shows it each frame: the profiles, the
// backups, the current save's slot files and its file count, kept between
// frames until something below the save root changes. Listing and walking
// twenty profiles and thirty backups every frame costs more than a frame's
// budget; a worker keeps it, told by a folder watch (qv-platform) when
// anything changed, at any depth, and the page drops the listing itself
// after its own actions.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "qv-platform/background_value.h"
#include "tarnwick/saves/save_profiles.h"

namespace tarnwick {

struct SavesListing {
  std::vector<SaveProfile> profiles;  // list_profiles
  std::vector<SaveProfile> backups;   // save root\backups, sort_backups' order
  std::vector<SlotFile> current_slots;  // list_save_slots
  uint64_t current_files = 0;  // files of the current save's user folder
  bool current_folder = false;  // the current save's user folder is there (a fresh data folder has none)
};

// Everything of SavesListing read afresh below `save_root`.
SavesListing read_saves_listing(const std::filesystem::path& save_root);

// Newest first; times before none, equal times by name in descending byte order.
void sort_backups(std::vector<SaveProfile>& backups);

class SavesListingCache {
 public:
  // The latest listing of `save_root` known; a worker reads it again when
  // anything below it changed, after `invalidate`, or when `save_root` is
  // another folder than last time. Empty until the first read ends (when
  // reads are not awaited). Valid until the second `get` after.
  const SavesListing& get(const std::filesystem::path& save_root) {
    return value_.get(save_root, read_saves_listing);
  }
  // The next `get` has the folder read again; what the last `get` gave stays
  // valid until then.
  void invalidate() { value_.invalidate(); }

 private:
  qv::platform::ShownFolderValue<SavesListing> value_;
};

}  // namespace tarnwick
