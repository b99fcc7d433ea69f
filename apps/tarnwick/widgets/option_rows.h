#pragma once
// The settings pages' building blocks: the labelled option row with its
// control against the right edge, the section layout that stacks rows under a
// caption with a divider after each, the adaptors from a setting's field to
// its control, and the drawer header of a collapsible card.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "tarnwick/widgets/buttons.h"
#include "tarnwick/widgets/option_list.h"
#include "tarnwick/widgets/ui.h"

namespace tarnwick {

// ---------------------------------------------------------------- rows and sections

// The label (and the help text under it, unless empty) on the left, at least
// 220 wide; `control` draws right to left from the row's right edge.
void option_row(const Palette& p, std::string_view label, std::string_view help, const std::function<void()>& control);
// The section's caption in the accent colour and 8 of space.
void option_section_caption(const Palette& p, std::string_view caption);
// One row of a section: the row, 4 of space, the divider, 8 of space.
void option_section_row(const Palette& p, std::string_view label, std::string_view help,
                        const std::function<void()>& control);

// ---------------------------------------------------------------- adaptors

// The nearest whole number, halves away from zero, saturated to 0..4294967295 (NaN gives 0).
uint32_t saturating_u32(float value);

struct SliderRange {
  float minimum;
  float maximum;
  uint16_t decimals;
  std::string_view suffix;
};
// A slider over a float copy; on a change the field takes the copy rounded.
ui::Response whole_number_slider(const Palette& p, uint32_t& field, const SliderRange& range, std::string_view name);
// The slider over the field itself: the value is stored as the slider leaves it.
ui::Response decimal_slider(const Palette& p, float& field, const SliderRange& range, std::string_view name);
ui::Response toggle_control(const Palette& p, bool& field, std::string_view name);

// ---------------------------------------------------------------- drawers

// A drawer's heading row, 30 high: a click or keyboard activation flips `open`.
ui::Response section_drawer_header(const Palette& p, std::string_view title, std::string_view status, bool& open);
// The rule under an open drawer's header: 8, a line in the border colour at alpha 150, 8.
void drawer_rule(const Palette& p);

}  // namespace tarnwick
