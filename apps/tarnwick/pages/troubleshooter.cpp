#include "tarnwick/pages/troubleshooter.h"

#include "tarnwick/pages/placeholder.h"

namespace tarnwick {

// Not in this build yet: the placeholder says so and draws nothing else.
void troubleshooter_page(LauncherApp&, const Palette& p) { not_available_page(p, Page::Troubleshooter); }

}  // namespace tarnwick
