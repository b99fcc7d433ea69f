#pragma once
// Save profiles as the shell uses them. The save-profile store is not in this
// build yet: the listing finds nothing, the owner id reader knows nothing and
// installing refuses, so the views that use them simply leave them out.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qv-core/error.h"

namespace tarnwick {

struct SaveProfile {
  std::string name;
  std::filesystem::path folder;
};

// The profiles under {save}/profiles.
std::vector<SaveProfile> list_profiles(const std::filesystem::path& save);
// The title's save-data owner id from control.nacp, when it is there and not zero.
std::optional<uint64_t> read_save_owner_id(const std::filesystem::path& control_nacp);
// Moves the owner's current save into the backups under `stamp`, copies the profile in.
qv::Result<SaveProfile> install_save_tree(const std::filesystem::path& profile, const std::filesystem::path& save,
                                          uint64_t owner, const std::string& stamp);

}  // namespace tarnwick
