/*
 * Shows the launcher's update state and turns button clicks into update actions. Each card reads
 * app.update_state, a variant with one alternative per stage, and draws the part that fits it. The
 * Overview and the About page share offer_row, which reports the user's choice as an Offer; the
 * caller acts on it only after the drawing is done, because starting or skipping an update may
 * replace the state being drawn. Where the launcher cannot replace itself, the same row leads to
 * the release page. A separate card lists the folders that an update keeps.
 */
#include "tarnwick/pages/updates_card.h"

#include <algorithm>
#include <cmath>

#include <imgui.h>

#include <fmt/format.h>

#include "qv-core/utf8.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/app/sections.h"
#include "tarnwick/app/services.h"
#include "tarnwick/app/update_slots.h"
#include "tarnwick/widgets/buttons.h"
#include "tarnwick/widgets/cards.h"
#include "tarnwick/widgets/spinner.h"
#include "tarnwick/widgets/ui.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

using Family = gui::Family;

// A link opens only over https: the release page's address comes from the feed.
void release_link(const Palette& p, std::string_view label, std::string_view url) {
  // The clickable area is as wide as the text but a fixed 34 points high, so the text is centred
  // by hand and the underline is placed from the measured text height: half of it below the
  // centre, plus one point.
  const ImVec2 size = ui::text_size(Family::Proportional, 13.0f, label);
  ui::Response r = ui::allocate(ImVec2(size.x, 34), ui::Sense::Click, ui::make_id(label));
  const Color c = r.hovered ? p.accent_hover : p.accent_light;
  ui::paint_text(ui::painter(), ImVec2(r.rect.Min.x, r.rect.GetCenter().y), Family::Proportional, 13.0f, c, label);
  if (r.hovered) ui::line(ui::painter(), ImVec2(r.rect.Min.x, r.rect.GetCenter().y + size.y / 2 + 1),
                          ImVec2(r.rect.Max.x, r.rect.GetCenter().y + size.y / 2 + 1), 1.0f, c);
  ui::tooltip(r, url);
  ui::pointing_hand(r);
  ui::record(r, gui::Role::Link, label, gui::Action::Click, true, std::string(url));
  // An address with another scheme is still drawn as a link and shown in the tooltip, but a click
  // on it does nothing.
  if (r.clicked && url.starts_with("https://")) system_open_url(url);
}

// What the user clicked in this frame. Both flags start false and are rebuilt on each draw, so a
// choice has to be acted on in the frame that returns it.
struct Offer {
  bool install = false, skip = false;
};

// "Update now" (Overview) or "Download and install" (About), the notes link,
// "Skip this version". A launcher that does not replace itself is offered the
// release page in the install's place, never an install it cannot make.
Offer offer_row(const Palette& p, const ReleaseInfo& release, std::string_view install_label, bool in_place) {
  Offer offer;
  // Empty when the release can be installed; otherwise the text that greys the install button and
  // is printed under the row.
  const auto reason = no_install_reason(release, in_place);
  {
    // The inner block ends the row before the reason is drawn, which puts the reason on its own
    // line below the buttons.
    ui::Row row(false);
    if (in_place) {
      // The reason is tested again beside the click, so install cannot become true while one
      // exists, whatever the greyed button reports.
      offer.install = action_button(p, install_label, !reason, true).clicked && !reason;
    } else {
      // A release without a page address falls back to the general releases page, so this button
      // still has somewhere to go. The "Release notes" link has no such fallback and is left out
      // instead.
      const std::string page = release.page.empty() ? releases_page_url() : release.page;
      const ui::Response open = action_button(p, "Open the release page", true, true);
      ui::tooltip(open, page);
      if (open.clicked && page.starts_with("https://")) system_open_url(page);
    }
    if (!release.page.empty()) release_link(p, "Release notes", release.page);
    offer.skip = action_button(p, "Skip this version", true, false).clicked;
  }
  // The colour depends on the system: where updates install in place, a reason means something is
  // blocking this one and is shown as a warning; elsewhere it is ordinary information.
  if (reason) ui::label(*reason, {Family::Proportional, 12.0f, in_place ? p.warning : p.text_secondary});
  return offer;
}

// Takes only the palette and offers no buttons: while an install runs there is nothing to choose,
// and the spinner shows activity without a measure of progress.
void update_progress_card(const Palette& p) {
  section_caption(p.accent, "Updating Tarnwick");
  ui::space(8);
  status_row(p, Tone::Info, "Downloading and writing the new version\u2026",
             "The launcher restarts when it is ready. Your data and built game are kept.");
  ui::space(4);
  spinner(18, p.accent_light);
}

// Only draws and passes on the result of offer_row; overview_update_cards acts on it.
Offer update_available_card(const Palette& p, const ReleaseInfo& release, bool in_place) {
  section_caption(p.accent, "Update available");
  ui::space(8);
  ui::label(in_place ? fmt::format("Tarnwick {} is available. Updating replaces the launcher, docs and engine sources "
                                   "in place; your data, saves, built game and fetched tools stay where they are.",
                                   release.tag)
                     : fmt::format("Tarnwick {} is available from its release page. Unpacked over this folder, it "
                                   "keeps your data, saves, built game and fetched tools where they are.",
                                   release.tag),
            {Family::Proportional, 13.0f, p.text});
  ui::space(4);
  return offer_row(p, release, "Update now", in_place);
}

void update_check_toggle(LauncherApp& app, const Palette& p) {
  ui::Row row(false);
  toggle_switch(p, app.config.updates.check, "Check for updates when the launcher starts");
  ui::label("Check for updates when the launcher starts", {Family::Proportional, 13.0f, p.text_secondary});
}

void skipped_release_row(LauncherApp& app, const Palette& p) {
  ui::Row row(false);
  ui::label(fmt::format("{} is skipped.", app.config.updates.skipped), {Family::Proportional, 12.0f, p.text_muted});
  // Greyed while an update task is busy, so the skipped version is not changed under a running
  // check or install.
  if (action_button(p, "Stop skipping it", !update_busy(app), false).clicked) stop_skipping(app);
}

void update_actions_row(LauncherApp& app, const Palette& p) {
  ui::Row row(false);
  // Read once so that both buttons in the row agree. A check started by the first button greys
  // them from the next frame on.
  const bool busy = update_busy(app);
  if (action_button(p, "Check for updates", !busy, false).clicked) start_update_check(app);
  const auto old = old_launcher_path();
  std::error_code ec;
  // The error_code overload reports a failed lookup as false instead of throwing, so an unreadable
  // path only hides the restore button.
  if (old && fs::is_regular_file(*old, ec)) {
    const ui::Response restore = action_button(p, "Restore the previous launcher", !busy, false);
    ui::tooltip(restore,
                "Puts back the launcher file the last update replaced, and restarts. Engine sources are not rolled "
                "back; the built game and your data are unchanged");
    if (restore.clicked) restore_previous_launcher(app);
  }
  release_link(p, "All releases", releases_page_url());
}

void release_notes_area(const Palette& p, const ReleaseInfo& release) {
  if (release.notes.empty()) return;
  ui::space(8);
  const float height = release_notes_height(ImGui::GetIO().DisplaySize.y);
  // The fixed height keeps long notes scrolling inside their own area instead of pushing the rest
  // of the page down. ImGui requires EndChild after BeginChild whatever BeginChild returns, so
  // there must be no early exit between the two.
  ImGui::BeginChild("##release-notes", ImVec2(0, height), false);
  ui::label(release.notes, {Family::Proportional, 12.5f, p.text_secondary});
  ImGui::EndChild();
}

// The state section of the Updates card; the Available state's actions are acted on here.
void update_state_section(LauncherApp& app, const Palette& p) {
  // A reference into the live state: the branches below may read it freely, but it must not be
  // used after a call that changes the state. At most one branch runs, and a new alternative added
  // to the variant draws nothing until it gets a branch here.
  const auto& s = app.update_state;
  if (std::holds_alternative<UpdateIdle>(s)) {
    ui::label(app.updates_in_place
                  ? "The launcher checks GitHub for a newer release and installs it in place. It replaces the "
                    "launcher, the docs and the engine sources; your data, saves, built game, fetched tools and "
                    "portable-storage choice are kept."
                  : "The launcher checks GitHub for a newer release and points you to its release page; on this "
                    "system it does not replace itself.",
              {Family::Proportional, 12.5f, p.text_muted});
  } else if (std::holds_alternative<UpdateChecking>(s)) {
    status_row(p, Tone::Plain, "Checking GitHub\u2026",
               "The newest published release is looked up; nothing is downloaded yet.");
  } else if (const auto* available = std::get_if<UpdateAvailable>(&s)) {
    const ReleaseInfo release = available->release;  // the buttons may change the state
    status_row(p, Tone::Info, fmt::format("{} is available", release.tag),
               app.updates_in_place
                   ? fmt::format("This build is {}. Updating replaces the launcher, docs and engine sources, then "
                                 "restarts. Your data, saves, built game, fetched tools and portable-storage choice "
                                 "are kept.",
                                 LAUNCHER_VERSION)
                   : fmt::format("This build is {}. The new version is on its release page.", LAUNCHER_VERSION));
    ui::space(8);
    // The choice is held until the notes are drawn, so the whole section shows one release even in
    // the frame where the state changes.
    const Offer offer = offer_row(p, release, "Download and install", app.updates_in_place);
    release_notes_area(p, release);
    if (offer.install) start_update_install(app);
    else if (offer.skip) skip_release(app, "Skipped {}; undo it above");
  } else if (const auto* latest = std::get_if<UpdateUpToDate>(&s)) {
    status_row(p, Tone::Success, "You are on the newest release",
               fmt::format("{} is the newest published release.", latest->tag));
  } else if (const auto* failed = std::get_if<UpdateCheckFailed>(&s)) {
    status_row(p, Tone::Error, "The update check failed", fmt::format("{}. Nothing was changed.", failed->error));
  } else if (const auto* broke = std::get_if<UpdateInstallFailed>(&s)) {
    status_row(p, Tone::Error, "The update did not finish",
               fmt::format("{}. This launcher is still running; your data and built game were not touched. If the "
                           "swap itself failed, logs\\update.log has the details.",
                           broke->error));
  } else if (std::holds_alternative<UpdateInstalling>(s)) {
    status_row(p, Tone::Info, "Downloading the new version\u2026",
               "It is written over this install; the launcher then closes, starts the new build and keeps your data "
               "and built game.");
    ui::space(4);
    spinner(18, p.accent_light);
  }
}

// An absent folder still gets its row, with "not selected yet" in place of the path, so the list
// keeps its shape.
void folder_row(const Palette& p, std::string_view label, const std::optional<fs::path>& folder) {
  ui::Row row(true);
  ui::label(fmt::format("{}:", label), {Family::Proportional, 11.0f, p.text_muted});
  if (folder)
    ui::label(qv::utf8_lossy(folder->string()), {Family::Monospace, 11.0f, p.text});
  else
    ui::label("not selected yet", {Family::Proportional, 11.0f, p.text_muted});
}

}  // namespace

float release_notes_height(float window_height) {
  // Takes 22% of the window height, rounded to the nearest 1/32 point. A height of 1080 gives
  // 237.6, which becomes 7603 / 32 = 237.59375.
  const float share = std::round(window_height * 0.22f * 32.0f) / 32.0f;
  // The limits take over for small and large windows: 720 would give about 158 and is raised to
  // 180, while 2160 would give about 475 and is lowered to 420.
  return std::clamp(share, 180.0f, 420.0f);
}

void overview_update_cards(LauncherApp& app, const Palette& p) {
  // Installing is tested first and returns, so the progress card takes the place of the offer and
  // no second install can be started from here.
  if (std::holds_alternative<UpdateInstalling>(app.update_state)) {
    section_card(p, [&] { update_progress_card(p); });
    ui::space(14);  // 28 in all below the card
    return;
  }
  const auto* available = std::get_if<UpdateAvailable>(&app.update_state);
  if (!available) return;
  // A copy, because available points into app.update_state and would dangle once the calls below
  // assign another state.
  const ReleaseInfo release = available->release;
  Offer offer;
  // The card's body hands its result out through the captured offer, which lets the state change
  // wait until the card is finished.
  section_card(p, [&] { offer = update_available_card(p, release, app.updates_in_place); });
  ui::space(14);  // 28 in all below the card
  if (offer.install) start_update_install(app);
  else if (offer.skip) skip_release(app, "Skipped {}; undo this on About > Updates");
}

void updates_card(LauncherApp& app, const Palette& p) {
  section_card(p, [&] {
    section_caption(p.accent, "Updates");
    ui::space(8);
    key_value_row(p, "This build", LAUNCHER_VERSION);
    update_check_toggle(app, p);
    // An empty string means that no version is skipped, and the row with its undo button is then
    // left out.
    if (!app.config.updates.skipped.empty()) skipped_release_row(app, p);
    ui::space(8);
    update_actions_row(app, p);
    ui::space(8);
    update_state_section(app, p);
  });
}

void update_folders_card(LauncherApp& app, const Palette& p) {
  section_card(p, [&] {
    section_caption(p.accent, "Updates and existing builds");
    ui::space(8);
    ui::label(app.updates_in_place
                  ? "An Tarnwick update replaces the launcher, documentation and engine sources in place. It does not "
                    "delete your settings, saves, mods, fetched tools or built game, and it does not force a rebuild. "
                    "Build reuses what is already there and only regenerates when the engine revision, "
                    "compiler/toolchain or build settings actually changed."
                  : "A new Tarnwick comes from its release page; unpacked over this folder, it keeps your settings, "
                    "saves, mods, fetched tools and built game, and it does not force a rebuild. Build reuses what is "
                    "already there and only regenerates when the engine revision, compiler/toolchain or build "
                    "settings actually changed.",
              {Family::Proportional, 12.0f, p.text_secondary});
    ui::space(5);
    const auto data = data_dir();
    folder_row(p, "Settings, saves, mods and logs", data);
    folder_row(p, "Engine sources and build", locate_engine());
    // The run folder is derived from the data folder, so both are unselected together. The path is
    // shown without a check that it exists.
    folder_row(p, "The game's run folder", data ? std::optional(*data / "play") : std::nullopt);
    ui::space(4);
    warning_card(p, "Keep these folders when moving or backing up the launcher. Do not delete them to \"start "
                    "fresh\" unless you intend to lose saves and rebuild the game.");
  });
}

}  // namespace tarnwick
