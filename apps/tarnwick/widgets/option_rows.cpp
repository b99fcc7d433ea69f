/*
 * Builds settings rows in two steps: a maker works out a control's width and height and returns
 * them with a draw function, then option_row places that beside its label and calls the function.
 * The draw functions hold references to the fields they edit and views of texts and lists, so
 * those must outlive the draw. Sliders, toggles and combos change the field during the draw
 * itself. The drawer functions stand apart and draw a collapsible heading and its rule.
 */
#include "tarnwick/widgets/option_rows.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "tarnwick/widgets/cards.h"
#include "tarnwick/widgets/option_list.h"
#include "tarnwick/widgets/tabbing.h"

namespace tarnwick {

using ui::Family;

// ---------------------------------------------------------------- controls

ui::Response option_combo(std::string_view id, std::string& value, std::span<const std::string_view> entries) {
  const std::string label = "##" + std::string(id);
  const ImGuiID combo_id = ImGui::GetID(label.c_str());
  // An accessibility request opens the popup as a click on the face would.
  const bool requested = gui::GuiContext::current().tree().take_request(combo_id);
  // BeginCombo derives its popup's id from the combo's id in this same way, so opening it
  // beforehand makes the popup appear in this frame.
  if (requested) ImGui::OpenPopupEx(ImHashStr("##ComboPopup", 0, combo_id));
  ImGui::SetNextItemWidth(kComboWidth);
  ui::Response list;
  if (ImGui::BeginCombo(label.c_str(), value.c_str())) {
    list = option_list(value, entries);
    ImGui::EndCombo();
  }
  ui::Response box;
  box.rect = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  box.id = combo_id;
  box.hovered = ImGui::IsItemHovered();
  box.focused = ImGui::IsItemFocused();
  if (box.focused) ui::note_focus_shown(ImGui::GetCurrentWindow());
  box.clicked = requested;
  box.changed = list.changed;
  ui::record(box, gui::Role::Button, id, gui::Action::Click, true, value);
  return box;
}

RowControl combo_control(std::string_view id, std::string& value, std::span<const std::string_view> entries) {
  return {kComboWidth, ImGui::GetFrameHeight(), [id, &value, entries] { option_combo(id, value, entries); }};
}

namespace {

constexpr float kButtonGap = 8;

float button_width(std::string_view label) {
  // By the ImGui convention only the part before "##" is shown, so only that is measured:
  // "Open##2" counts as "Open". Without a "##", find gives npos and the whole label counts.
  const std::string_view shown = label.substr(0, label.find("##"));
  return std::ceil(ui::text_size(Family::Semibold, 13.0f, shown).x + 28.0f);
}

}  // namespace

RowControl buttons_control(const Palette& p, std::span<const RowButton> buttons,
                           const std::function<void(size_t)>& pressed) {
  float width = 0;
  for (const RowButton& b : buttons) width += button_width(b.label);
  // Three buttons of 90 take 270 + 16 = 286. The test for an empty list keeps size() - 1 from
  // wrapping round to a huge number.
  width += kButtonGap * float(buttons.empty() ? 0 : buttons.size() - 1);
  return {width, 34, [&p, buttons, pressed] {
            ui::Row row(false, kButtonGap);
            for (size_t i = 0; i < buttons.size(); ++i) {
              const ui::Response r = action_button(p, buttons[i].label, buttons[i].enabled, false);
              if (!buttons[i].hover.empty()) ui::tooltip(r, buttons[i].hover);
              // Runs in the middle of the loop, so the callback must leave the storage behind
              // `buttons` alone.
              if (r.clicked) pressed(i);
            }
          }};
}

RowControl text_control(const Palette& p, std::string_view text, Family family, float size) {
  const ImVec2 s = ui::text_size(family, size, text);
  return {std::ceil(s.x), s.y, [&p, text, family, size] { ui::label(text, {family, size, p.text, ui::Wrap::None}); }};
}

// ---------------------------------------------------------------- rows and sections

void option_row(const Palette& p, std::string_view label, std::string_view help, const RowControl& control) {
  constexpr float kLabelSize = 14.0f, kHelpSize = 12.5f, kHelpGap = 2.0f;
  const ImVec2 top = ImGui::GetCursorScreenPos();
  const float avail = ui::avail_width();
  const float left_w = std::max(avail * 0.5f, 220.0f);
  // Measured with the wrap width and the gap that the column below draws with; if the two differ,
  // the centring is off.
  float left_h = ui::text_size(Family::Semibold, kLabelSize, label, left_w).y;
  if (!help.empty()) left_h += kHelpGap + ui::text_size(Family::Proportional, kHelpSize, help, left_w).y;
  const float row_h = std::max(left_h, control.height);

  ImGui::BeginGroup();
  ImGui::SetCursorScreenPos(ImVec2(top.x, top.y + std::floor((row_h - left_h) / 2)));
  {
    ui::Column left(left_w);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, kHelpGap));
    ui::label(label, {Family::Semibold, kLabelSize, p.text});
    if (!help.empty()) ui::label(help, {Family::Proportional, kHelpSize, p.text_muted});
    ImGui::PopStyleVar();
  }
  // In a narrow window the left part keeps its width and the control goes past it.
  const float x = std::max(top.x + avail - control.width, top.x + left_w);
  // With 300 available and a control 150 wide, x lies 220 from the left edge and the control ends
  // at 370.
  ImGui::SetCursorScreenPos(ImVec2(x, top.y + std::floor((row_h - control.height) / 2)));
  // A group makes further lines of the control start at x instead of at the row's left edge.
  ImGui::BeginGroup();
  control.draw();
  ImGui::EndGroup();
  // Going back to the top and adding a dummy of the full size makes the group cover the whole row,
  // even where label and control fill less.
  ImGui::SetCursorScreenPos(top);
  ImGui::Dummy(ImVec2(avail, row_h));
  ImGui::EndGroup();
}

void option_section_caption(const Palette& p, std::string_view caption) {
  section_caption(p.accent, caption);
  ui::space(8);
}

void option_divider(const Palette& p) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ui::line(ui::painter(), ImVec2(at.x, at.y + 0.5f), ImVec2(at.x + ui::avail_width(), at.y + 0.5f), 1.0f,
           with_alpha(p.border, 120));
  ui::space(1);
}

void option_section_row(const Palette& p, std::string_view label, std::string_view help, const RowControl& control) {
  option_row(p, label, help, control);
  ui::space(4);
  option_divider(p);
  ui::space(8);
}

// ---------------------------------------------------------------- adaptors

uint32_t saturating_u32(float value) {
  // NaN fails each ordered comparison, so this form catches it where value <= 0 would not.
  if (!(value > 0)) return 0;  // negatives and NaN
  // A float cannot hold 4294967295, so the limit is tested in double. The test comes before the
  // cast, which is undefined for values too large for the type. 2.5 gives 3.
  const double r = std::round(double(value));  // halves away from zero
  return r >= 4294967295.0 ? 4294967295u : uint32_t(r);
}

namespace {

// From the range, not the value: every slider row of a card gets the same track.
float slider_width(float value, const SliderRange& range) {
  // The value's own text counts too, so one that prints wider than the range's column still gets
  // room.
  const float column = std::max(slider_value_width(range.minimum, range.maximum, range.decimals, range.suffix),
                                ui::text_size(Family::Monospace, 11.5f,
                                              slider_value_text(value, range.decimals, range.suffix)).x);
  return std::max(kSliderTrackWidth + column + 12, 150.0f);
}

}  // namespace

RowControl whole_number_slider(const Palette& p, uint32_t& field, const SliderRange& range, std::string_view name) {
  const float width = slider_width(float(field), range);
  return {width, 22, [&p, &field, range, name] {
            float copy = float(field);
            ImGui::SetNextItemWidth(kSliderTrackWidth);
            const ui::Response r = labelled_slider(
                {copy, range.minimum, range.maximum, range.decimals, range.suffix, false, true, name}, p);
            // A float holds every whole number exactly only up to 16777216, so writing back just
            // on a change keeps a larger stored value intact.
            if (r.changed) field = saturating_u32(copy);
          }};
}

RowControl decimal_slider(const Palette& p, float& field, const SliderRange& range, std::string_view name) {
  return {slider_width(field, range), 22, [&p, &field, range, name] {
            ImGui::SetNextItemWidth(kSliderTrackWidth);
            labelled_slider({field, range.minimum, range.maximum, range.decimals, range.suffix, false, true, name}, p);
          }};
}

RowControl toggle_control(const Palette& p, bool& field, std::string_view name) {
  return {40, 22, [&p, &field, name] { toggle_switch(p, field, name); }};
}

// ---------------------------------------------------------------- drawers

ui::Response section_drawer_header(const Palette& p, std::string_view title, std::string_view status, bool& open) {
  // The id is made from the title, so headers shown together need different titles.
  ui::Response r = ui::allocate(ImVec2(ui::avail_width(), 30), ui::Sense::Click,
                                ui::make_id(fmt::format("drawer-header-{}", title)));
  ImDrawList* dl = ui::painter();
  const float h = ui::animate(ImHashStr("hover", 0, r.id), r.hovered);
  // The wash reaches alpha 5 at full hover; halfway, 2.5 rounds to 3.
  if (h > 0)
    ui::fill_rect(dl, ui::shrink(r.rect, -5, -5, -2, -2), 10, with_alpha(kWhite, uint8_t(std::lround(5 * h))));
  if (r.focused) ui::stroke_outside(dl, ui::grow(r.rect, 2), 10, 1.0f, p.highlight);
  // The chevron: two strokes pointing right when closed, down when open.
  const float cy = r.rect.GetCenter().y, cx = r.rect.Min.x + 8 + 3;
  const Color chevron = mix(p.text_muted, tone_color(p, Tone::Info), h);
  const ImVec2 right[] = {{cx - 2, cy - 4}, {cx + 2, cy}, {cx - 2, cy + 4}};
  const ImVec2 down[] = {{cx - 4, cy - 2}, {cx, cy + 2}, {cx + 4, cy - 2}};
  ui::polyline(dl, open ? std::span<const ImVec2>(down) : std::span<const ImVec2>(right), 1.6f, chevron);
  ui::paint_text(dl, ImVec2(r.rect.Min.x + 20, cy), Family::Semibold, 13.5f, p.text, title);
  ui::paint_text(dl, ImVec2(r.rect.Max.x, cy), Family::Proportional, 11.5f, p.text_muted, status, ui::Align::Right);
  ui::pointing_hand(r);
  // Recorded before the flip, so the access tree gets the state that was drawn; the caller sees
  // the new one on return.
  ui::record(r, gui::Role::Button, title, gui::Action::Toggle, true, std::string(status), open);
  if (r.clicked) open = !open;
  return r;
}

void drawer_rule(const Palette& p) {
  ui::space(8);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ui::line(ui::painter(), ImVec2(at.x, at.y + 0.5f), ImVec2(at.x + ui::avail_width(), at.y + 0.5f), 1.0f,
           with_alpha(p.border, 150));
  ui::space(1);
  ui::space(8);
}

}  // namespace tarnwick
