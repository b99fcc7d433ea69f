#pragma once
// Services of neighbouring areas the engine build calls (the dependency
// checks, the Python module probe, the mods' patches and hook sites, the icon
// stamp), in the shape the build needs until their own headers land.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnwick/engine/build.h"

namespace tarnwick {

std::vector<std::string> pending_missing_build_dependencies();
std::string pending_install_hint(std::string_view name);
VenvProbe pending_probe_python(const std::filesystem::path& interpreter);

// What step 1 reads of applying the installed ExeFS patches.
struct AppliedPatches {
  size_t active_files = 0;
  size_t records = 0;
  std::string digest_before{};  // SHA-256 of main, hexadecimal
  std::string digest_after{};
};
std::expected<AppliedPatches, std::string> pending_apply_exefs_patches(BuildState& state,
                                                                       const std::filesystem::path& main);

struct HookSites {
  std::filesystem::path merged{};                            // the build's hook-site file
  std::vector<std::pair<std::string, std::string>> from_mods{};  // (site, mod)
};
std::expected<HookSites, std::string> pending_collect_hook_sites(const std::filesystem::path& engine,
                                                                 const std::filesystem::path& mods);

void pending_stamp_game_icon();

}  // namespace tarnwick
