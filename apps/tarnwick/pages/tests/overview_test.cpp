// The Overview page as a player meets it: drawn in the headless host and
// driven through the access tree, then checked on LauncherApp and on disk.
// The tiles and the column rule are tables.

#include <gtest/gtest.h>

#include <fstream>

#include <imgui.h>

#include "apps/tarnwick/pages/tests/requirement_checks.h"
#include "qv-core/bytes.h"
#include "tarnwick/toolchain/deps.h"
#include "tarnwick/gui/headless.h"
#include "tarnwick/pages/overview.h"
#include "tarnwick/pages/overview_popup.h"
#include "tarnwick/settings/settings_file.h"
#include "tarnwick/pages/hero.h"
#include "tarnwick/widgets/ui.h"
#include "tests/support/command_output.h"
#include "tests/support/engine_stand_in.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
using gui::Role;
namespace fs = std::filesystem;

// Draws the Overview in a headless host, clicks it by role and name, and checks what the click
// changed. Most tests build a LauncherEnv, an OverviewHost and a LauncherApp, draw a frame so that
// the access tree holds nodes, then read the outcome from the app, from the tree or from files.
// The column rule and the quick tiles are plain functions and are called without a frame. The
// dependency checker, the build gate and the engine task body are set outside the app, so the
// tests that replace them put them back at their end.
const ReleaseAsset kReleaseZip{"Tarnwick-0.2.0-windows-x64.zip", "https://example.invalid/Tarnwick-0.2.0-windows-x64.zip",
                               std::string(64, 'a')};

// The Overview alone in a page column `width` points wide, as the page
// frame lays it out: the column's right edge is a limit inside a wider window.
struct OverviewHost {
  std::unique_ptr<gui::HeadlessHost> host;
  // Width of the column, not of the window: both create and draw add 40 points, so whatever
  // overruns the column is still on screen instead of being cut at the window's edge.
  float width;
  explicit OverviewHost(float w) : width(w) {
    // The 2400 points of height leave room for a long page without scrolling; press fails on a
    // node that lies off the screen.
    auto h = gui::HeadlessHost::create(w + 40, 2400);
    EXPECT_TRUE(h) << h.error().text();
    host = std::move(*h);
    host->context().make_current();
  }
  // Submits the page only, so it has to run inside a host frame; frame and press both hand it over
  // as the callback.
  void draw(LauncherApp& app) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(width + 40, 2400));
    // With no padding the column starts at the window's left edge. Begin has read the value by the
    // time it is popped, so the page's own contents are laid out with the normal style.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("##overview", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoScrollbar);
    ImGui::PopStyleVar();
    ImGui::BeginGroup();
    // The limit is a screen position, not a width, so it is taken from the cursor before the page
    // moves it: in the 1100-point host it is 1100 inside a window of 1140. Each push needs its pop
    // within the same frame.
    ui::push_right_limit(ImGui::GetCursorScreenPos().x + width);
    overview_page(app);
    ui::pop_right_limit();
    ImGui::EndGroup();
    ImGui::End();
  }
  void frame(LauncherApp& app) {
    host->frame([&] { draw(app); });
  }
  // Null when the tree has no such node. The tests look a node up again after drawing rather than
  // keep the pointer.
  const gui::AccessNode* node(Role role, std::string_view name) const { return host->context().tree().find(role, name); }
  // Clicks a node through the toolkit's mouse input; the release's frame takes it.
  void press(LauncherApp& app, Role role, std::string_view name) {
    // Drawn first so that the lookup sees changes the test has just made to the app, such as
    // another interface mode. A failed ASSERT below leaves only this method; the calling test goes
    // on.
    frame(app);
    const gui::AccessNode* n = node(role, name);
    ASSERT_NE(n, nullptr) << name;
    ASSERT_TRUE(host->click(*n, [&] { draw(app); })) << name << " lies off the screen";
  }
};

// The columns share what a 12-point gap leaves: 1120 - 12 = 1108, 1108 x 0.665 = 736.82 is rounded
// down to 736, and the second column gets the other 372. Below 900 the answer is "stacked" and
// both widths are 0.
TEST(OverviewPage, ColumnsSideBySideFrom900) {
  struct Case {
    float w;
    OverviewColumns cols;
  } const cases[] = {
      {899, {0, 0, false}},
      {900, {590, 300, true}},  // 888 x 0.665 = 590.52 rounded down; 298 raised to 300
      {1120, {736, 372, true}},
  };
  for (const Case& c : cases) {
    const OverviewColumns got = overview_columns(c.w);
    EXPECT_EQ(got.side_by_side, c.cols.side_by_side) << c.w;
    EXPECT_FLOAT_EQ(got.first, c.cols.first) << c.w;
    EXPECT_FLOAT_EQ(got.second, c.cols.second) << c.w;
  }
}

TEST(OverviewPage, StackedAt899AndSideBySideAt900) {
  LauncherEnv env;
  for (float w : {899.0f, 900.0f}) {
    OverviewHost h(w);
    LauncherApp app;
    h.frame(app);
    h.frame(app);
    const gui::AccessNode* hero = h.node(Role::Card, "Hero card");
    const gui::AccessNode* check = h.node(Role::Card, "System check card");
    ASSERT_TRUE(hero && check) << w;
    if (w < 900) {
      EXPECT_FLOAT_EQ(hero->rect.width(), w);
      EXPECT_FLOAT_EQ(check->rect.width(), w);
      EXPECT_FLOAT_EQ(check->rect.left, hero->rect.left);
      // Only a lower bound: stacked cards are at least 8 points apart, while the side-by-side gap
      // below is checked exactly.
      EXPECT_GE(check->rect.top, hero->rect.bottom + 8);
    } else {
      EXPECT_FLOAT_EQ(hero->rect.width(), 590);
      // 590 + 12 puts the check card 602 points from the hero's left edge, which leaves 298 of its
      // column's 300 points before the page ends at 900.
      EXPECT_FLOAT_EQ(check->rect.left, hero->rect.right + 12);
      EXPECT_FLOAT_EQ(check->rect.top, hero->rect.top);
      // The 300-point column overhangs the page by 2 points; its card ends at the page's edge.
      EXPECT_FLOAT_EQ(check->rect.right, hero->rect.left + w);
    }
  }
}

// Changing the page in the middle of drawing could cut the frame short. No frame is drawn after
// press, so the tree read here is the one of the frame that took the click, and a tile found in it
// shows that the page was drawn to its end.
TEST(OverviewPage, TheHerosActionIsAppliedAfterThePage) {
  LauncherEnv env;
  OverviewHost h(1100);
  LauncherApp app;
  h.press(app, Role::Button, "SET UP");
  EXPECT_EQ(app.page, Page::GameSetup);
  // The frame that took the click still drew the whole Overview, tiles included.
  EXPECT_NE(h.node(Role::Button, "Requirements"), nullptr);
  const gui::AccessNode* main = h.node(Role::Button, "SET UP");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->value, "CHOOSE YOUR GAME DATA");
}

TEST(OverviewPage, SystemCheckBlocksOpenTheirPages) {
  QV_NEEDS_POSIX_TOOLS();
  LauncherEnv env;
  struct Case {
    std::string_view block;
    Page page;
    InterfaceMode mode;
    std::optional<OverviewPopup> popup;
  } const cases[] = {
      {"RUNTIME", Page::Diagnostics, InterfaceMode::Advanced, std::nullopt},
      {"TOOLS", Page::Requirements, InterfaceMode::Standard, std::nullopt},
      {"Full status", Page::Requirements, InterfaceMode::Standard, std::nullopt},
      {"GAME", Page::Overview, InterfaceMode::Standard, OverviewPopup::GameStatus},
      {"BUILD", Page::Overview, InterfaceMode::Standard, OverviewPopup::BuildStatus},
      {"Setup guide \u00b7 0/6 ready", Page::Overview, InterfaceMode::Standard, OverviewPopup::SetupGuide},
  };
  // A new host and app for each row, so a popup or page opened by one click cannot satisfy the
  // next row.
  for (const Case& c : cases) {
    OverviewHost h(1100);
    LauncherApp app;
    // Starts in Standard so that the switch to Advanced made by RUNTIME is visible; the other rows
    // expect the mode to stay as it was.
    app.config.interface_mode = InterfaceMode::Standard;
    h.frame(app);
    // Some blocks are links and others buttons. The frame above is needed for this lookup, and a
    // name found as neither falls to Button, where press reports it as missing.
    const Role role = h.node(Role::Link, c.block) ? Role::Link : Role::Button;
    h.press(app, role, c.block);
    EXPECT_EQ(app.page, c.page) << c.block;
    EXPECT_EQ(app.config.interface_mode, c.mode) << c.block;
    EXPECT_EQ(app.overview_popup, c.popup) << c.block;
  }
}

// The Build status popup of a game not built asks the build gate: where the
// game is not built here it says what this system does, never that the game
// can be built, and its missing tools are not called build tools.
TEST(OverviewPopup, NativeBuildRowAsksTheBuildGate) {
  struct Case {
    bool builds_here, missing;
    std::string_view detail;
  };
  const Case cases[] = {
      {true, false, "Your game data can be built now."},
      {false, false, "This system can check, decode, lift and verify the game and run the boot test."},
      {true, true, "Some build tools are missing."},
      {false, true, "Some tools this system uses are missing."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    LauncherEnv env;
    set_builds_game_here(c.builds_here);
    auto checks = all_found_checks();
    // One missing tool is enough to change the text; python stands for any of them here.
    if (c.missing) check_of(checks, RequirementKind::python).status = DependencyStatus::missing();
    // The checker holds its own copy of the list. It has to be set before the run below, which
    // stores the snapshot that the popup's text depends on.
    set_dependency_checker([checks] { return checks; });
    run_dependency_check();
    OverviewHost h(1100);
    LauncherApp app;
    app.overview_popup = OverviewPopup::BuildStatus;
    // Draws the popup alone, without the page, so the row and the label found below can only come
    // from it.
    h.host->frame([&] { show_overview_popup(app); });
    EXPECT_NE(h.node(Role::Row, "Native build"), nullptr);
    EXPECT_NE(h.node(Role::Label, c.detail), nullptr);
    // Both overrides outlive the app and would reach later tests. The snapshot of the last run is
    // not cleared by this, which is why the tile test asks whether one exists already.
    set_dependency_checker({});
    set_builds_game_here(std::nullopt);
  }
}

TEST(OverviewPage, SkippingAnUpdateStoresItsTag) {
  QV_NEEDS_POSIX_TOOLS();
  LauncherEnv env;
  const fs::path data = env.launcher() / "data";
  fs::create_directories(data);
  std::ofstream(env.launcher() / "portable.txt");
  OverviewHost h(1100);
  LauncherApp app;
  app.data_dir = data;
  // Taken before the skip, so the tag stored by the click is a difference between this text and
  // the config when the autosave runs.
  app.saved_config_text = config_to_json(app.config).value_or("");
  app.updates_in_place = true;
  app.update_state = UpdateAvailable{ReleaseInfo{"v0.2.0", "notes", "", kReleaseZip, Version{0, 2, 0}}};
  h.frame(app);
  ASSERT_NE(h.node(Role::Button, "Update now"), nullptr);
  h.press(app, Role::Button, "Skip this version");
  EXPECT_EQ(app.update_state, UpdateState(UpdateIdle{}));
  ASSERT_FALSE(app.toasts.empty());
  EXPECT_EQ(app.toasts.back().text, "Skipped v0.2.0; undo this on About > Updates");
  EXPECT_EQ(app.toasts.back().tone, Tone::Plain);
  // After press the tree still belongs to the frame that took the click; one more frame is needed
  // to see the page without the card.
  h.frame(app);
  EXPECT_EQ(h.node(Role::Button, "Skip this version"), nullptr) << "the card is gone";

  // Puts the last check a second into the past, so the autosave is due without the test having to
  // sleep.
  app.last_autosave_check = Clock::now() - std::chrono::seconds(1);
  settings_autosave(app, Clock::now());
  // Python reads the file independently of the launcher's own JSON code. Its print adds the
  // newline in the expected text.
  EXPECT_EQ(qv::test::command_output(fmt::format(
                "python3 -c \"import json; print(json.load(open(r'{}'))['updates']['skipped'])\"",
                (data / "config.json").string())),
            "v0.2.0\n");
}

TEST(OverviewPage, RepairNowEmptiesTheBuildAndStartsTheEngineTaskThatFrame) {
  LauncherEnv env;
  const fs::path data = env.launcher() / "data";
  std::ofstream(env.launcher() / "portable.txt");
  const fs::path engine = make_stand_in_engine(env.launcher() / "engine" / "ravk-recomp", {.built = true});
  // Stands for the old build's output: it must be gone after a repair and untouched where no build
  // can run.
  qv::test::write_file(engine / "game-build" / "ravk" / "build" / "obj" / "main.obj", "object");
  // The recorded 0.1.38 differs from the launcher's 0.1.40, and that mismatch is what brings up
  // the card with the repair button.
  qv::test::write_file(data / "play" / "ravk.ini", "[engine]\nbuilt_by = 0.1.38\n");
  // Atomic because the task body counts up while this thread waits for it.
  std::atomic<int> started{0};
  // Replaces the real engine build with a body that counts its start and finishes at once. It
  // refers to locals of this test, so the test must not end before the task has.
  set_task_body(TaskKind::Engine, [&](const TaskHost&) -> TaskBody {
    return [&](TaskCtx ctx) {
      ++started;
      finish_task(*ctx.state, *ctx.log, TaskOutput(EngineBuildOutput{data / "play"}));
    };
  });
  OverviewHost h(1100);
  LauncherApp app;
  app.data_dir = data;
  app.game_report.exefs = env.root() / "game" / "exefs";
  app.game_report.romfs = env.root() / "game" / "romfs";
  h.frame(app);
  ASSERT_NE(h.node(Role::Label, "This game folder came from another release"), nullptr);
  ASSERT_NE(h.node(Role::Label, "Built by 0.1.38; this launcher is 0.1.40. Rebuilding updates it once; saves and "
                                "mods are untouched."),
            nullptr);
  h.press(app, Role::Button, "Repair now");
  if (!kBuildsGameHere) {
    // The repair is a build: where none can run, the button waits and the old build stays whole.
    EXPECT_FALSE(h.node(Role::Button, "Repair now")->enabled);
    EXPECT_TRUE(fs::exists(engine / "game-build" / "ravk" / "build" / "obj" / "main.obj"));
    EXPECT_TRUE(app.tasks.empty());
    set_task_body(TaskKind::Engine, {});
    return;
  }
  // find prints the folder itself as well as what is in it, so an empty answer means that the
  // whole build folder is gone, not just main.obj.
  EXPECT_EQ(qv::test::command_output(
                fmt::format("find '{}' 2>/dev/null", (engine / "game-build" / "ravk" / "build").string())),
            "");
  ASSERT_EQ(app.tasks.size(), 1u);
  EXPECT_EQ(app.tasks[0].kind, TaskKind::Engine);
  // Waits until the task reports that it has finished. The lock is taken anew on each pass and
  // released in between, so the task can get in to set the flag.
  for (auto& slot : app.tasks)
    for (bool done = false; !done;) {
      std::lock_guard lock(slot.state->mutex);
      done = slot.state->state.finished;
    }
  EXPECT_EQ(started.load(), 1);
  set_task_body(TaskKind::Engine, {});
}

// The label at the end proves that the page was drawn, so the missing button is not just the
// result of an empty tree.
TEST(OverviewPage, WithoutABuildTheMismatchAndItsRepairStayAway) {
  LauncherEnv env;
  OverviewHost h(1100);
  LauncherApp app;
  h.frame(app);
  EXPECT_EQ(h.node(Role::Button, "Repair now"), nullptr);
  EXPECT_NE(h.node(Role::Label, "Nothing is downloaded or executed without asking."), nullptr);
}

TEST(QuickTiles, TheEightTiles) {
  LauncherEnv env;
  struct Case {
    const char* name;
    // In the order profiles, mods, cheats: {2, 40, 30} gives "2 profiles", "40 enabled" and "30
    // active".
    TileCounts counts;
    std::optional<PipelineSummary> pipeline;
    std::array<std::pair<std::string_view, Tone>, 3> counted;  // tiles 2 to 4
    std::pair<std::string_view, Tone> pipeline_tile;
  };
  // The pipeline tile says "Verified" only when both numbers agree, as in 9 of 9; 7 of 9 reads
  // "Lifted", just like a summary with no verification at all. With no summary it invites to open
  // the pipeline.
  PipelineSummary unverified, partly, verified;
  partly.verification = std::pair<size_t, size_t>(7, 9);
  verified.verification = std::pair<size_t, size_t>(9, 9);
  const Case cases[] = {
      {"none", {0, 0, 0}, std::nullopt,
       {{{"No profiles yet", Tone::Info}, {"No mods enabled", Tone::Plain}, {"No cheats active", Tone::Plain}}},
       {"Open pipeline", Tone::Plain}},
      {"one each", {1, 1, 1}, unverified,
       {{{"1 profile", Tone::Info}, {"1 enabled", Tone::Success}, {"1 active", Tone::Info}}}, {"Lifted", Tone::Info}},
      {"several", {2, 40, 30}, partly,
       {{{"2 profiles", Tone::Info}, {"40 enabled", Tone::Success}, {"30 active", Tone::Info}}},
       {"Lifted", Tone::Info}},
      {"verified", {3, 0, 0}, verified,
       {{{"3 profiles", Tone::Info}, {"No mods enabled", Tone::Plain}, {"No cheats active", Tone::Plain}}},
       {"Verified", Tone::Success}},
  };
  for (const Case& c : cases) {
    LauncherApp app;
    app.pipeline_report = c.pipeline;
    const auto tiles = quick_tiles(app, c.counts);
    const Page pages[] = {Page::GameSetup, Page::Saves,         Page::Mods,          Page::Cheats,
                          Page::Graphics,  Page::Controls,      Page::Recompilation, Page::Requirements};
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(tiles[i].page, pages[i]) << c.name << " " << i;
    EXPECT_EQ(tiles[0], (QuickTile{"Not selected", Page::GameSetup, Tone::Warning})) << c.name;
    // The counted tiles start at index 1, after the game data tile, so counted[0] is compared with
    // tiles[1].
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(tiles[i + 1].value, c.counted[i].first) << c.name;
      EXPECT_EQ(tiles[i + 1].tone, c.counted[i].second) << c.name;
    }
    EXPECT_EQ(tiles[4], (QuickTile{"Native display", Page::Graphics, Tone::Plain})) << c.name;
    // The number comes from the config itself, so a change to the default bindings does not break
    // the test.
    EXPECT_EQ(tiles[5].value, fmt::format("{} bindings", app.config.input.bindings.size())) << c.name;
    EXPECT_EQ(tiles[6].value, c.pipeline_tile.first) << c.name;
    EXPECT_EQ(tiles[6].tone, c.pipeline_tile.second) << c.name;
  }
  // Tile 8 over the snapshot: none, one missing, all found.
  LauncherApp app;
  // The snapshot is process-wide: before the first check of this process, none.
  if (!dependency_snapshot()) {
    EXPECT_EQ(quick_tiles(app, {})[7], (QuickTile{"Checking\u2026", Page::Requirements, Tone::Plain}));
  }
  auto checks = all_found_checks();
  check_of(checks, RequirementKind::cmake).status = DependencyStatus::missing();
  // Captured by reference, unlike in the popup test: assigning checks further down changes what
  // the next run finds without setting the checker again. It must therefore be reset before checks
  // goes out of scope.
  set_dependency_checker([&] { return checks; });
  run_dependency_check();
  EXPECT_EQ(quick_tiles(app, {})[7], (QuickTile{"1 missing", Page::Requirements, Tone::Warning}));
  checks = all_found_checks();
  run_dependency_check();
  EXPECT_EQ(quick_tiles(app, {})[7], (QuickTile{"All ready", Page::Requirements, Tone::Success}));
  set_dependency_checker({});
}

TEST(QuickTiles, StandardInterfaceLeavesOutRecompilation) {
  LauncherEnv env;
  OverviewHost h(1100);
  LauncherApp app;
  app.config.interface_mode = InterfaceMode::Standard;
  h.frame(app);
  EXPECT_EQ(h.node(Role::Button, "Recompilation"), nullptr);
  // Shows that the tiles were drawn at all, so the absence of Recompilation comes from the
  // interface mode. The same app then gets the tile back as soon as press draws it in Advanced.
  ASSERT_NE(h.node(Role::Button, "Controls"), nullptr);
  app.config.interface_mode = InterfaceMode::Advanced;
  h.press(app, Role::Button, "Recompilation");
  EXPECT_EQ(app.page, Page::Recompilation);
}

}  // namespace
