#pragma once
// The Graphics and Audio pages drawn as the page area draws them, through the
// router's own bodies: one scrolling child per page title, so drawer memory
// is per page and lasts while the toolkit lives. The page tests and the
// benchmark draw through it.

#include <string>

#include <imgui.h>

#include "tarnwick/pages/audio.h"
#include "tarnwick/pages/graphics.h"
#include "tarnwick/pages/page_bodies.h"
#include "tarnwick/widgets/cards.h"

namespace tarnwick::test {

inline void draw_settings_page(LauncherApp& app) {
  const Palette p = palette_for(app.config.theme);
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ui::im(p.background));
  ImGui::Begin("##page-area", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
  ImGui::PopStyleColor();
  ImGui::PushID("page-scroll");
  const std::string title(page_title(app.page));
  ImGui::BeginChild(title.c_str(), ImVec2(0, 0), false, ImGuiWindowFlags_NoBackground);
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + 24);
  ImGui::BeginGroup();
  ui::push_right_limit(ImGui::GetCursorScreenPos().x + 1000);
  if (app.page == Page::Graphics) {
    if (app.config.interface_mode == InterfaceMode::Advanced) {
      graphics_page(app);
    } else {
      page_header(p, "Graphics", "A few practical presets, with the display and picture controls most players need.");
      standard_graphics_view(app, p);
    }
  } else if (app.page == Page::Audio) {
    page_header(p, "Audio", "Output and mixing for the native audio backend.");
    audio_body(app, p);
  }
  ui::pop_right_limit();
  ImGui::EndGroup();
  ImGui::EndChild();
  ImGui::PopID();
  ImGui::End();
}

}  // namespace tarnwick::test
