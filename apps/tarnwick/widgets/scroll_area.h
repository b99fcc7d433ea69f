#pragma once
// A vertical scroll area as tall as what it holds, up to a most, then it
// scrolls: popups and panels that fit their content.

#include <functional>
#include <string_view>

#include "tarnwick/widgets/palette.h"

namespace tarnwick::ui {

// Draws `body` in a child area `width` wide with the id `id` (unique in the
// window). The toolkit sizes a child before its content is laid out, so the
// height measured in one frame sizes the next; a change asks for that frame.
void fitted_scroll_area(std::string_view id, float width, float max_height, const std::function<void()>& body);

// Called last inside a scrolling child: where content lies beyond the top or
// bottom edge, that edge fades into `fill` (the colour behind the area) under
// a chevron, so a cut list reads as one that scrolls. Named "More above" and
// "More below" in the access tree.
void scroll_cues(const Palette& p, Color fill);

}  // namespace tarnwick::ui
