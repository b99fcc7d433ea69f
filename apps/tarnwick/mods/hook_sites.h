#pragma once
// Hook-site files that code mods bring.

#include <filesystem>
#include <optional>

#include "tarnwick/data/listings.h"

namespace tarnwick {

// The path leads (links followed) to a file, not a folder, whose extension is
// "sites" in any letter case.
bool is_sites_file(const std::filesystem::path& path);

// Hook-site files of a listing.
std::optional<std::filesystem::path> collect_mod_site_files(FolderListing& listing);

}  // namespace tarnwick
