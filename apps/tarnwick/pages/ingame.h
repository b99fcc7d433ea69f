#pragma once
// The in-game menu's content: the tab row, the action row on the running
// game (pause, screenshot, restart, stop), and the tab bodies, of which the
// Display tab edits the display keys of controls.ini that the game reads at
// its next start. Drawn each frame while the menu is open.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "tarnwick/app/app.h"
#include "tarnwick/widgets/palette.h"

namespace tarnwick {

enum class OverlayTab : uint8_t { QuickCheats, CodesAndTables, Display, Controls, SaveStates };
inline constexpr std::array<std::string_view, 5> kOverlayTabLabels = {"Quick cheats", "Codes & tables", "Display",
                                                                      "Controls", "Save states"};

struct WindowModeChoice {
  std::string_view value, label;
};
inline constexpr std::array<WindowModeChoice, 3> kWindowModes = {{{"windowed", "Windowed"},
                                                                  {"borderless", "Borderless full screen"},
                                                                  {"exclusive", "Exclusive full screen"}}};

// The display keys as the Display tab shows them, read from controls.ini.
struct DisplayKeys {
  std::string window_mode;  // "windowed" when absent
  uint32_t render_width = 0, render_height = 0;  // 0 when absent or not a number
  bool fps_counter = false;
};
DisplayKeys read_display_keys(const std::filesystem::path& controls);

// The whole content, under the window's central panel.
void ingame_overlay(LauncherApp& app, const Palette& p);
// Pause or Resume, Screenshot, Restart and Stop on the game `pid`.
void ingame_actions(const Palette& p, LauncherApp& app, uint32_t pid);
// The Display tab's "Window" card.
void ingame_display_tab(LauncherApp& app, const Palette& p, const std::optional<std::filesystem::path>& controls);

}  // namespace tarnwick
