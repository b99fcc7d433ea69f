#include "tarnwick/pages/overview.h"

namespace tarnwick {

TileCounts tile_counts() { return {}; }
std::array<QuickTile, 8> quick_tiles(const LauncherApp&, const TileCounts&) { return {}; }
OverviewColumns overview_columns(float) { return {}; }
void overview_page(LauncherApp&) {}

}  // namespace tarnwick
