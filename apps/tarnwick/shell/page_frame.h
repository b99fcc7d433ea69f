#pragma once
// The central area and what floats over the window: the page backdrop, the
// page scroll area with its centred column, the router that draws the
// current page, the section card every inline page is built of, and the
// overlays (confirm modal and toasts).

#include <functional>
#include <string_view>

#include "tarnwick/shell/app.h"
#include "tarnwick/widgets/palette.h"
#include "tarnwick/widgets/ui.h"

namespace tarnwick {

std::string_view page_subtitle(Page page);  // empty for pages without a header line

// The column of the page area `available` points wide: its width and left gap.
struct PageColumn {
  float width, gap, max_width;
};
PageColumn page_column(float available);

void show_page_area(LauncherApp& app);
void show_page(LauncherApp& app);
// Gives the card's rectangle, the space after it not included.
ImRect section_card(const Palette& p, const std::function<void()>& content);
// A section card with an open flag of its own per key, kept in the toolkit's
// memory of the page for the life of the window; `content` draws the heading
// bar (which flips the flag) and, when open, the body.
void section_drawer(const Palette& p, std::string_view key, const std::function<void(bool& open)>& content);

// Confirm modal and toasts, over everything else. Expired toasts leave the list here.
void draw_overlays(LauncherApp& app);

}  // namespace tarnwick
