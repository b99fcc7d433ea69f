#pragma once
// The Saves page (page 2): profiles, slots and the save editor, header included.

#include <string_view>

#include "tarnwick/shell/app.h"
#include "tarnwick/widgets/palette.h"

namespace tarnwick {

void saves_page(LauncherApp& app, const Palette& p);

}  // namespace tarnwick
