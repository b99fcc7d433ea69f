#pragma once
// The game log's two cards on the Game Log page, both without heading: the
// log view, and the notice shown while the log is in its own window.

#include <string_view>

#include "tarnwick/shell/app.h"
#include "tarnwick/widgets/palette.h"

namespace tarnwick {

// The log view; filters, follow and the lines of the game's ravk.log.
void log_view_card(const Palette& p, LauncherApp& app);
// "Popped out", "The log is in its own window." and "Bring it back", which clears the flag.
void log_popped_out_notice(const Palette& p, bool& popped_out);

}  // namespace tarnwick
