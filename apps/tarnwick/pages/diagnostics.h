#pragma once
// The Diagnostics page (page 10): its tab row and the cards of the chosen tab, header included.

#include <string_view>

#include "tarnwick/shell/app.h"
#include "tarnwick/widgets/palette.h"

namespace tarnwick {

void diagnostics_page(LauncherApp& app, const Palette& p);

}  // namespace tarnwick
