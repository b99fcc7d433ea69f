// The Recompilation page's cards: the run button and its hint, the slider,
// Cancel, the nine steps live, the last run's summary and its output folder,
// and the log of the last task.

#include <fstream>

#include <gtest/gtest.h>

#include "apps/tarnwick/pages/tests/card_host.h"
#include "tarnwick/pages/recompile.h"
#include "tarnwick/tasks/activity.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
using gui::Role;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Draws the pipeline card by itself. Whether the task runs is asked inside the draw callback, so a
// test can add or finish a task between two frames and the next one shows it.
struct PipelineHost : CardHost {
  PipelineHost()
      : CardHost([](LauncherApp& a, const Palette& p, WidgetServices&) {
          recompile_pipeline_view("Pipeline", p, a, task_running(a, TaskKind::Pipeline));
        }) {}
  // Makes the report look decoded, with three segments whose two sizes are compared. Passing false
  // changes only rodata, to 8 against 9, so a single disagreeing segment has to be enough to hold
  // the run back.
  void decoded(bool sizes_agree) {
    app.game_report.decoded = fs::path("/work/decoded/main");
    app.game_report.segment_checks = {{100, 100, "text"}, {8, sizes_agree ? 8u : 9u, "rodata"}, {4, 4, "data"}};
  }
};

TEST(PipelineCard, TheRunButtonWaitsForAMatchingDecodedModule) {
  struct Case {
    std::string_view name;
    bool decoded, sizes_agree;
    bool enabled;
  };
  // In the first case decoded() is not called at all, so its sizes_agree value has no effect.
  const Case cases[] = {
      {"nothing decoded", false, true, false},
      {"sizes disagree", true, false, false},
      {"ready", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host for each case, so a report filled in by one cannot enable the button in the next.
    PipelineHost h;
    if (c.decoded) h.decoded(c.sizes_agree);
    h.frame();
    const auto* run = h.node(Role::Button, "Run pipeline");
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->enabled, c.enabled);
    EXPECT_EQ(run->hover, c.enabled ? "" : "Decode the main module on Game Setup first");
    // The slider does not wait for the decoded module: the count can be chosen before a run is
    // possible.
    EXPECT_TRUE(h.node(Role::Slider, "Functions to recover")->enabled);
    EXPECT_EQ(h.node(Role::Button, "Cancel"), nullptr);
  }
}

TEST(PipelineCard, RunStartsThePipelineWithTheSlidersCount) {
  // Shared with the factory below, which is kept outside this test's scope and so must not hold a
  // reference to a local.
  auto limit = std::make_shared<std::atomic<uint32_t>>(0);
  set_task_body(TaskKind::Pipeline, [limit](const TaskHost& host) -> TaskBody {
    // The count is stored while the task body is being made, not when it runs. That is why the
    // test can read it right after the click without waiting for the task.
    limit->store(host.function_limit);
    return [](TaskCtx ctx) { finish_task(*ctx.state, *ctx.log, std::string("stopped by the test")); };
  });
  PipelineHost h;
  h.decoded(true);
  h.frame();
  EXPECT_EQ(h.node(Role::Slider, "Functions to recover")->value, "4000");
  // A copy of the node, because find() points into a tree that is drawn anew by the frames of the
  // click.
  const gui::AccessNode slider = *h.node(Role::Slider, "Functions to recover");
  // One pixel inside the right edge, at mid height: the press lands on the slider's track and
  // takes the setting from 4000 to its top value, 40000.
  h.host->click(slider.rect.right - 1, (slider.rect.top + slider.rect.bottom) / 2, [&] { h.draw(); });
  EXPECT_EQ(h.app.pipeline_setting, 40000u);
  h.click(Role::Button, "Run pipeline");
  EXPECT_EQ(limit->load(), 40000u);
  // The body set above outlives the test, so it is taken out again before another test starts a
  // pipeline.
  set_task_body(TaskKind::Pipeline, {});
}

TEST(PipelineCard, WhileRunningStepsShowTheirStateAndTime) {
  PipelineHost h;
  h.decoded(true);
  const auto now = std::chrono::steady_clock::now();
  // One step in each state, in order, then five left pending. This covers all the glyphs and the
  // progress count in one frame.
  auto state = h.add_task(TaskKind::Pipeline, false, [&](TaskState& s) {
    for (std::string_view label : task_step_labels(TaskKind::Pipeline)) s.steps.push_back(TaskStep{{}, {}, {}, std::string(label), StepState::Pending});
    s.steps[0].state = StepState::Done;
    s.steps[0].elapsed = 1250ms;
    s.steps[0].detail = "4 segments";
    s.steps[1].state = StepState::Skipped;
    s.steps[2].state = StepState::Failed;
    s.steps[3].state = StepState::Active;
    // The running time of this step is not checked here, since the card reads the clock itself.
    // StepTimes checks it with a fixed now.
    s.steps[3].started = now - 4s;
  });
  h.frame();
  const auto* run = h.node(Role::Button, "Running\u2026");
  ASSERT_NE(run, nullptr);
  EXPECT_FALSE(run->enabled);
  EXPECT_EQ(run->hover, "");
  EXPECT_FALSE(h.node(Role::Slider, "Functions to recover")->enabled);
  const auto* cancel = h.node(Role::Button, "Cancel");
  ASSERT_NE(cancel, nullptr);
  EXPECT_GT(cancel->rect.left, h.node(Role::Slider, "Functions to recover")->rect.right);
  // Done, skipped and failed steps all count as over, the active one does not: 3 of 9 is 33%.
  EXPECT_EQ(h.node(Role::ProgressBar, "Progress")->value, "33%");
  std::vector<std::string> glyphs;
  for (const auto& n : h.nodes())
    if (n.role == Role::Image && n.name == "Step glyph") glyphs.push_back(n.value);
  EXPECT_EQ(glyphs, (std::vector<std::string>{"Done", "Skipped", "Failed", "Active", "Pending", "Pending", "Pending",
                                              "Pending", "Pending"}));
  EXPECT_NE(h.node(Role::Label, "1.25s"), nullptr);
  EXPECT_NE(h.node(Role::Label, "4 segments"), nullptr);
  EXPECT_NE(h.node(Role::Label, " 9"), nullptr);
  h.click(Role::Button, "Cancel");
  // Cancel only asks. The confirmation is pending and the task's cancel flag must still be unset,
  // so the run goes on until the user confirms.
  ASSERT_TRUE(h.app.pending_confirm);
  EXPECT_EQ(h.app.pending_confirm->kind, TaskKind::Pipeline);
  EXPECT_FALSE(*h.app.tasks.front().cancel);
  // Finished: the nine steps pending again.
  state->state.finished = true;
  // An empty summary is enough: the card's text depends on a report being there, not on what it
  // holds.
  h.app.pipeline_report = PipelineSummary{};
  h.frame();
  EXPECT_NE(h.node(Role::Button, "Run pipeline"), nullptr);
  EXPECT_NE(h.node(Role::Label, "The last completed run is summarised below."), nullptr);
  EXPECT_NE(h.node(Role::Label, "Runtime preparation"), nullptr);
}

TEST(PipelineCard, StepTimes) {
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    StepState state;
    std::optional<std::chrono::steady_clock::duration> elapsed;
    std::optional<std::chrono::steady_clock::time_point> started;
    std::string_view text;
  };
  // A stored elapsed time wins over the start: the first case gives 1.25s although it began 9
  // seconds ago. Finished steps show two decimals and running ones one, and 61 seconds stay
  // seconds instead of becoming minutes. With neither time known the text is empty.
  const Case cases[] = {
      {StepState::Done, 1250ms, now - 9s, "1.25s"},
      {StepState::Active, std::nullopt, now - 4s, "4.0s"},
      {StepState::Active, std::nullopt, std::nullopt, ""},
      {StepState::Pending, std::nullopt, std::nullopt, ""},
      {StepState::Failed, 61s, std::nullopt, "61.00s"},
  };
  for (const Case& c : cases) {
    TaskStep step{{}, c.started, c.elapsed, "step", c.state};
    EXPECT_EQ(pipeline_step_elapsed(step, now), c.text);
  }
}

TEST(LastRunCard, SummarisesTheRun) {
  PipelineSummary run;
  // The card reads run by reference, so each change below shows only after another frame().
  CardHost h([&](LauncherApp&, const Palette& p, WidgetServices&) { recompile_last_run_card("Last run", p, run); });
  struct Native {
    std::optional<bool> built;
    std::string_view tone, detail;
  };
  // No value means the build was not tried, which is a warning; false means it was tried and
  // failed, which is an error.
  const Native natives[] = {{std::nullopt, "Warning", "skipped: no C compiler available"},
                            {false, "Error", "the C compiler rejected the output"},
                            {true, "Success", "the emitted C compiled to a native object"}};
  for (const Native& n : natives) {
    run.native_build = n.built;
    h.frame();
    EXPECT_EQ(h.node(Role::Row, "Native build")->value, n.detail);
    EXPECT_EQ(h.tone_of(Role::Row, "Native build"), n.tone);
    // Without a lift report or a verification, that row alone.
    EXPECT_EQ(h.node(Role::Row, "Verification"), nullptr);
    EXPECT_EQ(h.node(Role::Card, "Functions"), nullptr);
  }
  // The tone follows identical == total, so a run that compared nothing, 0 of 0, is still a
  // success, while 9 of 10 is an error.
  const std::tuple<size_t, size_t, std::string_view> verifications[] = {{0, 0, "Success"}, {9, 10, "Error"}};
  for (auto [identical, total, tone] : verifications) {
    run.verification = std::pair{identical, total};
    h.frame();
    EXPECT_EQ(h.node(Role::Row, "Verification")->value,
              fmt::format("{} of {} functions identical to the reference interpreter", identical, total));
    EXPECT_EQ(h.tone_of(Role::Row, "Verification"), tone);
  }
  qv::lift::LiftReport lift;
  lift.decode_coverage = 0.985;
  lift.lifted_functions = 12345;
  lift.blocks_lifted = 1234567;
  lift.jump_tables = 12;
  lift.unsupported_words = 4321;
  lift.unresolved_edges = 1234;
  run.lift_report = lift;
  h.frame();
  const std::pair<std::string_view, std::string_view> tiles[] = {
      {"Decode coverage", "98.50%"}, {"Functions", "12,345"}, {"Basic blocks", "1,234,567"}, {"Jump tables", "12"}};
  for (auto [label, value] : tiles) {
    ASSERT_NE(h.node(Role::Card, label), nullptr) << label;
    EXPECT_EQ(h.node(Role::Card, label)->value, value);
  }
  // The first tile ends before the last begins, so the tiles stand side by side and are not
  // stacked.
  EXPECT_LT(h.node(Role::Card, "Decode coverage")->rect.right, h.node(Role::Card, "Jump tables")->rect.left);
  EXPECT_EQ(h.node(Role::Row, "Unsupported words")->value, "4,321");
  EXPECT_EQ(h.node(Role::Row, "Indirect edges")->value, "1234 (resolved at run time)");
}

TEST(LastRunCard, OpenFolderHandsTheFileManagerOneAbsolutePath) {
  QV_NEEDS_STAND_IN_TOOLS();
  // Names that would go wrong on a command line: one reads as a switch, one splits at the space,
  // one ends a shell command at the semicolon.
  for (std::string_view name : {"-n", "a b", "x;y"}) {
    SCOPED_TRACE(name);
    PipelineSummary run;
    CardHost h([&](LauncherApp&, const Palette& p, WidgetServices&) { recompile_last_run_card("Last run", p, run); });
    run.c_folder = fs::path(name);  // as a report may name it: relative, like a switch
    fs::create_directories(h.env.root() / name);
    h.stand_in("xdg-open");
    h.frame();
    // The row shows the path as the report gives it; only the opener gets the absolute form.
    EXPECT_EQ(h.node(Role::Row, "Output")->value, path_display(fs::path(name)));
    h.click(Role::Button, "Open folder");
    const auto runs = h.wait_for_runs(1);
    ASSERT_EQ(runs.size(), 1u);
    // Exactly one argument after the program. Being absolute it starts with the root, so "-n" can
    // no longer be taken for an option.
    EXPECT_EQ(runs[0].argv, (std::vector<std::string>{"xdg-open", (fs::current_path() / name).string()}));
  }
}

TEST(LogCard, ShowsWhereTheLogIsAndItsLines) {
  std::vector<std::string> lines;
  // Far more lines than fit in the card, so the last one must be missing from the tree while the
  // first is there.
  for (int i = 0; i < 2000; ++i) lines.push_back(fmt::format("line {}", i));
  std::optional<fs::path> log = fs::path("/logs/pipeline.log");
  CardHost h([&](LauncherApp&, const Palette& p, WidgetServices&) { recompile_log_card("Log", p, lines, log); });
  h.frame();
  EXPECT_NE(h.node(Role::Label, "Written to " + path_display(*log)), nullptr);
  EXPECT_NE(h.node(Role::Label, "line 0"), nullptr);
  EXPECT_EQ(h.node(Role::Label, "line 1999"), nullptr) << "only the lines in view are laid out";
  // The card holds the path by reference too; without one, the next frame drops the "Written to"
  // label.
  log.reset();
  h.frame();
  EXPECT_EQ(h.node(Role::Label, "Written to " + path_display("/logs/pipeline.log")), nullptr);
}

}  // namespace

namespace {

// A failed run's "Open the log" goes through the platform's opener, and a
// system without one says so instead of nothing happening.
TEST(PipelineCard, TheFailuresLogOpensOrTheToastSaysWhyNot) {
  QV_NEEDS_STAND_IN_TOOLS();
  PipelineHost h;
  h.stand_in("xdg-open");
  const fs::path log = h.env.root() / "pipeline-1.log";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // button is pressed.
  std::ofstream(log) << "lift broke\n";
  h.app.last_failure[size_t(TaskKind::Pipeline)] =
      TaskFailure{"lift broke", "Function recovery", std::chrono::system_clock::now(), log, false};
  h.frame();
  h.click(Role::Button, "Open the log");
  // The opener is a process of its own, so its record may come after the click returns.
  const auto runs = h.wait_for_runs(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].argv, (std::vector<std::string>{"xdg-open", log.string()}));

  qv::test::EnvVars path;
  path.set("PATH", h.bin.path().string() + "/none");
  h.click(Role::Button, "Open the log");
  const auto notice = take_game_notice();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->first, fmt::format("Could not open {}: this system has no xdg-open, the program that opens files "
                                       "and folders (the xdg-utils package provides it)",
                                       log.string()));
  EXPECT_FALSE(notice->second);
}

}  // namespace
