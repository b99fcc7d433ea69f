#pragma once
// The Game Setup drawer "Updating Tarnwick": what a new launcher version keeps,
// and why nothing is rebuilt.

#include <string_view>

#include "tarnwick/app/app.h"
#include "tarnwick/widgets/palette.h"

namespace tarnwick {

// Draws the drawer's heading row (which flips `open`) and, when open, the body.
void update_explainer_drawer(bool& open, const Palette& p, std::string_view heading, std::string_view subheading);

}  // namespace tarnwick
