#pragma once
// The save folder as the Saves page shows it each frame: the profiles, the
// backups, the current save's slot files and its file count, kept between
// frames until something below the save root changes. Listing and walking
// twenty profiles and thirty backups every frame costs more than a frame's
// budget; a folder watch (qv-platform) tells when anything changed, at any
// depth, and the page drops the listing itself after its own actions.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "qv-platform/folder_watch.h"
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
  // The listing of `save_root`, read again when anything below it changed,
  // after `invalidate`, or when `save_root` is another folder than last time.
  const SavesListing& get(const std::filesystem::path& save_root) {
    return cache_.get(save_root, read_saves_listing);
  }
  // The next `get` reads the folder again; what the last `get` gave stays
  // valid until then.
  void invalidate() { cache_.invalidate(); }

 private:
  qv::platform::WatchedFolderValue<SavesListing> cache_;
};

}  // namespace tarnwick
