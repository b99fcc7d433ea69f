#pragma once
// The Appearance page (page 9): the interface mode and the theme previews, header included.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tarnwick/app/app.h"
#include "tarnwick/widgets/palette.h"

namespace tarnwick {

// The card title of each theme, as the activity line names it ("BW" for Bw).
std::string_view theme_card_title(Theme t);
std::string_view theme_card_description(Theme t);

struct ThemeGrid {
  int columns;
  float card_width;
};
// 3 columns from 880 wide, 2 from 560, else 1; cards never under 240.
ThemeGrid theme_grid(float available_width);

// "Accent  #1A2B3C": the role name, two blanks, the colour's bytes in upper-case hex.
std::string swatch_hover_text(std::string_view role, Color c);

inline constexpr uint8_t kNoThemeChosen = 255;

void interface_mode_buttons(const Palette& p, LauncherApp& app);
void interface_mode_section(const Palette& p, LauncherApp& app);
void theme_row(float spacing, std::span<const Theme> themes, Theme current, float card_width, uint8_t& chosen);
void appearance_page(LauncherApp& app, const Palette& p);

}  // namespace tarnwick
