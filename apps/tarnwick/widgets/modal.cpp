#include "tarnwick/widgets/modal.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "tarnwick/widgets/buttons.h"
#include "tarnwick/widgets/cards.h"

namespace tarnwick {

float modal_panel_width(float screen_width, float max_width) {
  return std::min(std::max(screen_width - 40.0f, 300.0f), max_width);
}

float modal_body_max_height(float screen_height) { return std::max(screen_height - 300.0f, 150.0f); }

namespace {

void rule(const Palette& p) {
  ui::Response r = ui::allocate(ImVec2(ui::avail_width(), 1), ui::Sense::Hover);
  float y = r.rect.GetCenter().y;
  ui::line(ui::painter(), ImVec2(r.rect.Min.x, y), ImVec2(r.rect.Max.x, y), 1.0f, p.border);
}

// The panel's drop shadow, (0, 14) below it with a 34-point blur: layered
// rounded rectangles, faintest outside.
void paint_shadow(ImDrawList* dl, const ImRect& panel) {
  constexpr int kLayers = 12;
  constexpr float kBlur = 34.0f;
  ImRect r(panel.Min.x, panel.Min.y + 14, panel.Max.x, panel.Max.y + 14);
  for (int i = kLayers; i >= 1; --i) {
    float spread = kBlur * 0.5f * float(i) / kLayers;
    // Each layer adds its share, so the centre reaches the full 185.
    uint8_t a = uint8_t(185.0f / kLayers + 0.5f);
    ui::fill_rect(dl, ui::grow(r, spread), 16 + spread, with_alpha(kBlack, a));
  }
}

}  // namespace

void show_modal(const Palette& p, const ModalOptions& options, const std::function<void()>& body,
                const std::function<void()>& footer, bool& close) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImVec2 screen = vp->Size;
  float width = modal_panel_width(screen.x, options.max_width);
  constexpr ImGuiWindowFlags kBare = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoCollapse;

  // Veil.
  std::string veil_name = fmt::format("##modal-veil/{}", options.id);
  ImGui::SetNextWindowPos(vp->Pos);
  ImGui::SetNextWindowSize(screen);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::Begin(veil_name.c_str(), nullptr, kBare | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoNav);
  ImGui::PopStyleVar(2);
  ImGuiWindow* veil = ImGui::GetCurrentWindow();
  ImGui::BringWindowToDisplayFront(veil);
  ui::Response v = ui::allocate(screen, ui::Sense::Click, ImHashStr("modal-veil", 0, ImHashStr(options.id.data(), options.id.size())));
  ui::fill_rect(ui::painter(), v.rect, 0, with_alpha(kBlack, 150));
  if (v.clicked) close = true;
  ImGui::End();

  // Panel.
  std::string panel_name = fmt::format("{}###modal-panel/{}", options.title, options.id);
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + screen.x * 0.5f, vp->Pos.y + screen.y * 0.5f), ImGuiCond_Always,
                          ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0), ImVec2(width, FLT_MAX));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ui::im(p.surface));
  ImGui::PushStyleColor(ImGuiCol_Border, ui::im(p.border_strong));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 16);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(20, 16));
  ImGui::Begin(panel_name.c_str(), nullptr, kBare | ImGuiWindowFlags_AlwaysAutoResize);
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);
  ImGuiWindow* panel = ImGui::GetCurrentWindow();
  ImGui::BringWindowToDisplayFront(panel);
  paint_shadow(veil->DrawList, panel->Rect());
  {
    ui::Response whole;
    whole.rect = panel->Rect();
    ui::record(whole, gui::Role::Dialog, options.title, gui::Action::None, true, std::string(options.subtitle));
  }
  ui::push_right_limit(panel->Pos.x + width - 20);

  // Header.
  {
    ui::Row row(false);
    {
      ui::Column left(width - 40 - 28 - ImGui::GetStyle().ItemSpacing.x);
      section_caption(p.accent, "Tarnwick");
      ui::space(1);
      ui::label(options.title, {ui::Family::Display, 20.0f, p.text});
      if (!options.subtitle.empty()) ui::label(options.subtitle, {ui::Family::Proportional, 11.5f, p.text_secondary});
    }
    if (close_button(p.text_muted, p.text)) close = true;
  }
  ui::space(9);
  rule(p);
  ui::space(9);

  // Body: as high as its content up to the limit, then it scrolls. The
  // toolkit sizes a child only from the last frame's content height.
  float max_h = modal_body_max_height(screen.y);
  ImGuiID body_id = ImHashStr("modal-body", 0, ImHashStr(options.id.data(), options.id.size()));
  ImGuiStorage* st = ImGui::GetStateStorage();
  float content_h = st->GetFloat(body_id, 0.0f);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, 0);
  // The area reaches kBleed past the body's sides, its content where it was:
  // a status dot's halo or a focus ring at the body's edge is not cut off.
  constexpr float kBleed = 6;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() - kBleed);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(kBleed, 0));
  ImGui::BeginChild(body_id, ImVec2(width - 40 + 2 * kBleed, std::clamp(content_h, 1.0f, max_h)), false,
                    ImGuiWindowFlags_AlwaysUseWindowPadding);
  ImGui::PopStyleVar();
  body();
  float measured = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y;
  if (measured != content_h) {
    st->SetFloat(body_id, measured);
    gui::GuiContext::current().request_repaint();
  }
  ImGui::EndChild();
  ImGui::PopStyleColor();
  ui::space(10);
  rule(p);
  ui::space(8);
  if (footer) {
    ui::Row row(false);
    footer();
  }
  ui::pop_right_limit();
  // The panel fits itself to the last frame's content: while the body grows
  // or shrinks, one more frame brings the footer inside the panel's edge.
  const float needed = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + panel->WindowPadding.y;
  if (std::abs(needed - panel->Size.y) > 0.5f && needed < screen.y) gui::GuiContext::current().request_repaint();
  ImGui::End();
}

}  // namespace tarnwick
