#include "tarnwick/pages/updates_card.h"

namespace tarnwick {

void updates_card(LauncherApp&, const Palette&) {}

}  // namespace tarnwick
