/*
 * Draws the launcher's central area: a backdrop, then a scrolling, centred column that holds the
 * current page. show_page_area paints the backdrop into the surrounding window and opens a child
 * window over it; inside, show_page finds the page's row in a static table and calls its draw
 * function. The row depends on the interface mode as well as the page, since Graphics has two.
 * app.drawn_page carries the page from one frame to the next, so that a page change starts at the
 * top.
 */
#include "tarnwick/shell/page_frame.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "tarnwick/pages/about.h"
#include "tarnwick/pages/appearance.h"
#include "tarnwick/pages/cheats.h"
#include "tarnwick/pages/controls.h"
#include "tarnwick/pages/diagnostics.h"
#include "tarnwick/pages/graphics.h"
#include "tarnwick/pages/mods.h"
#include "tarnwick/pages/overview.h"
#include "tarnwick/pages/page_bodies.h"
#include "tarnwick/pages/requirements_page.h"
#include "tarnwick/pages/saves.h"
#include "tarnwick/pages/troubleshooter.h"
#include "tarnwick/widgets/buttons.h"
#include "tarnwick/widgets/cards.h"
#include "tarnwick/widgets/shapes.h"
#include "tarnwick/widgets/ui.h"

namespace tarnwick {

namespace {


// The faint lattice (Arcade only) and the accent halo behind every page.
void paint_backdrop(ImDrawList* dl, const ImRect& area, const Palette& p) {
  // The halo's centre and reach come from the area widened by 28 on both sides; lattice cells
  // still start only inside the area itself.
  const ImRect wide(area.Min.x - 28, area.Min.y, area.Max.x + 28, area.Max.y);
  const float extent = 0.9f * std::max(wide.GetWidth(), wide.GetHeight());
  const ImVec2 centre(wide.Min.x + 0.4f * wide.GetWidth(), wide.Min.y);
  if (p.neon_grid) {
    constexpr float kCell = 44;
    // Columns sit on multiples of 44 in screen coordinates, while rows count from the area's top.
    // With area.Min.x at 100, wide.Min.x is 72 and first_x is 44; 44 and 88 are skipped, and 132
    // is the first column drawn.
    const float first_x = std::floor(wide.Min.x / kCell) * kCell;
    for (float y = area.Min.y; y <= area.Max.y; y += kCell)
      for (float x = first_x; x <= area.Max.x; x += kCell) {
        if (x < area.Min.x) continue;
        const float d = std::hypot(x - centre.x, y - centre.y);
        const float t = 1.0f - std::min(d / extent, 1.0f);
        // Strength falls with the square of t: at half the extent, 0.25 * 13 truncates to alpha 3.
        // From about 0.72 of the extent outwards it truncates to 0 and the cell is skipped.
        const int alpha = std::clamp(int(t * t * 13.0f), 0, 255);
        if (alpha == 0) continue;
        const Color c = with_alpha(p.highlight, uint8_t(alpha));
        ui::line(dl, ImVec2(x, y), ImVec2(x, y + kCell), 1.0f, c);
        ui::line(dl, ImVec2(x, y), ImVec2(x + kCell, y), 1.0f, c);
      }
  }
  const float centre_alpha = p.neon_grid ? 30.0f : 26.0f;
  constexpr int kRings = 10, kSegments = 40;
  ui::Mesh mesh;
  mesh.vertices.push_back({centre, {}, with_alpha(p.accent, uint8_t(centre_alpha))});
  for (int r = 1; r <= kRings; ++r) {
    const float a = float(r) / kRings;
    // Ring 10 has a = 1 and so alpha 0, which lets the halo end without a visible edge. With the
    // lattice on, ring 5 gets 0.25 * 30 = 7.5, rounded to 8.
    const Color c = with_alpha(p.accent, uint8_t(std::lround((1 - a) * (1 - a) * centre_alpha)));
    for (int j = 0; j < kSegments; ++j) {
      const float angle = float(j) / kSegments * 2.0f * std::numbers::pi_v<float>;
      mesh.vertices.push_back({ImVec2(centre.x + std::cos(angle) * extent * 0.75f * a,
                                      centre.y + std::sin(angle) * extent * 0.45f * a),
                               {}, c});
    }
  }
  // Vertex 0 is the centre, so ring r starts at 1 + (r - 1) * 40, matching the push order above.
  // The modulo closes a ring: ring(1, 40) is 1 again, not 41, which belongs to ring 2.
  auto ring = [](int r, int j) { return uint32_t(1 + (r - 1) * kSegments + (j % kSegments)); };
  for (int j = 0; j < kSegments; ++j) mesh.indices.insert(mesh.indices.end(), {0u, ring(1, j), ring(1, j + 1)});
  for (int r = 1; r < kRings; ++r)
    for (int j = 0; j < kSegments; ++j)
      mesh.indices.insert(mesh.indices.end(), {ring(r, j), ring(r + 1, j), ring(r + 1, j + 1), ring(r, j),
                                               ring(r + 1, j + 1), ring(r, j + 1)});
  ui::paint(dl, mesh);
}

}  // namespace

size_t page_route(Page page, InterfaceMode mode) {
  if (page == Page::Graphics && mode == InterfaceMode::Advanced) return kAdvancedGraphicsRoute;
  return static_cast<size_t>(page);
}

// Built on the first call and handed out by mutable reference, so a replaced row stays replaced in
// later frames. A row not set here has no header and an empty draw function.
PageRoutes& page_routes() {
  static PageRoutes routes = [] {
    PageRoutes r;
    auto set = [&](size_t at, bool header, std::function<void(LauncherApp&, const Palette&)> draw) {
      r[at] = {header, std::move(draw)};
    };
    auto page = [&](Page pg, bool header, std::function<void(LauncherApp&, const Palette&)> draw) {
      set(static_cast<size_t>(pg), header, std::move(draw));
    };
    page(Page::Overview, false, [](LauncherApp& app, const Palette&) { overview_page(app); });
    page(Page::GameSetup, true, game_setup_body);
    page(Page::Saves, false, saves_page);
    page(Page::Mods, false, mods_page);
    page(Page::Cheats, false, cheats_page);
    page(Page::Recompilation, true, recompilation_body);
    page(Page::Graphics, true, standard_graphics_view);
    page(Page::Audio, true, audio_body);
    page(Page::Controls, false, controls_page);
    page(Page::Appearance, false, appearance_page);
    page(Page::Diagnostics, false, diagnostics_page);
    page(Page::Troubleshooter, false, troubleshooter_page);
    page(Page::GameLog, true, game_log_body);
    page(Page::About, false, about_page);
    page(Page::Requirements, true, [](LauncherApp& app, const Palette&) { draw_requirements_page(app); });
    set(kAdvancedGraphicsRoute, false, [](LauncherApp& app, const Palette&) { graphics_page(app); });
    return r;
  }();
  return routes;
}

void show_page(LauncherApp& app) {
  const Palette p = palette_for(app.config.theme);
  const Page page = app.page;
  const PageRoute& route = page_routes()[page_route(page, app.config.interface_mode)];
  if (route.header) page_header(p, page_title(page), page_header_subtitle(page));
  // Calling an empty std::function throws, so a row without one draws nothing instead.
  if (route.draw) route.draw(app, p);
}

void show_page_area(LauncherApp& app) {
  const Palette p = palette_for(app.config.theme);
  ImGuiWindow* area = ImGui::GetCurrentWindow();
  // Painted before the child opens. The child has no background of its own, so the backdrop shows
  // through and stays put while the page scrolls.
  paint_backdrop(area->DrawList, area->Rect(), p);

  ImGui::PushID("page-scroll");
  // The title names the child, so pages with different titles keep separate scroll positions. The
  // copy gives c_str() the terminator a string_view does not promise.
  const std::string title(page_title(app.page));
  ImGui::BeginChild(title.c_str(), ImVec2(ui::avail_width(), ImGui::GetContentRegionAvail().y), false,
                    ImGuiWindowFlags_NoBackground);
  if (app.drawn_page != app.page) {
    // The toolkit applies a scroll request on the next frame: draw that one too.
    ImGui::SetScrollY(0);
    gui::GuiContext::current().request_repaint();
  }
  // Recorded before show_page runs: if the page changes app.page while drawing, the two differ in
  // the next frame and the scroll is reset.
  app.drawn_page = app.page;
  // The column is laid out as if the scroll bar were always there, so a page
  // does not shift sideways when its content (a tab, a section) grows past
  // the window or shrinks back.
  float room = ImGui::GetContentRegionAvail().x;
  // ImGui already leaves a visible bar out of the available width, so its size comes off only when
  // there is none: with a bar of 14, a width of 1000 gives 986 either way.
  if (!ImGui::GetCurrentWindow()->ScrollbarY) room -= ImGui::GetStyle().ScrollbarSize;
  const PageColumn col = page_column(room);
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + col.gap);
  const float left = ImGui::GetCursorScreenPos().x;
  // The group makes the shifted cursor the left edge for new lines; without it the second item
  // would fall back to the child's own edge.
  ImGui::BeginGroup();
  ui::push_right_limit(left + col.max_width);
  show_page(app);
  ui::space(30);
  ui::pop_right_limit();
  ImGui::EndGroup();
  ImGui::EndChild();
  ImGui::PopID();
}

}  // namespace tarnwick
