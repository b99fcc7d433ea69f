#pragma once
// Painted shapes the widgets and pages share: the rounded vertical gradient
// and the backdrop behind page cards.

#include <cstdint>
#include <vector>

#include "tarnwick/widgets/ui.h"

namespace tarnwick {

// A vertical gradient inside a rounded rectangle as one mesh (empty for a
// rectangle under half a point wide or high). Colours are blended on their
// stored bytes.
ui::Mesh paint_gradient_rect(const ImRect& rect, float radius, Color top, Color bottom);

// The two shapes behind a card's content: a faint gradient of `color` and a
// highlight line along the top edge.
std::vector<ui::Shape> card_backdrop(const ImRect& rect, Color color);

// A drop shadow of black at `alpha`, `down` points down, blurred over `blur`
// with no spread, as layers of rounded rectangles that fade outwards.
std::vector<ui::Shape> drop_shadow(const ImRect& rect, float radius, uint8_t alpha, float blur, float down);
// A card's: alpha 105, 10 down, blur 26.
std::vector<ui::Shape> card_shadow(const ImRect& rect, float radius);
// Paints `shadow` only outside `rect`, as a shadow is seen around a box that
// is not opaque (a floating panel), and past the current clip rectangle.
void paint_outside(ImDrawList* dl, const ImRect& rect, const std::vector<ui::Shape>& shadow);

}  // namespace tarnwick
