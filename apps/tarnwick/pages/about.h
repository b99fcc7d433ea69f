#pragma once
// The About page (page 13): its own header area, then links, credits, updates and legal.

#include <string_view>

#include "tarnwick/shell/app.h"
#include "tarnwick/widgets/palette.h"

namespace tarnwick {

void about_page(LauncherApp& app, const Palette& p);

}  // namespace tarnwick
