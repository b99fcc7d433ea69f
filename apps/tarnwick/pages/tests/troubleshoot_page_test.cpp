// The Troubleshooter's "Start here" checklist: each row's state and the one
// thing its action does.

#include <algorithm>

#include <gtest/gtest.h>

#include "apps/tarnwick/pages/tests/card_host.h"
#include "tarnwick/toolchain/deps.h"
#include "tarnwick/pages/troubleshoot.h"
#include "tarnwick/tasks/task_log.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
using gui::Role;
namespace fs = std::filesystem;

struct ChecklistHost : CardHost {
  ReadinessInputs inputs{.save_folder = std::nullopt,
                         .game_files_tone = Tone::Error,
                         .game_files_detail = "The game files are incomplete.",
                         .tools_tone = Tone::Success,
                         .tools_detail = "Everything needed to build is installed.",
                         .game_built = false,
                         .build_detail = "No game build was found yet.",
                         .logs_detail = "No task logs have been written yet.",
                         .saves_detail = "The launcher's data folder is not set."};
  ChecklistHost()
      : CardHost([this](LauncherApp& a, const Palette& p, WidgetServices&) {
          setup_readiness_checklist("Start here", p, a, inputs);
        }) {
    // None of the row actions checked for a move lead to this page, so a move is visible and
    // staying put can be checked too.
    app.page = Page::Troubleshooter;
  }
  // The action button of the row titled `row`.
  void act(std::string_view row) {
    // Draws first, so that the nodes reflect whatever the test has just changed in the inputs or
    // the app.
    frame();
    const auto& all = nodes();
    auto it = std::ranges::find_if(all, [&](const auto& n) { return n.role == Role::Label && n.name == row; });
    ASSERT_NE(it, all.end()) << row;
    // The search goes on from the title in tree order, so a row's button must be drawn after its
    // title and before the next row's button.
    it = std::find_if(it, all.end(), [](const auto& n) { return n.role == Role::Button; });
    ASSERT_NE(it, all.end()) << row;
    ASSERT_TRUE(host->context().tree().request_for(*it));
    frame();
    frame();
  }
};

// These actions only move to another page: no Engine task starts and no toast appears. "Game
// build" needs built = true for that, since the same button reads Build and starts a build while
// there is none.
TEST(ReadinessChecklist, RowsShowTheirStateAndMoveToThePageThatFixesThem) {
  struct Case {
    std::string_view row;
    bool built;
    Page page;
  };
  const Case cases[] = {
      {"Game files", false, Page::GameSetup},
      {"Build tools", false, Page::Requirements},
      {"Game build", true, Page::Overview},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    RecordingBodies bodies{TaskKind::Engine};
    ChecklistHost h;
    h.inputs.game_built = c.built;
    h.act(c.row);
    EXPECT_EQ(h.app.page, c.page);
    EXPECT_TRUE(bodies.taken().empty());
    EXPECT_TRUE(h.app.toasts.empty());
  }
  ChecklistHost h;
  h.frame();
  EXPECT_EQ(h.tone_of(Role::Label, "Game files"), "Error");
  EXPECT_EQ(h.tone_of(Role::Label, "Build tools"), "Success");
  // A missing build is Plain, not an Error: it is a step still to take.
  EXPECT_EQ(h.tone_of(Role::Label, "Game build"), "Plain");
  EXPECT_NE(h.node(Role::Button, "Build"), nullptr);
  h.inputs.game_built = true;
  h.frame();
  EXPECT_EQ(h.tone_of(Role::Label, "Game build"), "Success");
  EXPECT_NE(h.node(Role::Button, "Overview"), nullptr);
}

// A build needs ExeFS together with either RomFS or a .nup package; ExeFS alone is refused. A
// refusal starts nothing, moves to the Game Setup page and leaves one Warning toast.
TEST(ReadinessChecklist, BuildNeedsTheGameData) {
  struct Case {
    std::string_view name;
    bool exefs, romfs, nup;
    bool starts;
  };
  const Case cases[] = {
      {"nothing chosen", false, false, false, false},
      {"ExeFS alone", true, false, false, false},
      {"ExeFS and RomFS", true, true, false, true},
      {"ExeFS and a .nup", true, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingBodies bodies{TaskKind::Engine};
    ChecklistHost h;
    if (c.exefs) h.app.game_report.exefs = fs::path("/games/exefs");
    if (c.romfs) h.app.game_report.romfs = fs::path("/games/romfs");
    if (c.nup) h.app.game_report.nup_package = fs::path("/games/game.nup");
    // The refusal is tested only in cases that would otherwise start a build. With data missing,
    // the button must still lead to Game Setup, even on a system that cannot build.
    if (const auto refusal = engine_build_refusal(); refusal && c.starts) {
      // Where the game is not built here, a row that would build waits and says why.
      h.frame();
      EXPECT_FALSE(h.node(Role::Button, "Build")->enabled);
      EXPECT_NE(h.node(Role::Label, *refusal), nullptr);
      continue;
    }
    h.act("Game build");
    EXPECT_EQ(bodies.taken().size(), c.starts ? 1u : 0u);
    if (!c.starts) {
      EXPECT_EQ(h.app.page, Page::GameSetup);
      ASSERT_EQ(h.app.toasts.size(), 1u);
      EXPECT_EQ(h.app.toasts[0].text, "Choose your game data first; the build uses your own dump.");
      EXPECT_EQ(h.app.toasts[0].tone, Tone::Warning);
    } else {
      EXPECT_EQ(h.app.page, Page::Troubleshooter);
    }
  }
}

TEST(ReadinessChecklist, OpensTheLogsAndTheSaveFolder) {
  QV_NEEDS_STAND_IN_TOOLS();
  ChecklistHost h;
  h.stand_in("xdg-open");
  // Unset: nothing is started.
  h.act("Saves");
  EXPECT_TRUE(h.runs().empty());
  // Not there yet: made first, then shown.
  const fs::path save = h.env.root() / "data dir" / "save";
  h.inputs.save_folder = save;
  h.act("Saves");
  EXPECT_TRUE(fs::is_directory(save));
  auto runs = h.wait_for_runs(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].argv, (std::vector<std::string>{"xdg-open", save.string()}));
  // The logs folder opens whether or not it exists; it is not made for it.
  const fs::path logs = logs_dir();
  h.act("Task logs");
  // The record keeps the first run, so the logs folder is the second entry.
  runs = h.wait_for_runs(2);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].argv, (std::vector<std::string>{"xdg-open", logs.lexically_normal().string()}));
}

}  // namespace
