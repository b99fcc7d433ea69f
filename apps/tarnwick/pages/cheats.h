#pragma once
// The Cheats page (page 4): cheat files and the live cheats on the running game, header included.

#include <string_view>

#include "tarnwick/shell/app.h"
#include "tarnwick/widgets/palette.h"

namespace tarnwick {

void cheats_page(LauncherApp& app, const Palette& p);

}  // namespace tarnwick
