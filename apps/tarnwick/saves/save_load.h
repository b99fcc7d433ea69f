#pragma once
// Loading a save profile into the current save: the previous save moved into
// the backups under one stamp, the copy checked against the profile, and the
// previous save put back when anything fails. Also the slot the editor opens.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qv-core/error.h"
#include "tarnwick/saves/save_ids.h"
#include "tarnwick/saves/save_profiles.h"
#include "tarnwick/data/file_tree.h"
#include "tarnwick/saves/saves_state.h"
#include "tarnwick/settings/page.h"

namespace tarnwick {

struct LoadMessage {
  std::string text;
  Tone tone = Tone::Plain;
  bool operator==(const LoadMessage&) const = default;
};

struct LoadOutcome {
  LoadMessage message;
  bool loaded = false;  // the current save is now the profile's
};

// The file work of load_profile, on any thread: the profile is copied into a
// staging folder, compared with the profile and switched in; the previous
// save goes into the backups. `tick` sees each file copied and can cancel.
LoadOutcome load_profile_files(const std::filesystem::path& save_root, const SaveProfile& profile, uint64_t owner,
                               const std::optional<std::string>& current_name, bool game_running,
                               const CopyTick& tick = {});
// What a load that went through changes on the UI thread.
void apply_loaded_profile(SavesState& state, const SaveProfile& profile);

// Makes `profile` the current save. Changes `state` only on success: the open
// slot and the card cache dropped, loaded_profile set. Refuses while the game
// runs and for the profile already loaded, changing nothing.
LoadMessage load_profile(SavesState& state, const std::filesystem::path& save_root, const SaveProfile& profile,
                         uint64_t owner, const std::optional<std::string>& current_name, bool game_running);

// Tests: runs after the copy (given its folder, the staged user folder) and
// before it is compared with the profile.
void set_before_load_check(std::function<void(const std::filesystem::path& copy)> hook);

// Decodes the slot and opens it in the editor, replacing the open one; on a
// decode failure the open slot stays and the decoder's text comes back.
qv::Result<void> load_slot_summary(SavesState& state, const SaveIdTables& ids, const std::filesystem::path& slot);

}  // namespace tarnwick
