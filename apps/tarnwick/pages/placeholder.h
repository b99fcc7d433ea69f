#pragma once
// What a section or page of a part of the launcher that is not in this build
// shows in its place: its heading and one line saying so, and nothing else,
// so no page ever shows data it does not have.

#include <string_view>

#include "tarnwick/app/app.h"
#include "tarnwick/widgets/palette.h"

namespace tarnwick {

// Inside a card: the heading (when not empty) and "{what} is not available in this build yet.".
void not_available_section(const Palette& p, std::string_view heading, std::string_view what);
// A whole page: its page header (pages 0 and 13 have none), then one card
// "The {title} page is not available in this build yet.".
void not_available_page(const Palette& p, Page page);

}  // namespace tarnwick
