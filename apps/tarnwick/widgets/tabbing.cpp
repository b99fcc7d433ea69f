/*
 * Collects the controls drawn in a frame where Tab was pressed and moves the focus when the next
 * frame's first control reports in. One Walk per thread carries the candidates across that frame
 * boundary, so tab_stop must be called in drawing order. A separate pair of functions stamps a
 * root window with the frame in which a focus ring was shown and reads the stamp back.
 */
#include "tarnwick/widgets/tabbing.h"

#include "tarnwick/gui/context.h"

namespace tarnwick::ui {

namespace {

struct Stop {
  ImGuiID id = 0;
  ImGuiWindow* window = nullptr;
  bool text_field = false;
};

// `before` is the stop just ahead of `from` and `after` the one following it; `first` and `last`
// are the ends to wrap to. If `from` is never drawn, `after` stays empty and `before` ends as the
// last stop, so Tab goes to the first and Shift+Tab to the last.
struct Walk {
  int frame = -1;
  bool active = false, back = false, seen_from = false;
  ImGuiID from = 0;
  Stop first, last, before, after;
};
thread_local Walk g_walk;

void move_focus(const Stop& to) {
  ImGuiContext& g = *GImGui;
  if (g.NavWindow != to.window) ImGui::FocusWindow(to.window);  // as a click into that window would
  ImGui::SetFocusID(to.id, to.window);
  g.NavDisableHighlight = false;
  g.NavDisableMouseHover = true;
  if (to.text_field) {
    ImGui::ActivateItem(to.id);  // a field taken by Tab is typed into at once
  } else if (g.ActiveId) {
    ImGui::ClearActiveID();  // the field left behind stops taking keys
  }
}

}  // namespace

void tab_stop(ImGuiID id, ImGuiWindow* window, bool text_field) {
  ImGuiContext& g = *GImGui;
  Walk& w = g_walk;
  // True for the first stop of a frame only: it settles the previous walk, then starts a new one.
  if (w.frame != g.FrameCount) {
    // A walk older than the previous frame is dropped, since its stops may no longer be drawn.
    if (w.active && w.frame == g.FrameCount - 1) {
      // With stops A, B, C and the focus on C, Tab finds no `after` and wraps to A; Shift+Tab from
      // A wraps to C.
      const Stop& to = w.back ? (w.before.id ? w.before : w.last) : (w.after.id ? w.after : w.first);
      if (to.id && to.window) move_focus(to);
    }
    w = Walk{};
    w.frame = g.FrameCount;
    const gui::GuiContext& ui = gui::GuiContext::current();
    // Several Tabs in one frame make one step, and the last of them sets the direction.
    for (const gui::KeyPress& k : ui.key_presses())
      if (k.key == gui::kKeyTab && !(k.mods & (gui::kModControl | gui::kModAlt))) {
        w.active = true;
        w.back = (k.mods & gui::kModShift) != 0;
      }
    if (w.active) {
      w.from = g.ActiveId ? g.ActiveId : g.NavId;  // a field being typed into is where Tab starts
      // Otherwise the toolkit's own tabbing would move the focus as well.
      if (g.NavMoveSubmitted && (g.NavMoveFlags & ImGuiNavMoveFlags_Tabbing)) ImGui::NavMoveRequestCancel();
    }
  }
  if (!w.active || !window || (g.CurrentItemFlags & ImGuiItemFlags_Disabled)) return;
  if (g.NavWindow && window->RootWindow != g.NavWindow->RootWindow) return;  // stays in the focused window
  const Stop here{id, window, text_field};
  if (!w.first.id) w.first = here;
  w.last = here;
  if (id == w.from && w.from) {
    w.seen_from = true;
  } else if (!w.seen_from) {
    w.before = here;
  } else if (!w.after.id) {
    w.after = here;
  }
}

namespace {
const ImGuiID kFocusShownKey = ImHashStr("##tarnwick/focus-shown");
}  // namespace

// Stamped on the root, so a control in a child window counts for the whole window.
void note_focus_shown(ImGuiWindow* window) {
  window->RootWindow->StateStorage.SetInt(kFocusShownKey, GImGui->FrameCount);
}

bool focus_shown_in(const ImGuiWindow* root) {
  // The default of -2 is below FrameCount - 1 even at frame 0, so a window never stamped reads as
  // false.
  return root && root->StateStorage.GetInt(kFocusShownKey, -2) >= GImGui->FrameCount - 1;
}

}  // namespace tarnwick::ui
