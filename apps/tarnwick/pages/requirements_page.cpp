/*
 * Draws the Requirements page from a snapshot of the dependency checks. Until there is one, only
 * the checking card appears; after that the needed problems are picked out once per frame and
 * decide what the readiness card, the attention card and the drawer show. Install buttons hand
 * command lines to a script in a new window, and the check buttons start a background recheck.
 * Neither reports back to the page directly: it learns of a change by reading a later snapshot.
 */
#include "tarnwick/pages/requirements_page.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "tarnwick/pages/updates_card.h"
#include "tarnwick/app/sections.h"
#include "tarnwick/app/services.h"
#include "tarnwick/toolchain/carried_tools.h"
#include "tarnwick/toolchain/install_tools.h"
#include "tarnwick/widgets/buttons.h"
#include "tarnwick/widgets/spinner.h"
#include "tarnwick/widgets/cards.h"

namespace tarnwick {

namespace {

using ui::Family;
using ui::Wrap;

// Which palette entry plays which part on this page.
struct PageColours {
  Color strong, muted, secondary, caption;
};
// Filled by position, and the names cross over: `muted` gets the palette's text_secondary, while
// `secondary` and `caption` get its text_muted.
PageColours colours(const Palette& p) { return {p.text, p.text_secondary, p.text_muted, p.text_muted}; }

constexpr std::string_view kInstallStarted = "Installing in a new window. Accept the Windows prompt, then press Check again.";

// Whether the install buttons can run here, and why not, so no row opens a
// console that can only fail: a winget line waits for winget, a pip line
// does not.
struct Installs {
  bool system = false;  // this system installs build tools at all
  bool winget = false;
  bool runs() const { return system && winget; }
};
Installs installs_here(const LauncherApp& app) { return {installs_build_tools(), app.winget}; }

// Flattens a check and its requirement into the plain values a row is drawn from, including the
// reason its install button is blocked. The attention card and the drawer both build their rows
// here, so the same check reads alike in both.
RequirementView requirement_view(const DependencyCheck& check, const std::optional<std::filesystem::path>& carried,
                                 Installs installs) {
  const Requirement& row = check.row();
  RequirementView v;
  // Passed on as a bare number, so whoever reads `status` depends on the order of DependencyTag.
  v.status = uint8_t(check.status.tag);
  v.name = std::string(row.name);
  if (row.min_version_text) v.min_version = std::string(*row.min_version_text);
  v.needed_for = std::string(row.needed_for);
  if (row.install) {
    v.hint = row.install->kind == InstallHintKind::Manual ? RequirementView::Hint::Manual
                                                           : RequirementView::Hint::Command;
    v.hint_text = std::string(row.install->text);
    // The system is tested first: where nothing can be installed, that reason covers every kind of
    // hint. Only then does a missing winget block a row, and only a Winget one, so a Pip row keeps
    // its button.
    if (!installs.system) v.install_blocked = no_installer_text(row.name);
    else if (!installs.winget && row.install->kind == InstallHintKind::Winget)
      v.install_blocked = std::string(kNoWingetText);
  }
  v.needed = check.needed;
  v.status_word = std::string(dependency_status_word(check, carried));
  v.detail = dependency_status_detail(check, carried);
  return v;
}

void install_lines(LauncherApp& app, std::span<const std::string> lines) {
  // Success here means that the script was started, not that anything was installed, which is why
  // the message asks for another check.
  if (auto started = start_install_script(lines)) show_toast_str(app, kInstallStarted, Tone::Success);
  else show_toast(app, started.error().text(), Tone::Error);
}

void checking_card(LauncherApp& app, const Palette& p) {
  const PageColours c = colours(p);
  section_card(p, [&] {
    section_caption(c.caption, "Checking this PC");
    {
      ui::Row row(false);
      spinner(15, c.caption);
      ui::label("Preparing the build-tool report\u2026", {Family::Semibold, 13.0f, c.strong, Wrap::None});
    }
    ui::space(6);
    // The check gives no fraction to show, so the bar is passed no value.
    progress_bar(p.control, p.accent, std::nullopt);
    ui::space(6);
    ui::label("This runs in the background: Visual Studio, Windows SDK, LLVM, CMake, Ninja, Python and the packaged "
              "shader tools are checked independently. It usually takes a few seconds on the first launch.",
              {Family::Proportional, 12.0f, c.muted});
    ui::space(8);
    status_row(p, Tone::Plain, "Build tools", "The compiler, linker and build generator used for the native game.");
    status_row(p, Tone::Plain, "Python environment", "The bridge that decodes the game's compressed main module.");
    status_row(p, Tone::Plain, "Packaged helpers", "The shader translator shipped with this release, where present.");
    ui::space(8);
    if (action_button(p, "Check now", true, false).clicked) start_dependency_recheck(app);
  });
  // The result arrives from the background, without any input from the user. Asking for a frame
  // every 250 ms lets the page notice it and replace this card.
  gui::GuiContext::current().request_repaint(std::chrono::milliseconds(250));
}

void readiness_card(LauncherApp& app, const Palette& p, std::span<const DependencyCheck> checks, bool found,
                    const ReadinessLines& lines) {
  const PageColours c = colours(p);
  section_card(p, [&] {
    section_caption(c.caption, "Readiness");
    {
      ui::Row row(false);
      status_dot(p, found ? Tone::Success : Tone::Error);
      const std::string_view install = "Install what is missing";
      // With nothing missing there is no button, so its width is zero and the text column may use
      // the space.
      const float button_w = found ? 0.0f : std::ceil(ui::text_size(Family::Semibold, 13.0f, install).x + 38);
      {
        // With 600 units left and a button of 200 the text gets 384, the other 16 being the gap.
        // The floor of 120 keeps the text readable in a narrow window.
        ui::Column col(std::max(ui::remaining_width() - button_w - 16, 120.0f));
        // Ready means ready for what the build gate lets this system do.
        const std::string_view ready = engine_build_refusal() ? kReadyHereText : "This PC can build the game";
        ui::label(found ? ready : "A few things are needed first",
                  {Family::Display, 19.0f, found ? p.success : p.warning});
        ui::label(dependency_summary(checks), {Family::Proportional, 12.5f, c.muted});
      }
      if (!found) {
        const bool winget = installs_build_tools() && app.winget;
        row.align_right(button_w);
        // When each problem has only a manual hint or none, `install` is empty and the button is
        // drawn disabled; the notes at the foot of the card then say what to do.
        ui::Response r = action_button(p, install, winget && !lines.install.empty(), true);
        ui::tooltip(r, !installs_build_tools() ? no_installer_text(lines.names)
                       : winget ? fmt::format("Runs these in a new window, one after another:\n{}",
                                              fmt::join(lines.install, "\n"))
                                : std::string(kNoWingetText));
        if (r.clicked && winget) install_lines(app, lines.install);
      }
    }
    ui::space(10);
    {
      ui::Row row(false);
      ui::Response r = action_button(p, "Check again", true, false);
      ui::tooltip(r, "Runs every check again. Nothing needs a restart: the checks look where a fresh install lands.");
      if (r.clicked) start_dependency_recheck(app);
      ui::label("Checks happen in the background; this page updates itself.",
                {Family::Proportional, 10.5f, c.secondary, Wrap::None});
    }
    // Where nothing installs, the reason stands on the page, not only in the button's hover.
    if (!found && !installs_build_tools() && !lines.install.empty()) {
      ui::space(6);
      ui::label(no_installer_text(lines.names), {Family::Proportional, 11.5f, p.warning});
    }
    // The gap belongs to the notes and is left out with them.
    if (!lines.notes.empty()) ui::space(6);
    for (const std::string& note : lines.notes)
      ui::label(fmt::format("\u2022 {}", note), {Family::Proportional, 11.5f, c.muted});
  });
}

void attention_card(const Palette& p, std::span<const DependencyCheck* const> problems,
                    const std::optional<std::filesystem::path>& carried, Installs installs, WidgetServices& services) {
  const PageColours c = colours(p);
  section_card(p, [&] {
    section_caption(c.caption, "Needs attention");
    // The same rows show again in the drawer: their buttons need ids of their own.
    ImGui::PushID("attention");
    for (const DependencyCheck* check : problems) requirement_row(p, requirement_view(*check, carried, installs), services);
    ImGui::PopID();
  });
}

// The drawer's heading: one bar that folds and unfolds it.
void drawer_bar(const Palette& p, std::string_view heading, std::string_view hint, bool& open) {
  const PageColours c = colours(p);
  // Reserves a strip 26 high across the full width; the heading and the hint are then painted into
  // it by hand, so the whole strip is clickable.
  ui::Response r = ui::allocate(ImVec2(ui::avail_width(), 26), ui::Sense::Click, ui::make_id("drawer-bar"));
  ImDrawList* dl = ui::painter();
  const float h = ui::animate(ImHashStr("hover", 0, r.id), r.hovered);
  // The tint follows the hover animation: at 0.5 its alpha is 9 of 255, at 1 it is 18. At zero
  // nothing is painted.
  if (h > 0) ui::fill_rect(dl, ui::grow(r.rect, 4), 8, with_alpha(p.accent, uint8_t(std::lround(18 * h))));
  const float cy = r.rect.GetCenter().y;
  ui::paint_text(dl, ImVec2(r.rect.Min.x, cy), Family::Semibold, 13.5f, c.strong, heading);
  ui::paint_text(dl, ImVec2(r.rect.Max.x, cy), Family::Proportional, 11.5f, c.secondary, hint, ui::Align::Right);
  if (r.focused) ui::stroke_outside(dl, ui::grow(r.rect, 4), 9, 1.5f, p.accent_light);
  ui::pointing_hand(r);
  // Recorded before the click below is applied, so a toggle shows in the record from the next
  // frame on.
  ui::record(r, gui::Role::Button, heading, gui::Action::Toggle, true, std::string(hint), open);
  if (r.clicked) open = !open;
}

void dependencies_drawer(const Palette& p, std::span<const DependencyCheck> checks, bool found,
                         const std::optional<std::filesystem::path>& carried, Installs installs,
                         WidgetServices& services) {
  const PageColours c = colours(p);
  section_drawer(p, "dependencies", [&](bool& open) {
    drawer_bar(p, "All dependencies", found ? "everything found" : "detailed matrix", open);
    // The bar may have just changed `open`, so the body already follows a click in the frame it
    // happens.
    if (!open) return;
    ui::space(10);
    // A .NET SDK that is not needed still gets a card above the stages, carrying the detail of its
    // check.
    for (const DependencyCheck& check : checks)
      if (check.row().kind == RequirementKind::dotnet_sdk && check.status.tag == DependencyTag::NotNeeded)
        warning_card(p, fmt::format("{}: {}", check.row().name, dependency_status_detail(check, carried)));
    ImGui::PushID("drawer");
    // The stages come in this fixed order. A requirement that serves several is listed under each,
    // so one for Decode and Shaders gets two rows.
    for (Stage stage : {Stage::Decode, Stage::Recompilation, Stage::BuildGame, Stage::Shaders}) {
      auto in_stage = [stage](const DependencyCheck& check) {
        return std::ranges::find(check.row().stages, stage) != check.row().stages.end();
      };
      // Leaves out the caption of a stage that none of the checks belongs to.
      if (std::ranges::none_of(checks, in_stage)) continue;
      section_caption(c.caption, stage_label(stage));
      ui::space(4);
      for (const DependencyCheck& check : checks)
        if (in_stage(check)) requirement_row(p, requirement_view(check, carried, installs), services);
      ui::space(6);
    }
    ImGui::PopID();
    // The tools a build carries come only with the digests it is configured with.
    if (const std::string unfetchable = unfetchable_tools_text(); !unfetchable.empty()) {
      ui::label(unfetchable, {Family::Proportional, 10.5f, c.secondary});
      ui::space(4);
    }
    ui::label("Detection details and executable paths are included in the hover text and in Diagnostics \u2192 "
              "Export report.",
              {Family::Proportional, 10.5f, c.secondary});
  });
}

}  // namespace

ReadinessLines readiness_lines(std::span<const DependencyCheck* const> problems) {
  ReadinessLines out;
  for (const DependencyCheck* check : problems) {
    const Requirement& row = check->row();
    // Added before the hint is looked at, so every problem is named, whichever list its text ends
    // up in.
    out.names.emplace_back(row.name);
    if (!row.install) {
      out.notes.push_back(fmt::format("{}: {}", row.name, row.needed_for));
    } else if (row.install->kind == InstallHintKind::Manual) {
      out.notes.emplace_back(row.install->text);
    } else if (std::ranges::find(out.install, row.install->text) == out.install.end()) {
      // Reached only for a text not listed yet: two problems solved by the same command give one
      // line to run but two names. Manual notes are not compared, so equal ones are repeated.
      out.install.emplace_back(row.install->text);
    }
  }
  return out;
}

void draw_requirements_page(LauncherApp& app) {
  const Palette p = palette_for(app.config.theme);
  // The snapshot is held in a local until the page is drawn, because `problems` refers to its
  // checks by pointer and does not copy them.
  const std::optional<std::vector<DependencyCheck>> checks = dependency_snapshot();
  if (!checks) {
    checking_card(app, p);
    return;
  }
  const std::vector<const DependencyCheck*> problems = needed_problems(*checks);
  const bool found = problems.empty();
  const ReadinessLines lines = readiness_lines(problems);
  ShellServices services(app);
  readiness_card(app, p, *checks, found, lines);
  update_folders_card(app, p);
  // Left out when nothing is missing; the drawer below is drawn either way and lists checks that
  // were found as well.
  if (!found) attention_card(p, problems, app.carried_tools, installs_here(app), services);
  dependencies_drawer(p, *checks, found, app.carried_tools, installs_here(app), services);
}

}  // namespace tarnwick
