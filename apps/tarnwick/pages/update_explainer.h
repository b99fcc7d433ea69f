#pragma once
// The Game Setup drawer "Updating Tarnwick": what a new launcher version keeps,
// and why nothing is rebuilt.

#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/app/app.h"
#include "tarnwick/widgets/palette.h"

namespace tarnwick {

// The four numbered paragraphs, with this system's path separator; `in_place`:
// the launcher replaces itself (kUpdatesInPlace), else its first paragraph
// points to the release page.
std::vector<std::string> update_explainer_paragraphs(bool in_place);
// Draws the drawer's heading row (which flips `open`) and, when open, the
// paragraphs and the rows of the data and engine folders that are found.
void update_explainer_drawer(bool& open, const Palette& p, std::string_view heading, std::string_view subheading);

}  // namespace tarnwick
