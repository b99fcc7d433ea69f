#pragma once
// What a frame asks of its window: move it, resize it from an edge, maximise,
// minimise or close it, and which cursor to show. The frame only records the
// requests; the host acts on them once the frame is drawn, so that a press
// handed to the system is never seen half by the widgets.

#include <cstdint>
#include <optional>

namespace tarnwick::gui {

// The order of the toolkit's viewport commands.
enum class ResizeDirection : uint8_t { North, South, East, West, NorthEast, SouthEast, NorthWest, SouthWest };

// The pointer shapes the launcher shows. The diagonals are our own pictures:
// the window system's cursor set in this toolkit version has none.
enum class Cursor : uint8_t { Arrow, Hand, Text, ResizeHorizontal, ResizeVertical, ResizeNwSe, ResizeNeSw };

struct ViewportCommands {
  bool start_drag = false;
  std::optional<ResizeDirection> begin_resize;
  std::optional<bool> maximized;
  std::optional<bool> minimized;
  bool close = false;
  // Set by the frame for this frame only; none leaves the toolkit's own choice.
  std::optional<Cursor> cursor;
  bool any_window_request() const { return start_drag || begin_resize || maximized || minimized || close; }
};

}  // namespace tarnwick::gui
