/*
 * Turns a mod archive or folder into one or more folders below the mods folder.
 * install_mod_from_path unpacks an archive into a temporary folder and hands the result on; a
 * folder goes straight to install_mod_folder. That refuses overlaps and links, has plan_mod_units
 * split the source into units, copies each unit with its manifest into staging, and lets
 * switch_trees rename them in as its last step. A failure while copying or writing a manifest
 * therefore leaves no new unit in the mods folder.
 */
#include "tarnwick/mods/mod_install.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "qv-core/files.h"
#include "qv-core/format.h"
#include "qv-core/utf8.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/data/fetch.h"
#include "tarnwick/data/listings.h"
#include "tarnwick/data/tree_copy.h"
#include "tarnwick/data/tree_switch.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

std::string lossy(const fs::path& p) {
  // The UTF-8 copy has to be a named local, because the string_view on the next line points into
  // it.
  const std::u8string u = p.u8string();
  return qv::utf8_lossy(std::string_view(reinterpret_cast<const char*>(u.data()), u.size()));
}

std::vector<fs::path> named_folders_sorted(const fs::path& source, std::string_view name) {
  std::vector<fs::path> found;
  find_named_folders(source, name, 4, found);
  // The first unit planned is the one installed switched on, so the order must not depend on how
  // the file system happens to list folders.
  std::sort(found.begin(), found.end());  // component by component
  return found;
}

bool holds_game_file(const fs::path& folder, bool& listed) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // Tells the caller a folder that could not be opened from one that opened but holds no game
  // file; both return false.
  listed = !ec;
  if (ec) return false;
  FolderListing listing(folder);
  while (auto entry = listing.next()) {
    const std::string name = name_text(*entry);
    for (std::string_view game : game_file_names)
      if (qv::equal_ignoring_ascii_case(name, game)) return true;
  }
  return false;
}

// The source itself and at most two levels of lone nested folders.
std::optional<fs::path> bare_romfs_tree(const fs::path& source) {
  fs::path current = source;
  // Level 0 is the source itself. With source/A/B/Sound the loop passes source and A and returns B
  // at level 2; one more folder in between and it gives up.
  for (int level = 0; level <= 2; ++level) {
    bool listed = false;
    if (holds_game_file(current, listed)) return current;
    if (!listed) return std::nullopt;
    FolderListing listing(current);
    std::vector<fs::path> subs;
    while (auto sub = read_dir_entries(listing)) subs.push_back(std::move(*sub));
    // With several candidates there is no telling which one is the tree, and with none there is
    // nothing to go down into.
    if (subs.size() != 1) return std::nullopt;
    current = subs.front();
  }
  return std::nullopt;
}

bool is_code_folder(const fs::path& exefs) {
  // A .sites file counts as code, so a source that has one is not reported as patch-only even
  // without a .dll.
  static constexpr std::string_view kCode[] = {"dll", "sites"};
  return folder_has_extension(exefs, kCode);
}

bool brings_build_work(const fs::path& exefs) {
  // A .dll by itself asks for no build, which is why this list is shorter than the one in
  // is_code_folder.
  static constexpr std::string_view kSites[] = {"sites"};
  return folder_has_extension(exefs, kSites) || find_patch_files(exefs);
}

bool is_within(const fs::path& inner, const fs::path& outer) {
  // Compares whole path components, so /a/mods2 is not within /a/mods, while /a/mods/x and /a/mods
  // itself are. Nothing is resolved here: both paths must already be in the same form.
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  // A trailing separator leaves an empty last piece on `outer`.
  return o == outer.end() || (std::next(o) == outer.end() && o->empty());
}

fs::path absolute_form(const fs::path& p) {
  std::error_code ec;
  // The weak form accepts a path whose tail does not exist yet, as the mods folder may not before
  // a first install. The fallback only tidies the text and follows no links.
  fs::path out = fs::weakly_canonical(p, ec);
  if (ec) out = fs::absolute(p, ec).lexically_normal();
  return out;
}

bool exists_entry(const fs::path& p) {
  std::error_code ec;
  // Looks at the entry itself, so a link whose target is gone still occupies its name.
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

std::string unit_name(const ModUnit& unit, const fs::path& source, const std::string& base, size_t unit_count) {
  // Only a source with several units needs names that tell them apart. With base "Skin", a unit at
  // Pack/Red/romfs below the source becomes "Skin - Pack_Red".
  if (unit_count < 2) return base;
  // Relies on every unit having at least one of the two folders; plan_mod_units never makes one
  // with neither.
  const fs::path anchor = unit.romfs_dir ? *unit.romfs_dir : *unit.exefs_dir;
  if (!anchor.has_parent_path()) return base;
  const fs::path parent = anchor.parent_path();
  // A unit directly in the source has no folder to be named after. A bare tree that is the source
  // itself has its parent outside the source, and ends here too.
  if (parent == source || !is_within(parent, source)) return base;
  const fs::path relative = parent.lexically_relative(source);
  std::string text = lossy(relative.generic_string());
  if (relative.empty() || text.empty() || text == ".") return base;
  // The name must stay a single folder, so separators of either kind become underscores.
  std::replace(text.begin(), text.end(), '/', '_');
  std::replace(text.begin(), text.end(), '\\', '_');
  return safe_folder_name(fmt::format("{} - {}", base, text));
}

// Free in the mods folder and not chosen for an earlier unit of this install.
std::string free_name(const fs::path& mods, const std::string& first, const std::vector<std::string>& chosen) {
  // Three places can hold a name: an earlier unit still in staging, which the mods folder cannot
  // show yet, a switched-on folder, and a switched-off one with its "_" prefix.
  const auto taken = [&](const std::string& candidate) {
    return std::find(chosen.begin(), chosen.end(), candidate) != chosen.end() ||
           exists_entry(mods / fs::path(std::u8string(candidate.begin(), candidate.end()))) ||
           exists_entry(mods / fs::path(std::u8string(u8"_") + std::u8string(candidate.begin(), candidate.end())));
  };
  std::string candidate = first;
  // Numbers are put after the first name, not the last candidate: "Skin", "Skin (2)", "Skin (3)".
  for (uint64_t n = 2; taken(candidate); ++n) candidate = fmt::format("{} ({})", first, n);
  return candidate;
}

// Going through char8_t makes the path constructor read the bytes as UTF-8, not in the platform's
// narrow encoding.
fs::path text_path(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

}  // namespace

qv::Result<fs::path> new_incoming_dir() {
  auto data = data_dir();
  if (!data) return qv::fail("APPDATA is not set");
  // Made with a writer record, so that the next start can tell a folder
  // whose writer was killed from one still in use; the caller removes it.
  StagingFolder made = QV_TRY(StagingFolder::create(*data / "play" / "mods-incoming", ""));
  return made.release();
}

qv::Result<ModPlan> plan_mod_units(const fs::path& source) {
  std::vector<fs::path> romfs = named_folders_sorted(source, "romfs");
  // The bare layout is tried only when no romfs folder was found, so a named folder takes
  // precedence over a guess from game file names.
  if (romfs.empty())
    if (auto bare = bare_romfs_tree(source)) romfs.push_back(*bare);
  const std::vector<fs::path> exefs = named_folders_sorted(source, "exefs");
  std::vector<fs::path> usable;
  bool any_code = false;
  for (const auto& e : exefs) {
    const bool code = is_code_folder(e);
    any_code = any_code || code;
    // An exefs folder with neither code nor patch files is dropped here, but it still counts below
    // when choosing between an empty plan and an error.
    if (code || find_patch_files(e)) usable.push_back(e);
  }
  ModPlan plan;
  if (!romfs.empty()) {
    std::vector<bool> paired(usable.size(), false);
    // Folders pair up by having the same parent. A/romfs, A/exefs and B/exefs give two units: A
    // with both parts, then B with exefs alone.
    for (const auto& r : romfs) {
      ModUnit unit{r, std::nullopt};
      for (size_t i = 0; i < usable.size(); ++i)
        if (usable[i].parent_path() == r.parent_path()) {
          unit.exefs_dir = usable[i];
          break;
        }
      plan.units.push_back(std::move(unit));
    }
    // Exefs folders without a romfs neighbour become units of their own, placed after all the
    // romfs ones.
    for (const auto& e : usable) {
      const bool beside_romfs =
          std::any_of(romfs.begin(), romfs.end(), [&](const fs::path& r) { return r.parent_path() == e.parent_path(); });
      if (!beside_romfs) plan.units.push_back({std::nullopt, e});
    }
    return plan;
  }
  if (usable.empty()) {
    // Exefs folders that hold nothing usable are not an error: the caller gets an empty plan and
    // can say so in its own way.
    if (!exefs.empty()) return plan;
    return qv::fail("no romfs folder, patches or game files were found in it");
  }
  for (const auto& e : usable) plan.units.push_back({std::nullopt, e});
  // Reached only without any romfs tree; every other return leaves patch_only false.
  plan.patch_only = !any_code;
  return plan;
}

qv::Result<void> copy_mod_tree(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  // Missing parents are made too, so the first part copied also creates the unit's own folder,
  // where the manifest goes later.
  fs::create_directories(destination, ec);
  if (ec) return qv::fail(qv::Error(ec.message()));
  fs::directory_iterator it(source, ec);
  if (ec) return qv::fail(qv::Error(ec.message()));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    const fs::path target = destination / entry.path().filename();
    // Links were refused before the copy; one that appeared since is not followed.
    const auto type = entry.symlink_status(ec).type();
    if (ec) continue;
    if (type == fs::file_type::directory) {
      QV_TRY(copy_mod_tree(entry.path(), target));
    } else if (type == fs::file_type::regular) {
      if (auto err = copy_file_replacing(entry.path(), target))
        return qv::fail("copying {}: {}", entry.path().string(), err.message());
    }
  }
  return {};
}

qv::Result<InstallOutcome> install_mod_folder(const fs::path& source, const fs::path& mods, const Info& info,
                                              std::string_view link_message) {
  const fs::path source_abs = absolute_form(source), mods_abs = absolute_form(mods);
  // Tested in both directions, which also catches source and mods being the same folder, since a
  // path counts as within itself.
  if (is_within(mods_abs, source_abs) || is_within(source_abs, mods_abs))
    return qv::fail("the source folder overlaps the mods folder");
  // Has to come before planning and copying, which both walk the tree.
  QV_TRY(check_plain_tree(source, link_message));
  const ModPlan plan = QV_TRY(plan_mod_units(source));
  InstallOutcome outcome;
  outcome.patch_only = plan.patch_only;
  // Nothing has been created yet, not even the mods folder; the caller sees success with an empty
  // list of names.
  if (plan.units.empty()) return outcome;

  std::error_code ec;
  fs::create_directories(mods, ec);
  if (ec) return qv::fail(qv::Error(ec.message()));
  // Every unit is built whole, manifest included, beside the mods folder and
  // renamed in only when all of them are: the game never sees half a mod.
  StagingFolder staging = QV_TRY(StagingFolder::create(mods_staging_parent(mods), "mod install"));
  const std::string base = safe_folder_name(info.title);
  std::vector<std::string> chosen;
  std::vector<SwitchRename> renames;
  for (size_t i = 0; i < plan.units.size(); ++i) {
    const ModUnit& unit = plan.units[i];
    const std::string name = free_name(mods, unit_name(unit, source, base, plan.units.size()), chosen);
    chosen.push_back(name);
    // Staged under the unit's number, so the title plays no part in the path until the final
    // rename.
    const fs::path staged = staging.path() / "units" / std::to_string(i);
    if (unit.romfs_dir) QV_TRY(copy_mod_tree(*unit.romfs_dir, staged / "romfs"));
    if (unit.exefs_dir) {
      QV_TRY(copy_mod_tree(*unit.exefs_dir, staged / "exefs"));
      // One unit with hook sites or patch files is enough to set this for the whole install.
      if (brings_build_work(*unit.exefs_dir)) outcome.needs_build = true;
    }
    Info written = info;
    // The manifest's title is the final folder name, with any unit suffix or number, not the title
    // passed in.
    written.title = name;
    const fs::path manifest = staged / "tarnwick.json";
    if (auto done = qv::write_file_atomic(manifest, write_info(written)); !done)
      return qv::fail("writing {}: {}", manifest.string(), done.error().text());
    // Read back: a unit goes in only with a manifest that lists it.
    auto back = qv::read_text_file(manifest);
    if (!back || read_info(*back) != written) return qv::fail("writing {}: it did not read back whole", manifest.string());
    // Units "Skin - A" and "Skin - B" arrive as "Skin - A" and "_Skin - B", so only the first is
    // on. outcome.names leaves the prefix out.
    renames.push_back({staged, mods / text_path(i == 0 ? name : "_" + name)});
    outcome.names.push_back(name);
  }
  QV_TRY(switch_trees(staging, renames));
  return outcome;
}

// Being a sibling of the mods folder normally keeps staging on the same volume, where a rename
// moves a tree without copying it.
fs::path mods_staging_parent(const fs::path& mods) { return mods.parent_path() / "mods-incoming"; }

qv::Result<InstallOutcome> install_mod_from_path(const fs::path& path, const fs::path& mods, Info info) {
  if (info.title.empty()) {
    const fs::path name = path.filename();
    // "Red.zip" gives "Red", and a folder named "v1.2" gives "v1", as stem cuts at the last dot
    // either way. A path ending in a separator has no filename and becomes "mod".
    info.title = name.empty() ? std::string("mod") : lossy(name.stem());
    if (info.title.empty()) info.title = "mod";
  }
  std::error_code ec;
  if (fs::is_directory(path, ec)) return install_mod_folder(path, mods, info, kFolderLinkMessage);
  const fs::path staging = QV_TRY(new_incoming_dir());
  // QV_TRY returns from the lambda and not from the function, so the staging folder is removed
  // after a failure as well as after a success.
  auto result = [&]() -> qv::Result<InstallOutcome> {
    // Below the staging folder's own files (its writer record): only the archive's entries are the source.
    // The install copies the unpacked tree once more: both must fit before a byte is written.
    QV_TRY(tar_unpack(path, staging / "unpacked", kArchiveLinkMessage, {}, UnpackLimits{.copies_to_fit = 2}));
    return install_mod_folder(staging / "unpacked", mods, info, kArchiveLinkMessage);
  }();
  (void)qv::remove_tree(staging);
  return result;
}

}  // namespace tarnwick
