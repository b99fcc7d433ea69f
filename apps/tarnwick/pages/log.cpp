#include "tarnwick/pages/log.h"

#include "tarnwick/pages/placeholder.h"

namespace tarnwick {

// Not in this build yet: the placeholder says so and draws nothing else.
void log_view_card(const Palette& p, LauncherApp&) { not_available_section(p, {}, "The game log view"); }

void log_popped_out_notice(const Palette& p, bool&) {
  not_available_section(p, {}, "The popped-out game log");
}

}  // namespace tarnwick
