/*
 * Draws the pipeline controls with their live step list, the summary of the last completed run and
 * the task log. Each frame the pipeline view takes one copy of the steps, under the task's mutex
 * while a run is going, and feeds both the progress bar and the rows from it. The buttons start a
 * task or raise a confirmation through the app, so the drawing never waits for the work itself.
 */
#include "tarnwick/pages/recompile.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "qv-platform/open_folder.h"
#include "tarnwick/tasks/activity.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/pages/failure_note.h"
#include "tarnwick/widgets/buttons.h"
#include "tarnwick/widgets/cards.h"
#include "tarnwick/widgets/text.h"

namespace tarnwick {

namespace {

using ui::Family;
using Instant = std::chrono::steady_clock::time_point;

void card_start(std::string_view caption, const Palette& p) {
  if (caption.empty()) return;
  section_caption(p.accent, caption);
  ui::space(8);
}

// Each state has its own glyph as well as its own tone, so the rows can be told apart without
// colour.
struct StepLook {
  std::string_view glyph;
  Tone tone;
};
// By StepState: Pending, Active, Done, Skipped, Failed.
constexpr std::array<StepLook, 5> kStepLooks = {{
    {"\u25cb", Tone::Plain},
    {"\u25b6", Tone::Info},
    {"\u25cf", Tone::Success},
    {"\u25cc", Tone::Warning},
    {"\u2715", Tone::Error},
}};

// Skipped and Failed count as ended, so the progress bar also moves past a step that did no work
// or went wrong.
bool step_ended(StepState s) { return s == StepState::Done || s == StepState::Skipped || s == StepState::Failed; }

// The statistics tile of the shell's overview: the value large, the label under it.
void stat_tile(Color value_colour, Color label_colour, std::string_view label, std::string_view value) {
  const ImVec2 start = ImGui::GetCursorScreenPos();
  ui::label(value, {Family::Display, 22.0f, value_colour, ui::Wrap::None});
  ui::label(label, {Family::Proportional, 12.5f, label_colour});
  ui::Response tile;
  // Runs from the cursor saved before the value to the end of the label, so both texts are
  // recorded as one card.
  tile.rect = ImRect(start, ImGui::GetItemRectMax());
  ui::record(tile, gui::Role::Card, label, gui::Action::None, true, std::string(value));
}

}  // namespace

bool decoded_module_ready(const GameDataReport& report) {
  if (!report.decoded) return false;
  // A segment missing either size fails the test. An empty list passes it, so a decoded report
  // without segment checks counts as ready.
  return std::ranges::all_of(report.segment_checks, [](const SegmentCheck& s) {
    return s.actual_size && s.expected_size && *s.actual_size == *s.expected_size;
  });
}

std::vector<TaskStep> pipeline_steps_shown(const LauncherApp& app) {
  for (const auto& slot : app.tasks) {
    if (slot.kind != TaskKind::Pipeline) continue;
    // The lock is held until the returned vector has been copied, so the caller can read its copy
    // without the mutex. A finished pipeline slot is passed over and the search goes on.
    std::lock_guard lock(slot.state->mutex);
    if (!slot.state->state.finished) return slot.state->state.steps;
  }
  // The last run's steps stay as it left them: which step failed, and why.
  if (!app.last_pipeline_steps.empty()) return app.last_pipeline_steps;
  std::vector<TaskStep> idle;
  for (std::string_view label : task_step_labels(TaskKind::Pipeline)) {
    TaskStep step;
    step.label = std::string(label);
    idle.push_back(std::move(step));
  }
  return idle;
}

void recompile_pipeline_view(std::string_view caption, const Palette& p, LauncherApp& app, bool running) {
  card_start(caption, p);
  recompile_run_button(p, app, running);
  ui::space(14);
  // Fetched once, so the bar and the rows agree within a frame even when the task advances in
  // between.
  const std::vector<TaskStep> steps = pipeline_steps_shown(app);
  if (running) {
    const auto ended = std::ranges::count_if(steps, [](const TaskStep& s) { return step_ended(s.state); });
    // With nine steps, three Done and one Skipped, the bar stands at 4/9, about 0.44; the Active
    // step adds nothing. An empty list gives 0 instead of a division by zero.
    progress_bar(p.control, p.accent, steps.empty() ? 0.0f : float(ended) / float(steps.size()));
    ui::space(8);
  }
  const Instant now = std::chrono::steady_clock::now();
  for (size_t i = 0; i < steps.size(); ++i) pipeline_step_row(p, i, steps[i], now);
  if (!running) last_failure_note(p, app, TaskKind::Pipeline);
  if (!running && app.pipeline_report)
    ui::label("The last completed run is summarised below.", {Family::Proportional, 12.5f, p.text_muted});
}

void recompile_run_button(const Palette& p, LauncherApp& app, bool running) {
  ui::Row row(false);
  // The tooltip below explains only the undecoded module, because during a run the button's own
  // text already gives the reason.
  const bool ready = !running && decoded_module_ready(app.game_report);
  const ui::Response run = action_button(p, running ? "Running\u2026" : "Run pipeline", ready, true);
  if (!ready && !running) ui::tooltip(run, "Decode the main module on Game Setup first");
  if (run.clicked) start_app_task(app, TaskKind::Pipeline);
  ui::space(14);
  functions_to_recover_slider(p, app.pipeline_setting, running);
  if (running) pipeline_cancel_button(p, app);
}

void functions_to_recover_slider(const Palette& p, uint64_t& functions_to_recover, bool running) {
  ui::Column col(260.0f);
  ui::label("Functions to recover", {Family::Semibold, 13.0f, p.text});
  // The slider edits this copy, and the setting is written only when it reports a change. A float
  // holds every whole number in this range exactly, so the conversion loses nothing.
  float value = float(functions_to_recover);
  SliderOptions s{value, 500, 40000, 0, {}, true, !running, "Functions to recover"};
  if (labelled_slider(s, p).changed) {
    const float rounded = std::round(value);
    functions_to_recover = rounded > 0.0f ? uint64_t(rounded) : 0;  // the slider never exceeds 40000
  }
}

void pipeline_cancel_button(const Palette& p, LauncherApp& app) {
  constexpr std::string_view kLabel = "Cancel##pipeline";
  // The row must be moved before the button is drawn, so its width is worked out first. The
  // measured text leaves out the id suffix after ##, which is not displayed.
  ui::current_row()->align_right(std::ceil(ui::text_size(Family::Semibold, 13.0f, "Cancel").x + 28));
  // Only stores the request to stop for the user to confirm; nothing is stopped here.
  if (action_button(p, kLabel, true, false).clicked)
    app.pending_confirm = PendingConfirm{ConfirmAction::StopTask, TaskKind::Pipeline};
}

std::string pipeline_step_elapsed(const TaskStep& step, Instant now) {
  using Seconds = std::chrono::duration<double>;
  // A stored duration wins over the clock, so the figure of an ended step stands still.
  if (step.elapsed) return fmt::format("{:.2f}s", Seconds(*step.elapsed).count());
  // A step started 4 seconds before `now` gives "4.0s"; a start later than `now` gives "0.0s", not
  // a negative time.
  if (step.state == StepState::Active && step.started)
    return fmt::format("{:.1f}s", std::max(0.0, Seconds(now - *step.started).count()));
  return {};
}

void pipeline_step_row(const Palette& p, size_t index, const TaskStep& step, Instant now) {
  // The table is indexed by the state's number, so its order must follow StepState. A number
  // beyond the table is drawn as the last entry, Failed, instead of reading past the end.
  const StepLook look = kStepLooks[std::min<size_t>(size_t(step.state), kStepLooks.size() - 1)];
  {
    ui::Row row(false);
    ui::label(fmt::format("{:>2}", index + 1), {Family::Monospace, 12.0f, p.text_muted, ui::Wrap::None});
    ui::Response glyph = ui::label(look.glyph, {Family::Proportional, 15.0f, tone_color(p, look.tone), ui::Wrap::None});
    ui::record(glyph, gui::Role::Image, "Step glyph", gui::Action::None, true, std::string(step_state_text(step.state)));
    ui::label(step.label, {Family::Semibold, 14.0f, step.state == StepState::Pending ? p.text_secondary : p.text,
                           ui::Wrap::None});
    const std::string elapsed = pipeline_step_elapsed(step, now);
    if (!elapsed.empty()) {
      ui::current_row()->align_right(ui::text_size(Family::Monospace, 12.0f, elapsed).x);
      ui::label(elapsed, {Family::Monospace, 12.0f, p.text_muted, ui::Wrap::None});
      // The active step's seconds advance while the page is shown.
      if (!step.elapsed) gui::GuiContext::current().request_repaint(std::chrono::milliseconds(100));
    }
  }
  // Comes after the row's scope has closed, so the detail gets a line of its own.
  if (!step.detail.empty()) pipeline_step_detail(p, step.detail);
  ui::space(2);
}

void pipeline_step_detail(const Palette& p, std::string_view detail) {
  ui::Row row(false);
  ui::space(46);
  ui::label(detail, {Family::Proportional, 12.5f, p.text_secondary});
}

void recompile_last_run_card(std::string_view caption, const Palette& p, const PipelineSummary& run) {
  card_start(caption, p);
  if (run.lift_report) {
    lift_stat_tiles(p, *run.lift_report);
    ui::space(8);
    key_value_row(p, "Unsupported words", format_thousands(run.lift_report->unsupported_words));
    key_value_row(p, "Indirect edges", fmt::format("{} (resolved at run time)", run.lift_report->unresolved_edges));
  }
  struct Native {
    Tone tone;
    std::string_view detail;
  };
  // No value means the build was skipped, true that it compiled and false that the compiler
  // refused the code. The empty case is tested first because the others read the value.
  const Native native = !run.native_build ? Native{Tone::Warning, "skipped: no C compiler available"}
                        : *run.native_build ? Native{Tone::Success, "the emitted C compiled to a native object"}
                                            : Native{Tone::Error, "the C compiler rejected the output"};
  status_row(p, native.tone, "Native build", native.detail);
  if (run.verification) {
    // One differing function is enough for the error tone: 499 of 500 is drawn as a failure.
    const auto [identical, total] = *run.verification;
    status_row(p, identical == total ? Tone::Success : Tone::Error, "Verification",
               fmt::format("{} of {} functions identical to the reference interpreter", identical, total));
  }
  if (run.c_folder) run_output_row(p, *run.c_folder);
}

void lift_stat_tiles(const Palette& p, const qv::lift::LiftReport& lift) {
  // The coverage is a fraction, so 0.9876 is shown as "98.76%".
  const std::array<std::pair<std::string_view, std::string>, 4> tiles = {{
      {"Decode coverage", fmt::format("{:.2f}%", lift.decode_coverage * 100.0)},
      {"Functions", format_thousands(lift.lifted_functions)},
      {"Basic blocks", format_thousands(lift.blocks_lifted)},
      {"Jump tables", format_thousands(lift.jump_tables)},
  }};
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  // Four columns have three gaps between them. With 1000 units and a gap of 8, each column gets
  // (1000 - 24) / 4 = 244; rounding down keeps the tiles within the width.
  const float column = std::floor((ui::avail_width() - 3 * gap) / 4.0f);
  ui::Row row(false, gap);
  for (const auto& [label, value] : tiles) {
    ui::Column col(column);
    stat_tile(p.text, p.text_muted, label, value);
  }
}

void run_output_row(const Palette& p, const std::filesystem::path& output) {
  ui::Row row(false);
  {
    // Keeps 140 units for the button: 300 available leave 160 for the path. The column does not
    // shrink below 120.
    ui::Column col(std::max(ui::avail_width() - 140.0f, 120.0f));
    key_value_row(p, "Output", path_display(output));
  }
  // The file manager is not waited for, and a failure to start it is not shown.
  if (action_button(p, "Open folder##output", true, false).clicked) open_folder_or_say(output);
}

void recompile_log_card(std::string_view caption, const Palette& p, std::span<const std::string> lines,
                        const std::optional<std::filesystem::path>& log) {
  card_start(caption, p);
  if (log) ui::label(fmt::format("Written to {}", path_display(*log)), {Family::Proportional, 12.0f, p.text_muted});
  const float content_h = ImGui::GetMainViewport()->WorkSize.y;
  // A work area 1000 high gives a log of 240. Below 750 it stays at 180, and above 1750 it stops
  // at 420.
  const float height = std::clamp(0.24f * content_h, 180.0f, 420.0f);
  // ImGui wants EndChild whatever BeginChild returns, so the result is not tested.
  ImGui::BeginChild("##task-log", ImVec2(0, height), false);
  log_lines(p, lines);
  ImGui::EndChild();
}

void log_lines(const Palette& p, std::span<const std::string> lines) {
  // Only the lines in view are laid out: a pipeline log runs to thousands.
  constexpr float kSize = 12.0f;
  ImGuiListClipper clipper;
  // The clipper finds the visible range from one fixed row height. The lines must therefore stay
  // unwrapped, or the scroll position and the drawn lines would drift apart.
  clipper.Begin(int(lines.size()), kSize + ImGui::GetStyle().ItemSpacing.y);
  while (clipper.Step())
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i)
      ui::label(lines[size_t(i)], {Family::Monospace, kSize, p.text_secondary, ui::Wrap::None});
}

}  // namespace tarnwick
