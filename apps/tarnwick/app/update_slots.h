#pragma once
// The self-update as the application object drives it: the release check
// and the install started on threads of their own, their slots collected
// once per frame, and the way back to the previous launcher.

#include "tarnwick/app/app.h"

namespace tarnwick {

// A check unless one is in flight or an install runs; the state becomes Checking.
void start_update_check(LauncherApp& app);
// start_update_install (app.h): the Available release, refused while a task other than detect runs.

// Once per frame, first in app_update: takes what the check and the install
// left in their slots. True when a restart is pending: the frame ends there
// (the window has been asked to close).
bool poll_update_slots(LauncherApp& app);

// "Skip this version": the tag is remembered and the state is Idle again.
void skip_release(LauncherApp& app, std::string_view toast_format);
// "Stop skipping it".
void stop_skipping(LauncherApp& app);

// Puts the .old launcher back through the swap script, then asks for the restart.
void restore_previous_launcher(LauncherApp& app);

// Whether the state is Checking or Installing.
bool update_busy(const LauncherApp& app);

}  // namespace tarnwick
