/*
 * Loads a profile over the current save and brings the state in line with it. load_profile_files
 * does the disk work: it refuses early where it can, picks a free backup label, then either
 * switches in an empty folder or installs a copy compared with the profile. load_profile wraps it
 * and calls apply_loaded_profile only on success, so a refused or failed load leaves the state as
 * it was. load_slot_summary is separate and fills the state's open slot.
 */
#include "tarnwick/saves/save_load.h"

#include <system_error>

#include <fmt/format.h>

#include "qv-core/files.h"
#include "tarnwick/data/tree_switch.h"
#include "tarnwick/saves/save_import.h"
#include "tarnwick/data/file_tree.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// One hook for the whole program, created on first use and empty until set_before_load_check fills
// it.
std::function<void(const fs::path&)>& before_check() {
  static std::function<void(const fs::path&)> hook;
  return hook;
}

// Looks at a link itself, so even a link that leads nowhere makes a backup label count as taken.
fs::file_type link_status(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type();
}

// A stamp no backup has yet: "<stamp>", then "<stamp> (2)", "<stamp> (3)" ...
std::string free_backup_label(const fs::path& save_root, std::string_view stamp) {
  std::string label(stamp);
  // switch_in_user_folder refuses a label that is already in use, so a second load within the same
  // second needs a name of its own.
  for (int n = 2; link_status(save_root / "backups" / label) != fs::file_type::not_found; ++n)
    label = fmt::format("{} ({})", stamp, n);
  return label;
}

LoadMessage failed(std::string_view why) {
  return {fmt::format("Could not load the profile: {}", why), Tone::Error};
}

// A fresh, empty account folder and its meta file, switched in like any
// other save: the previous one (when it holds files) goes into the backups.
qv::Result<std::optional<fs::path>> load_empty_profile(const SaveProfile& profile, const fs::path& save_root,
                                                       uint64_t owner, std::string_view label) {
  // Nothing is copied from the profile here, so one with files would be loaded as an empty save
  // without this test.
  if (!is_empty_profile(profile.path)) return qv::fail("this profile is not empty");
  StagingFolder staging = QV_TRY(StagingFolder::create(save_staging_parent(save_root), "profile load"));
  const fs::path staged = staging.path() / "tree";
  std::error_code ec;
  fs::create_directories(staged, ec);
  if (ec) return qv::fail("creating {}: {}", staged.string(), ec.message());
  return switch_in_user_folder(staging, staged, save_root, label, owner);
}

}  // namespace

// Passing an empty function removes the hook.
void set_before_load_check(std::function<void(const fs::path&)> hook) { before_check() = std::move(hook); }

LoadOutcome load_profile_files(const fs::path& save_root, const SaveProfile& profile, uint64_t owner,
                               const std::optional<std::string>& current_name, bool game_running,
                               const CopyTick& tick) {
  if (game_running)
    return {{"Close the game before loading a profile: it writes its save when it closes.", Tone::Warning}, false};
  // Without a known current name this test is passed over and the load goes on.
  if (current_name && *current_name == profile.name)
    return {{fmt::format("{} is already the loaded profile", profile.name), Tone::Plain}, false};
  const std::string label = free_backup_label(save_root, unix_time_text());

  std::optional<fs::path> previous;
  uint64_t files = 0;
  if (is_empty_profile(profile.path)) {
    auto loaded = load_empty_profile(profile, save_root, owner, label);
    if (!loaded) return {failed(loaded.error().text()), false};
    previous = *loaded;
  } else {
    const ProfileCheck check = check_profile_slots(profile);
    if (!check.problems.empty()) return {failed(check.problems.front()), false};
    // One unreadable slot is enough to refuse: with 3 slots and 2 readable, 2 < 3 stops the load
    // before any copying.
    if (check.slots == 0 || check.readable < check.slots) return {failed("the profile has no readable save slots"), false};
    SaveWriteOptions options;
    options.tick = tick;
    options.what = "profile load";
    // The copy is compared with the profile before it replaces anything.
    options.check = [&](const fs::path& staged) -> qv::Result<void> {
      // The hook runs after the copy and before the comparison, so a change it makes to the staged
      // files is seen by tree_matches_profile.
      if (before_check()) before_check()(staged);
      if (!tree_matches_profile(profile.path, staged))
        return qv::fail("the restored save did not match the profile; the previous save was put back");
      return {};
    };
    // The check holds references to this function's locals, which stay alive because the install
    // runs it before returning.
    auto installed = install_save_tree(profile.path, save_root, owner, label, options);
    if (!installed) return {failed(installed.error().text()), false};
    previous = installed->previous;
    files = installed->files;
  }
  // An empty profile reports 0 files, and the backup is named only when a save was moved aside.
  return {{fmt::format("Loaded {} ({} files{})", profile.name, files,
                       previous ? fmt::format("; the previous save is in {}", previous->string()) : std::string()),
           Tone::Success},
          true};
}

void apply_loaded_profile(SavesState& state, const SaveProfile& profile) {
  // The open slot and the cards date from before the load, so both are dropped.
  state.open_slot.reset();
  state.profile_cards.reset();
  state.loaded_profile = profile.name;
}

LoadMessage load_profile(SavesState& state, const fs::path& save_root, const SaveProfile& profile, uint64_t owner,
                         const std::optional<std::string>& current_name, bool game_running) {
  LoadOutcome done = load_profile_files(save_root, profile, owner, current_name, game_running);
  if (done.loaded) apply_loaded_profile(state, profile);
  return done.message;
}

qv::Result<void> load_slot_summary(SavesState& state, const SaveIdTables& ids, const fs::path& slot) {
  auto summary = read_slot_summary(slot, ids);
  // On failure the slot that was open before stays in the state.
  if (!summary) return std::unexpected(summary.error());
  state.open_slot = std::move(*summary);
  return {};
}

}  // namespace tarnwick
