#pragma once
// The page bodies the router draws itself, below the page header: the section
// cards of each page in their order with their show rules, the values each
// card's owner is given, and the router's own acts after a card (the detect
// task a Game data choice asks for, a chosen graphics preset, the volume
// comparison of the Audio drawer).

#include "tarnwick/engine/settings_readback.h"
#include "tarnwick/app/app.h"
#include "tarnwick/widgets/palette.h"

namespace tarnwick {

void game_setup_body(LauncherApp& app, const Palette& p);
void recompilation_body(LauncherApp& app, const Palette& p);
// The Graphics page in the standard interface mode.
void standard_graphics_view(LauncherApp& app, const Palette& p);
void audio_body(LauncherApp& app, const Palette& p);
// The same with the engine's settings as read back this frame (null: none).
void audio_sections(LauncherApp& app, const Palette& p, const EngineSettings* engine);
void game_log_body(LauncherApp& app, const Palette& p);

}  // namespace tarnwick
