#include "tarnwick/pages/controls.h"

#include "tarnwick/pages/placeholder.h"

namespace tarnwick {

// Not in this build yet: the placeholder says so and draws nothing else.
void controls_page(LauncherApp&, const Palette& p) { not_available_page(p, Page::Controls); }

}  // namespace tarnwick
