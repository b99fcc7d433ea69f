#pragma once
// What every page body is built of: its header texts, its centred column, and
// the section cards and drawers its content sits in.

#include <functional>
#include <string>
#include <string_view>

#include "tarnwick/settings/page.h"
#include "tarnwick/widgets/palette.h"
#include "tarnwick/widgets/ui.h"

namespace tarnwick {

std::string_view page_subtitle(Page page);  // empty for pages without a header line
// The page header's subtitle as drawn: Appearance's names the number of themes.
std::string page_header_subtitle(Page page);

// The column of the page area `available` points wide: its width and left gap.
struct PageColumn {
  float width, gap, max_width;
};
PageColumn page_column(float available);
// The standard card around `content`; gives the card's rectangle.
ui::Response section_card(const Palette& p, const std::function<void()>& content);
// The card of one section: `content` gets the heading to draw (empty for a
// card without heading); the access tree records a Card of that name over the
// card's rectangle, so pages are checked card by card.
void section_card(const Palette& p, std::string_view heading, const std::function<void(std::string_view)>& content);
// A section card with an open flag of its own per key, kept in the toolkit's
// memory of the page for the life of the window; `content` draws the heading
// bar (which flips the flag) and, when open, the body.
void section_drawer(const Palette& p, std::string_view key, const std::function<void(bool& open)>& content);
using DrawerContent = std::function<void(bool& open, std::string_view heading, std::string_view subheading)>;
// The same with its heading and subheading handed to the owner's content;
// recorded like a section card under the heading, with the subheading as its
// value and the open flag as its selected state.
void section_drawer(const Palette& p, std::string_view key, std::string_view heading, std::string_view subheading,
                    const DrawerContent& content);
// A drawer's heading row, 30 points high across the card: chevron, heading and
// the subheading at the right; a click or the keyboard flips `open`.
void drawer_heading_row(const Palette& p, std::string_view heading, std::string_view subheading, bool& open);


// An edge rounded to 1/32 point, as every width decision takes it.
float round_to_32nd(float v);
// The window's screen width with each edge rounded to 1/32 point.
float screen_width_rounded();

// Whether this frame's key presses hold Escape.
bool escape_pressed();

}  // namespace tarnwick
