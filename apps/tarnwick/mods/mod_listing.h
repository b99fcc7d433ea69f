#pragma once
// The mods folder as the Mods page shows it: the installed mods, the files
// two switched-on mods both ship, and the stamps of the patch files, kept
// between frames until the folder changes. Listing and walking thirty mods
// costs a hundred times a frame's budget; a worker keeps it, told by a folder
// watch (qv-platform) when anything below the mods folder changed, at any
// depth, and the page's own actions drop the listing at once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qv-platform/background_value.h"
#include "tarnwick/mods/mods.h"

namespace tarnwick {

struct ModConflict {
  std::string file;               // below romfs, lower-cased, "/" separated
  std::vector<std::string> mods;  // the titles that ship it, in list order
  bool operator==(const ModConflict&) const = default;
};

// The files below romfs that two or more switched-on mods ship, by path.
std::vector<ModConflict> collect_mod_conflicts(std::span<const InstalledMod> mods);

// A file of a switched-on mod's exefs folder: a patch set read from these
// files stays valid while none of them changes.
struct PatchFileStamp {
  std::string path;
  uint64_t size = 0;
  int64_t write_time = 0;  // file clock ticks
  bool operator==(const PatchFileStamp&) const = default;
};

struct ModListing {
  std::vector<InstalledMod> installed;
  std::vector<std::vector<std::filesystem::path>> site_files;  // each installed mod's mod_site_files
  // Each installed mod's refused_site_files: the .sites files collect_mod_sites refuses, with why.
  std::vector<std::vector<RefusedModFile>> refused_sites;
  std::vector<ModConflict> conflicts;
  std::vector<PatchFileStamp> patch_files;
  // A new number for every read in the process: facts worked out from a
  // listing stay valid while it is the same.
  uint64_t generation = 0;
};

// Everything of ModListing read afresh from `mods`.
ModListing read_mod_listing(const std::filesystem::path& mods);

class ModListingCache {
 public:
  // The latest listing of `mods` known; a worker reads it again when anything
  // below it changed, after `invalidate`, or when `mods` is another folder
  // than last time. Empty until the first read ends (when reads are not
  // awaited). Valid until the second `get` after.
  const ModListing& get(const std::filesystem::path& mods) {
    return value_.get(mods, read_mod_listing);
  }
  // The next `get` has the folder read again; what the last `get` gave stays
  // valid until then.
  void invalidate() { value_.invalidate(); }

 private:
  qv::platform::ShownFolderValue<ModListing> value_;
};

}  // namespace tarnwick
