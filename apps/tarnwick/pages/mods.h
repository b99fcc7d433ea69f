#pragma once
// The Mods page (page 3): installed mods, the online list and patches, header included.

#include <string_view>

#include "tarnwick/shell/app.h"
#include "tarnwick/widgets/palette.h"

namespace tarnwick {

void mods_page(LauncherApp& app, const Palette& p);

}  // namespace tarnwick
