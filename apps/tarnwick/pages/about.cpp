#include "tarnwick/pages/about.h"

#include "tarnwick/pages/about_cards.h"
#include "tarnwick/pages/placeholder.h"

namespace tarnwick {

// Not in this build yet: the placeholder says so and draws nothing else.
void about_page(LauncherApp& app, const Palette& p) {
  not_available_page(p, Page::About);
  launcher_settings_cards(app, p);
}

}  // namespace tarnwick
