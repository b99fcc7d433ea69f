#include "tarnwick/saves/save_load.h"

#include <system_error>

#include <fmt/format.h>

#include "qv-core/files.h"
#include "tarnwick/saves/save_import.h"
#include "tarnwick/data/file_tree.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

std::function<void()>& before_check() {
  static std::function<void()> hook;
  return hook;
}

fs::file_type link_status(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type();
}

// A stamp no backup has yet: "<stamp>", then "<stamp> (2)", "<stamp> (3)" ...
std::string free_backup_label(const fs::path& save_root, std::string_view stamp) {
  std::string label(stamp);
  for (int n = 2; link_status(save_root / "backups" / label) != fs::file_type::not_found; ++n)
    label = fmt::format("{} ({})", stamp, n);
  return label;
}

// Removes what a failed load put in the account folder and moves the previous
// save back; the text to end the failure with when that move fails.
std::string undo_load(const fs::path& account, const std::optional<fs::path>& previous) {
  (void)qv::remove_tree(account);
  if (!previous) return {};
  if (auto back = qv::rename_no_replace(*previous, account); !back) return previous->string();
  return {};
}

LoadMessage failed(std::string_view why) {
  return {fmt::format("Could not load the profile: {}", why), Tone::Error};
}

// E1 to E5: the previous save aside (when it holds files), a fresh account folder and its meta file.
qv::Result<std::optional<fs::path>> load_empty_profile(const SaveProfile& profile, const fs::path& save_root,
                                                       uint64_t owner, std::string_view stamp) {
  if (!is_empty_profile(profile.path)) return qv::fail("this profile is not empty");
  const fs::path account = save_user_dir(save_root);
  std::optional<fs::path> previous;
  if (link_status(account) == fs::file_type::symlink) {
    previous = QV_TRY(clear_account_link(save_root, stamp));
  } else if (link_status(account) == fs::file_type::directory && tree_file_stats(account).files > 0) {
    previous = QV_TRY(move_into_backups(account, save_root, stamp));
  }
  const auto undo_text = [&](const std::string& why) {
    const std::string stranded = undo_load(account, previous);
    if (stranded.empty()) return why;
    return fmt::format("{}; the previous save could not be put back and is in {}", why, stranded);
  };
  std::error_code ec;
  fs::create_directories(account, ec);
  if (ec || link_status(account) != fs::file_type::directory)
    return qv::fail("{}", undo_text(fmt::format("creating {}: {}", account.string(),
                                                ec ? ec.message() : std::string("it is not a folder"))));
  if (const auto text = build_save_meta(owner, account.filename().string())) {
    fs::path meta = account;
    meta += ".meta";
    if (auto written = qv::write_file_atomic(meta, *text); !written)
      return qv::fail("{}", undo_text(fmt::format("writing {}: {}", meta.string(), written.error().message())));
  }
  return previous;
}

}  // namespace

void set_before_load_check(std::function<void()> hook) { before_check() = std::move(hook); }

qv::Result<fs::path> move_into_backups(const fs::path& folder, const fs::path& save_root, std::string_view name) {
  std::error_code ec;
  fs::create_directories(save_root / "backups", ec);
  if (ec) return qv::fail("creating the backups folder: {}", ec.message());
  auto moved = rename_to_free_name(folder, save_root / "backups" / std::string(name));
  if (!moved)
    return qv::fail("moving the current save to {}: {}", (save_root / "backups" / std::string(name)).string(),
                    moved.error().message());
  return *moved;
}

qv::Result<std::optional<fs::path>> clear_account_link(const fs::path& save_root, std::string_view stamp) {
  const fs::path account = save_user_dir(save_root);
  if (link_status(account) != fs::file_type::symlink) return std::optional<fs::path>();
  return std::optional<fs::path>(QV_TRY(move_into_backups(account, save_root, stamp)));
}

LoadMessage load_profile(SavesState& state, const fs::path& save_root, const SaveProfile& profile, uint64_t owner,
                         const std::optional<std::string>& current_name, bool game_running) {
  if (game_running) return {"Close the game before loading a profile: it writes its save when it closes.", Tone::Warning};
  if (current_name && *current_name == profile.name)
    return {fmt::format("{} is already the loaded profile", profile.name), Tone::Plain};
  const std::string stamp = unix_time_text();
  const fs::path account = save_user_dir(save_root);

  std::optional<fs::path> previous;
  uint64_t files = 0;
  if (is_empty_profile(profile.path)) {
    auto loaded = load_empty_profile(profile, save_root, owner, stamp);
    if (!loaded) return failed(loaded.error().text());
    previous = *loaded;
  } else {
    const ProfileCheck check = check_profile_slots(profile);
    if (!check.problems.empty()) return failed(check.problems.front());
    if (check.slots == 0 || check.readable < check.slots) return failed("the profile has no readable save slots");
    // A link in the account folder's place would take the copy elsewhere: set it aside first.
    std::optional<fs::path> link;
    if (auto cleared = clear_account_link(save_root, stamp); !cleared)
      return failed(cleared.error().text());
    else
      link = *cleared;
    auto installed = install_save_tree(profile.path, save_root, owner, free_backup_label(save_root, stamp));
    if (!installed) {
      if (link) (void)qv::rename_no_replace(*link, account);
      return failed(installed.error().text());
    }
    previous = installed->previous ? installed->previous : link;
    files = installed->files;
    if (before_check()) before_check()();
    if (!save_matches_profile(profile.path, save_root)) {
      const std::string stranded = undo_load(account, previous);
      if (!stranded.empty())
        return failed(fmt::format(
            "the restored save did not match the profile; the previous save could not be put back and is in {}",
            stranded));
      return failed("the restored save did not match the profile; the previous save was put back");
    }
  }
  state.open_slot.reset();
  state.profile_cards.reset();
  state.loaded_profile = profile.name;
  return {fmt::format("Loaded {} ({} files{})", profile.name, files,
                      previous ? fmt::format("; the previous save is in {}", previous->string()) : std::string()),
          Tone::Success};
}

qv::Result<void> load_slot_summary(SavesState& state, const SaveIdTables& ids, const fs::path& slot) {
  auto summary = read_slot_summary(slot, ids);
  if (!summary) return std::unexpected(summary.error());
  state.open_slot = std::move(*summary);
  return {};
}

}  // namespace tarnwick
