/*
 * Reads the mods folder into one ModListing. The installed mods come first, because site files,
 * conflicts and patch file stamps are all worked out from that list. Conflicts and stamps cover
 * switched-on mods only, while site files are gathered for each installed mod.
 */
#include "tarnwick/mods/mod_listing.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <system_error>

#include "tarnwick/mods/hook_sites.h"
#include "tarnwick/mods/patches.h"

namespace tarnwick {

namespace fs = std::filesystem;

std::vector<ModConflict> collect_mod_conflicts(std::span<const InstalledMod> mods) {
  std::map<std::string, std::vector<std::string>> by_path;
  for (const InstalledMod& mod : mods) {
    if (!mod.enabled) continue;
    std::vector<fs::path> romfs;
    find_named_folders(mod.path, "romfs", 3, romfs);
    if (romfs.empty()) continue;
    // Only the smallest romfs path of a mod is compared; files in its other romfs folders raise no
    // conflict.
    const fs::path first = *std::min_element(romfs.begin(), romfs.end());
    std::vector<std::string> files;
    list_relative_files(first, first, files);
    for (const std::string& f : files) by_path[f].push_back(mod.info.title);
  }
  std::vector<ModConflict> out;
  for (auto& [file, titles] : by_path)
    if (titles.size() >= 2) out.push_back({file, std::move(titles)});
  return out;
}

ModListing read_mod_listing(const fs::path& mods) {
  ModListing listing;
  listing.installed = list_installed_mods(mods);
  static std::atomic<uint64_t> reads{0};
  // The counter is atomic, so reads on different threads get different numbers. The first is 1,
  // which leaves 0 for a listing that was never read.
  listing.generation = ++reads;
  for (const InstalledMod& mod : listing.installed) {
    // Both lists get one entry per mod, switched off or not, so their indexes match those of
    // installed.
    listing.site_files.push_back(mod_site_files(mod));
    listing.refused_sites.push_back(refused_site_files(mod.path, listing.site_files.back()));
  }
  listing.conflicts = collect_mod_conflicts(listing.installed);
  for (const InstalledMod& mod : listing.installed) {
    if (!mod.enabled || mod.folder_is_link) continue;
    std::vector<fs::path> exefs;
    find_named_folders(mod.path, "exefs", 3, exefs);
    std::vector<std::pair<std::string, fs::path>> files;
    for (const fs::path& folder : exefs) (void)collect_files(folder, folder, files, mod.path);
    for (const auto& [relative, path] : files) {
      std::error_code ec;
      const uint64_t size = fs::file_size(path, ec);
      const auto when = fs::last_write_time(path, ec);
      listing.patch_files.push_back({path.string(), ec ? 0 : size, ec ? 0 : int64_t(when.time_since_epoch().count())});
    }
  }
  return listing;
}

}  // namespace tarnwick
