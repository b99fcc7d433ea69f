#include "tarnwick/widgets/option_rows.h"

namespace tarnwick {

void option_row(const Palette&, std::string_view, std::string_view, const std::function<void()>& control) { control(); }
void option_section_caption(const Palette&, std::string_view) {}
void option_section_row(const Palette& p, std::string_view label, std::string_view help,
                        const std::function<void()>& control) {
  option_row(p, label, help, control);
}
uint32_t saturating_u32(float) { return 0; }
ui::Response whole_number_slider(const Palette&, uint32_t&, const SliderRange&, std::string_view) { return {}; }
ui::Response decimal_slider(const Palette&, float&, const SliderRange&, std::string_view) { return {}; }
ui::Response toggle_control(const Palette& p, bool& field, std::string_view name) {
  return toggle_switch(p, field, name);
}
ui::Response section_drawer_header(const Palette&, std::string_view, std::string_view, bool&) { return {}; }
void drawer_rule(const Palette&) {}

}  // namespace tarnwick
