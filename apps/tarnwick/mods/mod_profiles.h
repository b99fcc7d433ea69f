#pragma once
// Mod profiles: named sets of mods to switch on together, kept in Config.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/error.h"
#include "tarnwick/mods/mods.h"
#include "tarnwick/settings/settings.h"

namespace tarnwick {

// Equal length and equal bytes once A-Z are folded to a-z; nothing else folds.
bool same_mod_name(std::string_view a, std::string_view b);
// The entries of the profile naming an installed mod that is switched on.
size_t profile_mods_on(const ModProfile& profile, std::span<const InstalledMod> mods);
// The names of the mods that are on, in list order.
std::vector<std::string> enabled_mod_names(std::span<const InstalledMod> mods);
// Switches every mod to match the profile; the number changed, or the first
// rename's error (the mods before it stay switched).
qv::Result<size_t> apply_mod_profile(const ModProfile& profile, std::span<const InstalledMod> mods);
// The first profile of that name gets the mods that are on; else a new one is
// appended. `name` is trimmed by the caller.
void save_mod_profile(std::vector<ModProfile>& profiles, const std::string& name, std::span<const InstalledMod> mods);

}  // namespace tarnwick
