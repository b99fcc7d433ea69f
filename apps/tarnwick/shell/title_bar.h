#pragma once
// The window's own frame: the resize borders along its edges and the 44-point
// title bar (navigation toggle, brand, page title, GAME/BUILD/TOOLS chips,
// menu buttons, version line, window buttons, and the empty middle that moves
// and maximises the window). The window requests go to the host through the
// frame's viewport commands (gui/viewport.h).

#include <optional>
#include <span>
#include <string>
#include <utility>

#include "tarnwick/gui/viewport.h"
#include "tarnwick/app/app.h"
#include "tarnwick/widgets/ui.h"
#include "tarnwick/app/sections.h"

namespace tarnwick {


// --- resize borders
struct BorderZone {
  gui::ResizeDirection direction;
  gui::Cursor cursor;
};
// The zone of `pointer` on a window `rect` (7 points along each edge; left
// before right, then top and bottom alone), none outside them.
std::optional<BorderZone> border_zone(const ImRect& rect, ImVec2 pointer);
// First step of a frame: the zone's cursor, and a resize on a primary press there.
void window_frame_borders();

// --- chips: word and tone
using ChipWord = std::pair<std::string, Tone>;
ChipWord game_data_status(const LauncherApp& app);
ChipWord build_status(const LauncherApp& app);
ChipWord tools_status();


// --- the bar
inline constexpr float kTitleBarHeight = 44;
// The horizontal span of the drag area on a content rectangle [left, right].
std::pair<float, float> drag_area_span(float left, float right);
// Fills the title bar panel's content rectangle; `width` from screen_width_rounded.
void title_bar(LauncherApp& app, const Palette& p, float width);

// --- its widgets, shared with the rail and the activity hub
enum class WindowButton : uint8_t { Maximize = 0, Restore = 1, Minimize = 2, Close = 4 };
ui::Response window_button(const Palette& p, WindowButton kind, std::string_view tooltip);
// An open polyline with round caps; nothing for a width of 0 or less.
void paint_rounded_line(ImDrawList* dl, std::span<const ImVec2> points, float width, Color color);
ui::Response shell_text_button(const Palette& p, std::string_view caption, std::string_view tooltip);
ui::Response nav_toggle_button(Color title, Color dim, bool collapsed);


}  // namespace tarnwick
