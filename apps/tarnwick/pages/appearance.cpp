/*
 * Draws the Appearance page: the interface mode switch, then a grid of theme cards, each painted
 * in its own theme's colours. theme_grid picks the columns and the card width, appearance_page
 * cuts the themes into rows, and theme_row passes a clicked card's theme back up through `chosen`.
 * The theme is stored in the config only after the whole grid is drawn, so all cards of a frame
 * agree on which one is current. The interface mode is stored at once, inside its button loop.
 */
#include "tarnwick/pages/appearance.h"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "tarnwick/pages/graphics.h"
#include "tarnwick/app/sections.h"
#include "tarnwick/widgets/buttons.h"
#include "tarnwick/widgets/cards.h"
#include "tarnwick/widgets/icons.h"
#include "tarnwick/widgets/ui.h"

namespace tarnwick {

using ui::Family;

namespace {

struct ThemeCard {
  std::string_view title, description;
};
// Indexed directly by the value of Theme, so the entries must stay in the order of that enum.
constexpr std::array<ThemeCard, kThemeCount> kThemeCards = {{
    {"Velkin", "Velkin: graphite surfaces, signature blue and a silver wordmark"},
    {"Arcade", "Retro arcade: hot pink, arcade yellow and cyan on a violet cabinet, over a neon grid drawn behind "
               "every page"},
    {"BW", "Tactical fantasy: metallic gold, white silver and royal blue"},
    {"Ember", "Forge fire: ember orange and molten gold over oxblood steel"},
    {"Verdant", "Deep forest: emerald and pale gold over moss-black"},
    {"Frost", "Cold steel: glacier blue and ice silver over midnight"},
}};

constexpr float kCardGap = 10, kCardHeight = 226;

void theme_accent_dots(const Palette& t) {
  for (Color c : {t.accent, t.highlight, t.accent_light}) {
    const ui::Response cell = ui::allocate(ImVec2(10, 10), ui::Sense::Hover);
    ui::fill_circle(ui::painter(), cell.rect.GetCenter(), 4, c);
  }
}

void theme_card_header(const Palette& t, Theme theme, bool current, float width) {
  ui::Row row(false);
  ui::label(theme_card_title(theme), {Family::Display, 16.0f, t.text, ui::Wrap::None});
  if (current) tone_badge(t, "Active", Tone::Info);
  // Room for three 10-point dots and the two gaps between them: with a spacing of 8 this is 46. A
  // change to the dots in theme_accent_dots must be made here too.
  row.align_right(3 * 10 + 2 * ImGui::GetStyle().ItemSpacing.x);
  (void)width;
  theme_accent_dots(t);
}

void theme_swatches(const Palette& t, Theme theme) {
  const std::pair<std::string_view, Color> roles[] = {
      {"Background", t.background}, {"Surface", t.surface}, {"Text", t.text}, {"Accent", t.accent},
      {"Highlight", t.highlight}};
  ui::Row row(false);
  for (const auto& [name, colour] : roles) {
    const ui::Response r = ui::allocate(ImVec2(18, 12), ui::Sense::Click,
                                        ui::make_id(fmt::format("swatch-{}-{}", int(theme), name)));
    ui::fill_rect(ui::painter(), r.rect, 3, colour);
    ui::stroke_inside(ui::painter(), r.rect, 3, 1.0f, t.border);
    ui::record(r, gui::Role::Image, fmt::format("{} {}", theme_card_title(theme), name), gui::Action::None);
    ui::tooltip(r, swatch_hover_text(name, colour));
  }
}

// Draws one card; true when it was clicked (its area or its button).
bool theme_card(Theme theme, bool current, float width) {
  const Palette t = palette_for(theme);
  ImGui::PushID(int(theme));
  bool pressed = false;
  ui::FrameStyle style;
  style.fill = t.background;
  style.stroke = current ? t.highlight : t.border;
  style.stroke_width = current ? 1.5f : 1.0f;
  style.radius = 14;
  style.margin_left = style.margin_right = style.margin_top = style.margin_bottom = 12;
  {
    ui::Column cell(width);
    ui::Frame frame(style);
    {
      ui::Column body(width - 24);
      const float top = ImGui::GetCursorScreenPos().y;
      theme_card_header(t, theme, current, width - 24);
      ui::space(3);
      show_image(std::min(154.0f, width - 28), t);
      ui::space(5);
      ui::label(theme_card_description(theme), {Family::Proportional, 10.5f, t.text_secondary});
      ui::space(6);
      theme_swatches(t, theme);
      if (!current) {
        ui::space(6);
        pressed |= action_button(t, fmt::format("Use this scheme##{}", int(theme)), true, false).clicked;
      }
      const float used = ImGui::GetCursorScreenPos().y - top;
      // The current card has no button and could end up shorter, so the body is filled up to
      // max(196, 226 - 24) = 202. Dear ImGui adds one item spacing after the dummy, which is why
      // it is taken off here: 180 used with a spacing of 8 gives a dummy of 14.
      const float min_body = std::max(196.0f, kCardHeight - 24);
      if (used < min_body) ImGui::Dummy(ImVec2(0, min_body - used - ImGui::GetStyle().ItemSpacing.y));
    }
    frame.end();
  }
  // Must come right after the column ends, as it reads the rectangle of the last item. The width
  // is taken from the grid and only the height from what was drawn.
  const ImRect card(ImGui::GetItemRectMin(), ImVec2(ImGui::GetItemRectMin().x + width, ImGui::GetItemRectMax().y));
  ui::Response r;
  r.rect = card;
  r.id = ui::make_id(fmt::format("theme-card-{}", int(theme)));
  bool hovered = false, held = false;
  // Runs last because the card's height is not known earlier. Items submitted before it, such as
  // the button, get the hover first in Dear ImGui. A request waiting in the GUI tree under this id
  // counts as a click as well.
  bool clicked = ImGui::ButtonBehavior(card, r.id, &hovered, &held) ||
                 gui::GuiContext::current().tree().take_request(r.id);
  ui::record(r, gui::Role::Card, theme_card_title(theme), gui::Action::Click, true, std::string(theme_name(theme)),
             current);
  // A click on the theme already in use reports nothing, so it is neither stored nor logged again.
  if (clicked && !current) pressed = true;
  ImGui::PopID();
  return pressed;
}

}  // namespace

std::string_view theme_card_title(Theme t) { return kThemeCards[size_t(t)].title; }
std::string_view theme_card_description(Theme t) { return kThemeCards[size_t(t)].description; }

ThemeGrid theme_grid(float available) {
  const int columns = available >= 880 ? 3 : available >= 560 ? 2 : 1;
  // At 900 this gives 3 columns of (900 - 20) / 3 = 293.3. The floor of 240 takes effect only with
  // one column, since two are at least 275 wide and three at least 286.
  return {columns, std::max((available - float(columns - 1) * kCardGap) / float(columns), 240.0f)};
}

std::string swatch_hover_text(std::string_view role, Color c) {
  return fmt::format("{}  #{:02X}{:02X}{:02X}", role, c.r, c.g, c.b);
}

void interface_mode_buttons(const Palette& p, LauncherApp& app) {
  ui::Row row(false);
  for (InterfaceMode mode : {InterfaceMode::Standard, InterfaceMode::Advanced}) {
    const std::string_view name = mode == InterfaceMode::Standard ? "Standard" : "Advanced";
    const bool current = app.config.interface_mode == mode;
    const bool clicked = action_button(p, name, true, current).clicked;
    if (current) {
      tone_badge(p, "Current", Tone::Info);
      continue;
    }
    if (!clicked) continue;
    app.config.interface_mode = mode;
    // These three pages belong to Advanced mode, so a user standing on one is moved to Overview;
    // other pages stay open.
    if (mode == InterfaceMode::Standard &&
        (app.page == Page::Recompilation || app.page == Page::Diagnostics || app.page == Page::GameLog))
      app.page = Page::Overview;
    log_activity(app, fmt::format("{} mode selected", name), Tone::Plain);
  }
}

void interface_mode_section(const Palette& p, LauncherApp& app) {
  section_caption(p.accent, "Interface");
  ui::space(8);
  ui::label("Choose how much of the launcher you want to see. Both modes use the same installation, settings, saves "
            "and build.",
            {Family::Proportional, 12.0f, p.text_secondary});
  ui::space(7);
  interface_mode_buttons(p, app);
  ui::space(4);
  // Read after the buttons, so the text follows a click in the same frame.
  ui::label(app.config.interface_mode == InterfaceMode::Advanced
                ? "Everything in Standard, plus builds, diagnostics, logs and engine options."
                : "Play, setup, saves, mods and everyday graphics and audio settings.",
            {Family::Proportional, 11.0f, p.text_muted});
  ui::label("Advanced pages are hidden in Standard mode, not removed. Switch back at any time; no setting or "
            "installation data changes.",
            {Family::Proportional, 10.5f, p.text_muted});
}

// `chosen` is written only on a click, so the caller's kNoThemeChosen survives the rows without
// one.
void theme_row(float spacing, std::span<const Theme> themes, Theme current, float card_width, uint8_t& chosen) {
  ui::Row row(false, spacing);
  for (Theme t : themes)
    if (theme_card(t, t == current, card_width)) chosen = uint8_t(t);
}

void appearance_page(LauncherApp& app, const Palette& p) {
  page_header(p, "Appearance", page_header_subtitle(Page::Appearance));
  ui::space(2);
  settings_card(p, [&] { interface_mode_section(p, app); });
  ui::space(6);
  const ThemeGrid grid = theme_grid(ui::avail_width());
  uint8_t chosen = kNoThemeChosen;
  std::vector<Theme> themes;
  for (int i = 0; i < kThemeCount; ++i) themes.push_back(Theme(i));
  for (size_t at = 0; at < themes.size(); at += size_t(grid.columns)) {
    // The last row may be short: five themes in two columns start rows at 0, 2 and 4, and the last
    // holds min(2, 1) = 1.
    const size_t n = std::min(size_t(grid.columns), themes.size() - at);
    theme_row(kCardGap, std::span(themes).subspan(at, n), app.config.theme, grid.card_width, chosen);
    ui::space(10);
  }
  if (chosen != kNoThemeChosen) {
    app.config.theme = Theme(chosen);
    log_activity(app, fmt::format("Theme set to {}", theme_card_title(Theme(chosen))), Tone::Plain);
  }
}

}  // namespace tarnwick
