#pragma once
// The launcher's controls: the button of every page, the close button, the
// navigation rail's entries and group headers, the switch, the labelled and
// percent sliders, and the slanted progress bar.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tarnwick/widgets/ui.h"

namespace tarnwick {

// A label may end in "##" and more to tell equal labels apart; that part is not shown.
ui::Response action_button(const Palette& p, std::string_view label, bool enabled, bool primary);
// The width `action_button` takes for this label, for keeping a place free.
float action_button_width(std::string_view label, bool primary);
constexpr float action_button_height() { return 34.0f; }
bool close_button(Color rest, Color hover);
ui::Response rail_button(const Palette& p, Page page, bool selected, bool compact);
ui::Response rail_group_header(const Palette& p, std::string_view caption, bool divider, bool marked,
                               bool chevron_down);
// Flips `on` when clicked and marks the response changed.
ui::Response toggle_switch(const Palette& p, bool& on, std::string_view name);

struct SliderOptions {
  float& value;
  float minimum = 0;
  float maximum = 1;
  uint16_t decimals = 0;
  std::string_view suffix;
  bool logarithmic = false;
  bool interactive = true;
  std::string_view name;  // for the accessibility tree
};
ui::Response labelled_slider(const SliderOptions& options, const Palette& p);
// The least width of a slider's value column, and the width it takes for a
// range: the value right of the track is right-aligned in it.
inline constexpr float kSliderValueColumn = 56;
float slider_value_width(float minimum, float maximum, uint16_t decimals, std::string_view suffix);

// A fraction stored as 0..1 shown as a whole percentage from 0 to 50. On a
// change, hands back (setting key, new fraction) for the page to apply.
std::optional<std::pair<std::string, float>> percent_slider(const Palette& p, std::string_view key, float fraction,
                                                            std::string_view name);

// A fraction, or none for an endless animation that keeps frames coming.
void progress_bar(Color track, Color bar, std::optional<float> fraction);

// The value text of a slider: the value with `decimals` decimals, then the suffix.
std::string slider_value_text(float value, uint16_t decimals, std::string_view suffix);

}  // namespace tarnwick
