#pragma once
// The Mods page (page 3): the installed mods with their patches and code
// mods, the files two mods both ship, profiles, and adding mods from an
// archive, a folder or the mod site (pages/mod_browser.h).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv-core/error.h"
#include "tarnwick/mods/mod_install.h"
#include "tarnwick/mods/mod_listing.h"
#include "tarnwick/app/app.h"
#include "tarnwick/widgets/palette.h"

namespace tarnwick {

// At most one message a frame: a later one replaces an earlier one.
struct PageMessage {
  std::string text;
  Tone tone = Tone::Plain;
};
using PendingMessage = std::optional<PageMessage>;

void mods_page(LauncherApp& app, const Palette& p);

PageMessage install_result_message(std::string_view label, const qv::Result<InstallOutcome>& result);

}  // namespace tarnwick
