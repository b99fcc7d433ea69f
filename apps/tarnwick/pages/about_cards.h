#pragma once
// The About page's launcher settings: the Discord Rich Presence card and the
// Storage card (where the data lives, and the switch to portable mode).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwick/app/app.h"
#include "tarnwick/widgets/palette.h"
#include "tarnwick/widgets/services.h"

namespace tarnwick {

// The note under the Application ID for the values after this frame's toggle.
std::string_view discord_note(bool enabled, std::string_view client_id);
void discord_settings_section(std::string_view caption, const Palette& p, bool& enabled, std::string& client_id,
                              WidgetServices& services);

// The toast of "Keep everything in this folder" for set_portable_mode's result.
std::string portable_mode_toast(const qv::Result<std::optional<std::filesystem::path>>& result, Tone& tone);
void portable_mode_section(const Palette& p, const std::optional<std::filesystem::path>& launcher, LauncherApp& app);
void storage_section(std::string_view caption, const Palette& p, LauncherApp& app);

// Both cards in their order, 14 apart, as the About page places them.
void launcher_settings_cards(LauncherApp& app, const Palette& p);

}  // namespace tarnwick
