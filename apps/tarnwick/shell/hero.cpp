/*
 * Answers the hero card, system check, hook-site warning and save-profile calls with constants.
 * The arguments are unnamed and unused, the card functions draw nothing, and no state is kept, so
 * the order of calls has no effect on a result.
 */
#include "tarnwick/shell/hero.h"

#include "tarnwick/shell/app.h"

namespace tarnwick {

HeroState hero_state(const ChecklistFacts&, size_t) { return {}; }
ToneText hero_phrase(const ChecklistFacts&, size_t) { return {}; }
std::string_view hero_title(const ChecklistFacts&) { return "Brasswind: Harrowmere"; }
// Value-initialises the array, so a caller gets four default blocks rather than an empty list.
std::array<SystemBlock, 4> system_check_blocks(const ChecklistFacts&) { return {}; }
std::string mismatch_text(const BuiltByMismatch&) { return {}; }
bool fetch_log_quiet() { return true; }
void hero_card(LauncherApp&, const Palette&, size_t, size_t, ChecklistAction&) {}
void system_check_card(LauncherApp&, const Palette&) {}
bool system_check_block(const Palette&, std::string_view, std::string_view, Tone, std::string_view) { return false; }
void display_text(Color, Color, std::string_view, std::string_view) {}
// The compute callback is not called and nothing is stored, so repeated calls give nullopt again.
std::optional<std::string> HookSiteWarningCache::get(std::chrono::steady_clock::time_point, const Compute&) {
  return std::nullopt;
}
std::optional<std::string> compute_hook_site_warning() { return std::nullopt; }
std::optional<std::string> hook_site_warning(std::chrono::steady_clock::time_point) { return std::nullopt; }
std::optional<uint64_t> save_owner_id(const GameDataReport&) { return std::nullopt; }
std::string backup_stamp(std::chrono::system_clock::time_point) { return "0"; }
void load_save_profile(LauncherApp&, const SaveProfile&, const SaveInstaller&) {}

}  // namespace tarnwick
