/*
 * Draws a one-line edit field and settles who owns the Enter key. text_field takes a pending
 * access request, draws the input, trims the text to its byte limit and records the result in the
 * tree. The key helpers then read ImGui's focus state, so that a window's default action holds
 * back while a text field or a control with a visible ring in that window has the focus.
 */
#include "tarnwick/widgets/text_field.h"

#include <imgui_stdlib.h>

#include "qv-core/utf8.h"
#include "tarnwick/gui/fonts.h"
#include "tarnwick/widgets/tabbing.h"

namespace tarnwick::ui {
namespace {

// Drops trailing bytes past the limit without cutting a character in two.
void clamp_utf8(std::string& text, size_t max_bytes) {
  // A limit of 0 means no limit.
  if (max_bytes == 0 || text.size() <= max_bytes) return;
  size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
}

}  // namespace

TextFieldResponse text_field(const Palette& p, std::string& text, const TextFieldOptions& options) {
  const float width = options.width > 0 ? options.width : std::max(ui::avail_width(), 40.0f);
  if (Row* row = current_row()) row->place(width);
  const std::string id = fmt::format("##field-{}", options.name);
  std::string wide;  // a hint's symbols beyond 16 bits drawn through their stand-ins
  const std::string hint(gui::drawable_text(options.hint, wide));

  ImGui::PushStyleColor(ImGuiCol_FrameBg, im(p.control));
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, im(lighten(p.control, 0.04f)));
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, im(p.control));
  ImGui::PushStyleColor(ImGuiCol_Border, im(p.border));
  ImGui::PushStyleColor(ImGuiCol_Text, im(p.text));
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, im(p.text_muted));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 4.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8.0f, 5.0f));
  ImGui::PushFont(font(options.monospace ? Family::Monospace : Family::Proportional, 13.0f));

  const ImGuiID field_id = ImGui::GetID(id.c_str());
  // An accessibility request focuses the field, as a click into it would.
  const bool requested = options.enabled && gui::GuiContext::current().tree().take_request(field_id);

  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::SetNextItemWidth(width);
  // Applies to the next item drawn, so it has to come before the input.
  if (requested) ImGui::SetKeyboardFocusHere();
  if (!options.enabled) ImGui::BeginDisabled();
  // The copy is needed only for the comparison after trimming, so it is skipped when there is no
  // limit.
  const std::string before = options.max_bytes ? text : std::string();
  const bool edited = ImGui::InputTextWithHint(id.c_str(), hint.c_str(), &text);
  if (options.enabled) tab_stop(ImGui::GetItemID(), ImGui::GetCurrentWindow(), true);
  if (!options.enabled) ImGui::EndDisabled();

  TextFieldResponse r;
  r.rect = ImRect(at, ImGui::GetItemRectMax());
  r.id = ImGui::GetItemID();
  r.hovered = ImGui::IsItemHovered();
  r.focused = ImGui::IsItemActive();
  r.left = ImGui::IsItemDeactivated();
  // Enter can end the editing in the same frame, when the field is no longer active, so the frame
  // of leaving counts too.
  r.entered = (r.focused || r.left) && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false);
  if (edited) {
    clamp_utf8(text, options.max_bytes);
    // Typing into a full field is undone by the trim: with a limit of 3, "abc" becomes "abcd" and
    // then "abc" again, which is no change.
    r.changed = !options.max_bytes || text != before;
  }
  ImGui::PopFont();
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(6);
  record(r, gui::Role::TextField, options.name.empty() ? options.hint : options.name, gui::Action::Edit,
         options.enabled, text);
  return r;
}

bool text_field_focused() { return ImGui::GetIO().WantTextInput; }

namespace {
bool control_focused() {
  const ImGuiContext& g = *GImGui;
  // After a mouse click the focus id stays set while its highlight is hidden, and such a focus
  // does not count.
  return g.NavId != 0 && !g.NavDisableHighlight && !text_field_focused();
}
}  // namespace

bool keyboard_focus_taken() { return text_field_focused() || control_focused(); }

bool default_action_key() {
  const gui::GuiContext& c = gui::GuiContext::current();
  // A focus ring elsewhere (the page under a modal) does not take this window's Enter.
  const ImGuiContext& g = *GImGui;
  // Root windows are compared, so a focus in a child window still belongs to the window around it.
  const ImGuiWindow* here = g.CurrentWindow ? g.CurrentWindow->RootWindow : nullptr;
  const bool focus_here =
      control_focused() && g.NavWindow && g.NavWindow->RootWindow == here && focus_shown_in(here);
  return (c.key_pressed(gui::kKeyEnter) || c.key_pressed(gui::kKeyPadEnter)) && !focus_here;
}

void take_arrow_keys() {
  // Cancels the focus move ImGui has begun for this frame, leaving the arrow keys to the caller.
  if (GImGui->NavMoveSubmitted) ImGui::NavMoveRequestCancel();
}

}  // namespace tarnwick::ui
