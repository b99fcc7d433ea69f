/*
 * Turns the launcher's state into the texts, tones and actions of its setup views. checklist_facts
 * gathers the game report, task states, build result and dependency snapshot into one
 * ChecklistFacts, and setup_checklist, game_data_summary and launcher_status take their input from
 * that record, so they also work on facts filled in by hand. Their overloads for the app gather a
 * fresh record on each call. setup_progress then counts rows by tone, so a row's tone is part of
 * the logic and not just its colour. A row's action comes back to checklist_action as a kind and a
 * number, and is carried out there.
 */
#include "tarnwick/app/checklist.h"

#include <algorithm>

#include <fmt/format.h>

#include "tarnwick/data/engine_folder.h"
#include "tarnwick/app/app.h"
#include "tarnwick/toolchain/install_tools.h"
#include "tarnwick/widgets/text.h"

namespace tarnwick {

namespace {

// Each segment needs both sizes known and equal: 4096 against 4096 passes, an absent size on
// either side fails. The decoded test has to come first, because all_of is true for an empty list
// and a report with nothing decoded would pass.
bool decoded_module_complete(const GameDataReport& r) {
  if (!r.decoded) return false;
  return std::ranges::all_of(r.segment_checks, [](const SegmentCheck& s) {
    return s.actual_size && s.expected_size && *s.actual_size == *s.expected_size;
  });
}

// NotNeeded counts as ready, so a dependency that does not apply here cannot hold a row back.
bool ready_status(const DependencyCheck& c) {
  return c.status.tag == DependencyTag::Found || c.status.tag == DependencyTag::NotNeeded;
}

// An id with no check in the list is not ready, so an empty list gives false.
bool has_ready(const std::vector<DependencyCheck>& checks, std::string_view id) {
  return std::ranges::any_of(checks, [&](const DependencyCheck& c) { return c.row().id == id && ready_status(c); });
}

std::string_view plural(size_t n) { return n == 1 ? "" : "s"; }

}  // namespace

size_t missing_tool_count(std::span<const DependencyCheck> checks) { return needed_problems(checks).size(); }

std::vector<std::string> missing_tool_names() {
  std::vector<std::string> names;
  // The snapshot stays in a local for the whole loop, because the problems are pointers to checks;
  // each name is copied into a string before the snapshot goes away.
  if (const auto snapshot = dependency_snapshot())
    for (const DependencyCheck* c : needed_problems(*snapshot)) names.emplace_back(c->row().name);
  return names;
}

ChecklistFacts checklist_facts(const LauncherApp& app) {
  const GameDataReport& r = app.game_report;
  ChecklistFacts f;
  f.builds_here = !engine_build_refusal();
  f.winget = app.winget;
  f.data_folder_problem = app.data_folder_problem;
  f.detect_running = task_running(app, TaskKind::Detect);
  f.engine_building = task_running(app, TaskKind::Engine);
  f.boot_running = task_running(app, TaskKind::Boot);
  f.has_exefs = r.exefs.has_value();
  f.has_romfs = r.romfs.has_value();
  // A folder that is found but holds no readable main is no game to build.
  f.exefs_error = std::ranges::any_of(
      r.checks, [](const GameCheck& c) { return c.label == "ExeFS" && c.status == CheckStatus::Error; });
  // Reads back the three flags set above, so it must stay below them: with has_exefs still at its
  // default of false, no game would ever count as selected.
  f.game_data_selected = f.has_exefs && !f.exefs_error && (f.has_romfs || r.package_in_place());
  f.decoded_complete = decoded_module_complete(r);
  if (r.title) {
    f.title_name = r.title->name;
    f.display_version = r.title->display_version;
  }
  f.romfs_entries = r.romfs_entries;
  f.built = game_is_built();
  f.snapshot = dependency_snapshot();
  // Without a boot report the phase stays empty, and the Runtime check row then falls back to its
  // other texts.
  if (app.boot_report) f.boot_phase = app.boot_report->phase;
  return f;
}

std::vector<ChecklistRow> setup_checklist(const ChecklistFacts& f) {
  std::vector<ChecklistRow> rows;
  rows.reserve(7);
  // Before game data is selected, an unknown version is merely waiting; afterwards it asks for
  // attention. Without an ExeFS the data cannot be selected, so the "Waiting for game data." case
  // is always Plain.
  const Tone waiting_tone = f.game_data_selected ? Tone::Warning : Tone::Plain;

  // 1. Game data
  {
    ChecklistRow row{{}, "Game data", f.game_data_selected ? "CHANGE" : "CHOOSE", open_page_action(Page::GameSetup)};
    // A complete selection wins even while detection runs, so searching again does not take the
    // row's Success away. An ExeFS error shows only when no detection is running; until then the
    // row reports the search.
    if (f.game_data_selected) row.detail = "ExeFS and RomFS were found and selected.", row.tone = Tone::Success;
    else if (f.exefs_error && !f.detect_running)
      row.detail = "The game's ExeFS has an error: Validation on Game Setup says what.", row.tone = Tone::Error;
    else if (!f.detect_running) row.detail = "Choose your own dump or extracted game folder.", row.tone = Tone::Warning;
    else row.detail = "Looking for your game files\u2026", row.tone = Tone::Info;
    rows.push_back(std::move(row));
  }
  // 2. Version check
  {
    ChecklistRow row{{}, "Version check", "VIEW", open_page_action(Page::GameSetup)};
    if (f.display_version) row.detail = fmt::format("Detected version {}.", *f.display_version), row.tone = Tone::Success;
    else if (!f.has_exefs) row.detail = "Waiting for game data.", row.tone = waiting_tone;
    else row.detail = "The title metadata has not been read yet.", row.tone = waiting_tone;
    rows.push_back(std::move(row));
  }
  // 3. Build tools
  {
    ChecklistRow row{{}, "Build tools", "CHECK", open_page_action(Page::Requirements)};
    // Where no game is built, the tools are those of what this system does instead.
    if (!f.snapshot) {
      row.detail = f.builds_here ? "Checking Visual Studio, LLVM, CMake and Ninja\u2026"
                                 : "Checking the tools this system uses\u2026";
      row.tone = Tone::Plain;
    } else if (const size_t n = missing_tool_count(*f.snapshot); n > 0) {
      row.detail = fmt::format("{} required tool{} need attention.", n, plural(n)), row.tone = Tone::Warning;
    } else {
      row.detail = f.builds_here ? "Every required build tool was found." : "Every tool this system uses was found.";
      row.tone = Tone::Success;
    }
    rows.push_back(std::move(row));
  }
  // 4. Python environment
  {
    ChecklistRow row{{}, "Python environment", "CHECK", open_page_action(Page::Requirements)};
    // Without a snapshot the row is Plain and not Warning, so tools that have not been looked for
    // are not reported as missing. Once there is one, both ids must be ready.
    if (!f.snapshot) row.detail = "Checking Python and the RUDE package\u2026", row.tone = Tone::Plain;
    else if (has_ready(*f.snapshot, "python") && has_ready(*f.snapshot, "rude"))
      row.detail = "Python and the RUDE package are ready.", row.tone = Tone::Success;
    else row.detail = "Python or RUDE is missing; needed to decode the main module.", row.tone = Tone::Warning;
    rows.push_back(std::move(row));
  }
  // 5. Native build
  {
    ChecklistRow row{{}, "Native build", f.built ? "OPEN" : "BUILD", {}};
    // A running build is tested first because it can run over an earlier one. With built set, the
    // row keeps Success and its link to Recompilation, so the progress does not drop during a
    // rebuild. Without it the action stays None, so this row cannot ask for a second build.
    if (f.engine_building) {
      row.detail = "Compiling the game from your dump\u2026";
      if (f.built) row.tone = Tone::Success, row.action = open_page_action(Page::Recompilation);
      else row.tone = Tone::Info;
    } else if (f.built) {
      row.detail = "The game is compiled and ready for this PC.", row.tone = Tone::Success;
      row.action = open_page_action(Page::Recompilation);
    } else if (f.game_data_selected && !f.builds_here) {
      row.detail = std::string(kBuiltOnWindowsReason), row.tone = Tone::Plain;  // no build to start here
    } else if (f.game_data_selected) {
      row.detail = "Build the game once from your own dump.", row.tone = Tone::Warning;
      row.action = start_task_action(TaskKind::Engine);
    } else {
      row.detail = "Available after game data is chosen.", row.tone = Tone::Plain;
    }
    rows.push_back(std::move(row));
  }
  // 6. Runtime check: shown, never counted
  {
    ChecklistRow row{{}, "Runtime check", "OPEN", open_page_action(Page::Diagnostics), Tone::Plain, false};
    if (f.boot_phase) row.detail = fmt::format("Last boot test reached {}.", *f.boot_phase), row.tone = Tone::Success;
    else if (f.decoded_complete && f.has_romfs) row.detail = "A boot test can run before the first launch.";
    else row.detail = "Available after the build.";
    rows.push_back(std::move(row));
  }
  // 7. Ready to play
  {
    ChecklistRow row{{}, "Ready to play", {}, {}};
    if (f.built) {
      row.detail = "Press Play on the Overview to start.", row.action_label = "PLAY";
      // checklist_action ignores the target for Play; the 0 is only a filler.
      row.action = {ChecklistKind::Play, 0}, row.tone = Tone::Success;
    } else {
      row.detail = "Finish the steps above and Play will unlock.", row.action_label = "WHY?";
      row.action = open_page_action(Page::Requirements), row.tone = Tone::Plain;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<ChecklistRow> setup_checklist(const LauncherApp& app) { return setup_checklist(checklist_facts(app)); }

// The list from setup_checklist gives a total of 6, as the runtime check does not count. With no
// game data but the tools and Python ready, the result is 2 of 6. Once built it is 6 of 6, even if
// the tools row is a Warning. An empty list gives 0 of 0, so check the total before dividing by
// it.
SetupProgress setup_progress(const std::vector<ChecklistRow>& rows, bool built) {
  SetupProgress p;
  for (const ChecklistRow& row : rows) {
    if (!row.counts) continue;
    ++p.total;
    if (row.tone == Tone::Success) ++p.done;
  }
  if (built) p.done = p.total;
  return p;
}

// The first matching case wins: a running detection hides the old result, and a missing ExeFS is
// named before an error in it. Version 1.2.0 with 500 entries reads "v1.2.0 · 500 entries" as
// Success; without a version only the entry count is left, as a Warning.
ToneText game_data_summary(const ChecklistFacts& f) {
  if (f.detect_running) return {"Checking game data\u2026", Tone::Info};
  if (!f.has_exefs) return {"Not selected", Tone::Warning};
  if (f.exefs_error) return {"ExeFS error", Tone::Error};
  const std::string entries = fmt::format("{} entries", format_thousands(f.romfs_entries));
  if (f.display_version) return {fmt::format("v{} \u00b7 {}", *f.display_version, entries), Tone::Success};
  return {entries, Tone::Warning};
}
ToneText game_data_summary(const LauncherApp& app) { return game_data_summary(checklist_facts(app)); }

// The first match wins, so a running game outranks a finished build, and a finished build outranks
// missing game data: a built game stays ready to play after its dump is gone. StatusWord holds a
// view, which is sound here because the texts are literals.
StatusWord launcher_status(const ChecklistFacts& f) {
  if (f.boot_running) return {"Runtime running", Tone::Info};
  if (f.built) return {"Ready to play", Tone::Info};
  if (f.decoded_complete && f.has_romfs) return {"Boot test available", Tone::Info};
  if (!f.has_exefs) return {"No game data", Tone::Plain};
  return {"Setup incomplete", Tone::Warning};
}
StatusWord launcher_status(const LauncherApp& app) { return launcher_status(checklist_facts(app)); }

bool page_needs_advanced(Page page) {
  return page == Page::Recompilation || page == Page::Diagnostics || page == Page::GameLog;
}

void checklist_action(LauncherApp& app, ChecklistKind kind, uint8_t target) {
  switch (kind) {
    case ChecklistKind::OpenPage: {
      // The target is a bare byte, so it is checked against the page count before the cast; a
      // number out of range does nothing. StartTask below does the same with the task count.
      if (target >= kPageCount) return;
      open_page(app, Page(target));
      return;
    }
    case ChecklistKind::StartTask:
      if (target < kTaskKindCount) start_app_task(app, TaskKind(target));
      return;
    case ChecklistKind::Play:
      play_game(app);
      return;
    case ChecklistKind::InstallTools: {
      // Success here means that the installer was started, not that it has finished, which is why
      // the toast asks for Re-check.
      if (auto started = install_missing_tools())
        show_toast_str(app,
                       "Installing the missing build tools in a new window. Accept the Windows prompt, then press "
                       "Re-check.",
                       Tone::Success);
      else
        show_toast(app, started.error().text(), Tone::Error);
      return;
    }
    case ChecklistKind::None:
      return;
  }
}

}  // namespace tarnwick
