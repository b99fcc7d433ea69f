#pragma once
// The Troubleshooter's "Start here" card: what a working game needs, one row
// each with its state, a line of detail and the action that fixes it.

#include <filesystem>
#include <optional>
#include <string_view>

#include "tarnwick/app/app.h"
#include "tarnwick/widgets/palette.h"

namespace tarnwick {

// Worked out by the page each frame; borrowed for the frame.
struct ReadinessInputs {
  std::optional<std::filesystem::path> save_folder;  // {data}/save; none without a data folder
  Tone game_files_tone = Tone::Plain;
  std::string_view game_files_detail;
  Tone tools_tone = Tone::Plain;
  std::string_view tools_detail;
  bool game_built = false;
  std::string_view build_detail;
  std::string_view logs_detail;
  std::string_view saves_detail;
};

// Draws the five rows and carries out the action clicked this frame.
void setup_readiness_checklist(std::string_view caption, const Palette& p, LauncherApp& app,
                               const ReadinessInputs& inputs);

}  // namespace tarnwick
