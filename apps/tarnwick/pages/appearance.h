#pragma once
// The Appearance page (page 9): the interface mode and the theme previews, header included.

#include <string_view>

#include "tarnwick/shell/app.h"
#include "tarnwick/widgets/palette.h"

namespace tarnwick {

void appearance_page(LauncherApp& app, const Palette& p);

}  // namespace tarnwick
