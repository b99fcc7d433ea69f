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
#include "tarnwick/shell/app.h"
#include "tarnwick/widgets/palette.h"

namespace tarnwick {

// At most one message a frame: a later one replaces an earlier one.
struct PageMessage {
  std::string text;
  Tone tone = Tone::Plain;
};
using PendingMessage = std::optional<PageMessage>;

struct ModConflict {
  std::string file;               // below romfs, lower-cased, "/" separated
  std::vector<std::string> mods;  // the titles that ship it, in list order
  bool operator==(const ModConflict&) const = default;
};

void mods_page(LauncherApp& app, const Palette& p);

PageMessage install_result_message(std::string_view label, const qv::Result<InstallOutcome>& result);
std::vector<ModConflict> collect_mod_conflicts(std::span<const InstalledMod> mods);

}  // namespace tarnwick
