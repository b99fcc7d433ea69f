#include "tarnwick/mods/mod_listing.h"

#include <algorithm>
#include <map>

namespace tarnwick {

namespace fs = std::filesystem;

std::vector<ModConflict> collect_mod_conflicts(std::span<const InstalledMod> mods) {
  std::map<std::string, std::vector<std::string>> by_path;
  for (const InstalledMod& mod : mods) {
    if (!mod.enabled) continue;
    std::vector<fs::path> romfs;
    find_named_folders(mod.path, "romfs", 3, romfs);
    if (romfs.empty()) continue;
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

ModListing read_mod_listing(const fs::path& mods) { return {list_installed_mods(mods), {}, {}}; }

const ModListing& ModListingCache::get(const fs::path& mods) {
  listing_ = read_mod_listing(mods);
  return *listing_;
}

void ModListingCache::invalidate() { listing_.reset(); }

}  // namespace tarnwick
