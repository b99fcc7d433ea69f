#pragma once
// Tab and Shift+Tab walk the controls of the focused window in the order
// they are drawn, and the focus they land on shows its ring. This toolkit's
// own tabbing reaches text fields alone.

#include <imgui.h>
#include <imgui_internal.h>

namespace tarnwick::ui {

// Every control that takes a click or text says so as it is drawn. The walk
// sees the frame of the key whole, and moves the focus at the first control
// of the next frame, before any control asks whether it has the focus.
void tab_stop(ImGuiID id, ImGuiWindow* window, bool text_field);

}  // namespace tarnwick::ui
