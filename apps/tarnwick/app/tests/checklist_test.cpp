// The setup checklist, its progress, the game-data summary and the status
// word, decided from facts set directly; and where checklist_action sends the
// player, interface mode included.

#include <gtest/gtest.h>

#include "apps/tarnwick/pages/tests/requirement_checks.h"
#include "tarnwick/app/app.h"
#include "tarnwick/app/checklist.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;

// The states a player passes through, as facts.
ChecklistFacts nothing_yet() { return {}; }
// No data is selected yet, so row 0 takes the Info tone and the "Looking for" text but keeps the
// CHOOSE label; CHANGE comes only with a selection.
ChecklistFacts detecting() {
  ChecklistFacts f;
  f.detect_running = true;
  return f;
}
// The base for most of the other states, which change one or two facts of it. It leaves
// builds_here at its default, which has to allow a build, since row 4 expects kBuild from these
// facts.
ChecklistFacts selected() {
  ChecklistFacts f;
  f.game_data_selected = f.has_exefs = f.has_romfs = true;
  // Four digits, so that the summary has to show its thousands separator: 1234 becomes "1,234
  // entries".
  f.romfs_entries = 1234;
  f.display_version = "1.0.3";
  f.title_name = "Brasswind: Harrowmere";
  f.snapshot = all_found_checks();
  return f;
}
// A package read in place: selected, but no RomFS folder.
ChecklistFacts in_place() {
  // Differs from boot_ready() only in has_romfs. That one fact turns row 5 from "A boot test can
  // run" into "Available after the build." and the status word from "Boot test available" into
  // "Setup incomplete".
  ChecklistFacts f = selected();
  f.has_romfs = false;
  f.decoded_complete = true;
  return f;
}
// ExeFS without a selection or RomFS: row 1 stops waiting for game data and says the metadata is
// unread, and the summary warns with "0 entries".
ChecklistFacts exefs_only() {
  ChecklistFacts f;
  f.has_exefs = true;
  f.snapshot = all_found_checks();
  return f;
}
ChecklistFacts building() {
  ChecklistFacts f = selected();
  f.engine_building = true;
  return f;
}
ChecklistFacts built() {
  ChecklistFacts f = selected();
  f.built = true;
  return f;
}
// A build running over a finished one. Row 4 takes its text from the running build, but its
// Success tone and OPEN action from the finished one; in building() the same text comes with Info
// and no action.
ChecklistFacts rebuilding() {
  ChecklistFacts f = built();
  f.engine_building = true;
  return f;
}
ChecklistFacts one_tool_missing() {
  ChecklistFacts f = selected();
  // The snapshot is dereferenced unchecked, so these facts must start from selected(), which fills
  // it; nothing_yet() has none to change.
  check_of(*f.snapshot, RequirementKind::cmake).status = DependencyStatus::missing();
  return f;
}
ChecklistFacts two_tools_missing() {
  ChecklistFacts f = one_tool_missing();
  // A tool that is too old counts like a missing one: with CMake gone as well, row 2 goes from 1
  // to 2 tools.
  check_of(*f.snapshot, RequirementKind::ninja).status = DependencyStatus::too_old(std::nullopt, "1.0");
  return f;
}
ChecklistFacts rude_missing() {
  ChecklistFacts f = selected();
  check_of(*f.snapshot, RequirementKind::rude).status = DependencyStatus::missing();
  return f;
}
ChecklistFacts selected_elsewhere() {
  ChecklistFacts f = selected();
  // Everything selected() has, on a system where the game is not built: row 4 gives the reason in
  // a Plain tone and loses its build action.
  f.builds_here = false;
  return f;
}
ChecklistFacts booted() {
  ChecklistFacts f = built();
  f.decoded_complete = true;
  // The phase is quoted as it stands in row 5: "Last boot test reached main loop."
  f.boot_phase = "main loop";
  return f;
}
ChecklistFacts boot_ready() {
  ChecklistFacts f = selected();
  f.decoded_complete = true;
  return f;
}

// One expected row in one state. The facts are held as a function, so each case builds its own
// fresh copy and no test can change what another reads.
struct RowCase {
  const char* name;
  ChecklistFacts (*facts)();
  // Index into the result of setup_checklist, from 0 (Game data) to 6 (Ready to play).
  size_t row;
  std::string_view detail;
  Tone tone;
  std::string_view label;
  ChecklistAction action;
};

// A default action stands for a row whose button starts nothing, such as Native build before data
// is chosen or while the first build runs.
const ChecklistAction kNone{};
const ChecklistAction kGameSetup = open_page_action(Page::GameSetup);
const ChecklistAction kRequirements = open_page_action(Page::Requirements);
const ChecklistAction kRecompilation = open_page_action(Page::Recompilation);
const ChecklistAction kDiagnostics = open_page_action(Page::Diagnostics);
const ChecklistAction kBuild = start_task_action(TaskKind::Engine);
const ChecklistAction kPlay{ChecklistKind::Play, 0};

// Sorted by row, then by state. State names repeat between rows, so a failure prints the name
// together with the row index.
const RowCase kRows[] = {
    {"nothing", nothing_yet, 0, "Choose your own dump or extracted game folder.", Tone::Warning, "CHOOSE", kGameSetup},
    {"detecting", detecting, 0, "Looking for your game files\u2026", Tone::Info, "CHOOSE", kGameSetup},
    {"selected", selected, 0, "ExeFS and RomFS were found and selected.", Tone::Success, "CHANGE", kGameSetup},
    {"in place", in_place, 0, "ExeFS and RomFS were found and selected.", Tone::Success, "CHANGE", kGameSetup},
    {"nothing", nothing_yet, 1, "Waiting for game data.", Tone::Plain, "VIEW", kGameSetup},
    {"exefs only", exefs_only, 1, "The title metadata has not been read yet.", Tone::Plain, "VIEW", kGameSetup},
    {"selected", selected, 1, "Detected version 1.0.3.", Tone::Success, "VIEW", kGameSetup},
    {"nothing", nothing_yet, 2, "Checking Visual Studio, LLVM, CMake and Ninja\u2026", Tone::Plain, "CHECK",
     kRequirements},
    {"one missing", one_tool_missing, 2, "1 required tool need attention.", Tone::Warning, "CHECK", kRequirements},
    {"two missing", two_tools_missing, 2, "2 required tools need attention.", Tone::Warning, "CHECK", kRequirements},
    {"selected", selected, 2, "Every required build tool was found.", Tone::Success, "CHECK", kRequirements},
    {"nothing", nothing_yet, 3, "Checking Python and the RUDE package\u2026", Tone::Plain, "CHECK", kRequirements},
    {"rude missing", rude_missing, 3, "Python or RUDE is missing; needed to decode the main module.", Tone::Warning,
     "CHECK", kRequirements},
    {"selected", selected, 3, "Python and the RUDE package are ready.", Tone::Success, "CHECK", kRequirements},
    {"nothing", nothing_yet, 4, "Available after game data is chosen.", Tone::Plain, "BUILD", kNone},
    {"selected", selected, 4, "Build the game once from your own dump.", Tone::Warning, "BUILD", kBuild},
    {"building", building, 4, "Compiling the game from your dump\u2026", Tone::Info, "BUILD", kNone},
    {"rebuilding", rebuilding, 4, "Compiling the game from your dump\u2026", Tone::Success, "OPEN", kRecompilation},
    {"built", built, 4, "The game is compiled and ready for this PC.", Tone::Success, "OPEN", kRecompilation},
    // Where the game is not built, the row says why and starts nothing.
    {"selected elsewhere", selected_elsewhere, 4, kBuiltOnWindowsReason, Tone::Plain, "BUILD", kNone},
    {"nothing", nothing_yet, 5, "Available after the build.", Tone::Plain, "OPEN", kDiagnostics},
    {"in place", in_place, 5, "Available after the build.", Tone::Plain, "OPEN", kDiagnostics},
    {"boot ready", boot_ready, 5, "A boot test can run before the first launch.", Tone::Plain, "OPEN", kDiagnostics},
    {"booted", booted, 5, "Last boot test reached main loop.", Tone::Success, "OPEN", kDiagnostics},
    {"selected", selected, 6, "Finish the steps above and Play will unlock.", Tone::Plain, "WHY?", kRequirements},
    {"built", built, 6, "Press Play on the Overview to start.", Tone::Success, "PLAY", kPlay},
};

TEST(SetupChecklist, EachRowCase) {
  for (const RowCase& c : kRows) {
    const auto rows = setup_checklist(c.facts());
    // Must stop the test on failure, since the row index below is used without another check.
    ASSERT_EQ(rows.size(), 7u);
    const ChecklistRow& row = rows[c.row];
    EXPECT_EQ(row.detail, c.detail) << c.name << " row " << c.row;
    EXPECT_EQ(row.tone, c.tone) << c.name << " row " << c.row;
    EXPECT_EQ(row.action_label, c.label) << c.name << " row " << c.row;
    EXPECT_EQ(row.action, c.action) << c.name << " row " << c.row;
  }
  const auto rows = setup_checklist(nothing_yet());
  const std::string_view titles[] = {"Game data",    "Version check", "Build tools",  "Python environment",
                                     "Native build", "Runtime check", "Ready to play"};
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(rows[i].title, titles[i]);
    // Runtime check, index 5, is optional: it is shown but left out of the progress, which is why
    // seven rows make a total of 6.
    EXPECT_EQ(rows[i].counts, i != 5) << titles[i];
  }
}

// Progress is total, then done. With selected(), rows 0 to 3 are done while Native build and Ready
// to play are open, giving 4 of 6; one missing tool takes row 2 away and leaves 3.
TEST(SetupChecklist, Progress) {
  struct Case {
    const char* name;
    ChecklistFacts (*facts)();
    SetupProgress progress;
  } const cases[] = {
      {"nothing", nothing_yet, {6, 0}},
      // Game data, version, tools, Python; Native build and Ready to play wait.
      {"selected", selected, {6, 4}},
      {"one missing", one_tool_missing, {6, 3}},
      // Built: done = total even with a tool gone missing since.
      {"built", built, {6, 6}},
      {"built, tool missing", [] {
         // The same missing CMake that costs a step in the case above. With a finished build the
         // count must still be 6 of 6, so a tool removed later does not reopen the setup.
         ChecklistFacts f = one_tool_missing();
         f.built = true;
         return f;
       }, {6, 6}},
  };
  for (const Case& c : cases) {
    const ChecklistFacts f = c.facts();
    // The rows and the built flag must come from the same facts, or the count would mix two
    // states.
    EXPECT_EQ(setup_progress(setup_checklist(f), f.built), c.progress) << c.name;
  }
}

// Checks two short texts made from the same facts. They are decided apart from each other: in the
// detecting case the summary turns to Info while the status word stays at "Setup incomplete".
TEST(SetupChecklist, SummaryAndStatusWord) {
  struct Case {
    const char* name;
    ChecklistFacts (*facts)();
    ToneText summary;
    StatusWord status;
  } const cases[] = {
      {"nothing", nothing_yet, {"Not selected", Tone::Warning}, {"No game data", Tone::Plain}},
      // A detect started while data is selected: the summary says so, row 1 keeps Success.
      {"detecting", [] {
         ChecklistFacts f = selected();
         f.detect_running = true;
         return f;
       }, {"Checking game data\u2026", Tone::Info}, {"Setup incomplete", Tone::Warning}},
      {"selected", selected, {"v1.0.3 \u00b7 1,234 entries", Tone::Success}, {"Setup incomplete", Tone::Warning}},
      {"exefs only", exefs_only, {"0 entries", Tone::Warning}, {"Setup incomplete", Tone::Warning}},
      {"in place", in_place, {"v1.0.3 \u00b7 1,234 entries", Tone::Success}, {"Setup incomplete", Tone::Warning}},
      {"boot ready", boot_ready, {"v1.0.3 \u00b7 1,234 entries", Tone::Success}, {"Boot test available", Tone::Info}},
      {"built", built, {"v1.0.3 \u00b7 1,234 entries", Tone::Success}, {"Ready to play", Tone::Info}},
      {"boot running", [] {
         ChecklistFacts f = built();
         // A running boot test takes precedence: built() alone gives "Ready to play".
         f.boot_running = true;
         return f;
       }, {"v1.0.3 \u00b7 1,234 entries", Tone::Success}, {"Runtime running", Tone::Info}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(game_data_summary(c.facts()), c.summary) << c.name;
    EXPECT_EQ(launcher_status(c.facts()), c.status) << c.name;
  }
  // Row 1 in the comment above is index 0 here. The tone is checked apart from the table, because
  // the table covers only the summary and the status word.
  const auto detecting_rows = setup_checklist([] {
    ChecklistFacts f = selected();
    f.detect_running = true;
    return f;
  }());
  EXPECT_EQ(detecting_rows[0].tone, Tone::Success);
}

// Each page is opened from a fresh app in Standard mode, so a mode switched by one page cannot
// hide a missing switch for the next.
TEST(ChecklistAction, OpeningAPageSwitchesToAdvancedOnlyForTheHiddenThree) {
  for (int page = 0; page < kPageCount; ++page) {
    LauncherApp app;
    app.config.interface_mode = InterfaceMode::Standard;
    checklist_action(app, ChecklistKind::OpenPage, uint8_t(page));
    EXPECT_EQ(app.page, Page(page));
    // These are positions in Page, so moving or inserting a page means changing the three numbers
    // here too.
    const bool advanced = page == 5 || page == 10 || page == 12;
    EXPECT_EQ(app.config.interface_mode, advanced ? InterfaceMode::Advanced : InterfaceMode::Standard) << page;
    // The switch is said (the rail grows by pages); no other opening says anything.
    if (advanced) {
      ASSERT_EQ(app.toasts.size(), 1u) << page;
      EXPECT_EQ(app.toasts[0].text, advanced_switch_text(Page(page)));
      // Comparing with advanced_switch_text alone would also pass for a text that names no page,
      // so the title is looked for as well.
      EXPECT_NE(app.toasts[0].text.find(page_title(Page(page))), std::string::npos);
    } else {
      EXPECT_TRUE(app.toasts.empty()) << page;
    }
  }
  // Advanced stays advanced, and opening an advanced page again says nothing.
  LauncherApp app;
  app.config.interface_mode = InterfaceMode::Advanced;
  checklist_action(app, ChecklistKind::OpenPage, uint8_t(Page::GameSetup));
  // The direct road, beside checklist_action above: both must stay silent when the mode is already
  // Advanced.
  open_page(app, Page::GameLog);
  EXPECT_EQ(app.config.interface_mode, InterfaceMode::Advanced);
  EXPECT_TRUE(app.toasts.empty());
}

}  // namespace
