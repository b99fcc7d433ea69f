#pragma once
// The navigation rail: the pages in six collapsible groups, labelled (218
// points) or icons only (58 points), with the brand header and the status line.

#include <array>
#include <span>
#include <string_view>

#include "tarnwick/app/app.h"
#include "tarnwick/widgets/ui.h"

namespace tarnwick {

struct NavGroup {
  std::string_view key;  // as `collapsed` holds it
  std::string_view caption;
  std::span<const Page> pages;
};
std::span<const NavGroup> nav_groups();
std::string_view group_key(Page page);
// The group's pages the interface mode lists, in order.
std::vector<Page> visible_pages(const NavGroup& group, bool advanced);
// "{title}  (Ctrl+{n})" for the first nine pages, else the title.
std::string rail_hover_text(Page page);

inline constexpr float kRailWidth = 218, kRailCompactWidth = 58;
bool rail_compact(float width, bool rail_flag);

// The labelled header's inset and brand column for an available width.
struct RailInset {
  float inset, column;
};
RailInset rail_inset(float available);

// Opens the current page's group once per page change.
void expand_current_group(LauncherApp& app);
// Fills the rail's panel.
void navigation_rail(LauncherApp& app, const Palette& p, bool compact, bool advanced);

}  // namespace tarnwick
