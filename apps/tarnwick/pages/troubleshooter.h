#pragma once
// The Troubleshooter page (page 11): the readiness checklist, one-click
// fixes, the facts behind long-session freezes and the road to a problem
// report (a bundle and a pre-filled new-issue page), header included.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tarnwick/tasks/outputs.h"
#include "tarnwick/app/app.h"
#include "tarnwick/widgets/palette.h"

namespace tarnwick {

struct PageFact {
  std::string text;
  Tone tone = Tone::Plain;
};

// The five facts the cards are drawn from, worked out once per frame.
struct TroubleshooterFacts {
  PageFact game_files, build_tools, game_build, newest_log, save_folder;
  CheckStatus worst = CheckStatus::Ok;  // over the game-data check rows
  bool built = false;                    // engine folder, data folder, game and ravk.ini present
  bool data_chosen = false;              // game code and game data (or a package read in place)
  std::optional<std::filesystem::path> save_path;  // {data}/save
};

// The worst status of the rows (Info counts as Ok); Ok for none.
CheckStatus worst_check_status(std::span<const GameCheck> checks);
TroubleshooterFacts troubleshooter_facts(const LauncherApp& app);

// The repository's new-issue address with title and body filled in from the
// note, the report's file name, the check rows and whether the game is built.
std::string issue_page_url(std::string_view note, const std::optional<std::filesystem::path>& report,
                           std::span<const GameCheck> checks, bool built);
// The issue's title and body before percent-encoding.
std::string issue_title(std::string_view note);
std::string issue_body(std::string_view note, const std::optional<std::filesystem::path>& report,
                       std::span<const GameCheck> checks, bool built);

// Success for a .zip report (any letter case), Warning for a folder left behind.
Tone report_dot_tone(const std::filesystem::path& report);
// What "Open the report folder" opens: the report when it is a folder, else its parent.
std::filesystem::path report_folder_to_open(const std::filesystem::path& report);

void troubleshooter_page(LauncherApp& app, const Palette& p);

// The cards, in page order; each draws its own frame.
void common_fixes_card(LauncherApp& app, const Palette& p, const TroubleshooterFacts& facts);
void long_sessions_card(LauncherApp& app, const Palette& p);
void report_issue_card(LauncherApp& app, const Palette& p, const TroubleshooterFacts& facts);
void still_stuck_card(LauncherApp& app, const Palette& p);

}  // namespace tarnwick
