#pragma once
// The Overview's two cards: the hero card (the title, where setup stands, the
// one big action, Rebuild, the repair offer, the save-profile chooser) and the
// system-check card (GAME, BUILD, TOOLS, RUNTIME, Re-check); the value-over-
// caption text; the hook-site warning cache; loading a save profile.
//
//   hero_state, hero_phrase, system_check_blocks, mismatch texts   what the cards decide
//   hero_card, system_check_card, system_check_block, display_text the drawing
//   HookSiteWarningCache, hook_site_warning                        the 2-second cache
//   save_owner_id, backup_stamp, load_save_profile                 loading a profile (after the confirm)

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qv-platform/background_value.h"
#include "tarnwick/engine/version_stamps.h"
#include "tarnwick/saves/profiles.h"
#include "tarnwick/app/checklist.h"
#include "tarnwick/widgets/palette.h"

namespace tarnwick {

struct LauncherApp;
struct GameDataReport;

// --- what the cards decide

struct HeroState {
  std::string_view word;
  std::string_view caption;
  ChecklistAction action;
  bool enabled = false;
  std::string_view reason = {};  // the hover text of a button that waits for a check
  bool operator==(const HeroState&) const = default;
};
// `missing_tools`: `missing_tool_count` of the snapshot. While the facts the
// action depends on are still being checked (the game folder, the first
// dependency check), the button waits, disabled, instead of offering an
// action that turns into another a few seconds later.
HeroState hero_state(const ChecklistFacts& facts, size_t missing_tools);
// The status line's build phrase; Plain stands for colour 8, Info for colour 12.
ToneText hero_phrase(const ChecklistFacts& facts, size_t missing_tools);
// "Brasswind: Harrowmere" without title metadata.
std::string_view hero_title(const ChecklistFacts& facts);

struct SystemBlock {
  std::string_view word;
  std::string_view tooltip;
  ToneText detail;
};
// GAME, BUILD, TOOLS, RUNTIME.
std::array<SystemBlock, 4> system_check_blocks(const ChecklistFacts& facts);

// The mismatch frame's second line.
std::string mismatch_text(const BuiltByMismatch& mismatch);

// "Nothing is downloaded or executed without asking." holds only while the
// start-up fetch has written nothing: the engine's tools\fetch.log absent or empty.
bool fetch_log_quiet();

// --- drawing

// May set `action_out` and may start a build repair (then `action_out` starts the engine task).
void hero_card(LauncherApp& app, const Palette& p, size_t done, size_t total, ChecklistAction& action_out);
// May change the page, the interface mode and overview_popup, start the detect task and a re-check.
void system_check_card(LauncherApp& app, const Palette& p);
// One status block across the available width; true when activated.
bool system_check_block(const Palette& p, std::string_view word, std::string_view detail, Tone tone,
                        std::string_view tooltip);
// The value in "display" at 22 pt, then the caption at 12 pt.
void display_text(Color value_color, Color caption_color, std::string_view caption, std::string_view value);

// --- the hook-site warning

// The warning as a worker last worked it out, looked at again every kLife:
// a look lists every mod and reads their site files, so it never runs on the
// frame's thread, and the card draws with the last warning known meanwhile.
class HookSiteWarningCache {
 public:
  using Compute = std::function<std::optional<std::string>()>;
  static constexpr std::chrono::seconds kLife{2};
  // The latest warning known for `folder` (the data folder the look reads),
  // none before the first look for it ends; a new look is asked for when none
  // was yet for it or the last one was asked for more than kLife before `now`.
  std::optional<std::string> get(std::chrono::steady_clock::time_point now, Compute compute,
                                 const std::filesystem::path& folder = {});

 private:
  struct Warning {
    std::filesystem::path folder;
    std::optional<std::string> text;
  };
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> at_;
  std::filesystem::path folder_;
  qv::platform::BackgroundValue<Warning> value_;
};
// The warning from the engine and mods folders as they are now, uncached.
std::optional<std::string> compute_hook_site_warning();
// Through the process-wide cache, for the data folder `data`.
std::optional<std::string> hook_site_warning(std::chrono::steady_clock::time_point now,
                                             const std::filesystem::path& data);

// --- loading a save profile

// The report's owner id, else the title metadata's, else the game's program id (game_program_id).
std::optional<uint64_t> save_owner_id(const GameDataReport& report);
// Whole seconds since 1970 in decimal; "0" before 1970.
std::string backup_stamp(std::chrono::system_clock::time_point now);
// Continue asks before a chosen profile replaces the current save: the
// confirm modal's title, body and button.
inline constexpr std::string_view kLoadProfileTitle = "Load this save profile?";
inline constexpr std::string_view kLoadProfileConfirm = "Load profile";
std::string load_profile_confirm_body(std::string_view name, const std::filesystem::path& profile);
// Loads the profile as the Saves page does (an empty one gives a fresh save
// slot); refused while the game runs or a save copy runs; toasts its outcome.
void load_save_profile(LauncherApp& app, const SaveProfile& profile);

}  // namespace tarnwick
