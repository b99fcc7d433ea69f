#pragma once
// The overview popup: the floating panel under the title bar's right end that
// answers one question at a time (what's new, quick help, game status, build
// status, setup guide), drawn after the page and below the overlays.

#include <optional>
#include <span>
#include <string>

#include "tarnwick/diagnostics/project_links.h"
#include "tarnwick/tasks/outputs.h"
#include "tarnwick/app/app.h"

namespace tarnwick {

// The project's own pages behind the Quick help links, under the repository setting.
inline const std::string kProjectReadme = project_page("#readme");
inline const std::string kProjectIssues = project_page("/issues");

// The first warning or error as "label: detail", cut to 83 characters (at a
// blank within its last 12 bytes) and "…" past 84; "(+n more)" for the rest.
std::optional<std::string> check_problem_summary(std::span<const GameCheck> checks);
// The popup's title and summary line for a kind.
std::pair<std::string, std::string> overview_popup_heading(const LauncherApp& app, OverviewPopup kind);
// The most its scrolling body shows in a client area `height` tall.
float overview_popup_body_height(float height);

// Once per frame after the page: Escape closes it; otherwise the open kind is drawn.
void show_overview_popup(LauncherApp& app);

}  // namespace tarnwick
