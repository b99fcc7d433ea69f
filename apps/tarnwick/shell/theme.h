#pragma once
// The toolkit's own style for each of the six themes: colours of the standard
// widgets in every state, corner radii, spacing and the body text size. The
// page colours are the palette's (widgets/palette.h).

#include <array>

#include "tarnwick/settings/settings.h"
#include "tarnwick/widgets/palette.h"

struct ImGuiStyle;

namespace tarnwick {

// The thirteen style colours of a theme, taken from its palette
// (widgets/palette.h): unmultiplied except where the palette gives
// premultiplied bytes (Velkin's two translucent borders).
struct ThemeColors {
  Color error, warning, link, accent, text, strong, border, quiet_border, surface, raised, faint, deep, panel;
};
const ThemeColors& theme_colors(Theme theme);

// The themed style, built from the toolkit's defaults: the result depends on the theme alone.
ImGuiStyle themed_style(Theme theme);
// Makes the themed style current and the body font the default (UI thread).
void apply_theme(Theme theme);

}  // namespace tarnwick
