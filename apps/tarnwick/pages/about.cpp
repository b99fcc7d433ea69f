#include "tarnwick/pages/about.h"

#include "tarnwick/pages/about_cards.h"
#include "tarnwick/pages/placeholder.h"
#include "tarnwick/pages/updates_card.h"

namespace tarnwick {

// Not in this build yet: the placeholder says so; the Updates card and the
// launcher settings cards are already there.
void about_page(LauncherApp& app, const Palette& p) {
  not_available_page(p, Page::About);
  updates_card(app, p);
  launcher_settings_cards(app, p);
}

}  // namespace tarnwick
