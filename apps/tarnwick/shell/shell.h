#pragma once
// The launcher window's life: the application object built at start-up, the
// frame drawn every frame, and what happens when the window closes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/error.h"
#include "tarnwick/app/app.h"
#include "tarnwick/gui/image.h"

namespace tarnwick {

// Builds the object: settings (a rejected config.json kept aside as
// config.json.bad), theme, the window switches of `args` (--tour, --page,
// --boot-test, --screenshot, --build-engine), start-up messages, the detect task.
LauncherApp app_new(const std::vector<std::string>& args);
void app_update(LauncherApp& app);
// Cancels every task and saves the settings; nothing in the unattended modes.
void app_on_exit(LauncherApp& app);
// The host hands over the picture the screenshot mode asked for.
void app_deliver_screenshot(LauncherApp& app, const qv::Result<gui::Image>& picture);
// The frame's last parts: the tour's timer and the screenshot mode.
void advance_tour(LauncherApp& app, Clock::time_point now);
void screenshot_frame(LauncherApp& app);

// A page title as --page takes it ("game-setup", any letter case).
std::optional<Page> page_from_switch(std::string_view word);

}  // namespace tarnwick
