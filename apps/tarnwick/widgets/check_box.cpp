/*
 * Draws a square and its label as one clickable item. A click flips the caller's bool before
 * anything is painted, so the mark and the recorded state are right in the same frame.
 */
#include "tarnwick/widgets/check_box.h"

#include <fmt/format.h>

namespace tarnwick::ui {

Response check_box(const Palette& p, bool& on, std::string_view label, std::string_view name) {
  // With no "##" find gives npos, and substr then keeps the whole label.
  const std::string_view shown = label.substr(0, label.find("##"));
  constexpr float kBox = 18, kGap = 8, kText = 13;
  // The gap is added only when there is text: a label 40.3 wide gives 41 + 8 = 49, and an item 67
  // wide.
  const float text_w = shown.empty() ? 0 : std::ceil(text_size(Family::Proportional, kText, shown).x) + kGap;
  Response r = allocate(ImVec2(kBox + text_w, 22), Sense::Click, make_id(fmt::format("check-{}", label)));
  if (r.clicked) {
    on = !on;
    r.changed = true;
  }
  ImDrawList* dl = painter();
  const ImRect box(r.rect.Min.x, r.rect.GetCenter().y - kBox / 2, r.rect.Min.x + kBox, r.rect.GetCenter().y + kBox / 2);
  fill_rect(dl, box, 4, on ? p.accent : p.control);
  stroke_inside(dl, box, 4, 1.0f, r.hovered ? p.accent_light : p.border_strong);
  if (on) {
    const ImVec2 mark[] = {{box.Min.x + 4.5f, box.Min.y + 9.5f}, {box.Min.x + 7.5f, box.Min.y + 12.5f},
                           {box.Min.x + 13.5f, box.Min.y + 5.5f}};
    polyline(dl, mark, 2.0f, p.on_accent);
  }
  if (!shown.empty())
    paint_text(dl, ImVec2(box.Max.x + kGap, r.rect.GetCenter().y), Family::Proportional, kText, p.text, shown);
  if (r.focused) stroke_outside(dl, grow(box, 2), 6, 1.5f, p.highlight);
  pointing_hand(r);
  record(r, gui::Role::CheckBox, name.empty() ? shown : name, gui::Action::Toggle, true, on ? "on" : "off", on);
  return r;
}

}  // namespace tarnwick::ui
