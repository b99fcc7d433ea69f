#pragma once
// Installing a mod from an archive or a folder: the installable parts (units)
// of a source laid out in any of the usual ways, each copied into its own
// folder of the mods folder with a manifest, only the first switched on.
// Archives are unpacked into a staging folder under {data}/play/mods-incoming.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/error.h"
#include "tarnwick/mods/mods.h"

namespace tarnwick {

// One installable part of a source; at least one of the two is present.
struct ModUnit {
  std::optional<std::filesystem::path> romfs_dir;
  std::optional<std::filesystem::path> exefs_dir;
  bool operator==(const ModUnit&) const = default;
};

struct InstallOutcome {
  std::vector<std::string> names;  // installed folder names without "_", the switched-on one first
  bool patch_only = false;   // no RomFS part and no .dll or .sites: ExeFS patches only
  bool needs_build = false;  // a unit brings hook sites or patch files
  bool operator==(const InstallOutcome&) const = default;
};

// A folder that directly holds one of these (ASCII case ignored) is a RomFS
// tree even without a romfs folder around it.
inline constexpr std::string_view game_file_names[] = {"Animation", "Character", "Effect", "Font",
                                                       "GameData",  "Graphics",  "Layout", "Map",
                                                       "Movie",     "Msg",       "Sound",  "Shader"};

// The texts of the refusals a source can get before anything is copied.
inline constexpr std::string_view kArchiveLinkMessage = "the archive holds a link: {}";
inline constexpr std::string_view kFolderLinkMessage = "the folder holds a link: {}";

// {data}/play/mods-incoming/<nanoseconds since 1970>-<process id>, made
// exclusively (when that number is taken the next one is tried), with a
// writer record, so that the next start removes it once its writer is gone. "APPDATA is not set" without a
// data folder.
qv::Result<std::filesystem::path> new_incoming_dir();

// An archive is unpacked into a staging folder that is removed afterwards; a
// folder is installed from where it is. An empty title becomes the path's stem.
qv::Result<InstallOutcome> install_mod_from_path(const std::filesystem::path& path,
                                                 const std::filesystem::path& mods, Info info);

// Where installs stage their units: mods-incoming beside the mods folder.
std::filesystem::path mods_staging_parent(const std::filesystem::path& mods);

// Scans `source` for units and installs them: each unit is built with its
// manifest in a staging folder and all are renamed into the mods folder
// together; refuses a source that holds
// links or special files (`link_message`) or overlaps the mods folder.
qv::Result<InstallOutcome> install_mod_folder(const std::filesystem::path& source, const std::filesystem::path& mods,
                                              const Info& info,
                                              std::string_view link_message = kFolderLinkMessage);

// The units of a source, in install order, and whether it is patch-only;
// none with the error text when nothing installable is found. An empty list
// means exefs folders were found with nothing usable in them.
struct ModPlan {
  std::vector<ModUnit> units;
  bool patch_only = false;
};
qv::Result<ModPlan> plan_mod_units(const std::filesystem::path& source);

// Copies the tree (files replaced); stops at the first error.
qv::Result<void> copy_mod_tree(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace tarnwick
