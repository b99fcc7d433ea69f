#pragma once
// The Controls page (page 8): the pad, its map, pad tuning and the bindings, header included.

#include <string_view>

#include "tarnwick/shell/app.h"
#include "tarnwick/widgets/palette.h"

namespace tarnwick {

void controls_page(LauncherApp& app, const Palette& p);

}  // namespace tarnwick
