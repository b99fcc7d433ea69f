#pragma once
// Painted shapes the widgets and pages share: the rounded vertical gradient
// and the backdrop behind page cards.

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

// A card's drop shadow: black at alpha 105, 10 down, blurred over 26 with no
// spread, as layers of rounded rectangles that fade outwards.
std::vector<ui::Shape> card_shadow(const ImRect& rect, float radius);

}  // namespace tarnwick
