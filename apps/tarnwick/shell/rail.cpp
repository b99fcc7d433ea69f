/*
 * Draws the navigation rail and works out its shape. navigation_rail paints the card, then a
 * labelled or an icons-only header, then the page groups in a scrolling child. Whether it is
 * compact is passed in, so the header's toggle only changes app.config.nav.rail, which
 * rail_compact weighs against the window width. Folded groups are kept by key in
 * app.config.nav.collapsed, edited both by clicks on group headers and by expand_current_group.
 */
#include "tarnwick/shell/rail.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "tarnwick/data/engine_folder.h"
#include "tarnwick/app/checklist.h"
#include "tarnwick/shell/title_bar.h"
#include "tarnwick/widgets/buttons.h"
#include "tarnwick/widgets/cards.h"
#include "tarnwick/widgets/icons.h"
#include "tarnwick/widgets/scroll_area.h"
#include "tarnwick/widgets/shapes.h"
#include "tarnwick/app/sections.h"

namespace tarnwick {

namespace {

using Family = gui::Family;

// The order inside these arrays is the order on screen. NavGroup keeps spans into them, so they
// need static storage.
constexpr Page kHome[] = {Page::Overview};
constexpr Page kGame[] = {Page::GameSetup, Page::Requirements};
constexpr Page kLibrary[] = {Page::Saves, Page::Mods, Page::Cheats};
constexpr Page kRuntime[] = {Page::Recompilation, Page::Graphics, Page::Audio, Page::Controls};
constexpr Page kSystem[] = {Page::Diagnostics, Page::Troubleshooter, Page::GameLog};
constexpr Page kSettings[] = {Page::Appearance, Page::About};
// The keys are what the settings store for folded groups: after a key is changed, an entry saved
// under the old one matches nothing and the group shows open. Captions are only displayed.
constexpr NavGroup kGroups[] = {
    {"home", "Home", kHome},          {"game", "Game", kGame},       {"library", "Library", kLibrary},
    {"runtime", "Runtime", kRuntime}, {"system", "System", kSystem}, {"settings", "Settings", kSettings},
};

bool holds(const std::vector<std::string>& list, std::string_view key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}
// Erases duplicates too, so a key listed twice cannot keep its group folded.
void remove_all(std::vector<std::string>& list, std::string_view key) { std::erase(list, key); }

void card_behind(const Palette& p, const ImRect& r) {
  ImDrawList* dl = ui::painter();
  ui::fill_rect(dl, r, 12, p.raised);
  // One point inside the card, with radius 11 instead of 12, so the tint follows the corners and
  // stays clear of the border stroke.
  ui::paint(dl, paint_gradient_rect(ui::shrink(r, 1, 1, 1, 1), 11, with_alpha(p.accent, 12), kTransparent));
  ui::stroke_inside(dl, r, 12, 1, p.border);
}

void rail_brand(float column, const Palette& p) {
  ui::Column col(column);
  const float image = std::min(column, 100.0f);
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x + (column - image) * 0.5f, ImGui::GetCursorScreenPos().y));
  show_image(image, p);
  ui::space(1);
  // The text has 22 characters and so 21 gaps of 0.8, which text_size is not told about. The 21
  // has to follow any change to the text, or the label sits off centre.
  const float tw = ui::text_size(Family::Semibold, 6.8f, "RECOMPILATION LAUNCHER").x + 0.8f * 21;
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x + std::max(0.0f, (column - tw) * 0.5f),
                                   ImGui::GetCursorScreenPos().y));
  spaced_label("RECOMPILATION LAUNCHER", 6.8f, p.text_muted, 0.8f);
}

void rail_header(LauncherApp& app, float available, const Palette& p) {
  const RailInset in = rail_inset(available);
  ui::Row row;
  ui::space(in.inset);
  rail_brand(in.column, p);
  ui::space(2);
  // The rest of this frame keeps the labelled layout, because `compact` was settled before the
  // click.
  if (nav_toggle_button(p.text, p.text_muted, false).clicked) app.config.nav.rail = true;
}

void rail_header_compact(LauncherApp& app, const Palette& p) {
  const float x = ImGui::GetCursorScreenPos().x, w = ui::avail_width();
  ImGui::SetCursorScreenPos(ImVec2(x + (w - 34) * 0.5f, ImGui::GetCursorScreenPos().y));
  show_image(34, p);
  ui::space(1);
  ImGui::SetCursorScreenPos(ImVec2(x + (w - 28) * 0.5f, ImGui::GetCursorScreenPos().y));
  if (nav_toggle_button(p.text, p.text_muted, true).clicked) app.config.nav.rail = false;
}

void rail_status_line(const LauncherApp& app, const Palette& p) {
  const auto [word, tone] = launcher_status(app);
  ui::Row row;
  ui::space(14);
  status_dot(p, tone);
  ui::label(word, {Family::Semibold, 10, tone_color(p, tone), ui::Wrap::None});
}

void rail_groups(LauncherApp& app, const Palette& p, bool compact, bool advanced) {
  for (const NavGroup& g : kGroups) {
    const std::vector<Page> pages = visible_pages(g, advanced);
    // When the interface mode hides all of a group's pages, its header goes too.
    if (pages.empty()) continue;
    const bool collapsed = holds(app.config.nav.collapsed, g.key);
    // Folding belongs to the labelled rail. Here the visible pages are listed even if their group
    // is folded, and clicks on the header are ignored, so the stored state stays as it was.
    if (compact) {
      ui::space(5);
      rail_group_header(p, g.caption, true, false, false);
      for (Page page : pages)
        if (rail_button(p, page, app.page == page, true).clicked) open_page(app, page);
      continue;
    }
    const bool current_here = std::find(pages.begin(), pages.end(), app.page) != pages.end();
    if (rail_group_header(p, g.caption, false, current_here, !collapsed).clicked) {
      if (collapsed) remove_all(app.config.nav.collapsed, g.key);
      else app.config.nav.collapsed.emplace_back(g.key);
    }
    // `collapsed` was read before the header was drawn, so a click edits the list now and the
    // entries follow in the next frame.
    if (collapsed) continue;
    for (Page page : pages) {
      ui::Response r = rail_button(p, page, app.page == page, false);
      // The entry's own text first, then the shortcut.
      const std::string own = fmt::format("{}  \u00b7  {}", page_title(page), g.caption);
      const std::string rail = rail_hover_text(page);
      // Registered for each entry drawn, hovered or not, with both lines joined; the tooltip below
      // is built only for the hovered one.
      gui::GuiContext::current().tree().set_hover(r.id, {r.rect.Min.x, r.rect.Min.y, r.rect.Max.x, r.rect.Max.y},
                                                  own + "\n" + rail);
      if (r.hovered) {
        // Under the entry's own line in the same tooltip; SetTooltip would replace that line.
        ImGui::BeginTooltip();
        ImGui::TextUnformatted(rail.data(), rail.data() + rail.size());
        ImGui::EndTooltip();
      }
      if (r.clicked) open_page(app, page);
    }
  }
  ui::space(8);
  if (!compact) rail_status_line(app, p);
}

}  // namespace

std::span<const NavGroup> nav_groups() { return kGroups; }

// A page in no group gives an empty view. Otherwise the view points at a literal in kGroups and
// stays valid after the call.
std::string_view group_key(Page page) {
  for (const NavGroup& g : kGroups)
    if (std::find(g.pages.begin(), g.pages.end(), page) != g.pages.end()) return g.key;
  return {};
}

std::vector<Page> visible_pages(const NavGroup& group, bool advanced) {
  std::vector<Page> out;
  for (Page p : group.pages)
    if (advanced || !page_needs_advanced(p)) out.push_back(p);
  return out;
}

std::string rail_hover_text(Page page) {
  const auto n = static_cast<int>(page);
  // The number comes from the Page value, not the place in the rail, so regrouping pages leaves it
  // alone: value 0 gives Ctrl+1 and 8 gives Ctrl+9.
  if (n < 9) return fmt::format("{}  (Ctrl+{})", page_title(page), n + 1);
  return std::string(page_title(page));
}

// Below 1200 the rail is compact whatever the flag says; from 1200 on the flag decides. A narrow
// window does not change the flag, so the player's choice holds again once the window widens.
bool rail_compact(float width, bool rail_flag) { return width < 1200 || rail_flag; }

// The inset gives way before the column: from 152 down to 104 available, it shrinks from 28 to 4
// while the column stays 80. Above that the column grows, so 218 gives 218 - 56 - 16 = 146; below
// it the column shrinks, but not under 24.
RailInset rail_inset(float available) {
  const float p = std::clamp((available - 96) / 2, 4.0f, 28.0f);
  return {round_to_32nd(p), std::max(available - 2 * p - 16, 24.0f)};
}

// Does nothing while the page stays the same, so a group the player folds around the current page
// stays folded. The key is dropped from the settings, so the group remains open after the page is
// left. navigation_rail does not call this; it has to run first for the group to open in the same
// frame.
void expand_current_group(LauncherApp& app) {
  const auto current = static_cast<uint8_t>(app.page);
  if (app.rail_seen_page != 255 && app.rail_seen_page == current) return;
  app.rail_seen_page = current;
  remove_all(app.config.nav.collapsed, group_key(app.page));
}

void navigation_rail(LauncherApp& app, const Palette& p, bool compact, bool advanced) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const ImRect card(origin, ImVec2(ui::avail_right(), window->Rect().Max.y - 4));
  // Painted first, so the header and the list land on top of it.
  card_behind(p, card);
  if (compact) {
    ui::space(5);
    rail_header_compact(app, p);
  } else {
    ui::space(4);
    rail_header(app, ui::avail_width(), p);
    ui::space(5);
    const float y = ImGui::GetCursorScreenPos().y;
    ui::line(ui::painter(), ImVec2(card.Min.x, y), ImVec2(card.Max.x, y), 1, with_alpha(p.border, 150));
    ui::space(3);
  }
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 1));
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // ImGui takes a child height of zero or less as relative to the space left, so the floor of 1
  // keeps a very low window from getting another size.
  const ImVec2 size(card.Max.x - at.x, std::max(card.Max.y - at.y, 1.0f));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, 0);
  ImGui::BeginChild("##rail-groups", size, false, ImGuiWindowFlags_NoBackground);
  // Measured inside the child, where a visible scroll bar is already left out of the width, so
  // entries end before it.
  ui::push_right_limit(ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x);
  rail_groups(app, p, compact, advanced);
  ui::pop_right_limit();
  ui::scroll_cues(p, p.raised);
  ImGui::EndChild();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
}

}  // namespace tarnwick
