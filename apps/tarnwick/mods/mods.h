#pragma once
// The mod store in the run folder: manifests (tarnwick.json), the installed
// mods as listed, switching a mod off and on, and the folder walks the patch
// loader, the hook sites, the installer and the Mods page share.
//
//   Info and its file       write_info / read_info
//   The store               mods_folder, list_installed_mods, set_mod_enabled,
//                           list_removed_mods, bring_back_mod
//   Folder names            safe_folder_name
//   Folder walks            find_named_folders, folder_has_extension, find_patch_files,
//                           list_relative_files, read_dir_entries

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/error.h"
#include "qv-core/files.h"
#include "tarnwick/data/listings.h"
#include "tarnwick/mods/mod_files.h"

namespace tarnwick {

// --- The manifest -----------------------------------------------------------

// tarnwick.json; the field order is the key order of the written file.
struct Info {
  std::string title;
  std::string source;
  std::string author;
  std::string version;
  std::optional<uint64_t> gamebanana_id;  // null when installed from a file or folder

  bool operator==(const Info&) const = default;
};

// The pretty form, no line break after the closing brace.
std::string write_info(const Info& info);
// One JSON object and nothing after it but white space; unknown keys skipped.
// None when a key repeats, a value has the wrong type or "title" is missing.
std::optional<Info> read_info(std::string_view text);

// --- The store ----------------------------------------------------------------

struct InstalledMod {
  Info info;  // the manifest, or the title `name` when it is missing or unusable
  std::filesystem::path path;
  std::string name;  // folder name, lossy, leading "_" and "-" removed
  uint64_t file_count = 0;
  bool enabled = true;  // the folder name does not begin with "_" or "-"
  bool has_romfs = false;
  bool has_exefs = false;
  bool has_code = false;     // an exefs folder directly holds a .dll or .sites file
  bool has_patches = false;  // an exefs folder holds a patch file at any depth
  bool manifest_broken = false;  // tarnwick.json is there but unreadable or unusable
  std::vector<std::string> links_out;  // links below the mod that lead out of it ("/" separated), not followed
  // The mod's folder is itself a link (mod_folder_is_link): it is listed by
  // name only, and nothing in it is walked, read or built; every has_ is false.
  bool folder_is_link = false;
  // FIFOs, devices and sockets below the mod, each with its reason: never
  // opened, counted or taken as a mod's file.
  std::vector<RefusedModFile> refused;
};

// {data}/play/mods; none without a data folder. Creates nothing.
std::optional<std::filesystem::path> mods_folder();
// One entry per sub-folder, sorted by full Unicode lower-cased name, then
// stably. Never fails: a folder that cannot be listed gives nothing.
std::vector<InstalledMod> list_installed_mods(const std::filesystem::path& mods);
// Renames the mod's folder to `name` (on) or "_" + `name` (off); the new path.
// Never replaces a folder that already holds the new name.
qv::Result<std::filesystem::path> set_mod_enabled(const InstalledMod& mod, bool on);

// A mod Remove moved aside into {data}/play/mods-removed.
struct RemovedMod {
  std::filesystem::path path;
  std::string name;   // folder name, lossy
  std::string title;  // the manifest's, else `name`
};
// {data}/play/mods-removed; none without a data folder. Creates nothing.
std::optional<std::filesystem::path> removed_mods_folder();
// One entry per sub-folder, by name. Never fails.
std::vector<RemovedMod> list_removed_mods(const std::filesystem::path& removed);
// Moves a removed mod back into `mods`, switched on: under its name without
// the " (N)" a removal may have added when no mod there has that name (on or
// off), else under the first free "{} ({})". The new path.
qv::Result<std::filesystem::path> bring_back_mod(const RemovedMod& mod, const std::filesystem::path& mods);

// --- Folder names ------------------------------------------------------------

// A non-empty folder name for any title, one Windows can make: no reserved
// characters, no blank or dot at either end, no device name, at most 80
// code points.
std::string safe_folder_name(std::string_view title);

// --- Folder walks (none fails: unreadable folders and entries are absent) ----

// The bound of one walk below a mod: no real mod holds a tenth of it, while a
// link to a whole disk stops there instead of walking it.
inline constexpr uint64_t kModWalkMaxEntries = 1'000'000;
// The walk all of these share: links followed while they lead to somewhere
// below `folder`, each folder entered once, unreadable folders and entries
// passed over, bounded in depth and entries. A link that leads out of
// `folder` (a mod holding a link to the disk's root) is neither visited nor
// entered; it is added to `outside` when one is given. A `folder` that is
// itself a link is not walked at all (kModFolderIsLink): a mod folder linked
// to "/" would make the whole disk the mod. Entries are visited with their
// type; only regular ones are a mod's files (open them with open_mod_file).
// `mod`, when given, is the mod folder that `folder` lies in: links are then
// followed while they stay inside the mod rather than inside `folder` (an
// exefs file linked to one beside it in the mod is the mod's own).
qv::Result<void> walk_mod_tree(const std::filesystem::path& folder,
                               const std::function<qv::WalkStep(const qv::WalkEntry&)>& visit,
                               std::vector<std::filesystem::path>* outside = nullptr,
                               const std::filesystem::path& mod = {});

// Appends every folder below `folder` named `name` (ASCII case ignored), 1 to
// depth + 1 levels down, pre-order; a found folder is not searched further.
// One reached through a link that stays inside is appended resolved, so that
// a walk of it starts from a folder that is no link.
void find_named_folders(const std::filesystem::path& folder, std::string_view name, int depth,
                        std::vector<std::filesystem::path>& out);
// The folder itself holds a regular file, reached by no link out of it, whose
// extension is one of `extensions` (ASCII case ignored).
// `mod` as walk_mod_tree takes it.
bool folder_has_extension(const std::filesystem::path& folder, std::span<const std::string_view> extensions,
                          const std::filesystem::path& mod = {});
// The folder or one below it holds an .ips, .ips32 or .pchtxt regular file.
bool find_patch_files(const std::filesystem::path& folder, const std::filesystem::path& mod = {});
// Appends every regular file below `folder` as its path relative to `base`,
// "/" separated and full Unicode lower-cased.
void list_relative_files(const std::filesystem::path& folder, const std::filesystem::path& base,
                         std::vector<std::string>& out);
// The next sub-folder of a listing (links followed).
inline std::optional<std::filesystem::path> read_dir_entries(FolderListing& listing) {
  return next_subfolder(listing);
}

}  // namespace tarnwick
