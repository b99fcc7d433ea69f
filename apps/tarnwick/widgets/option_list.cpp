/*
 * Draws the entries of a choice as selectable lines and writes the picked text back into the
 * caller's string. Each entry is also recorded for the access tree and takes that tree's requests
 * as clicks, so both ways of picking meet in one result.
 */
#include "tarnwick/widgets/option_list.h"

#include <algorithm>

#include "tarnwick/widgets/tabbing.h"

namespace tarnwick {

namespace {

bool entry(std::string_view text, bool selected) {
  // The text itself is the id, so two options of equal text would share one.
  ImGui::PushID(text.data(), text.data() + text.size());
  std::string label(text);
  bool clicked = ImGui::Selectable(label.c_str(), selected);
  ImGui::PopID();
  ui::Response r;
  r.rect = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  r.id = ImGui::GetItemID();
  r.focused = ImGui::IsItemFocused();
  if (r.focused) ui::note_focus_shown(ImGui::GetCurrentWindow());
  clicked |= gui::GuiContext::current().tree().take_request(r.id);
  ui::record(r, gui::Role::Option, text, gui::Action::Click, true, {}, selected);
  return clicked;
}

}  // namespace

ui::Response option_list(std::string& current, std::span<const std::string_view> options) {
  ui::Response r;
  bool listed = std::ranges::find(options, std::string_view(current)) != options.end();
  if (!current.empty() && !listed) {
    entry(current, true);  // picking it changes nothing
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 6));
    ImGui::Separator();
    ImGui::PopStyleVar();
  }
  for (std::string_view option : options) {
    bool selected = option == current;
    // Only an unselected entry stores anything, so picking the current one reports no change.
    if (entry(option, selected) && !selected) {
      current.assign(option);
      r.changed = true;
    }
  }
  return r;
}

}  // namespace tarnwick
