/*
 * Sizes a scrolling child to its content and marks the edges that hide more of it. The measured
 * height travels between frames through the window's state storage, and the cues are worked out
 * from the current window's scroll position.
 */
#include "tarnwick/widgets/scroll_area.h"

#include <algorithm>

#include "tarnwick/widgets/shapes.h"
#include "tarnwick/widgets/ui.h"

namespace tarnwick::ui {

void fitted_scroll_area(std::string_view id, float width, float max_height, const std::function<void()>& body) {
  // Taken before BeginChild, because storage and ids belong to the current window, which is the
  // child until EndChild.
  ImGuiStorage* memory = ImGui::GetStateStorage();
  const ImGuiID key = ImGui::GetID(id.data(), id.data() + id.size());
  const float content = memory->GetFloat(key, 0.0f);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, 0);
  // The first frame is 1 high. Content of 300 with a most of 200 gives 200 and scrolls. Raising
  // max_height to at least 1 keeps clamp's bounds in order.
  ImGui::BeginChild(key, ImVec2(width, std::clamp(content, 1.0f, std::max(max_height, 1.0f))), false,
                    ImGuiWindowFlags_NoBackground);
  push_right_limit(ImGui::GetCursorScreenPos().x + width);
  body();
  pop_right_limit();
  // The cursor stands one item spacing below the last item, so that is taken off.
  const float measured = std::max(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y, 1.0f);
  ImGui::EndChild();
  ImGui::PopStyleColor();
  if (measured != content) {
    memory->SetFloat(key, measured);
    gui::GuiContext::current().request_repaint();
  }
}

void scroll_cues(const Palette& p, Color fill) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  const float scroll = ImGui::GetScrollY(), most = ImGui::GetScrollMaxY();
  if (most <= 0.5f) return;
  constexpr float kFade = 26;
  const ImRect area = w->InnerRect;
  // Last in the area's own list: over its content, under other windows.
  ImDrawList* dl = w->DrawList;
  dl->PushClipRect(area.Min, area.Max, false);
  const auto cue = [&](bool top) {
    const ImRect band = top ? ImRect(area.Min, ImVec2(area.Max.x, area.Min.y + kFade))
                            : ImRect(ImVec2(area.Min.x, area.Max.y - kFade), area.Max);
    paint(dl, paint_gradient_rect(band, 0, top ? fill : kTransparent, top ? kTransparent : fill));
    const ImVec2 c(band.GetCenter().x, top ? band.Min.y + 8 : band.Max.y - 8);
    // Flips the chevron: -1 puts its tip up, 1 puts it down.
    const float d = top ? -1.0f : 1.0f;
    const ImVec2 v[] = {{c.x - 4, c.y - 2 * d}, {c.x, c.y + 2 * d}, {c.x + 4, c.y - 2 * d}};
    polyline(dl, v, 1.6f, p.text_secondary);
    Response r;
    r.rect = ImRect(c.x - 8, c.y - 6, c.x + 8, c.y + 6);
    record(r, gui::Role::Image, top ? "More above" : "More below", gui::Action::None);
  };
  // Half a unit of slack keeps a cue from showing for a fraction of a pixel.
  if (scroll > 0.5f) cue(true);
  if (scroll < most - 0.5f) cue(false);
  dl->PopClipRect();
}

}  // namespace tarnwick::ui
