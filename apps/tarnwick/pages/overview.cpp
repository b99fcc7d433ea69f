/*
 * Draws the launcher's landing page and works out the figures and texts it shows. overview_page
 * runs from top to bottom: offer and update cards, then the hero and system-check cards in one or
 * two columns, then the quick tiles. A click on a tile or in the hero card is only noted while
 * drawing and acted on once the cards concerned are finished. The tile numbers come from disk
 * through recent_tile_counts, which limits how often tile_counts runs; both keep function-local
 * static state behind their own mutex.
 */
#include "tarnwick/pages/overview.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "qv-platform/folder_watch.h"
#include "tarnwick/cheats/enabled.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/mods/mods.h"
#include "tarnwick/saves/profiles.h"
#include "tarnwick/app/checklist.h"
#include "tarnwick/pages/hero.h"
#include "tarnwick/pages/updates_card.h"
#include "tarnwick/app/sections.h"
#include "tarnwick/widgets/buttons.h"
#include "tarnwick/widgets/cards.h"
#include "tarnwick/widgets/ui.h"

namespace tarnwick {

using ui::Family;
using ui::Wrap;

// A count stays 0 when its folder is not available, so callers cannot tell "no folder" from
// "nothing in it".
TileCounts tile_counts() {
  TileCounts counts;
  if (const auto data = data_dir()) counts.profiles = list_profiles(*data / "save").size();
  if (const auto mods = mods_folder()) {
    // Listing the mods walks every one of them: read again only when something below the folder changed.
    static std::mutex mutex;
    static qv::platform::WatchedFolderValue<size_t> enabled;
    // Held to the end of this block, so the shared watched value is used by one thread at a time,
    // the listing included.
    std::lock_guard lock(mutex);
    counts.mods_enabled = enabled.get(*mods, [](const std::filesystem::path& folder) {
      const auto installed = list_installed_mods(folder);
      return size_t(std::ranges::count_if(installed, [](const InstalledMod& m) { return m.enabled; }));
    });
  }
  // Sums the names, not the files: two files with 3 and 2 enabled names give 5.
  if (const auto cheats = cheats_folder())
    for (const auto& [file, names] : load_enabled_cheats(*cheats)) counts.cheats_on += names.size();
  return counts;
}

// The lock stays held while the counts are read, so a second caller waits and then gets the fresh
// result instead of reading the disk again.
TileCounts recent_tile_counts(std::chrono::steady_clock::time_point now) {
  static std::mutex mutex;
  static std::optional<std::pair<std::chrono::steady_clock::time_point, TileCounts>> cached;
  std::lock_guard lock(mutex);
  // With a value stored at 10.0 s, 10.9 s returns it and 11.0 s reads again. The first comparison
  // covers a `now` earlier than the stored time: its negative difference would otherwise pass as
  // less than a second.
  if (cached && now >= cached->first && now - cached->first < std::chrono::seconds(1)) return cached->second;
  cached.emplace(now, tile_counts());
  return cached->second;
}

// Each tile ties a text and a tone to the page it opens; quick_access_row takes titles and
// visibility from that page.
std::array<QuickTile, 8> quick_tiles(const LauncherApp& app, const TileCounts& counts) {
  ToneText game = game_data_summary(app);
  QuickTile profiles{counts.profiles == 0 ? std::string("No profiles yet")
                                          : fmt::format("{} profile{}", counts.profiles, counts.profiles == 1 ? "" : "s"),
                     Page::Saves, Tone::Info};
  QuickTile mods{counts.mods_enabled == 0 ? std::string("No mods enabled") : fmt::format("{} enabled", counts.mods_enabled),
                 Page::Mods, counts.mods_enabled > 0 ? Tone::Success : Tone::Plain};
  QuickTile cheats{counts.cheats_on == 0 ? std::string("No cheats active") : fmt::format("{} active", counts.cheats_on),
                   Page::Cheats, counts.cheats_on > 0 ? Tone::Info : Tone::Plain};
  // Three states: no report keeps "Open pipeline", a report whose two verification numbers match
  // (120 of 120) gives "Verified", and a report with no verification or unequal numbers (119 of
  // 120) gives "Lifted".
  QuickTile pipeline{"Open pipeline", Page::Recompilation, Tone::Plain};
  if (app.pipeline_report) {
    const auto& v = app.pipeline_report->verification;
    if (v && v->first == v->second) pipeline = {"Verified", Page::Recompilation, Tone::Success};
    else pipeline = {"Lifted", Page::Recompilation, Tone::Info};
  }
  QuickTile tools{"Checking\u2026", Page::Requirements, Tone::Plain};
  // Until a snapshot exists the tile keeps "Checking…", so an unfinished check is not shown as
  // tools missing or ready.
  if (const auto snapshot = dependency_snapshot()) {
    const size_t n = missing_tool_count(*snapshot);
    tools = n > 0 ? QuickTile{fmt::format("{} missing", n), Page::Requirements, Tone::Warning}
                  : QuickTile{"All ready", Page::Requirements, Tone::Success};
  }
  // Moving game.text leaves game.tone intact, so both can be used in the same initializer.
  return {QuickTile{std::move(game.text), Page::GameSetup, game.tone},
          std::move(profiles),
          std::move(mods),
          std::move(cheats),
          QuickTile{app.config.graphics.resolution, Page::Graphics, Tone::Plain},
          QuickTile{fmt::format("{} bindings", app.config.input.bindings.size()), Page::Controls, Tone::Plain},
          std::move(pipeline),
          std::move(tools)};
}

// At 1000 the first column is floor(988 * 0.665) = 657 and the second takes the remaining 1000 -
// 657 - 12 = 331; the 12 is the gap that overview_page gives its row.
OverviewColumns overview_columns(float w) {
  if (w < 900) return {};
  const float first = std::floor((w - 12) * 0.665f);
  return {first, std::max(w - first - 12, 300.0f), true};
}

namespace {

// Rounds to the nearest 1/32: 10.02 becomes 321 / 32 = 10.03125.
float snap(float v) { return std::round(v * 32.0f) / 32.0f; }

// The card offering a build found in another copy of the launcher.
void found_build_card(LauncherApp& app, const Palette& p) {
  // Filled inside the card and handled after it has closed. The caller must have checked
  // app.reuse_offer, which is dereferenced below.
  FoundBuildAnswer answer;
  section_card(p, [&] {
    section_caption(p.accent, "A build is already on this PC");
    ui::space(8);
    ui::label(existing_build_text(*app.reuse_offer), {Family::Proportional, 13.0f, p.text});
    ui::space(4);
    ui::Row row(false);
    const ui::Response use = action_button(p, "Use this build", true, true);
    ui::tooltip(use, "Game Setup > Engine folder can still point at it later");
    const ui::Response later = action_button(p, "Not now", true, false);
    answer = {use.clicked, later.clicked};
  });
  ui::space(14);  // 28 in all below the card
  // Runs on each draw of the card, with both answers false when nothing was clicked; a toast
  // follows only if a notice comes back.
  if (auto notice = answer_found_build(app.reuse_offer, answer, app.config.reuse_dismissed))
    show_toast(app, std::move(notice->text), notice->tone);
}

// Eight tiles (five in the standard interface) across the width; a click opens the tile's page.
void quick_access_row(const std::array<QuickTile, 8>& tiles, const Palette& p, LauncherApp& app) {
  // Points into `tiles`, which outlives this call, so no tile is copied.
  std::vector<const QuickTile*> shown;
  for (const QuickTile& t : tiles)
    if (app.config.interface_mode == InterfaceMode::Advanced || !page_needs_advanced(t.page)) shown.push_back(&t);
  std::optional<Page> opened;
  section_card(p, [&] {
    spaced_label("QUICK ACCESS", 8.5f, p.accent_light, 2.0f);
    ui::space(6);
    constexpr float kGap = 8, kMinTile = 120;
    const float width = ui::avail_width();
    // The last tile has no gap after it, hence the extra kGap: 760 wide gives 768 / 128 = 6 per
    // line, each floor((760 - 40) / 6) = 120. Too little room still gives one per line. The clamp
    // needs at least one shown tile, as its upper bound must not fall below 1.
    const size_t per_line = std::clamp<size_t>(size_t((width + kGap) / (kMinTile + kGap)), 1, shown.size());
    const float tile_w = std::floor((width - kGap * float(per_line - 1)) / float(per_line));
    ui::Row row(true, kGap);
    for (const QuickTile* t : shown) {
      const std::string_view title = page_title(t->page);
      // The page title doubles as the id, so no two tiles may open the same page.
      ui::Response r = ui::allocate(ImVec2(tile_w, 54), ui::Sense::Click, ui::make_id(title));
      ImDrawList* dl = ui::painter();
      const float h = ui::animate(r.id, r.hovered);
      ui::fill_rect(dl, r.rect, 10, mix(p.raised, p.control, h));
      ui::stroke_inside(dl, r.rect, 10, 1.0f, mix(p.border, p.accent, 0.6f * h));
      ui::paint_text(dl, ImVec2(r.rect.Min.x + 12, r.rect.Min.y + 17), Family::Semibold, 10.0f, p.text_muted, title);
      ui::paint_text(dl, ImVec2(r.rect.Min.x + 12, r.rect.Min.y + 36), Family::Semibold, 12.5f,
                     tone_color(p, t->tone), t->value);
      if (r.focused) ui::stroke_outside(dl, ui::grow(r.rect, 2), 12, 1.0f, p.highlight);
      ui::pointing_hand(r);
      ui::record(r, gui::Role::Button, title, gui::Action::Click, true, t->value);
      if (r.clicked) opened = t->page;
    }
  });
  if (opened) app.page = *opened;
}

}  // namespace

void overview_page(LauncherApp& app) {
  const Palette p = palette_for(app.config.theme);
  ui::space(8);
  if (app.reuse_offer) found_build_card(app, p);
  overview_update_cards(app, p);

  const std::vector<ChecklistRow> rows = setup_checklist(app);
  const SetupProgress progress = setup_progress(rows, game_is_built());
  ChecklistAction action;  // filled by the hero card, acted on after the page

  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const float left = window->DC.CursorPos.x;
  // Both edges are rounded before subtracting, so the width tested against 900 is a multiple of
  // 1/32 and carries no tiny float remainder.
  const float w = snap(ui::avail_right()) - snap(left);
  const OverviewColumns cols = overview_columns(w);
  if (cols.side_by_side) {
    // The row and columns end with their scopes: the inner braces close the first column before
    // the second opens.
    ui::Row row(false, 12);
    {
      ui::Column first(cols.first);
      hero_card(app, p, progress.done, progress.total, action);
    }
    {
      ui::Column second(cols.second);
      system_check_card(app, p);
    }
  } else {
    hero_card(app, p, progress.done, progress.total, action);
    ui::space(8);
    system_check_card(app, p);
  }
  ui::space(8);
  quick_access_row(quick_tiles(app, recent_tile_counts(std::chrono::steady_clock::now())), p, app);
  ui::space(8);
  // Runs last, so nothing the action changes in `app` can reach a page that is only half drawn.
  if (action.kind != ChecklistKind::None) checklist_action(app, action.kind, action.target);
}

}  // namespace tarnwick
