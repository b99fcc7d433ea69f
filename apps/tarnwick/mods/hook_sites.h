#pragma once
// Hook-site files that code mods bring: reading them, checking them against
// the main module the engine builds from, merging them into the engine's base
// list, and telling whether the built game lacks them.
//
//   Files and lines    is_sites_file, collect_mod_site_files, parse_sites, site_addresses, crlf_to_lf
//   Build IDs          built_main_build_id, nsobid_matches
//   Collecting         collect_mod_sites, base_sites_path, merge_hook_sites, collect_hook_sites
//   The built game     built_game_lacks_sites, hook_sites_problem

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv-core/error.h"
#include "tarnwick/data/listings.h"
#include "tarnwick/gamedata/guest_layout.h"
#include "tarnwick/mods/mods.h"

namespace tarnwick {

// One site a mod adds.
struct HookSite {
  std::string source;  // "{display name}:{line}"
  std::string kind;    // inline, midhook or entryhook
  uint64_t address = 0;

  bool operator==(const HookSite&) const = default;
};

struct SitesFile {
  std::optional<std::string> nsobid;  // of the last @nsobid line
  std::vector<HookSite> sites;
};

// (kind, address), ordered by kind then address.
using SitePair = std::pair<std::string, uint64_t>;

// Guest address of main's load: kMainBase (tarnwick/gamedata/guest_layout.h).

// The path leads (links followed) to a file, not a folder, whose extension is
// "sites" in any letter case.
bool is_sites_file(const std::filesystem::path& path);
// Hook-site files of a listing.
std::optional<std::filesystem::path> collect_mod_site_files(FolderListing& listing);

// The strict reader; `name` goes into sources and messages.
qv::Result<SitesFile> parse_sites(std::string_view text, std::string_view name);
// The lenient reader: every line of at least two tokens whose second reads as hex.
std::vector<SitePair> site_addresses(std::string_view text);
std::string crlf_to_lf(std::string_view text);

// The 32-byte module ID of {engine}/game/dump/exefs/main as upper-case hex
// without trailing "0"s (not read_main_build_id's text); only the header is read.
std::optional<std::string> built_main_build_id(const std::filesystem::path& engine);
// A site file's 16 to 64 digit nsobid names this 64-digit build ID (zeros after it).
bool nsobid_matches(std::string_view nsobid, std::string_view build_id);

// A mod's hook-site files: those of each exefs folder (depth 3), sorted, in
// the order the folders are found.
std::vector<std::filesystem::path> mod_site_files(const InstalledMod& mod);
// The sites of every installed mod whose site files name this build.
qv::Result<std::vector<HookSite>> collect_mod_sites(const std::filesystem::path& mods, std::string_view build_id);
// The same over mods already listed, `site_files` holding each one's mod_site_files.
qv::Result<std::vector<HookSite>> collect_mod_sites(std::span<const InstalledMod> mods,
                                                    std::span<const std::vector<std::filesystem::path>> site_files,
                                                    std::string_view build_id);
// {engine}/recomp/games/ravk/main.sites
std::filesystem::path base_sites_path(const std::filesystem::path& engine);
// The base list plus the marker and one line per site not already there.
qv::Result<std::string> merge_hook_sites(const std::filesystem::path& engine, std::span<const HookSite> sites);

struct CollectedSites {
  std::filesystem::path path;   // the list to pass in RAVK_SITES
  std::vector<HookSite> sites;  // the sites mods add
};
// What the engine build uses; the merged file is written only when it changes.
qv::Result<CollectedSites> collect_hook_sites(const std::filesystem::path& engine, const std::filesystem::path& mods);

// True when the built game's ravk.sites lacks a site the mods bring; none when
// something cannot be read or the sites cannot be used.
std::optional<bool> built_game_lacks_sites(const std::filesystem::path& engine, const std::filesystem::path& mods);
// The error of collecting or merging, when there is one.
std::optional<std::string> hook_sites_problem(const std::filesystem::path& engine, const std::filesystem::path& mods);
// Both over mods already listed, as collect_mod_sites takes them.
std::optional<bool> built_game_lacks_sites(const std::filesystem::path& engine, std::span<const InstalledMod> mods,
                                           std::span<const std::vector<std::filesystem::path>> site_files);
std::optional<std::string> hook_sites_problem(const std::filesystem::path& engine, std::span<const InstalledMod> mods,
                                              std::span<const std::vector<std::filesystem::path>> site_files);

}  // namespace tarnwick
