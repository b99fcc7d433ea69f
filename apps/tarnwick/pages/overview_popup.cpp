// The overview popup.
//
// Index: texts | the five bodies | the area

#include "tarnwick/pages/overview_popup.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "qv-core/utf8.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/app/checklist.h"
#include "tarnwick/app/sections.h"
#include "tarnwick/app/services.h"
#include "tarnwick/gui/fonts.h"
#include "tarnwick/pages/build_button.h"
#include "tarnwick/toolchain/install_tools.h"
#include "tarnwick/widgets/buttons.h"
#include "tarnwick/widgets/cards.h"
#include "tarnwick/widgets/shapes.h"
#include "tarnwick/widgets/scroll_area.h"
#include "tarnwick/widgets/text.h"

namespace tarnwick {

namespace {

using Family = gui::Family;
using K = OverviewPopup;

// Skipped and failed steps count too, as the progress bar measures steps left behind, not
// successes. With two done, one skipped, one active and one not reached, three of five count and
// the bar stands at 0.6.
bool counts_done(StepState s) { return s == StepState::Done || s == StepState::Skipped || s == StepState::Failed; }

// Returns a copy of the first unfinished engine task's steps, or nullopt if there is none, so the
// caller can draw them without holding the task's lock.
std::optional<std::vector<TaskStep>> running_engine_steps(const LauncherApp& app) {
  for (const TaskSlot& s : app.tasks) {
    if (s.kind != TaskKind::Engine) continue;
    // Covers the finished flag and the copy together: the return value is built before the lock is
    // released, so the steps cannot change halfway through.
    std::lock_guard lock(s.state->mutex);
    if (!s.state->state.finished) return s.state->state.steps;
  }
  return std::nullopt;
}

// Any status other than Error and Warning maps to Success.
Tone check_tone(CheckStatus s) {
  return s == CheckStatus::Error ? Tone::Error : s == CheckStatus::Warning ? Tone::Warning : Tone::Success;
}

// Reports only whether the installer could be started. The success toast does not mean the tools
// are in place, which is why it asks for a re-check.
void install_tools(LauncherApp& app) {
  if (auto started = install_missing_tools(); !started)
    show_toast(app, started.error().text(), Tone::Error);
  else
    show_toast_str(app,
                   "Installing build tools in a new window. Accept the Windows prompt, then re-check Requirements.",
                   Tone::Success);
}

// ---------------------------------------------------------------- the five bodies

void whats_new(const LauncherApp& app, const Palette& p) {
  ui::label("This build", {Family::Semibold, 11.5f, p.text});
  for (std::string_view row : {"A compact launcher header and grouped, collapsible navigation.",
                               "A guided setup checklist that uses the real dependency and build checks.",
                               "Plain-language status first, with technical details folded away.",
                               "One prominent Play, Set Up or Build action on the landing page."}) {
    ui::Row r;
    status_dot(p, Tone::Info);
    ui::label(row, {Family::Proportional, 11, p.text_secondary});
  }
  // The sentence points at a card on the page behind, so it is shown only while the state says an
  // update is available.
  if (std::holds_alternative<UpdateAvailable>(app.update_state)) {
    ui::space(4);
    ui::label("The Update available card above installs it in place.", {Family::Proportional, 11.5f, p.text_muted});
  }
}

// `close` is only ever set here, never cleared; show_overview_popup acts on it after the window
// has ended.
void quick_help(LauncherApp& app, const Palette& p, bool& close) {
  ui::label("If a build or launch does not work, start with the check that matches it.",
            {Family::Proportional, 11.5f, p.text_secondary});
  ui::space(6);
  {
    ui::Row row(true);
    // The comma keeps both effects under the one `if`: the page opens and the popup is asked to
    // close. The other page buttons in these bodies use the same form.
    if (action_button(p, "Requirements", true, false).clicked) open_page(app, Page::Requirements), close = true;
    if (action_button(p, "Troubleshooter", true, false).clicked) open_page(app, Page::Troubleshooter), close = true;
    if (action_button(p, "Game Log", true, false).clicked) open_page(app, Page::GameLog), close = true;
  }
  ui::space(4);
  ui::Row row(true);
  ShellServices services(app);
  // The links are drawn by hand: an area the size of the text takes the click, and the text is
  // painted over it. They leave `close` alone, so the popup stays open after a link is followed.
  for (auto [label, url] : {std::pair{"Documentation", kProjectReadme}, std::pair{"Report an issue", kProjectIssues}}) {
    const ImVec2 size = ui::text_size(Family::Proportional, 11.5f, label);
    ui::Response r = ui::allocate(size, ui::Sense::Click, ui::make_id(label));
    ui::paint_text(ui::painter(), ImVec2(r.rect.Min.x, r.rect.GetCenter().y), Family::Proportional, 11.5f,
                   r.hovered ? p.accent_hover : p.accent_light, label);
    ui::pointing_hand(r);
    // The address is recorded as the link's value, since the drawn label does not show it.
    ui::record(r, gui::Role::Link, label, gui::Action::Click, true, std::string(url));
    if (r.clicked) services.open_url(url);
  }
}

// Shows the summary and the first problem in plain words; the paths and each single check wait
// under the collapsed header.
void game_status(LauncherApp& app, const Palette& p, bool& close) {
  const GameDataReport& r = app.game_report;
  // A fixed name stands in until the report has a title, so the row is never blank.
  key_value_row(p, "Title", r.title ? std::string_view(r.title->name) : "Brasswind: Harrowmere");
  if (r.title && !r.title->display_version.empty()) key_value_row(p, "Version", r.title->display_version);
  key_value_row(p, "RomFS entries", format_thousands(r.romfs_entries));
  const ToneText summary = game_data_summary(app);
  status_row(p, summary.tone, "Game data", summary.text);
  if (const auto problem = check_problem_summary(r.checks))
    ui::label(*problem, {Family::Proportional, 11.5f, p.warning});
  ui::space(5);
  if (action_button(p, "Open Game Setup", true, false).clicked) open_page(app, Page::GameSetup), close = true;
  ui::space(4);
  // Colours only the header's own text. Popping before the early return keeps the style stack
  // balanced whether the section is open or closed.
  ImGui::PushStyleColor(ImGuiCol_Text, ui::im(p.text_muted));
  // Dear ImGui hides what follows "##" but uses it in the id, which keeps this header apart from
  // the one of the same name in build_status.
  const bool open = ImGui::CollapsingHeader("Technical details##game");
  ImGui::PopStyleColor();
  if (!open) return;
  if (r.exefs) key_value_row(p, "ExeFS", r.exefs->string());
  if (r.romfs) key_value_row(p, "RomFS", r.romfs->string());
  if (r.addon_folder)
    key_value_row(p, "Add-on content", fmt::format("{} pack(s) \u2014 {}", r.addon_packs.size(), r.addon_folder->string()));
  if (const auto& pkg = r.package_in_place()) key_value_row(p, "Package", pkg->string());
  for (const GameCheck& c : r.checks) status_row(p, check_tone(c.status), c.label, c.detail);
}

// Picks one of three views: a build in progress, a finished build, or no build yet. Progress comes
// first, so a rebuild shows its steps although an earlier build is there.
void build_status(LauncherApp& app, const Palette& p, bool& close) {
  // Read once, so the status above and the "Engine build" row below agree within a frame.
  const bool ready = game_is_built();
  if (const auto steps = running_engine_steps(app)) {
    // Stays empty while the task has no steps, as there is nothing to divide by; the bar is then
    // drawn without a fraction.
    std::optional<float> fraction;
    if (!steps->empty())
      fraction = float(std::count_if(steps->begin(), steps->end(), [](const TaskStep& s) { return counts_done(s.state); })) /
                 float(steps->size());
    progress_bar(p.control, p.accent, fraction);
    const auto active = std::find_if(steps->begin(), steps->end(), [](const TaskStep& s) { return s.state == StepState::Active; });
    // There may be no active step at a given moment; the line is then left out and the bar stands
    // alone.
    if (active != steps->end())
      ui::label(fmt::format("{} \u00b7 {}", active->label, active->detail), {Family::Proportional, 11.5f, p.text_secondary});
    ui::space(5);
    if (action_button(p, "Open build details", true, false).clicked) open_page(app, Page::Recompilation), close = true;
  } else if (ready) {
    status_row(p, Tone::Success, "Native build", "The game is compiled and ready to start on this PC.");
    ui::space(4);
    if (build_game_button(p, "Rebuild the game", true, false,
                          "Recompiles from your dump; your saves, mods and settings are untouched."))
      start_app_task(app, TaskKind::Engine);
    build_refusal_line(p);
  } else {
    // Missing tools are dealt with before game data: while any are missing, this branch leads to
    // the requirements and shows no build button.
    const std::vector<std::string> missing = missing_tool_names();
    if (!missing.empty()) {
      status_row(p, Tone::Error, "Native build",
                 engine_build_refusal() ? "Some tools this system uses are missing." : "Some build tools are missing.");
      ui::label(fmt::format("Missing: {}", fmt::join(missing, ", ")), {Family::Proportional, 11, p.text_secondary});
      if (action_button(p, "Review requirements", true, true).clicked) open_page(app, Page::Requirements), close = true;
    } else {
      // A build refusal is shown in the plain tone and not as a warning.
      if (engine_build_refusal()) status_row(p, Tone::Plain, "Native build", fmt::format("{}.", kReadyHereText));
      else status_row(p, Tone::Warning, "Native build", "Your game data can be built now.");
      // Both game data folders must be known before a first build is allowed.
      const bool can = app.game_report.exefs && app.game_report.romfs;
      if (build_game_button(p, "Build the game", can, true)) start_app_task(app, TaskKind::Engine);
      build_refusal_line(p);
    }
  }
  ui::space(5);
  ImGui::PushStyleColor(ImGuiCol_Text, ui::im(p.text_muted));
  const bool open = ImGui::CollapsingHeader("Technical details##build");
  ImGui::PopStyleColor();
  if (!open) return;
  key_value_row(p, "Engine build", ready ? "found" : "not found");
  // The parts of the report are tested one by one, so a run without a verification still shows its
  // lifting figures.
  if (const auto& run = app.pipeline_report) {
    if (run->lift_report) {
      key_value_row(p, "Functions lifted", format_thousands(run->lift_report->lifted_functions));
      // The coverage is stored as a fraction: 0.9987 shows as 99.87%.
      key_value_row(p, "Decode coverage", fmt::format("{:.2f}%", run->lift_report->decode_coverage * 100));
    }
    if (run->verification)
      key_value_row(p, "Verification", fmt::format("{}/{} identical", run->verification->first, run->verification->second));
    if (run->c_folder) key_value_row(p, "Output", run->c_folder->string());
  }
  if (app.last_task_log) key_value_row(p, "Last log", app.last_task_log->string());
}

// Draws one checklist row and hands its action back through `clicked` instead of running it. A row
// without an action still reacts to hovering but takes no click.
void checklist_line(const Palette& p, size_t index, const ChecklistRow& row, std::optional<ChecklistAction>& clicked) {
  const bool acts = row.action.kind != ChecklistKind::None;
  // The detail wraps between its left edge and the action label, so a long
  // one grows the row instead of running under the label and past the popup.
  const float width = ui::avail_width();
  // The 12 is the space between the detail and the label; a row without an action gives that width
  // to the detail.
  const float label_w = acts ? ui::text_size(Family::Semibold, 8.5f, row.action_label).x + 12 : 0.0f;
  // A row 392 wide with a label of 40 leaves 392 - 48 - 8 - 52 = 284. The lower limit of 40 keeps
  // the width above zero, which Dear ImGui would take as no wrapping at all.
  const float detail_w = std::max(40.0f, width - 48 - 8 - label_w);
  // 78 characters stay whole; 80 become the first 78 and an ellipsis. The record at the end of the
  // function still gets the full detail.
  const std::string detail = qv::utf8_length(row.detail) > 78 ? std::string(qv::utf8_truncate(row.detail, 78)) + "\u2026" : row.detail;
  std::string drawable;
  // `shown` is only a view, so `detail` and `drawable` have to live until the text has been drawn.
  const std::string_view shown = gui::drawable_text(detail, drawable);
  const float line_h = ui::text_size(Family::Proportional, 10.5f, "Ag").y;
  const float detail_h = ui::text_size(Family::Proportional, 10.5f, shown, detail_w).y;
  ui::Response r = ui::allocate(ImVec2(width, 42 + std::max(0.0f, detail_h - line_h)),
                                acts ? ui::Sense::Click : ui::Sense::Hover, ui::make_id(fmt::format("##check-{}", index)));
  // Rows scrolled out of view skip the painting only. Their space is allocated above and their
  // record written below, so the scroll height and the recorded list stay complete.
  if (ImGui::IsRectVisible(r.rect.Min, r.rect.Max)) {
    ImDrawList* dl = ui::painter();
    const float a = ui::animate(ImHashStr("hover", 0, ui::make_id(fmt::format("##check-{}", index))), r.hovered && acts);
    // Very faint on purpose of the factor: with `a` at 1 the alpha is 4 out of 255.
    if (a > 0) ui::fill_rect(dl, ui::shrink(r.rect, 2, 2, 1, 1), 7, with_alpha(kWhite, uint8_t(std::min(255.0f, std::max(0.0f, 4 * a)))));
    const ImVec2 m(r.rect.Min.x + 10, r.rect.GetCenter().y);
    // Plain, Warning and Error share the same ring and differ only in colour; Info adds a centre
    // dot and Success is a filled dot with a halo.
    switch (row.tone) {
      case Tone::Plain: ui::stroke_circle(dl, m, 5, 1.2f, p.text_secondary); break;
      case Tone::Info:
        ui::stroke_circle(dl, m, 5, 1.2f, p.accent_light);
        ui::fill_circle(dl, m, 2, p.accent_light);
        break;
      case Tone::Success:
        ui::fill_circle(dl, m, 6, with_alpha(p.success, 32));
        ui::fill_circle(dl, m, 3.2f, p.success);
        break;
      case Tone::Warning: ui::stroke_circle(dl, m, 5, 1.2f, p.warning); break;
      case Tone::Error: ui::stroke_circle(dl, m, 5, 1.2f, p.error); break;
    }
    ui::paint_text(dl, ImVec2(r.rect.Min.x + 24, m.y), Family::Monospace, 9.5f, p.text_muted, fmt::format("{:02}", index + 1));
    ui::paint_text(dl, ImVec2(r.rect.Min.x + 48, r.rect.Min.y + 14), Family::Semibold, 11.5f, p.text, row.title);
    // Drawn through the draw list directly because this call takes a wrap width, the same detail_w
    // the row height was measured with; a different width would let the text outgrow its row. Only
    // the first line is centred at 29, so extra lines run downwards.
    dl->AddText(ui::font(Family::Proportional, 10.5f), 10.5f,
                ImVec2(r.rect.Min.x + 48, std::round(r.rect.Min.y + 29 - line_h * 0.5f)), ui::im(p.text_muted),
                shown.data(), shown.data() + shown.size(), detail_w);
    if (acts) ui::paint_text(dl, ImVec2(r.rect.Max.x - 8, m.y), Family::Semibold, 8.5f, p.accent_light, row.action_label, ui::Align::Right);
    if (r.hovered) {
      ui::stroke_inside(dl, ui::shrink(r.rect, 2, 2, 2, 2), 7, 1, p.highlight);
      if (acts) ui::pointing_hand(r);
    }
  }
  ui::record(r, gui::Role::Row, row.title, acts ? gui::Action::Click : gui::Action::None, true, row.detail);
  if (r.clicked && acts) clicked = row.action;
}

void setup_guide(LauncherApp& app, const Palette& p) {
  const std::vector<ChecklistRow> rows = setup_checklist(app);
  const SetupProgress progress = setup_progress(rows, game_is_built());
  ui::label("Tarnwick reads your own game data once, then builds a native copy for this PC. You can leave this page while it works.",
            {Family::Proportional, 11.5f, p.text_secondary});
  ui::space(7);
  // The lower limit of 1 avoids dividing by zero: an empty checklist gives 0 / 1, an empty bar.
  progress_bar(p.control, p.accent, float(progress.done) / float(std::max<size_t>(progress.total, 1)));
  ui::space(8);
  // Acted on after the loop, so all rows are drawn before the action can change `app`.
  std::optional<ChecklistAction> clicked;
  for (size_t i = 0; i < rows.size(); ++i) checklist_line(p, i, rows[i], clicked);
  if (clicked) checklist_action(app, clicked->kind, clicked->target);
  Onboarding& o = app.config.onboarding;
  // Offered until onboarding is completed. Either label does the same thing, clearing the
  // dismissed flag.
  if (!o.completed) {
    ui::space(6);
    ui::Response r = action_button(p, o.dismissed ? "Resume guided setup" : "Open guided setup", true, false);
    ui::tooltip(r, "Continue from the step you stopped at: game files, build tools, build, readiness");
    if (r.clicked) o.dismissed = false;
  }
  // Needs both a missing tool and winget; without winget the button does not appear.
  if (!missing_tool_names().empty() && app.winget) {
    ui::space(5);
    if (action_button(p, "Install missing build tools", true, false).clicked) install_tools(app);
  }
}

}  // namespace

// ---------------------------------------------------------------- texts

std::optional<std::string> check_problem_summary(std::span<const GameCheck> checks) {
  // Points into the caller's span, so these are used only within this call.
  std::vector<const GameCheck*> problems;
  // Relies on the order of CheckStatus: what compares at or above Warning counts as a problem.
  for (const GameCheck& c : checks)
    if (c.status >= CheckStatus::Warning) problems.push_back(&c);
  if (problems.empty()) return std::nullopt;
  // Takes the first problem in check order, not the worst, so a warning listed before an error is
  // the one spelled out.
  std::string text = fmt::format("{}: {}", problems[0]->label, problems[0]->detail);
  if (qv::utf8_length(text) > 84) {
    // 83 characters and the ellipsis make 84. `head` views into `text`, which is why it is copied
    // into a new string before `text` is assigned.
    std::string_view head = qv::utf8_truncate(text, 83);
    const size_t blank = head.rfind(' ');
    // Steps back to a blank only when that costs little: in a head of 83 bytes, a blank at 75 is 8
    // from the end and the cut moves there, while one at 60 is 23 away and the word is cut
    // instead.
    if (blank != std::string_view::npos && head.size() - blank < 12) head = head.substr(0, blank);
    text = std::string(head) + "\u2026";
  }
  if (problems.size() == 1) return text;
  // Added after the cut, so the result may run past 84. Three problems end in "(+2 more)".
  return fmt::format("{} (+{} more)", text, problems.size() - 1);
}

std::pair<std::string, std::string> overview_popup_heading(const LauncherApp& app, OverviewPopup kind) {
  switch (kind) {
    case K::WhatsNew: {
      // The running version is the fallback: any update state other than the two tested below
      // leaves it in place.
      std::string summary = header_version_text();
      if (const auto* available = std::get_if<UpdateAvailable>(&app.update_state))
        summary = fmt::format("{} is available", available->release.tag);
      else if (const auto* latest = std::get_if<UpdateUpToDate>(&app.update_state))
        summary = fmt::format("Up to date ({})", latest->tag);
      return {"What's new", summary};
    }
    case K::QuickHelp: return {"Quick help", "Checks, logs and troubleshooting"};
    case K::GameStatus: return {"Game status", game_data_summary(app).text};
    case K::BuildStatus:
      // A running build is tested first, since a rebuild runs while the earlier build still counts
      // as built.
      return {"Build status", task_running(app, TaskKind::Engine) ? "Building now"
                              : game_is_built()                   ? "Native build ready"
                                                                  : "Not built yet"};
    case K::SetupGuide: {
      // Uses the same two calls as setup_guide, so the heading and the progress bar give the same
      // figures.
      const SetupProgress pr = setup_progress(setup_checklist(app), game_is_built());
      return {"Setup guide", fmt::format("{}/{} ready", pr.done, pr.total)};
    }
  }
  // Reached only by a value outside the kinds listed above.
  return {};
}

// A height of 1080 gives 900; at 300 the difference is only 120, so the minimum of 160 applies.
float overview_popup_body_height(float height) {
  return std::max(round_to_32nd(height) - 180, 160.0f);
}

// ---------------------------------------------------------------- the area

void show_overview_popup(LauncherApp& app) {
  if (app.unattended()) return;
  // The page the popup was last drawn over: another page opened since (by
  // the rail, the title bar, a shortcut) closes it. What the popup's own
  // buttons open counts from its own frame, so their rule stays theirs.
  ImGuiStorage* memory = ImGui::GetStateStorage();
  // The storage was fetched before Begin, so it belongs to the window current outside the popup.
  // The write at the end uses the same pointer and reaches the same entry.
  const ImGuiID over_id = ImHashStr("overview-popup-page");
  if (!app.overview_popup) {
    // Closed from outside (the title bar's toggle): a popup opened later on
    // another page is a new one, not this one outliving its page.
    memory->SetInt(over_id, -1);
    return;
  }
  // -1 means not yet drawn over a page, so the first frame after opening cannot close it. Opened
  // over page 0, it stores 0; if app.page is 3 on the next frame, the popup closes.
  const int over = memory->GetInt(over_id, -1);
  if (escape_pressed() || (over >= 0 && over != int(app.page))) {
    app.overview_popup.reset();
    memory->SetInt(over_id, -1);
    return;
  }
  // Copied, so heading, ids and body keep to one kind for the whole frame even if an action
  // changes app.overview_popup.
  const OverviewPopup kind = *app.overview_popup;
  const Palette p = palette_for(app.config.theme);
  const auto [title, summary] = overview_popup_heading(app, kind);
  const ImVec2 screen = ImGui::GetIO().DisplaySize;
  // The pivot (1, 0) pins the top right corner, so the popup grows left and down when its size
  // changes.
  ImGui::SetNextWindowPos(ImVec2(screen.x - 18, 54), ImGuiCond_Always, ImVec2(1, 0));
  // Opaque: with a translucent fill the page's bright text showed through
  // the popup's own.
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ui::im(p.surface));
  ImGui::PushStyleColor(ImGuiCol_Border, ui::im(p.border_strong));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 14);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(16, 12));
  // Each kind gets a window id of its own, so one kind's size is not carried over to the next.
  const std::string id = fmt::format("##overview-popup/{}", uint8_t(kind));
  ImGui::Begin(id.c_str(), nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoFocusOnAppearing);
  // Begin has already taken these values. Popping them here keeps them from widgets inside; the
  // counts must match the three variables and two colours pushed above.
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);
  // The flags keep the window from taking focus when it appears, and focus is what would normally
  // raise it, so it is raised by hand each frame.
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  {
    const ImRect box = ImGui::GetCurrentWindow()->Rect();
    paint_outside(ImGui::GetWindowDrawList(), box, drop_shadow(box, 14, 150, 28, 10));
  }
  bool close = false;
  const float left = ImGui::GetCursorScreenPos().x;
  // Holds the auto-sized window at a steady width: 392 of content and 16 of padding on each side.
  ImGui::Dummy(ImVec2(392, 0));
  // Must be matched by the pop before End, or the limit would carry over to whatever is drawn
  // next.
  ui::push_right_limit(left + 392);
  {
    ui::Row head;
    {
      ui::Column col(392 - 80);
      spaced_label("OVERVIEW", 8.5f, p.accent_light, 2.0f);
      ui::label(title, {Family::Display, 18, p.text});
      ui::label(summary, {Family::Proportional, 10.5f, p.text_muted});
    }
    // Reserves the width of the button's text plus 28, so "Close" ends at the right limit.
    head.align_right(std::ceil(ui::text_size(Family::Semibold, 13, "Close").x) + 28);
    if (action_button(p, "Close", true, false).clicked) close = true;
  }
  ui::space(8);
  const float y = ImGui::GetCursorScreenPos().y;
  ui::line(ui::painter(), ImVec2(left, y), ImVec2(left + 392, y), 1, p.border);
  ui::space(8);
  // The body is as tall as its content, up to the most the window allows.
  ui::fitted_scroll_area(fmt::format("##overview-popup-body/{}", uint8_t(kind)), 392,
                         overview_popup_body_height(screen.y), [&] {
                           switch (kind) {
                             case K::WhatsNew: whats_new(app, p); break;
                             case K::QuickHelp: quick_help(app, p, close); break;
                             case K::GameStatus: game_status(app, p, close); break;
                             case K::BuildStatus: build_status(app, p, close); break;
                             case K::SetupGuide: setup_guide(app, p); break;
                           }
                         });
  ui::pop_right_limit();
  ImGui::End();
  // Closing waits until End, so the frame's window is complete even when a button asked to close
  // it.
  if (close) app.overview_popup.reset();
  // Stores the page as it is after the body ran, so a page opened from the popup itself does not
  // close it on the next frame.
  memory->SetInt(over_id, app.overview_popup ? int(app.page) : -1);
}

}  // namespace tarnwick
