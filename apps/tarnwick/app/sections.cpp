/*
 * Lays out and draws the frame that page bodies share: subtitles, the centred column, cards and
 * drawers. Both drawer forms and the headed card go through the plain section_card, which paints
 * the frame, runs the caller's content inside it and returns the finished rectangle. A drawer
 * reads its open flag from ImGui's storage, lends it to the content by reference and writes it
 * back afterwards; drawer_heading_row is what flips it on a click.
 */
#include "tarnwick/app/sections.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "tarnwick/gui/context.h"
#include "tarnwick/widgets/buttons.h"
#include "tarnwick/widgets/cards.h"
#include "tarnwick/widgets/shapes.h"
#include "tarnwick/widgets/ui.h"

namespace tarnwick {

namespace {

// Indexed by the Page value, so the entries must stay in the enum's order; a page without a
// subtitle keeps an empty entry, or the later texts would move to the wrong pages.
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

}  // namespace

std::string_view page_subtitle(Page page) { return kSubtitles[static_cast<size_t>(page)]; }

std::string page_header_subtitle(Page page) {
  if (page == Page::Appearance)
    return fmt::format("{} coordinated schemes. Each preview uses its own palette and logo colourway; the choice "
                       "is saved.",
                       kThemeCount);
  return std::string(page_subtitle(page));
}

// Leaves at least 12 points free and stops growing at 1120. An area of 1400 gives width 1120 and
// gap 140; 800 gives 788 and 6. At 300 the width is 288, but max_width stays at its floor of 320.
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
  // Copied so that the underlay stored in the style holds its own colour and no reference to the
  // palette.
  const Color accent = p.accent;
  style.underlay = [accent](ImDrawList* dl, const ImRect& r) {
    paint_outside(dl, r, card_shadow(r, 16));
    for (const ui::Shape& s : card_backdrop(r, accent)) ui::paint(dl, s);
  };
  ui::Frame frame(style);
  content();
  // The rectangle is taken before the 14 points of space are added, so the gap between cards is
  // not part of the card.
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

// The key is hashed inside the "section-drawer" scope, which is popped again before the content
// runs, so the content's own ids are not affected by it. A key not stored yet reads as closed. The
// flag is saved only after the content returns, since that is where it may flip.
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
  // Recorded after the content has run, so the entry carries the flag as the content left it.
  ui::record(r, gui::Role::Card, heading, gui::Action::None, true, std::string(subheading), open);
  memory->SetBool(id, open);
}

void drawer_heading_row(const Palette& p, std::string_view heading, std::string_view subheading, bool& open) {
  ui::Response r = ui::allocate(ImVec2(ui::avail_width(), 30), ui::Sense::Click, ui::make_id(heading));
  ImDrawList* dl = ui::painter();
  const float h = ui::animate(ImHashStr("hover", 0, r.id), r.hovered);
  // The highlight fades in with the hover animation: its alpha is 3 at h = 0.5 and 5 at h = 1.
  if (h > 0)
    ui::fill_rect(dl, ui::shrink(r.rect, -5, -5, -2, -2), 10, with_alpha(kWhite, uint8_t(std::lround(5 * h))));
  if (r.focused) ui::stroke_outside(dl, ui::grow(r.rect, 2), 10, 1.0f, p.accent_light);
  const Color tip = mix(p.text_muted, tone_color(p, Tone::Info), h);
  const ImVec2 c(r.rect.Min.x + 8 + 3, r.rect.GetCenter().y);
  // Screen y grows downwards, so the open shape points down and the closed one points right.
  const std::array<ImVec2, 3> chevron =
      open ? std::array{ImVec2(c.x - 4, c.y - 2), ImVec2(c.x, c.y + 2), ImVec2(c.x + 4, c.y - 2)}
           : std::array{ImVec2(c.x - 2, c.y - 4), ImVec2(c.x + 2, c.y), ImVec2(c.x - 2, c.y + 4)};
  ui::polyline(dl, chevron, 1.6f, tip);
  ui::paint_text(dl, ImVec2(r.rect.Min.x + 20, c.y), ui::Family::Semibold, 13.5f, p.text, heading);
  ui::paint_text(dl, ImVec2(r.rect.Max.x, c.y), ui::Family::Proportional, 11.5f, p.text_muted, subheading,
                 ui::Align::Right);
  ui::pointing_hand(r);
  ui::record(r, gui::Role::Button, heading, gui::Action::Toggle, true, std::string(subheading), open);
  // Flipped last, so the chevron and the record above show the old state for this frame, while a
  // body that the caller draws afterwards already follows the new one.
  if (r.clicked) open = !open;
}


float round_to_32nd(float v) { return std::round(v * 32.0f) / 32.0f; }

// A width of 1280.01 becomes 1280, and 1280.02 becomes 1280.03125.
float screen_width_rounded() {
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  return round_to_32nd(size.x) - round_to_32nd(0.0f);
}

bool escape_pressed() {
  for (const gui::KeyPress& k : gui::GuiContext::current().key_presses())
    if (k.key == gui::kKeyEscape) return true;
  return false;
}

}  // namespace tarnwick
