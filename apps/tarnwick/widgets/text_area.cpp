/*
 * Draws a multi-line edit field in the palette's colours and reports it to the access tree. The
 * field's id is derived from its name and links three steps: a pending tree request is taken by
 * that id, focus is moved just before the field is drawn, and the finished response is recorded
 * for the next request.
 */
#include "tarnwick/widgets/text_area.h"

#include <fmt/format.h>
#include <imgui_stdlib.h>

#include "tarnwick/widgets/tabbing.h"

namespace tarnwick::ui {

Response text_area(const Palette& p, std::string& text, const TextAreaOptions& options) {
  const float width = options.width > 0 ? options.width : std::max(avail_width(), 40.0f);
  // Inside a row, the place is claimed before the cursor position is read below.
  if (Row* row = current_row()) row->place(width);
  const std::string id = fmt::format("##area-{}", options.name);
  const Family family = options.monospace ? Family::Monospace : Family::Proportional;
  constexpr float kSize = 13.0f;
  const ImVec2 kPadding(8.0f, 5.0f);

  ImGui::PushStyleColor(ImGuiCol_FrameBg, im(p.control));
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, im(lighten(p.control, 0.04f)));
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, im(p.control));
  ImGui::PushStyleColor(ImGuiCol_Border, im(p.border));
  ImGui::PushStyleColor(ImGuiCol_Text, im(p.text));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 4.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, kPadding);
  ImGui::PushFont(font(family, kSize));

  const ImGuiID field_id = ImGui::GetID(id.c_str());
  const bool requested = gui::GuiContext::current().tree().take_request(field_id);
  if (requested) ImGui::SetKeyboardFocusHere();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // Depends on the font pushed above, as the line height is that of the current font.
  const float height = ImGui::GetTextLineHeight() * options.rows + kPadding.y * 2;
  const bool edited = ImGui::InputTextMultiline(id.c_str(), &text, ImVec2(width, height));
  // Must follow the field directly, since it takes the id of the last item drawn.
  tab_stop(ImGui::GetItemID(), ImGui::GetCurrentWindow(), true);

  Response r;
  r.rect = ImRect(at, ImGui::GetItemRectMax());
  r.id = ImGui::GetItemID();
  r.hovered = ImGui::IsItemHovered();
  r.focused = ImGui::IsItemActive();
  r.changed = edited;
  // The toolkit's multi-line field has no hint of its own: painted while empty.
  if (text.empty() && !r.focused && !options.hint.empty())
    painter()->AddText(font(family, kSize), kSize, ImVec2(at.x + kPadding.x, at.y + kPadding.y), im(p.text_muted),
                       options.hint.data(), options.hint.data() + options.hint.size());
  // The pops mirror the pushes: one font, three style variables and five colours. A push added
  // above needs its count raised here.
  ImGui::PopFont();
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(5);
  record(r, gui::Role::TextArea, options.name.empty() ? options.hint : options.name, gui::Action::Edit, true, text);
  return r;
}

}  // namespace tarnwick::ui
