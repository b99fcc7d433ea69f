#pragma once
// Page 0, the launcher's home: the offers that need an answer (a build found
// elsewhere on this PC, a launcher update), the hero and system-check cards,
// the quick-access tiles, then the action the hero card asked for.

#include <array>
#include <chrono>
#include <string>

#include "tarnwick/settings/page.h"
#include "tarnwick/app/app.h"
#include "tarnwick/widgets/palette.h"

namespace tarnwick {

struct QuickTile {
  std::string value;
  Page page = Page::Overview;
  Tone tone = Tone::Plain;
  bool operator==(const QuickTile&) const = default;
};

// What the tiles count; gathered from disk and the application each frame.
struct TileCounts {
  size_t profiles = 0;
  size_t mods_enabled = 0;
  size_t cheats_on = 0;
};
TileCounts tile_counts();
// tile_counts at most once a second of `now`: forty mods' manifests read every
// frame would cost the Overview more than all its drawing.
TileCounts recent_tile_counts(std::chrono::steady_clock::time_point now);
// The eight tiles in their order.
std::array<QuickTile, 8> quick_tiles(const LauncherApp& app, const TileCounts& counts);

// The two columns at width `w`: side by side from 900 on (first, second), else stacked (0, 0).
struct OverviewColumns {
  float first = 0, second = 0;
  bool side_by_side = false;
};
OverviewColumns overview_columns(float w);

void overview_page(LauncherApp& app);

}  // namespace tarnwick
