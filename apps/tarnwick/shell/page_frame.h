#pragma once
// The central area and what floats over the window: the page backdrop, the
// page scroll area with its centred column, the router that draws the
// current page, and the overlays (confirm modal and toasts).

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "tarnwick/app/app.h"
#include "tarnwick/app/sections.h"
#include "tarnwick/widgets/palette.h"
#include "tarnwick/widgets/ui.h"

namespace tarnwick {

void show_page_area(LauncherApp& app);
void show_page(LauncherApp& app);
// The router's table: one row per page and one for the Graphics page in the
// advanced interface mode, each with the function that draws it and whether
// the router draws the page header first (the pages routed whole draw their own).
struct PageRoute {
  bool header = false;
  std::function<void(LauncherApp&, const Palette&)> draw;
};
inline constexpr size_t kAdvancedGraphicsRoute = kPageCount;
using PageRoutes = std::array<PageRoute, kPageCount + 1>;
size_t page_route(Page page, InterfaceMode mode);
// The table show_page draws through; tests put recording stubs in its rows.
PageRoutes& page_routes();

// Confirm modal and toasts, over everything else. Expired toasts leave the list here.
void draw_overlays(LauncherApp& app);

}  // namespace tarnwick
