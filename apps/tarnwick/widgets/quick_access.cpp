/*
 * Draws one chip for each shortcut and, on a click, sets the caller's current page. A chip is
 * sized from its title, then painted, recorded and checked for a click in one pass.
 */
#include "tarnwick/widgets/quick_access.h"

#include <cmath>

#include <fmt/format.h>

#include "tarnwick/widgets/cards.h"
#include "tarnwick/widgets/icons.h"

namespace tarnwick {

namespace {

bool advanced_only(Page page) {
  return page == Page::Recompilation || page == Page::Diagnostics || page == Page::GameLog;
}

}  // namespace

void quick_access_panel(const QuickAccessItems& items, const Palette& p, InterfaceMode mode, Page& current) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6, 6));
  spaced_label("QUICK ACCESS", 8.5f, p.text_muted, 2.0f);
  ui::space(4);
  for (const auto& item : items) {
    // Leaves the loop and not the function, so the style variable pushed above is still popped.
    if (!item) break;
    if (mode == InterfaceMode::Standard && advanced_only(item->page)) continue;
    std::string_view title = page_title(item->page);
    float lw = ui::text_size(ui::Family::Semibold, 10.5f, title).x;
    // The 43 holds the 28 before the title and 15 after it, where the dot sits 10 from the edge. A
    // title 61.2 wide gives 105.
    ui::Response r = ui::allocate(ImVec2(std::ceil(lw + 43), 29), ui::Sense::Click,
                                  ui::make_id(fmt::format("quick-{}", title)));
    // Only the painting is skipped for a chip out of view; its tooltip, record and click still
    // run.
    if (ImGui::IsItemVisible()) {
      ImDrawList* dl = ui::painter();
      float h = ui::animate(ImHashStr("hover", 0, r.id), r.hovered);
      float cy = r.rect.GetCenter().y;
      ui::fill_rect(dl, r.rect, 14, mix(p.raised, p.control, h));
      ui::stroke_inside(dl, r.rect, 14, 1.0f, mix(p.border, with_alpha(p.accent_light, 110), h));
      ImVec2 ic(r.rect.Min.x + 16, cy);
      paint_icon(item->page, dl, ImRect(ic.x - 7.5f, cy - 7.5f, ic.x + 7.5f, cy + 7.5f),
                 lighten(p.accent_light, 0.35f * h));
      ui::paint_text(dl, ImVec2(r.rect.Min.x + 28, cy), ui::Family::Semibold, 10.5f, p.text, title);
      ui::fill_circle(dl, ImVec2(r.rect.Max.x - 10, cy), 2.4f, tone_color(p, item->tone));
      if (r.focused) ui::stroke_outside(dl, ui::grow(r.rect, 1), 15, 1.0f, p.highlight);
      ui::pointing_hand(r);
    }
    ui::tooltip(r, fmt::format("{} \u00b7 {}", title, item->detail));
    ui::record(r, gui::Role::Button, title, gui::Action::Click, true, item->detail, current == item->page);
    // The record above is already made, so this chip is first recorded as current in the next
    // frame.
    if (r.clicked) current = item->page;
  }
  ImGui::PopStyleVar();
}

}  // namespace tarnwick
