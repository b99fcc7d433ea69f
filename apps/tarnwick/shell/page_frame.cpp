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

constexpr std::array<std::string_view, kPageCount> kSubtitles = {
    "",
    "Point Tarnwick at your own copy of the game: a .nx archive, a .nup dump, a .nsp package or a plaintext .xci "
    "game card as it is, or an extracted folder. Nothing here modifies your files.",
    "",
    "",
    "",
    "Decode the game's AArch64 code, recover its functions, emit C, build it natively and verify it against the "
    "reference interpreter.",
    "A few practical presets, with the display and picture controls most players need.",
    "Output and mixing for the native audio backend.",
    "Bind the game's actions to your keyboard and controller.",
    "",  // Appearance: formatted with the number of themes
    "Measurements from the runtime and the recompiler, for troubleshooting and bug reports.",
    "The usual causes, the checks this launcher already runs, and one report to attach when none of it matches.",
    "What the game reports while it runs: warnings, errors and everything else.",
    "",
    "What Tarnwick needs to build and run your game, what this PC already has, and what to install next.",
};

float snap(float v) { return std::round(v * 32.0f) / 32.0f; }

// The faint lattice (Arcade only) and the accent halo behind every page.
void paint_backdrop(ImDrawList* dl, const ImRect& area, const Palette& p) {
  const ImRect wide(area.Min.x - 28, area.Min.y, area.Max.x + 28, area.Max.y);
  const float extent = 0.9f * std::max(wide.GetWidth(), wide.GetHeight());
  const ImVec2 centre(wide.Min.x + 0.4f * wide.GetWidth(), wide.Min.y);
  if (p.neon_grid) {
    constexpr float kCell = 44;
    const float first_x = std::floor(wide.Min.x / kCell) * kCell;
    for (float y = area.Min.y; y <= area.Max.y; y += kCell)
      for (float x = first_x; x <= area.Max.x; x += kCell) {
        if (x < area.Min.x) continue;
        const float d = std::hypot(x - centre.x, y - centre.y);
        const float t = 1.0f - std::min(d / extent, 1.0f);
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
    const Color c = with_alpha(p.accent, uint8_t(std::lround((1 - a) * (1 - a) * centre_alpha)));
    for (int j = 0; j < kSegments; ++j) {
      const float angle = float(j) / kSegments * 2.0f * std::numbers::pi_v<float>;
      mesh.vertices.push_back({ImVec2(centre.x + std::cos(angle) * extent * 0.75f * a,
                                      centre.y + std::sin(angle) * extent * 0.45f * a),
                               {}, c});
    }
  }
  auto ring = [](int r, int j) { return uint32_t(1 + (r - 1) * kSegments + (j % kSegments)); };
  for (int j = 0; j < kSegments; ++j) mesh.indices.insert(mesh.indices.end(), {0u, ring(1, j), ring(1, j + 1)});
  for (int r = 1; r < kRings; ++r)
    for (int j = 0; j < kSegments; ++j)
      mesh.indices.insert(mesh.indices.end(), {ring(r, j), ring(r + 1, j), ring(r + 1, j + 1), ring(r, j),
                                               ring(r + 1, j + 1), ring(r, j + 1)});
  ui::paint(dl, mesh);
}

}  // namespace

std::string_view page_subtitle(Page page) { return kSubtitles[static_cast<size_t>(page)]; }

std::string page_header_subtitle(Page page) {
  if (page == Page::Appearance)
    return fmt::format("{} coordinated schemes. Each preview uses its own palette and logo colourway; the choice "
                       "is saved.",
                       kThemeCount);
  return std::string(page_subtitle(page));
}

PageColumn page_column(float available) {
  const float width = std::min(available - 12.0f, 1120.0f);
  return {width, snap(std::max((available - width) / 2.0f, 0.0f)), std::max(width, 320.0f)};
}

ui::Response section_card(const Palette& p, const std::function<void()>& content) {
  ui::FrameStyle style;
  style.fill = mix(p.surface, p.chrome, 0.1f);
  style.stroke = p.border;
  style.radius = 16;
  style.margin_left = style.margin_right = 18;
  style.margin_top = style.margin_bottom = 14;
  style.full_width = true;
  const Color accent = p.accent;
  style.underlay = [accent](ImDrawList* dl, const ImRect& r) {
    paint_outside(dl, r, card_shadow(r, 16));
    for (const ui::Shape& s : card_backdrop(r, accent)) ui::paint(dl, s);
  };
  ui::Frame frame(style);
  content();
  const ui::Response r = frame.end();
  ui::space(14);
  return r;
}

void section_card(const Palette& p, std::string_view heading, const std::function<void(std::string_view)>& content) {
  // The card's rectangle is known once its content is laid out: the content's
  // own nodes come first in the tree, the card's after them. Each card is an
  // id scope of its own, so that two cards may both have an "Open folder".
  const ui::Response r = section_card(p, [&] {
    ui::IdScope scope(heading.empty() ? std::string_view("card") : heading);
    content(heading);
  });
  ui::record(r, gui::Role::Card, heading, gui::Action::None);
}

void section_drawer(const Palette& p, std::string_view key, const std::function<void(bool& open)>& content) {
  ImGui::PushID("section-drawer");
  const ImGuiID id = ImGui::GetID(key.data(), key.data() + key.size());
  ImGui::PopID();
  ImGuiStorage* memory = ImGui::GetStateStorage();
  bool open = memory->GetBool(id, false);
  section_card(p, [&] { content(open); });
  memory->SetBool(id, open);
}

void section_drawer(const Palette& p, std::string_view key, std::string_view heading, std::string_view subheading,
                    const DrawerContent& content) {
  ImGui::PushID("section-drawer");
  const ImGuiID id = ImGui::GetID(key.data(), key.data() + key.size());
  ImGui::PopID();
  ImGuiStorage* memory = ImGui::GetStateStorage();
  bool open = memory->GetBool(id, false);
  const ui::Response r = section_card(p, [&] { content(open, heading, subheading); });
  ui::record(r, gui::Role::Card, heading, gui::Action::None, true, std::string(subheading), open);
  memory->SetBool(id, open);
}

void drawer_heading_row(const Palette& p, std::string_view heading, std::string_view subheading, bool& open) {
  ui::Response r = ui::allocate(ImVec2(ui::avail_width(), 30), ui::Sense::Click, ui::make_id(heading));
  ImDrawList* dl = ui::painter();
  const float h = ui::animate(ImHashStr("hover", 0, r.id), r.hovered);
  if (h > 0)
    ui::fill_rect(dl, ui::shrink(r.rect, -5, -5, -2, -2), 10, with_alpha(kWhite, uint8_t(std::lround(5 * h))));
  if (r.focused) ui::stroke_outside(dl, ui::grow(r.rect, 2), 10, 1.0f, p.accent_light);
  const Color tip = mix(p.text_muted, tone_color(p, Tone::Info), h);
  const ImVec2 c(r.rect.Min.x + 8 + 3, r.rect.GetCenter().y);
  const std::array<ImVec2, 3> chevron =
      open ? std::array{ImVec2(c.x - 4, c.y - 2), ImVec2(c.x, c.y + 2), ImVec2(c.x + 4, c.y - 2)}
           : std::array{ImVec2(c.x - 2, c.y - 4), ImVec2(c.x + 2, c.y), ImVec2(c.x - 2, c.y + 4)};
  ui::polyline(dl, chevron, 1.6f, tip);
  ui::paint_text(dl, ImVec2(r.rect.Min.x + 20, c.y), ui::Family::Semibold, 13.5f, p.text, heading);
  ui::paint_text(dl, ImVec2(r.rect.Max.x, c.y), ui::Family::Proportional, 11.5f, p.text_muted, subheading,
                 ui::Align::Right);
  ui::pointing_hand(r);
  ui::record(r, gui::Role::Button, heading, gui::Action::Toggle, true, std::string(subheading), open);
  if (r.clicked) open = !open;
}

size_t page_route(Page page, InterfaceMode mode) {
  if (page == Page::Graphics && mode == InterfaceMode::Advanced) return kAdvancedGraphicsRoute;
  return static_cast<size_t>(page);
}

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
  if (route.draw) route.draw(app, p);
}

void show_page_area(LauncherApp& app) {
  const Palette p = palette_for(app.config.theme);
  ImGuiWindow* area = ImGui::GetCurrentWindow();
  paint_backdrop(area->DrawList, area->Rect(), p);

  ImGui::PushID("page-scroll");
  const std::string title(page_title(app.page));
  ImGui::BeginChild(title.c_str(), ImVec2(ui::avail_width(), ImGui::GetContentRegionAvail().y), false,
                    ImGuiWindowFlags_NoBackground);
  if (app.drawn_page != app.page) {
    // The toolkit applies a scroll request on the next frame: draw that one too.
    ImGui::SetScrollY(0);
    gui::GuiContext::current().request_repaint();
  }
  app.drawn_page = app.page;
  const PageColumn col = page_column(ImGui::GetContentRegionAvail().x);
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + col.gap);
  const float left = ImGui::GetCursorScreenPos().x;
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
