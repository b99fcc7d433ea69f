/*
 * Draws the About page afresh each frame: about_page stacks the header, the cards and a two-column
 * row from top to bottom. Link tiles are built as data by link_tiles and drawn by link_tile, and
 * their clicks, like the one on the maker's name, go through open_address. The credits line is
 * measured into pieces, moved by ticker_offset and painted in repeated copies. Its offset has to
 * last from frame to frame, so it is kept in Dear ImGui's storage under the ticker's id.
 */
#include "tarnwick/pages/about.h"

// Index: tiles | ticker | cards | the page

#include <algorithm>
#include <cmath>

#include <imgui.h>

#include <fmt/format.h>

#include "qv-core/version.h"
#include "tarnwick/diagnostics/crash.h"
#include "tarnwick/pages/about_cards.h"
#include "tarnwick/pages/updates_card.h"
#include "tarnwick/app/sections.h"
#include "tarnwick/app/services.h"
#include "tarnwick/widgets/cards.h"
#include "tarnwick/widgets/icons.h"
#include "tarnwick/widgets/shapes.h"

namespace tarnwick {

using gui::Family;

namespace {

// Clamps before the cast, because converting a float outside the range of uint8_t is undefined;
// the fraction is dropped, so 8.9 gives 8.
uint8_t alpha_of(float a) { return uint8_t(std::clamp(a, 0.0f, 255.0f)); }

void paragraph(std::string_view text, float size, Color color) { ui::label(text, {Family::Proportional, size, color}); }

// The project's addresses are data of this build; anything else is not opened.
void open_address(std::string_view url) {
  if (url.starts_with("https://")) system_open_url(url);
}

}  // namespace

// ---------------------------------------------------------------- tiles

std::vector<LinkTile> link_tiles(const Palette& p) {
  const ProjectSites& s = kProjectSites;
  return {
      {"\u25C6", "Website", "project site", std::string(s.website), p.accent_light},
      {"GH", "GitHub", "source + releases", project_repository(), rgb(0xE2E8F0)},
      {"GL", "GitLab", "mirror", std::string(s.gitlab), rgb(0xFC6D26)},
      {s.mirror_glyph, s.mirror_name, "mirror", std::string(s.mirror), rgb(0x8460FF)},
      {"\u2197", "Fallback", "if the domain is blocked", std::string(s.fallback), p.warning},
  };
}

void link_tile(const Palette& p, const LinkTile& tile) {
  // The id comes from the name alone, so two tiles with one name would share their click and hover
  // state.
  const ImGuiID id = ui::make_id(fmt::format("link-tile-{}", tile.name));
  const ui::Response r = ui::allocate(ImVec2(kTileWidth, kTileHeight), ui::Sense::Click, id);
  const float h = ui::animate(id, r.hovered);
  ImDrawList* dl = ui::painter();
  const ImVec2 top = r.rect.Min;
  const float cx = r.rect.GetCenter().x;
  const ImRect badge(ImVec2(cx - 25, top.y), ImVec2(cx + 25, top.y + 50));
  // Drawn first so that the badge lies over it and the glow shows around the 4-point rim. At h =
  // 0.04 the alpha would be 0.88, which alpha_of cuts to 0, so the call is skipped up to there.
  if (h > 0.04f) ui::fill_rect(dl, ui::grow(badge, 4), 17, with_alpha(tile.accent, alpha_of(22 * h)));
  ui::fill_rect(dl, badge, 13, p.chrome);
  ui::paint(dl, paint_gradient_rect(ui::grow(badge, -1), 12, with_alpha(tile.accent, alpha_of(20 * h + 42)),
                                    kTransparent));
  ui::stroke_inside(dl, badge, 13, 1, with_alpha(tile.accent, alpha_of(90 * h + 92)));
  ui::paint_text(dl, badge.GetCenter(), Family::Semibold, 13, tile.accent, tile.glyph, ui::Align::Center);
  // Half the measured height turns a top edge into a centre line: the name starts 57 points down
  // the tile, the description 72.
  const float name_size = ui::text_size(Family::Semibold, 11.5f, tile.name).y;
  ui::paint_text(dl, ImVec2(cx, top.y + 57 + name_size / 2), Family::Semibold, 11.5f,
                 h > 0.5f ? p.text : p.text_secondary, tile.name, ui::Align::Center);
  const float line_size = ui::text_size(Family::Proportional, 9.5f, tile.description).y;
  ui::paint_text(dl, ImVec2(cx, top.y + 72 + line_size / 2), Family::Proportional, 9.5f, p.text_muted,
                 tile.description, ui::Align::Center);
  ui::record(r, gui::Role::Link, tile.name, gui::Action::Click, true, tile.address);
  ui::tooltip(r, tile.address);
  ui::pointing_hand(r);
  if (r.clicked) open_address(tile.address);
}

// ---------------------------------------------------------------- ticker

float ticker_offset(float offset, float step_seconds, bool hovered, float line_width) {
  // The cut to 0.05 s limits one frame to 0.9 points, so the line does not leap after a long gap
  // between frames.
  if (!hovered) offset += 18.0f * std::min(step_seconds, 0.05f);
  const float cycle = std::max(line_width, 1.0f) + kTickerGap;
  offset = std::fmod(offset, cycle);
  return offset < 0 ? offset + cycle : offset;
}

namespace {

// One run of text in a single font and colour. `text` is a view, so the characters it points to
// must outlive the piece.
struct TickerPiece {
  std::string_view text;
  Family family;
  float size;
  Color color;
  float width;
};

constexpr std::string_view kSeparator = "     \u25C6     ";

// Lays the credits out as pieces from left to right and sets `width` to their sum, whatever it
// held before. Two rows of which only the first has a name give five pieces: name, gap, role,
// separator, role.
std::vector<TickerPiece> ticker_line(const Palette& p, float& width) {
  std::vector<TickerPiece> line;
  width = 0;
  auto add = [&](std::string_view text, Family family, float size, Color color) {
    const float w = ui::text_size(family, size, text).x;
    line.push_back({text, family, size, color, w});
    width += w;
  };
  bool first = true;
  for (const CreditRow& row : credit_rows()) {
    if (!first) add(kSeparator, Family::Semibold, 10, p.text_muted);
    first = false;
    // A contributor whose handle is not supplied yet shows the role alone.
    if (!row.name.empty()) {
      add(row.name, Family::Semibold, 13.5f, p.text);
      add("  ", Family::Proportional, 13, p.text_secondary);
    }
    add(row.role, Family::Proportional, 13, p.text_secondary);
  }
  return line;
}

}  // namespace

void credits_ticker(const Palette& p) {
  float width = 0;
  const std::vector<TickerPiece> line = ticker_line(p, width);
  const ImGuiID id = ui::make_id("credits-ticker");
  const ui::Response r = ui::allocate(ImVec2(std::max(ui::avail_width(), kTickerMinWidth), kTickerHeight),
                                      ui::Sense::Hover, id);
  // The offset has to outlive this call, so it is read from the window's storage, starting at 0,
  // and written back wrapped.
  ImGuiStorage* memory = ImGui::GetStateStorage();
  const float offset = ticker_offset(memory->GetFloat(id, 0.0f), ImGui::GetIO().DeltaTime, r.hovered, width);
  memory->SetFloat(id, offset);
  // Asks for a new frame about 30 times a second, so the line keeps moving without any input.
  gui::GuiContext::current().request_repaint(std::chrono::milliseconds(33));
  ui::record(r, gui::Role::Image, "Credits", gui::Action::None, true, fmt::format("{:.3f}", offset));
  ui::tooltip(r, "Pause the credits");

  ImDrawList* dl = ui::painter();
  ui::fill_rect(dl, r.rect, 10, p.chrome);
  ui::stroke_inside(dl, r.rect, 10, 1, p.border);
  // Must equal the cycle in ticker_offset: the copies are one cycle apart, so when the offset
  // wraps to 0 the next copy stands where the last one was and no jump shows.
  const float cycle = std::max(width, 1.0f) + kTickerGap;
  const float cy = r.rect.GetCenter().y;
  dl->PushClipRect(ImVec2(r.rect.Min.x + 1, r.rect.Min.y + 1), ImVec2(r.rect.Max.x - 1, r.rect.Max.y - 1), true);
  // With the offset in [0, cycle), copy 0 starts at or left of the box's left edge and copy 1 to
  // the right of it. Copies and pieces wholly outside the box are skipped, but x still advances
  // past a skipped piece.
  for (int k = -1; k <= 2; ++k) {
    float x = r.rect.Min.x - offset + float(k) * cycle;
    if (x + width < r.rect.Min.x || x > r.rect.Max.x) continue;
    for (const TickerPiece& piece : line) {
      if (x + piece.width >= r.rect.Min.x && x <= r.rect.Max.x)
        ui::paint_text(dl, ImVec2(x, cy), piece.family, piece.size, piece.color, piece.text);
      x += piece.width;
    }
  }
  // The fades stay inside the box's outline and its rounded corners, and the
  // outline is drawn over them: square strips over the ends would cut the box off there.
  constexpr float kRadius = 10;
  for (int l = 0; l <= 25; ++l) {
    // The alpha falls from 232 at the edge to 8 at the 26th strip, so the text seems to sink into
    // the box's fill.
    const Color fade = with_alpha(p.chrome, alpha_of((1.0f - float(l) / 26.0f) * 232.0f));
    // Pythagoras on the corner circle gives how far each strip must be shortened at both ends.
    // Strip 0: d = 10 - 1.5 = 8.5 and corner = 10 - sqrt(27.75), about 4.7; from strip 9 on d is 0
    // and the strip has its full height.
    const float d = kRadius - std::min(float(l) + 1.5f, kRadius);  // from the corner circles' centre line
    const float corner = kRadius - std::sqrt(std::max(kRadius * kRadius - d * d, 0.0f));
    const float y0 = r.rect.Min.y + 1 + corner, y1 = r.rect.Max.y - 1 - corner;
    ui::fill_rect(dl, ImRect(ImVec2(r.rect.Min.x + 1 + l, y0), ImVec2(r.rect.Min.x + 2 + l, y1)), 0, fade);
    ui::fill_rect(dl, ImRect(ImVec2(r.rect.Max.x - 2 - l, y0), ImVec2(r.rect.Max.x - 1 - l, y1)), 0, fade);
  }
  dl->PopClipRect();
  ui::stroke_inside(dl, r.rect, kRadius, 1, p.border);
}

// ---------------------------------------------------------------- cards

void about_header(const Palette& p) {
  const float full = ui::avail_width();
  const float art = std::min(460.0f, full);
  // Read once before anything is placed; the three centred lines all measure from it. With 800
  // available the picture is 460 wide and starts 170 further right.
  const float left = ImGui::GetCursorPosX();
  ImGui::SetCursorPosX(left + (full - art) / 2);
  show_image(art, p);
  constexpr std::string_view kLine = "A native PC recompilation of Brasswind: Harrowmere";
  ImGui::SetCursorPosX(left + (full - ui::text_size(Family::Proportional, 15, kLine).x) / 2);
  paragraph(kLine, 15, p.text_secondary);
  const float by = ui::text_size(Family::Proportional, 15, "by ").x;
  const ImVec2 name = ui::text_size(Family::Semibold, 15, "Velkin");
  ImGui::SetCursorPosX(left + (full - by - name.x) / 2);
  // No spacing between the two parts, as the centring above counts only their own widths.
  ui::Row row(false, 0);
  ui::label("by ", {Family::Proportional, 15, p.text_muted});
  const ui::Response r = ui::allocate(name, ui::Sense::Click, ui::make_id("maker-link"));
  ui::paint_text(ui::painter(), ImVec2(r.rect.Min.x, r.rect.GetCenter().y), Family::Semibold, 15, p.accent_light,
                 "Velkin");
  if (r.hovered)
    ui::line(ui::painter(), ImVec2(r.rect.Min.x, r.rect.Max.y), r.rect.Max, 1, p.accent_light);
  ui::record(r, gui::Role::Link, "Velkin", gui::Action::Click, true, std::string(kProjectSites.maker));
  ui::tooltip(r, kProjectSites.maker);
  ui::pointing_hand(r);
  if (r.clicked) open_address(kProjectSites.maker);
}

void links_card(const Palette& p) {
  section_card(p, "Links", [&](std::string_view heading) {
    section_caption(p.accent, heading);
    ui::space(8);
    paragraph("The project site, the source, its mirrors, and a fallback if the domain cannot be reached.", 13,
              p.text_secondary);
    ui::space(8);
    {
      ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(kTileSpacing, kTileSpacing));
      {
        // The inner scope ends the row before PopStyleVar, so the whole row is laid out with the
        // tile spacing.
        ui::Row row(true, kTileSpacing);
        for (const LinkTile& tile : link_tiles(p)) link_tile(p, tile);
      }
      ImGui::PopStyleVar();
    }
    ui::space(4);
    paragraph("Each tile opens in your browser. The mirrors carry the same source and releases, and none of them need "
              "an account.",
              12, p.text_muted);
  });
}

void credits_card(const Palette& p) {
  section_card(p, "Credits", [&](std::string_view heading) {
    section_caption(p.accent, heading);
    ui::space(8);
    paragraph("A project is never one person. This is everyone whose work Tarnwick stands on.", 13, p.text_secondary);
    ui::space(8);
    credits_ticker(p);
    ui::space(4);
    paragraph("Hover over the credit line to pause it.", 11.5f, p.text_muted);
  });
}

void build_facts_card(const Palette& p) {
  section_card(p, "Build", [&](std::string_view heading) {
    section_caption(p.accent, heading);
    ui::space(8);
    key_value_row(p, "Version", qv::kVersion);
    key_value_row(p, "Revision", qv::build_id());
    key_value_row(p, "Target", kBuildTarget);
    key_value_row(p, "Profile", kBuildProfile);
    key_value_row(p, "Runtime", "Tarnwick (in development)");
    key_value_row(p, "Baseline", "ravk-recomp, for play today");
  });
}

void project_card(const Palette& p) {
  section_card(p, "Project", [&](std::string_view heading) {
    section_caption(p.accent, heading);
    ui::space(8);
    paragraph("The source and every release live on GitHub; the other links above are mirrors and a fallback for when "
              "the main site or GitHub is unavailable.",
              13, p.text_secondary);
    ui::space(8);
    key_value_row(p, "Site", address_without_scheme(kProjectSites.website));
    key_value_row(p, "Mirrors", fmt::format("GitHub, GitLab, {}", kProjectSites.mirror_name));
    key_value_row(p, "Fallback", address_host(kProjectSites.fallback));
    ui::space(8);
    paragraph("The tiles at the top of this page open each one in your browser. No account is needed to read the "
              "mirror or the fallback.",
              12.5f, p.text_muted);
  });
}

void legal_card(const Palette& p) {
  section_card(p, "Legal", [&](std::string_view heading) {
    section_caption(p.accent, heading);
    ui::space(8);
    paragraph(legal_notice(), 13, p.text_secondary);
  });
}

// ---------------------------------------------------------------- the page

void about_page(LauncherApp& app, const Palette& p) {
  ui::space(20);
  about_header(p);
  ui::space(20);
  links_card(p);
  credits_card(p);
  updates_card(app, p);
  launcher_settings_cards(app, p);
  {
    // Measured before the row starts, while the full width is available: 814 gives two columns of
    // 400 with the 14-point gap.
    const float half = (ui::avail_width() - 14) / 2;
    ui::Row row(false, 14);
    {
      ui::Column left(half);
      build_facts_card(p);
    }
    {
      ui::Column right(half);
      project_card(p);
    }
  }
  legal_card(p);
}

}  // namespace tarnwick
