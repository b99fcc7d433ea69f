#pragma once
// The Graphics page's "ReShade (optional)" drawer: whether ReShade is
// installed and allowed for the built game, the Load ReShade switch, the
// preset row, and the setup row that starts ReShade's own setup.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwick/app/app.h"
#include "tarnwick/widgets/palette.h"
#include "tarnwick/widgets/services.h"

namespace tarnwick {

struct ReshadeState {
  bool installed = false;
  bool allowed = false;
  bool ini_present = false;
  bool log_present = false;
};
// %ProgramData%\ReShade ("C:\ProgramData" when the variable is not set).
std::filesystem::path reshade_folder();
// Whether ReShadeApps.ini's text lists `game` under Apps (BOM, quotes, slashes and ASCII case aside).
bool reshade_apps_allow(std::string_view apps_ini, const std::filesystem::path& game);
// Read from the disk now.
ReshadeState reshade_state();

std::string_view reshade_header_status(const ReshadeState& s, bool load_reshade);
struct ReshadeParagraph {
  std::string_view text;
  Tone colour;  // Plain stands for the muted text colour
};
ReshadeParagraph reshade_status_paragraph(const ReshadeState& s, bool load_reshade);
// The preset PresetPath= of ReShade.ini's text names, if any: its file name
// without ".ini", as the preset list names it.
std::optional<std::string> current_reshade_preset(std::string_view reshade_ini);

// The first reshade_setup*.exe of Downloads, then Desktop, then the working
// folder, each in listing order.
std::optional<std::filesystem::path> find_reshade_setup();
// "Set up ReShade…": the found program is only run once the file dialog opened
// on it confirms it; cancelling starts nothing.
void run_reshade_setup(LauncherApp& app, WidgetServices& services);

void reshade_setup_section(const Palette& p, LauncherApp& app, WidgetServices& services,
                           const std::optional<std::filesystem::path>& game_folder, bool ini_present, bool log_present);
void reshade_section(const Palette& p, std::string_view title, std::string_view status, bool& load_reshade,
                     const ReshadeState& state, LauncherApp& app, WidgetServices& services);
// The drawer as the Graphics page places it.
void reshade_drawer(LauncherApp& app, const Palette& p);

}  // namespace tarnwick
