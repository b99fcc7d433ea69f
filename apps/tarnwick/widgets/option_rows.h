#pragma once
// The settings pages' building blocks: the labelled option row with its
// control against the right edge, the section layout that stacks rows under a
// caption with a divider after each, the choice list, the adaptors from a
// setting's field to its control, and the drawer header of a collapsible card.
//
// Index: controls | rows and sections | adaptors | drawers

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "tarnwick/widgets/buttons.h"
#include "tarnwick/widgets/ui.h"

namespace tarnwick {

// ---------------------------------------------------------------- controls

// What a row draws on its right: the size it takes, so the row can set it
// against its right edge and centre it, and the drawing step.
struct RowControl {
  float width = 0;
  float height = 0;
  std::function<void()> draw;
};

inline constexpr float kComboWidth = 200;
// A choice list 200 wide whose face shows `value`, its popup kept under `id`.
// A value that is no entry is listed first, selected, above a separator;
// picking an entry stores its text and marks the response changed.
ui::Response option_combo(std::string_view id, std::string& value, std::span<const std::string_view> entries);
RowControl combo_control(std::string_view id, std::string& value, std::span<const std::string_view> entries);
// Plain-style buttons left to right; a pressed one calls `pressed` with its index.
struct RowButton {
  std::string_view label;
  std::string_view hover;
  bool enabled = true;
};
RowControl buttons_control(const Palette& p, std::span<const RowButton> buttons,
                           const std::function<void(size_t)>& pressed);
// A text in the row label's font and colour.
RowControl text_control(const Palette& p, std::string_view text, ui::Family family, float size);

// ---------------------------------------------------------------- rows and sections

// The label (and the help text under it, unless empty) on the left, at least
// 220 wide; the control against the row's right edge, both centred vertically.
void option_row(const Palette& p, std::string_view label, std::string_view help, const RowControl& control);
// The section's caption in the accent colour and 8 of space.
void option_section_caption(const Palette& p, std::string_view caption);
// One row of a section: the row, 4 of space, the divider, 8 of space.
void option_section_row(const Palette& p, std::string_view label, std::string_view help, const RowControl& control);
// A line across the available width in the border colour at alpha 120.
void option_divider(const Palette& p);

// ---------------------------------------------------------------- adaptors

// The nearest whole number, halves away from zero, saturated to 0..4294967295 (NaN gives 0).
uint32_t saturating_u32(float value);

struct SliderRange {
  float minimum;
  float maximum;
  uint16_t decimals;
  std::string_view suffix;
};
inline constexpr float kSliderTrackWidth = 200;
// A slider over a float copy; on a change the field takes the copy rounded.
RowControl whole_number_slider(const Palette& p, uint32_t& field, const SliderRange& range, std::string_view name);
// The slider over the field itself: the value is stored as the slider leaves it.
RowControl decimal_slider(const Palette& p, float& field, const SliderRange& range, std::string_view name);
RowControl toggle_control(const Palette& p, bool& field, std::string_view name);

// ---------------------------------------------------------------- drawers

// A drawer's heading row, 30 high: a click or keyboard activation flips `open`.
ui::Response section_drawer_header(const Palette& p, std::string_view title, std::string_view status, bool& open);
// The rule under an open drawer's header: 8, a line in the border colour at alpha 150, 8.
void drawer_rule(const Palette& p);

}  // namespace tarnwick
