#include "tarnwick/widgets/scroll_area.h"

#include <algorithm>

#include "tarnwick/widgets/ui.h"

namespace tarnwick::ui {

void fitted_scroll_area(std::string_view id, float width, float max_height, const std::function<void()>& body) {
  ImGuiStorage* memory = ImGui::GetStateStorage();
  const ImGuiID key = ImGui::GetID(id.data(), id.data() + id.size());
  const float content = memory->GetFloat(key, 0.0f);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, 0);
  ImGui::BeginChild(key, ImVec2(width, std::clamp(content, 1.0f, std::max(max_height, 1.0f))), false,
                    ImGuiWindowFlags_NoBackground);
  push_right_limit(ImGui::GetCursorScreenPos().x + width);
  body();
  pop_right_limit();
  const float measured = std::max(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y, 1.0f);
  ImGui::EndChild();
  ImGui::PopStyleColor();
  if (measured != content) {
    memory->SetFloat(key, measured);
    gui::GuiContext::current().request_repaint();
  }
}

}  // namespace tarnwick::ui
