#pragma once
// The Requirements page: what the build needs, what this PC has and what to
// install next, drawn from the dependency snapshot every frame.

#include <span>
#include <string>
#include <vector>

#include "tarnwick/app/app.h"
#include "tarnwick/toolchain/deps.h"

namespace tarnwick {

// The body below the page header: the checking card until a check has
// finished, then Readiness, the updates card, Needs attention and the drawer
// of every dependency.
void draw_requirements_page(LauncherApp& app);

// What the Readiness card lists for the needed problems of a check.
struct ReadinessLines {
  std::vector<std::string> install;  // Winget and Pip hint texts, each once, in problem order
  std::vector<std::string> notes;    // Manual hint texts and "{name}: {needed_for}" of rows without a hint
  std::vector<std::string> names;    // the problems' display names, in order
};
ReadinessLines readiness_lines(std::span<const DependencyCheck* const> problems);

}  // namespace tarnwick
