#include "tarnwick/pages/page_bodies.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "tarnwick/pages/placeholder.h"
#include "tarnwick/shell/page_frame.h"

namespace tarnwick {

void game_setup_body(LauncherApp&, const Palette& p) { not_available_section(p, {}, "The Game Setup page"); }
void recompilation_body(LauncherApp&, const Palette& p) { not_available_section(p, {}, "The Recompilation page"); }
void standard_graphics_view(LauncherApp&, const Palette& p) { not_available_section(p, {}, "The Graphics page"); }
void audio_body(LauncherApp&, const Palette& p) { not_available_section(p, {}, "The Audio page"); }
void game_log_body(LauncherApp&, const Palette& p) { not_available_section(p, {}, "The Game Log page"); }

bool apply_standard_preset(Graphics&, uint8_t) { return false; }

std::string launcher_volume_text(float master) { return fmt::format("{:.2f}", std::clamp(master, 0.0f, 1.0f)); }

std::string engine_master_text(float engine_volume) {
  return fmt::format("Master {:.0f} %", engine_volume * 100.0f);
}

}  // namespace tarnwick
