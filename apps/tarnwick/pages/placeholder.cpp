/*
 * Draws the notice shown in place of an unbuilt section or page; the page form wraps the section
 * form in one card, so both end in the same sentence.
 */
#include "tarnwick/pages/placeholder.h"

#include <fmt/format.h>

#include "tarnwick/app/sections.h"
#include "tarnwick/widgets/cards.h"
#include "tarnwick/widgets/ui.h"

namespace tarnwick {

void not_available_section(const Palette& p, std::string_view heading, std::string_view what) {
  // An empty heading also drops the gap below it.
  if (!heading.empty()) {
    section_caption(p.accent, heading);
    ui::space(8);
  }
  ui::label(fmt::format("{} is not available in this build yet.", what),
            {ui::Family::Proportional, 13.0f, p.text_secondary});
}

void not_available_page(const Palette& p, Page page) {
  if (page != Page::Overview && page != Page::About) page_header(p, page_title(page), page_header_subtitle(page));
  section_card(p, page_title(page), [&](std::string_view heading) {
    not_available_section(p, heading, fmt::format("The {} page", heading));
  });
}

}  // namespace tarnwick
