#pragma once
// The busy indicator: an arc turning once a second. Drawing it asks for the
// next frame, so a window with a spinner on screen keeps animating.

#include "tarnwick/widgets/ui.h"

namespace tarnwick {

// A `size` x `size` cell with the turning arc in `color`.
ui::Response spinner(float size, Color color);

}  // namespace tarnwick
