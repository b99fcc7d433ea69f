/*
 * Reads the profiles, backups and current save below a save root into one listing, with the
 * backups put in a fixed order.
 */
#include "tarnwick/saves/saves_listing.h"

#include <algorithm>

#include "tarnwick/data/file_tree.h"

namespace tarnwick {

namespace fs = std::filesystem;

void sort_backups(std::vector<SaveProfile>& backups) {
  std::ranges::sort(backups, [](const SaveProfile& a, const SaveProfile& b) {
    if (a.newest.has_value() != b.newest.has_value()) return a.newest.has_value();
    // Here both have a time or neither has, so testing a is enough before reading b.
    if (a.newest && *a.newest != *b.newest) return *a.newest > *b.newest;
    // Settles ties because this sort is not stable.
    return a.name > b.name;
  });
}

SavesListing read_saves_listing(const fs::path& save_root) {
  SavesListing listing;
  listing.profiles = list_profiles(save_root);
  FolderListing backups(save_root / "backups");
  while (auto b = next_profile_entry(backups)) listing.backups.push_back(std::move(*b));
  sort_backups(listing.backups);
  listing.current_slots = list_save_slots(save_root);
  listing.current_files = tree_file_stats(save_user_dir(save_root)).files;
  return listing;
}

}  // namespace tarnwick
