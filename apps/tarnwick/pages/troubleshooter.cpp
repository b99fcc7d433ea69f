/*
 * Works out what the Troubleshooter page says and draws its five cards. Each frame, the launcher's
 * state, the last build-tools check and a briefly cached look at the disk become one
 * TroubleshooterFacts, which the cards read but do not change. Buttons act in the frame they are
 * clicked, and what must last goes into LauncherApp: the typed note, the path of the last report,
 * toasts and a pending confirmation. That report path ties the reporting steps together, since the
 * bundle sets it and the folder, copy and issue buttons use it. The title, body and address of a
 * new issue are built from arguments alone, apart from the build's own details.
 */
#include "tarnwick/pages/troubleshooter.h"

// Index: facts | the issue page | note box | cards | the page

#include <algorithm>
#include <chrono>

#include <imgui.h>
#include <imgui_stdlib.h>

#include <fmt/format.h>

#include "qv-core/format.h"
#include "qv-core/version.h"
#include "qv-core/utf8.h"
#include "qv-platform/open_folder.h"
#include "tarnwick/tasks/activity.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/diagnostics/crash.h"
#include "tarnwick/diagnostics/project_links.h"
#include "tarnwick/diagnostics/report.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/engine/repair_build.h"
#include "tarnwick/pages/build_button.h"
#include "tarnwick/pages/troubleshoot.h"
#include "tarnwick/pages/overview_popup.h"
#include "tarnwick/app/sections.h"
#include "tarnwick/app/services.h"
#include "tarnwick/tasks/task_log.h"
#include "tarnwick/toolchain/deps.h"
#include "tarnwick/widgets/buttons.h"
#include "tarnwick/widgets/cards.h"
#include "tarnwick/widgets/ui.h"

namespace tarnwick {

namespace fs = std::filesystem;
using gui::Family;

namespace {

// For text that is shown, copied or put in an issue. Bytes that are not UTF-8 do not survive it,
// so folders are opened with the original path and not with this result.
std::string display(const fs::path& path) { return qv::utf8_lossy(path.string()); }

void paragraph(const Palette&, std::string_view text, Color color, float size = 12.5f) {
  ui::label(text, {Family::Proportional, size, color});
}

// Folders open through the file manager with the path as its one argument;
// one that does not start says so in a toast.
void open_in_explorer(const fs::path& folder) { open_folder_or_say(folder); }

// Only https pages of the project's own repository are handed to the browser.
void open_project_page(const std::string& url) {
  // An address that fails the check is dropped without a toast, so a new link that does nothing
  // when clicked should be looked for here first.
  if (is_project_address(url)) system_open_url(url);
}

}  // namespace

// ---------------------------------------------------------------- facts

CheckStatus worst_check_status(std::span<const GameCheck> checks) {
  // Starts from Ok, so an empty list is Ok. An Error replaces whatever was found before and a
  // Warning does not replace an Error: Ok, Error, Warning in that order gives Error.
  CheckStatus worst = CheckStatus::Ok;
  for (const GameCheck& c : checks)
    if (c.status == CheckStatus::Error || (c.status == CheckStatus::Warning && worst != CheckStatus::Error))
      worst = c.status;
  return worst;
}

namespace {

// What the facts read from disk: whether the game is built and the newest task log.
struct DiskFacts {
  // Kept apart from the other facts because these two are costly enough to cache. Without any log
  // the path is empty.
  bool built = false;
  std::optional<fs::path> newest_log;
};
DiskFacts read_disk_facts() { return {game_is_built(), newest_task_log()}; }

// Declared ahead because the public function below uses it from outside this unnamed namespace,
// before its definition.
TroubleshooterFacts facts_with(const LauncherApp& app, const DiskFacts& disk);

}  // namespace

// Reads the disk on every call, so its answer is current. The page itself goes through
// cached_disk_facts().
TroubleshooterFacts troubleshooter_facts(const LauncherApp& app) { return facts_with(app, read_disk_facts()); }

namespace {

// Turns state into text and tone without changing the app. The disk's part comes in as an
// argument, so the page and troubleshooter_facts() share the same wording and differ only in how
// old those findings may be.
TroubleshooterFacts facts_with(const LauncherApp& app, const DiskFacts& disk) {
  TroubleshooterFacts f;
  const GameDataReport& r = app.game_report;
  f.worst = worst_check_status(r.checks);
  // May hold nothing, in which case the general sentence for that status is used. A single failed
  // check named "ExeFS" with the detail "missing" gives "ExeFS: missing".
  const auto summary = check_problem_summary(r.checks);
  switch (f.worst) {
    case CheckStatus::Error:
      f.game_files = {summary.value_or("The game files are incomplete."), Tone::Error};
      break;
    case CheckStatus::Warning:
      f.game_files = {summary.value_or("The game files need attention."), Tone::Warning};
      break;
    // worst_check_status() returns just Ok, Warning or Error, so this is the Ok case. An empty
    // list of checks ends up here too.
    default:
      f.game_files = {"The game files needed for a build were found.", Tone::Success};
  }

  // The snapshot is taken as it stands and the page does not wait for a check. Until one has
  // finished there is no value and the text says that checking goes on.
  if (const auto checks = dependency_snapshot()) {
    // Only problems with tools that are needed count. A missing tool nothing needs neither turns
    // the row red nor appears in the text.
    const auto problems = needed_problems(*checks);
    if (!problems.empty()) {
      std::string names;
      // The separator goes in front of each name but the first, so two problems read "a, b", in
      // the order needed_problems() gives them.
      for (const DependencyCheck* c : problems) names += (names.empty() ? "" : ", ") + std::string(c->row().name);
      f.build_tools = {fmt::format("Missing or too old: {}. Open Requirements for the one-line installs.", names),
                       Tone::Error};
    } else {
      // Counts the rows marked as not needed on this PC. The number appears only when it is above
      // zero.
      const auto optional = std::ranges::count_if(
          *checks, [](const DependencyCheck& c) { return c.status.tag == DependencyTag::NotNeeded; });
      f.build_tools = {optional > 0 ? fmt::format("Everything needed is installed; {} optional item(s) are not "
                                                  "needed here.",
                                                  optional)
                                    : std::string("Everything needed to build is installed."),
                       Tone::Success};
    }
  } else {
    f.build_tools = {"Still checking the build tools on this PC.", Tone::Plain};
  }

  f.built = disk.built;
  f.game_build = f.built ? PageFact{"A game build is ready in this folder.", Tone::Success}
                         : PageFact{"No game build was found yet.", Tone::Plain};
  const auto& log = disk.newest_log;
  // Plain in both cases: having no log yet is not a problem.
  f.newest_log = {log ? fmt::format("Newest log: {}", display(*log)) : "No task logs have been written yet.",
                  Tone::Plain};
  // The path stays empty without a data folder. The Saves row then still shows its text, but its
  // button opens nothing.
  if (const auto data = data_dir()) f.save_path = *data / "save";
  f.save_folder = {f.save_path ? fmt::format("Save folder: {}", display(*f.save_path))
                               : "The launcher's data folder is not set.",
                   Tone::Plain};
  // The ExeFS is required in either case. Beside it a RomFS or a package in place will do, so an
  // ExeFS alone leaves the repair button disabled.
  f.data_chosen = r.exefs && (r.romfs || r.package_in_place());
  return f;
}

// The logs folder holds hundreds of files after a while: listing it every
// frame would cost more than the whole page, so the disk facts are read
// again at most twice a second.
const DiskFacts& cached_disk_facts() {
  // Kept between frames and replaced as a whole, so the returned reference shows newer values
  // after a later refresh. Nothing locks it, so it is for the thread that draws the page.
  static DiskFacts facts;
  static std::optional<std::chrono::steady_clock::time_point> read_at;
  const auto now = std::chrono::steady_clock::now();
  // The first call finds no time and reads at once. At 60 frames a second one read then serves
  // about 30 frames, so a finished build or a new log can take half a second to show. The steady
  // clock keeps this working when the PC's time is changed.
  if (!read_at || now - *read_at >= std::chrono::milliseconds(500)) {
    facts = read_disk_facts();
    read_at = now;
  }
  return facts;
}

}  // namespace

// ---------------------------------------------------------------- the issue page

std::string issue_title(std::string_view note) {
  size_t at = 0;
  // The condition allows at == size, so an empty last line is still looked at. The last line has
  // its end set to the size, which makes the next at size + 1 and ends the loop. "a" has size 1
  // and end 1, and would go on with at = 2.
  while (at <= note.size()) {
    size_t end = note.find('\n', at);
    if (end == std::string_view::npos) end = note.size();
    std::string_view line = note.substr(at, end - at);
    // Splitting at \n leaves the \r of a Windows line break on the line, where it would end up in
    // the title.
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Trimming only decides whether the line is blank. The title takes the line as typed, leading
    // spaces included, and cuts it to 90 characters, so with the six of "[Bug] " it has at most
    // 96.
    if (!qv::trim_whitespace(line).empty()) return fmt::format("[Bug] {}", qv::utf8_truncate(line, 90));
    at = end + 1;
  }
  return "[Bug] Tarnwick issue";
}

std::string issue_body(std::string_view note, const std::optional<fs::path>& report, std::span<const GameCheck> checks,
                       bool built) {
  const std::string_view trimmed = qv::trim_whitespace(note);
  // Only the file name goes into the issue, which keeps the folders of the player's PC out of it.
  std::string name = report ? display(report->filename()) : std::string();
  // Also covers a path that ends in a slash, whose file name is empty.
  if (name.empty()) name = "tarnwick-report";
  std::string body = "### What happened\n\n";
  // The prompt is an HTML comment: it can be read while editing the issue, but GitHub does not
  // display it in the finished text.
  body += trimmed.empty() ? "<!-- describe what you saw, and what you expected -->" : std::string(trimmed);
  body += "\n\n### Build\n\n";
  body += fmt::format("- Tarnwick {} ({})\n", LAUNCHER_VERSION, qv::build_id());
  body += fmt::format("- {} {}\n", kBuildTarget, kBuildProfile);  // the build's own, as About and crash reports say
  // One word for the worst of the checks. The individual checks are not listed.
  body += fmt::format("- Game data: {}\n", check_status_word(worst_check_status(checks)));
  body += fmt::format("- Built game: {}\n", built ? "yes" : "no");
  body += fmt::format("- Diagnostic report: `{}` (created by Troubleshooter; attach the file to this issue)\n", name);
  body += "\n### What I tried\n\n- [ ] Read Troubleshooting\n- [ ] Rebuilt the game\n- [ ] Checked the toolchain\n";
  return body;
}

std::string issue_page_url(std::string_view note, const std::optional<fs::path>& report,
                           std::span<const GameCheck> checks, bool built) {
  // Title and body are encoded separately, before they are joined. An "&" or "#" typed in the note
  // would otherwise end the body early, and its line breaks could not stand in an address.
  return fmt::format("{}/new?title={}&body={}", project_page("/issues"), percent_encode(issue_title(note)),
                     percent_encode(issue_body(note, report, checks, built)));
}

// Judges by the name alone and does not look at the disk, so a zip that has since been deleted
// still gets the Success tone.
Tone report_dot_tone(const fs::path& report) {
  const std::string name = display(report.filename());
  // The last dot decides: "r.zip.bak" has the extension "bak" and gets Warning.
  const size_t dot = name.rfind('.');
  // ".zip" alone is a name without an extension.
  if (dot == std::string::npos || dot == 0) return Tone::Warning;
  // Compared in lower case, so "r.ZIP" counts as a zip.
  return qv::ascii_lowercase(std::string_view(name).substr(dot + 1)) == "zip" ? Tone::Success : Tone::Warning;
}

fs::path report_folder_to_open(const fs::path& report) {
  std::error_code ec;
  // The overload with an error code does not throw. A report that no longer exists counts as not a
  // folder, so its parent is opened instead.
  if (fs::is_directory(report, ec)) return report;
  // A bare name such as "r.zip" has no parent and is returned as it is, since an empty path could
  // not be opened.
  return report.has_parent_path() ? report.parent_path() : report;
}

// ---------------------------------------------------------------- note box

namespace {

constexpr std::string_view kNoteHint =
    "What were you doing, what did you expect, and what happened? Include the scene or menu if you can.";

// The card-wide, five-row box the report's description is typed into. It is a
// TextField of the access tree: a request focuses it as a click would.
void note_box(const Palette& p, std::string& note) {
  // The lower bound keeps the box usable when the card leaves little or no room.
  const float width = std::max(ui::avail_width(), 40.0f);
  if (ui::Row* row = ui::current_row()) row->place(width);
  // Five colours and three style values are pushed here and popped by count at the end. Adding one
  // means raising the matching number, or the style leaks into the widgets that follow.
  ImGui::PushStyleColor(ImGuiCol_FrameBg, ui::im(p.control));
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, ui::im(lighten(p.control, 0.04f)));
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, ui::im(p.control));
  ImGui::PushStyleColor(ImGuiCol_Border, ui::im(p.border));
  ImGui::PushStyleColor(ImGuiCol_Text, ui::im(p.text));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 4.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8.0f, 6.0f));
  ImFont* f = ui::font(Family::Proportional, 13.0f);
  ImGui::PushFont(f);
  // Must be made from the same label, under the same ImGui ID stack, as the input below. With a
  // different id a focus request would never match the box.
  const ImGuiID id = ImGui::GetID("##report-note");
  // Applies to the next widget submitted, so no widget may come between this and the input.
  if (gui::GuiContext::current().tree().take_request(id)) ImGui::SetKeyboardFocusHere();
  // Taken before the input, because drawing it moves the cursor on.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // Five lines of text plus the vertical padding of 6 above and below. At a font size of 13 that
  // is 65 + 12 = 77.
  const float height = f->FontSize * 5 + 12;
  ImGui::InputTextMultiline("##report-note", &note, ImVec2(width, height));
  ui::Response r;
  // These calls describe the last item submitted, so they have to be read before another widget is
  // drawn.
  r.rect = ImRect(at, ImGui::GetItemRectMax());
  r.id = ImGui::GetItemID();
  r.hovered = ImGui::IsItemHovered();
  r.focused = ImGui::IsItemActive();
  // The hint is painted over the box and never becomes part of the note. It goes as soon as the
  // box is active, even with nothing typed.
  if (note.empty() && !r.focused) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->PushClipRect(r.rect.Min, r.rect.Max, true);
    // The offset of 8 and 6 equals the frame padding, so the hint starts where typed text would.
    // The wrap width takes off the 8 on both sides.
    dl->AddText(f, f->FontSize, ImVec2(at.x + 8, at.y + 6), ui::im(p.text_muted), kNoteHint.data(),
                kNoteHint.data() + kNoteHint.size(), width - 16);
    dl->PopClipRect();
  }
  ImGui::PopFont();
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(5);
  // Carries the id, so that a request made through the access tree comes back to this box, and the
  // note as the field's value.
  ui::record(r, gui::Role::TextField, "Report note", gui::Action::Edit, true, note);
}

}  // namespace

// ---------------------------------------------------------------- cards

namespace {

void start_here_card(LauncherApp& app, const Palette& p, const TroubleshooterFacts& f) {
  section_card(p, "Start here", [&](std::string_view heading) {
    // The details are views into the strings of f and are not copied, so f must outlive the call.
    // It does, as the page holds it for the whole frame.
    const ReadinessInputs inputs{
        .save_folder = f.save_path,
        .game_files_tone = f.game_files.tone,
        .game_files_detail = f.game_files.text,
        .tools_tone = f.build_tools.tone,
        .tools_detail = f.build_tools.text,
        .game_built = f.built,
        .build_detail = f.game_build.text,
        .logs_detail = f.newest_log.text,
        .saves_detail = f.save_folder.text,
    };
    setup_readiness_checklist(heading, p, app, inputs);
  });
}

bool engine_task_unfinished(const LauncherApp& app) { return task_running(app, TaskKind::Engine); }

void common_fixes_section(LauncherApp& app, const Palette& p, const TroubleshooterFacts& f) {
  ui::Row row(true);
  ui::Response r = action_button(p, "Check the build tools again", true, false);
  ui::tooltip(r, "Runs the same checks as Requirements; a newly installed tool is found without reopening the "
                 "launcher.");
  if (r.clicked) {
    // Runs within the click, so the toast can sum up its result. The page's facts were worked out
    // before it and still hold the old answer.
    const auto checks = run_dependency_check();
    show_toast(app, dependency_summary(checks), needed_problems(checks).empty() ? Tone::Success : Tone::Warning);
    // Start here was already drawn this frame with the old snapshot. Another frame is needed for
    // its row to show the new result, even if no input arrives.
    gui::GuiContext::current().request_repaint();
  }
  // Waits until game data is chosen and no engine task is running, so the compiled folder is not
  // cleared under a running build.
  if (build_game_button(p, "Repair the game build", f.data_chosen && !engine_task_unfinished(app), false,
                        "Clears the compiled game folder and builds it again from your dump. Saves, mods and game "
                        "files are not touched.")) {
    // The clearing has to succeed before the build starts. If it fails, the toast gives the reason
    // and no task is started.
    if (auto repaired = repair_build(app.tasks))
      start_app_task(app, TaskKind::Engine);
    else
      show_toast(app, fmt::format("Could not start the repair: {}", repaired.error().text()), Tone::Error);
  }
  r = action_button(p, "Reset graphics to safe defaults", true, false);
  ui::tooltip(r, "Returns resolution, upscaler, frame limit and shader settings to the defaults, and the audio mix "
                 "(volumes, output device and buffer) too. Your saves and game files are not touched. This is the "
                 "first thing to try for a black screen.");
  // Nothing is reset here. The click only leaves a confirmation pending.
  if (r.clicked) app.pending_confirm = PendingConfirm{ConfirmAction::ResetGraphics};
  // Without a run folder this button explains itself in a toast, while the data folder and run
  // folder buttons do nothing in that case.
  if (action_button(p, "Open the game log", true, false).clicked) {
    // The run folder, where the game writes ravk.log; the log itself is not opened.
    if (const auto play = play_dir())
      open_in_explorer(*play);
    else
      show_toast_str(app, "The run folder is not available yet. Build or start the game once.", Tone::Warning);
  }
  if (action_button(p, "Open the data folder", true, false).clicked)
    if (const auto data = data_dir()) open_in_explorer(*data);
}

void run_files_row(const Palette& p) {
  ui::Row row(true);
  // The names are fixed text and do not show whether the files exist.
  tone_badge(p, "Freeze report: play/ravk_freeze.txt", Tone::Plain);
  tone_badge(p, "Game log: play/ravk.log", Tone::Plain);
  if (action_button(p, "Open the run folder", true, false).clicked)
    if (const auto play = play_dir()) open_in_explorer(*play);
}

// The bundle, or the Error toast; `announce` adds the Success toast.
bool make_report(LauncherApp& app, bool announce) {
  auto made = create_report(app, app.report_note);
  if (!made) {
    show_toast(app, fmt::format("Could not create the report: {}", made.error().text()), Tone::Error);
    return false;
  }
  // Replaced only on success, so a failed attempt leaves the previous report available to the
  // buttons.
  app.last_report_path = *made;
  if (announce) show_toast(app, report_location_text(*made), Tone::Success);
  // The result lets the issue button go on only when there is a report to name.
  return true;
}

void report_bundle_section(LauncherApp& app, const Palette& p, const TroubleshooterFacts& f) {
  ui::Row row(true);
  ui::Response r = action_button(p, "Create report bundle", true, true);
  ui::tooltip(r, "Writes a timestamped .zip under the launcher's data/reports folder. Nothing is sent anywhere.");
  if (r.clicked) make_report(app, true);
  // Taken after this frame's bundle, so the buttons below follow it at once.
  const bool have = app.last_report_path.has_value();
  // Given the original path, not the display text, so names that are not UTF-8 still open.
  if (action_button(p, "Open the report folder", have, false).clicked && app.last_report_path)
    open_in_explorer(report_folder_to_open(*app.last_report_path));
  if (action_button(p, "Copy the report path", have, false).clicked && app.last_report_path) {
    ImGui::SetClipboardText(display(*app.last_report_path).c_str());
    show_toast_str(app, "Report path copied; attach the file to the issue", Tone::Success);
  }
  // Needs more than blank characters in the note. No report is needed yet, as the click makes one.
  r = action_button(p, "Open a GitHub issue", !qv::trim_whitespace(app.report_note).empty(), false);
  ui::tooltip(r, "Opens the repository's new-issue page with your description and build details prefilled. The "
                 "report is not attached automatically; drag the .zip into the issue after it opens.");
  // A report that already exists is reused, even if the note has changed since, and no second
  // bundle is written. Otherwise one is made without a Success toast. The address is built only
  // afterwards, so it finds the new path, and a failed bundle opens no page.
  if (r.clicked && (app.last_report_path || make_report(app, false)))
    open_project_page(issue_page_url(app.report_note, app.last_report_path, app.game_report.checks, f.built));
}

void report_path_row(const Palette& p, const fs::path& report) {
  ui::Row row(false);
  status_dot(p, report_dot_tone(report));
  ui::space(6);
  // The same text as the Success toast, so the location can still be read after the toast has
  // gone.
  paragraph(p, report_location_text(report), p.text_secondary);
}

}  // namespace

void common_fixes_card(LauncherApp& app, const Palette& p, const TroubleshooterFacts& facts) {
  section_card(p, "Common fixes", [&](std::string_view heading) {
    section_caption(p.accent, heading);
    ui::space(8);
    common_fixes_section(app, p, facts);
    ui::space(8);
    paragraph(p,
              "A black screen with working sound is almost always a shader cache or graphics setting problem. A build "
              "error is almost always a missing or mixed toolchain. The Requirements and Diagnostics pages name both.",
              p.text_muted);
  });
}

// The text is fixed, and its figures are not read from the engine. If the engine's heap size or
// default limit changes, they must be changed here by hand.
void long_sessions_card(LauncherApp&, const Palette& p) {
  section_card(p, "Long sessions and memory", [&](std::string_view heading) {
    section_caption(p.accent, heading);
    ui::space(8);
    paragraph(p,
              "The engine reserves a large guest heap (12 GiB on this title) and stops itself at its host-memory limit "
              "(16 GiB by default). On a 16 GB PC, a long session followed by a scene that opens many voice banks can "
              "reach Windows' commit limit before the guard can write its own report. That is one plausible reading of "
              "the 0-frames freeze reported after about two hours of play; the attached freeze log did not contain a "
              "memory figure, so it is not proven yet.",
              p.text_secondary);
    ui::space(8);
    paragraph(p,
              "This release makes the next report answer the question: the engine's freeze file now records private "
              "commit, working set, the host memory guard's footprint and limit, system RAM/commit, and presented "
              "frames. If it happens again, create a report below. Do not delete ravk_freeze.txt: it is copied into "
              "the bundle automatically.",
              p.text_secondary);
    ui::space(8);
    // Comes last because the paragraph above asks the player to keep the freeze file, and this row
    // shows where it is.
    run_files_row(p);
  });
}

void report_issue_card(LauncherApp& app, const Palette& p, const TroubleshooterFacts& facts) {
  section_card(p, "Report an issue", [&](std::string_view heading) {
    section_caption(p.accent, heading);
    ui::space(8);
    paragraph(p,
              "Write what happened. Create the bundle, then attach the generated .zip to the GitHub issue. The bundle "
              "includes your launcher settings, the newest task logs, the game log and any freeze or crash report; it "
              "is not uploaded until you attach it yourself.",
              p.text_secondary);
    ui::space(8);
    // Drawn before the buttons, so text typed in this frame already counts when the issue button
    // decides whether it is enabled.
    note_box(p, app.report_note);
    ui::space(8);
    report_bundle_section(app, p, facts);
    ui::space(8);
    // Checked after the buttons, so a bundle made in this frame shows its path at once.
    if (app.last_report_path)
      report_path_row(p, *app.last_report_path);
    else
      paragraph(p, "No report has been created in this session.", p.text_muted, 12.0f);
  });
}

void still_stuck_card(LauncherApp&, const Palette& p) {
  section_card(p, "Still stuck?", [&](std::string_view heading) {
    section_caption(p.accent, heading);
    ui::space(8);
    paragraph(p,
              "The issue tracker is the right place for a reproducible bug. Include the report bundle and the exact "
              "step that fails. Do not open an issue for game data you do not own, and do not upload game files, keys "
              "or saves that contain personal information.",
              p.text_secondary);
    ui::space(8);
    // Lasts until the end of the lambda, so both buttons stand in this row.
    ui::Row row(true);  // help_links_row
    if (action_button(p, "Open Troubleshooting", true, false).clicked)
      open_project_page(project_page("/blob/main/docs/TROUBLESHOOTING.md"));
    // Goes through the address check like the other links, though the address is built from the
    // project's own.
    if (action_button(p, "Open the issue tracker", true, false).clicked) open_project_page(project_page("/issues"));
  });
}

// ---------------------------------------------------------------- the page

void troubleshooter_page(LauncherApp& app, const Palette& p) {
  page_header(p, "Troubleshooter",
              "The usual causes, the checks this launcher already runs, and one report to attach when none of it "
              "matches.");
  // Worked out once, before the first card, so the cards agree with each other within a frame.
  // What a click changes in these facts shows from the next frame on, or once the disk cache runs
  // out.
  const TroubleshooterFacts facts = facts_with(app, cached_disk_facts());
  start_here_card(app, p, facts);
  common_fixes_card(app, p, facts);
  long_sessions_card(app, p);
  report_issue_card(app, p, facts);
  still_stuck_card(app, p);
}

}  // namespace tarnwick
