/*
 * Compares named sets of mods with the installed ones, and saves or applies them. Matching goes
 * through same_mod_name, so profile names and mod names alike ignore ASCII case. Applying renames
 * folders through set_mod_enabled, while saving only changes the list in memory.
 */
#include "tarnwick/mods/mod_profiles.h"

#include <algorithm>

namespace tarnwick {

bool same_mod_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

namespace {
bool names(const ModProfile& profile, std::string_view mod) {
  return std::ranges::any_of(profile.enabled, [&](const std::string& e) { return same_mod_name(e, mod); });
}
}  // namespace

size_t profile_mods_on(const ModProfile& profile, std::span<const InstalledMod> mods) {
  size_t on = 0;
  // Counts entries, not mods: a name listed twice counts twice, and one whose mod is off or absent
  // adds nothing.
  for (const std::string& entry : profile.enabled)
    if (std::ranges::any_of(mods, [&](const InstalledMod& m) { return m.enabled && same_mod_name(entry, m.name); }))
      ++on;
  return on;
}

std::vector<std::string> enabled_mod_names(std::span<const InstalledMod> mods) {
  std::vector<std::string> out;
  for (const auto& m : mods)
    if (m.enabled) out.push_back(m.name);
  return out;
}

qv::Result<size_t> apply_mod_profile(const ModProfile& profile, std::span<const InstalledMod> mods) {
  const ModProfile wanted = profile;  // the caller's list may change as folders are renamed
  size_t changed = 0;
  for (const InstalledMod& mod : mods) {
    const bool want = names(wanted, mod.name);
    // Mods already in the wanted state are not touched, so applying the same profile to a fresh
    // list changes 0.
    if (want == mod.enabled) continue;
    QV_TRY(set_mod_enabled(mod, want));
    ++changed;
  }
  return changed;
}

void save_mod_profile(std::vector<ModProfile>& profiles, const std::string& name, std::span<const InstalledMod> mods) {
  auto list = enabled_mod_names(mods);
  for (ModProfile& p : profiles)
    if (same_mod_name(p.name, name)) {
      p.enabled = std::move(list);
      return;
    }
  profiles.push_back({name, std::move(list)});
}

}  // namespace tarnwick
