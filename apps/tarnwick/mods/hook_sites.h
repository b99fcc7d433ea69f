#pragma once
// Hook-site files that code mods bring.

#include <filesystem>

namespace tarnwick {

// The path leads (links followed) to a file, not a folder, whose extension is
// "sites" in any letter case.
bool is_sites_file(const std::filesystem::path& path);

}  // namespace tarnwick
