#pragma once
// "Updates and existing builds": the card of the self-update work that the
// Requirements page draws between Readiness and Needs attention.

#include "tarnwick/shell/app.h"
#include "tarnwick/widgets/palette.h"

namespace tarnwick {

// Draws its own card, or nothing while the self-update work is not in this build.
void updates_card(LauncherApp& app, const Palette& p);

}  // namespace tarnwick
