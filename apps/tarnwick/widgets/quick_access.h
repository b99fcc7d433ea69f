#pragma once
// The Overview page's row of page shortcuts, headed "QUICK ACCESS".

#include <array>
#include <optional>
#include <string>

#include "tarnwick/widgets/ui.h"

namespace tarnwick {

struct QuickAccessItem {
  std::string detail;
  Page page = Page::Overview;
  Tone tone = Tone::Plain;
};
using QuickAccessItems = std::array<std::optional<QuickAccessItem>, 8>;  // an empty entry ends the list

// Draws inside the wrapping row the Overview page opens; a click makes the
// chip's page current. The Standard mode hides the advanced pages.
void quick_access_panel(const QuickAccessItems& items, const Palette& p, InterfaceMode mode, Page& current);

}  // namespace tarnwick
