#include "tarnwick/shell/page_frame.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "tarnwick/widgets/buttons.h"
#include "tarnwick/pages/overview.h"
#include "tarnwick/pages/requirements_page.h"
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

// A page whose sections belong to a part of the launcher that is not in this build.
void not_yet_section(const Palette& p, Page page) {
  section_card(p, [&] {
    ui::label(page_title(page), {ui::Family::Semibold, 14.0f, p.text});
    ui::space(4);
    ui::label(fmt::format("The {} page is not available in this build yet.", page_title(page)),
              {ui::Family::Proportional, 13.0f, p.text_secondary});
  });
}

}  // namespace

std::string_view page_subtitle(Page page) { return kSubtitles[static_cast<size_t>(page)]; }

PageColumn page_column(float available) {
  const float width = std::min(available - 12.0f, 1120.0f);
  return {width, snap(std::max((available - width) / 2.0f, 0.0f)), std::max(width, 320.0f)};
}

void section_card(const Palette& p, const std::function<void()>& content) {
  ui::FrameStyle style;
  style.fill = mix(p.surface, p.chrome, 0.1f);
  style.stroke = p.border;
  style.radius = 16;
  style.margin_left = style.margin_right = 18;
  style.margin_top = style.margin_bottom = 14;
  style.full_width = true;
  const Color accent = p.accent;
  style.underlay = [accent](ImDrawList* dl, const ImRect& r) {
    for (const ui::Shape& s : card_backdrop(r, accent)) ui::paint(dl, s);
  };
  ui::Frame frame(style);
  content();
  frame.end();
  ui::space(14);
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

void show_page(LauncherApp& app) {
  const Palette p = palette_for(app.config.theme);
  const Page page = app.page;
  if (page == Page::Overview) {
    overview_page(app);
    return;
  }
  if (page != Page::Overview && page != Page::About) {
    const std::string subtitle = page == Page::Appearance
                                     ? fmt::format("{} coordinated schemes. Each preview uses its own palette and "
                                                   "logo colourway; the choice is saved.",
                                                   kThemeCount)
                                     : std::string(page_subtitle(page));
    page_header(p, page_title(page), subtitle);
  }
  if (page == Page::Requirements) {
    draw_requirements_page(app);
    return;
  }
  not_yet_section(p, page);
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
