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

// A control of `window` shows the focus ring this frame: it, not the
// window's default action, takes Enter.
void note_focus_shown(ImGuiWindow* window);
// Whether a control under `root` showed the ring this frame or the last. The
// toolkit's focus id can outlive its control (a closed modal's button), and a
// focus no one sees must not swallow Enter.
bool focus_shown_in(const ImGuiWindow* root);

}  // namespace tarnwick::ui
