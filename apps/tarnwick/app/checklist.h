#pragma once
// The seven-row setup checklist, the setup progress, the one-line game-data
// summary and the launcher's status word, all derived from one facts record
// read at the moment of the call; and the actions a row or the hero card asks for.
//
//   ChecklistFacts, checklist_facts          what the rules read
//   ChecklistAction, ChecklistRow            the rows
//   setup_checklist, setup_progress          the list and its progress
//   game_data_summary, launcher_status       the short texts
//   checklist_action                         acting on a row's action

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/settings/page.h"
#include "tarnwick/tasks/tasks.h"
#include "tarnwick/toolchain/deps.h"

namespace tarnwick {

struct LauncherApp;

// Everything the status views decide on, read once: the task states under
// their locks, the game report, the file system and the dependency snapshot.
struct ChecklistFacts {
  // --- tasks
  bool detect_running = false;
  bool engine_building = false;
  bool boot_running = false;
  // --- the game report
  bool game_data_selected = false;  // ExeFS plus RomFS or a package read in place, and no ExeFS error
  bool has_exefs = false;
  bool exefs_error = false;  // the Validation card shows an error row for the ExeFS
  bool has_romfs = false;
  bool decoded_complete = false;  // every decoded segment present at its declared size
  std::optional<std::string> title_name;
  std::optional<std::string> display_version;  // with the title metadata as read
  uint64_t romfs_entries = 0;
  // --- the disk and the snapshot
  bool built = false;  // game_is_built
  std::optional<std::vector<DependencyCheck>> snapshot;
  bool builds_here = true;  // kBuildsGameHere: the engine build runs on this system
  bool winget = true;       // the missing tools' installer can run
  // --- the last boot test
  std::optional<std::string> boot_phase;
  // --- the data folder: why it cannot be written, found at start
  std::optional<std::string> data_folder_problem;
};
ChecklistFacts checklist_facts(const LauncherApp& app);
// The one count of missing build tools every view shows (hero, TOOLS chip,
// system check, first-run guide): the needed checks missing or too old.
size_t missing_tool_count(std::span<const DependencyCheck> checks);
// Their names, in the snapshot's order; none before the first check.
std::vector<std::string> missing_tool_names();

enum class ChecklistKind : uint8_t { OpenPage = 0, StartTask = 1, Play = 2, InstallTools = 3, None = 255 };
struct ChecklistAction {
  ChecklistKind kind = ChecklistKind::None;
  uint8_t target = 0;  // a Page for OpenPage, a TaskKind for StartTask
  bool operator==(const ChecklistAction&) const = default;
};
inline ChecklistAction open_page_action(Page p) { return {ChecklistKind::OpenPage, uint8_t(p)}; }
inline ChecklistAction start_task_action(TaskKind k) { return {ChecklistKind::StartTask, uint8_t(k)}; }

struct ChecklistRow {
  std::string detail;
  std::string_view title;
  std::string_view action_label;  // upper case; only with an action
  ChecklistAction action;
  Tone tone = Tone::Plain;  // Plain waiting, Info under way, Success done, Warning needs the player
  bool counts = true;       // part of the setup progress
};

// The seven rows: Game data, Version check, Build tools, Python environment,
// Native build, Runtime check, Ready to play.
std::vector<ChecklistRow> setup_checklist(const ChecklistFacts& facts);
std::vector<ChecklistRow> setup_checklist(const LauncherApp& app);

struct SetupProgress {
  size_t total = 0;
  size_t done = 0;
  bool operator==(const SetupProgress&) const = default;
};
// Built: every counting row is done.
SetupProgress setup_progress(const std::vector<ChecklistRow>& rows, bool built);

struct ToneText {
  std::string text;
  Tone tone = Tone::Plain;
  bool operator==(const ToneText&) const = default;
};
ToneText game_data_summary(const ChecklistFacts& facts);
ToneText game_data_summary(const LauncherApp& app);

struct StatusWord {
  std::string_view text;
  Tone tone = Tone::Plain;
  bool operator==(const StatusWord&) const = default;
};
StatusWord launcher_status(const ChecklistFacts& facts);
StatusWord launcher_status(const LauncherApp& app);

// The standard interface hides Recompilation, Diagnostics and Game Log:
// opening one of them switches to the advanced interface.
bool page_needs_advanced(Page page);
// Never given the none kind.
void checklist_action(LauncherApp& app, ChecklistKind kind, uint8_t target);

}  // namespace tarnwick
