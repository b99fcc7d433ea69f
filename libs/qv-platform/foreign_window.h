#pragma once
// Another process's top-level window (the game's, found with
// find_game_window): its title, its big and small icons, a picture of its
// client area, and the global state of the one key the launcher listens for
// while it is in the background. Raising it is raise_window (game_process.h).

#include <cstdint>
#include <filesystem>
#include <string_view>

#include <optional>
#include <vector>

#include "qv-core/bytes.h"
#include "qv-core/error.h"
#include "qv-platform/game_process.h"
#include "qv-platform/window.h"

namespace qv::platform {

// Sets the title (UTF-8): SetWindowTextW; _NET_WM_NAME and WM_NAME here.
bool set_window_title(WindowId window, std::string_view title);

struct WindowIconsSet {
  bool big = false;    // 32 x 32
  bool small = false;  // 16 x 16
};
// Loads the .ico at 32 and 16 pixels and gives them to the window as its big
// and small icons (LoadImageW and WM_SETICON; _NET_WM_ICON here, whose
// images are the .ico's own 32 and 16 pixel entries). A size that does not
// load is left out.
WindowIconsSet set_window_icons(WindowId window, const std::filesystem::path& ico);

// The client area with its full rendered content, 4 bytes per pixel (blue,
// green, red, then alpha as the system leaves it), rows from the top:
// PrintWindow into a bitmap read with GetDIBits; XGetImage here.
Result<WindowPixels> capture_client_area(WindowId window);

// Whether F10 is held now, whichever window has the focus (GetAsyncKeyState;
// the server's keymap here). False without a display.
bool f10_key_held();

// One square image of a .ico, as _NET_WM_ICON wants it: 0xAARRGGBB per
// pixel, rows from the top. Only 32-bit uncompressed entries of exactly that
// size are taken (the launcher's own icon is made of those); none otherwise.
std::optional<std::vector<uint32_t>> ico_image_argb(ByteSpan ico, uint32_t size);

}  // namespace qv::platform
