#pragma once
// The page area of the launcher window alone, as app_update lays it out: the
// Requirements page tests and its benchmark draw through it.

#include <imgui.h>

#include "tarnwick/widgets/ui.h"

#include "tarnwick/app/app.h"
#include "tarnwick/app/sections.h"
#include "tarnwick/shell/shell.h"
#include "tarnwick/shell/page_frame.h"

namespace tarnwick::test {

// One frame's page area over the whole screen, after the snapshot's frame step.
inline void draw_page_area(LauncherApp& app) {
  follow_dependency_checks(app);
  const Palette p = palette_for(app.config.theme);
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(24, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ui::im(p.background));
  ImGui::Begin("##page-area", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoScrollWithMouse);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);
  show_page_area(app);
  ImGui::End();
}

}  // namespace tarnwick::test
