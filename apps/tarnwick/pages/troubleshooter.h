#pragma once
// The Troubleshooter page (page 11): the start-here lines and the common fixes, header included.

#include <string_view>

#include "tarnwick/shell/app.h"
#include "tarnwick/widgets/palette.h"

namespace tarnwick {

void troubleshooter_page(LauncherApp& app, const Palette& p);

}  // namespace tarnwick
