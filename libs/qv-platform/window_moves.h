#pragma once
// Moving and resizing a top-level window the way a press on its system frame
// would: the window manager takes the pointer and moves or sizes the window
// until the button is released. For windows that draw their own frame.

#include <cstdint>

namespace qv::platform {

// What the press asks for, numbered as the window managers' move-resize
// protocol numbers them.
enum class MoveResize : uint8_t {
  ResizeNorthWest = 0,
  ResizeNorth = 1,
  ResizeNorthEast = 2,
  ResizeEast = 3,
  ResizeSouthEast = 4,
  ResizeSouth = 5,
  ResizeSouthWest = 6,
  ResizeWest = 7,
  Move = 8,
};

// A top-level window: on X the Display* and the Window id; on Windows the HWND in `window`.
struct TopLevelWindow {
  void* display = nullptr;
  uintptr_t window = 0;
};

// Hands the move or resize over, with the pointer at (root_x, root_y) on the
// screen. Our own pointer grab (or mouse capture) is released first, so the
// system sees the press; the caller must count the button as up afterwards,
// since its release goes to the system. False when the system offers no such
// hand-over (an X server without a window manager that supports it): the
// caller then moves or sizes the window itself.
bool system_move_resize(const TopLevelWindow& window, MoveResize what, int root_x, int root_y);

}  // namespace qv::platform
