#pragma once
// The About page (page 13): its own header, the link tiles, the scrolling
// credits, the Updates, Rich Presence and Storage cards, the build's facts,
// the project's homes and the legal notice.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/diagnostics/project_links.h"
#include "tarnwick/app/app.h"
#include "tarnwick/widgets/palette.h"
#include "tarnwick/widgets/ui.h"

namespace tarnwick {

struct LinkTile {
  std::string_view glyph;
  std::string_view name;
  std::string_view description;
  std::string address;  // also the hover text
  Color accent;
};
// The five tiles, left to right.
std::vector<LinkTile> link_tiles(const Palette& p);

inline constexpr float kTileWidth = 112, kTileHeight = 88, kTileSpacing = 8;
inline constexpr float kTickerMinWidth = 240, kTickerHeight = 54, kTickerGap = 48;

// The ticker's next offset: `offset` moved by 18 points a second (the step cut
// to 0.05 s) unless hovered, wrapped into [0, max(line width, 1) + 48).
float ticker_offset(float offset, float step_seconds, bool hovered, float line_width);

void about_page(LauncherApp& app, const Palette& p);

void about_header(const Palette& p);
void links_card(const Palette& p);
// One tile; a click opens its address.
void link_tile(const Palette& p, const LinkTile& tile);
void credits_card(const Palette& p);
void credits_ticker(const Palette& p);
void build_facts_card(const Palette& p);
void project_card(const Palette& p);
void legal_card(const Palette& p);

}  // namespace tarnwick
