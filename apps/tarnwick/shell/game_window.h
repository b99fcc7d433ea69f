#pragma once
// The watch over the running game from the frame function: every 0.7 s it
// looks the game up, gives its window the launcher's icon and a title with
// the frame rate from the game's log, starts Rich Presence and announces the
// start; every frame while the game runs it polls F10 and Back + RB for the
// in-game menu, takes a due capture of the game window and shows the menu's
// own window. The popped-out Game Log window is shown from here as well.
//
// Index: texts and pieces | seams | the step | the windows

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/error.h"
#include "qv-platform/foreign_window.h"
#include "tarnwick/diagnostics/presence.h"
#include "tarnwick/gui/context.h"
#include "tarnwick/app/app.h"
#include "tarnwick/app/game_seams.h"
#include "tarnwick/gui/image.h"

namespace tarnwick {

// ---------------------------------------------------------------- texts and pieces

inline constexpr std::chrono::milliseconds kGameCheckInterval{700};
inline constexpr std::chrono::milliseconds kGameHotkeyRepaint{80};
inline constexpr uint64_t kTitleReadLimit = 1 << 20;  // only the last MiB of new log text is read
inline constexpr std::string_view kIngameMenuTitle = "Tarnwick \u2014 in-game menu";
inline constexpr std::string_view kGameLogWindowTitle = "Tarnwick \u2014 Game Log";
inline constexpr std::string_view kGameStartedToast =
    "Game started: press F10, or Back + RB on a controller, for the Tarnwick menu";
inline constexpr std::string_view kCaptureFailedToast =
    "The game window could not be captured (try windowed or borderless instead of exclusive full screen)";

// "Brasswind: Harrowmere (FPS: --)", or the rate rounded half away from zero.
std::string game_window_title(std::optional<float> fps);
// The number after the last "gfx: fps " (ASCII digits and dots), when it parses.
std::optional<float> last_fps_in(std::string_view text);
// What the log gained since `offset`, at most its last kTitleReadLimit bytes.
// An offset of 0 or past the end moves to the end and reads nothing; none
// when nothing new was read or the log cannot be opened.
std::optional<std::string> read_log_growth(const std::filesystem::path& log, uint64_t& offset);
// A client id Rich Presence can use: trimmed, not empty, ASCII digits only.
std::optional<std::string> presence_client_id(std::string_view configured);
// icon.ico in the data folder holds the embedded icon (written when missing or different).
qv::Result<std::filesystem::path> ensure_data_icon(const std::filesystem::path& data);
// Pictures/Tarnwick under the user folder (USERPROFILE; HOME where that is unset).
std::optional<std::filesystem::path> capture_folder();
// A captured client area as a picture: red and blue swapped, alpha 255;
// none when it has no pixels or every pixel is black.
std::optional<gui::Image> capture_picture(const qv::platform::WindowPixels& pixels);


// ---------------------------------------------------------------- the step

// The whole step of the frame function.
void watch_running_game(LauncherApp& app, gui::GuiContext& ui);
// The launcher's icon for its own windows, from the embedded .ico's images
// (256, 48, 32 and 16 points); empty when they do not decode.
const std::vector<gui::Image>& launcher_window_icons();
// The 0.7 s check alone (watch_running_game runs it when it is due).
void check_running_game(LauncherApp& app);
// Captures the game window into the Pictures folder and toasts the outcome.
void capture_game_window(LauncherApp& app);
// At exit: a game the menu paused runs again, and Rich Presence stops.
void release_running_game(LauncherApp& app);

// ---------------------------------------------------------------- the windows

// The in-game menu window's body; on a close request it only closes the menu.
void ingame_menu_window(LauncherApp& app, bool close_requested);
// The popped-out Game Log window's body; on a close request it brings the log back.
void log_window(LauncherApp& app, bool close_requested);

}  // namespace tarnwick
