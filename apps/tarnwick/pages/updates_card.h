#pragma once
// The self-update as the pages show it: the Overview's offer and progress
// cards, the About page's Updates card with every state and control, and the
// Requirements card that names the folders an update leaves alone.

#include "tarnwick/app/app.h"
#include "tarnwick/widgets/palette.h"

namespace tarnwick {

// The Overview's part: the offer while Available, the progress card while
// Installing, nothing otherwise; each card followed by 28 points.
void overview_update_cards(LauncherApp& app, const Palette& p);

// The About page's "Updates" card, in its own card frame.
void updates_card(LauncherApp& app, const Palette& p);

// The Requirements page's "Updates and existing builds" card.
void update_folders_card(LauncherApp& app, const Palette& p);

// The release notes area's height for a window `window_height` points tall.
float release_notes_height(float window_height);

}  // namespace tarnwick
