#pragma once
// The Graphics and Audio pages drawn as the page area draws them: one
// scrolling child per page title, so drawer memory is per page and lasts
// while the toolkit lives. The page tests and the benchmark draw through it.

#include <string>

#include <imgui.h>

#include "tarnwick/pages/audio.h"
#include "tarnwick/pages/graphics.h"
#include "tarnwick/widgets/cards.h"

namespace tarnwick::test {

// The Standard view as the router draws it (17.101's order), for these tests.
inline void standard_view_for_tests(LauncherApp& app, const Palette& p) {
  Graphics& g = app.config.graphics;
  page_header(p, "Graphics", "A few practical presets, with the display and picture controls most players need.");
  warning_card(p, "Presets change only the picture and frame cap; your resolution, display mode and saves stay as they "
                  "are. Advanced mode adds upscaler DLLs, frame generation, ReShade and shader-compile tuning.");
  uint8_t chosen = kNoPreset;
  settings_card(p, [&] { graphics_presets_section(p, "Presets", chosen, g); });
  apply_chosen_preset(app, chosen);
  settings_card(p, [&] {
    standard_display_section(p, "Display", g.resolution, g.display_mode, g.vsync, g.frame_limit);
  });
  settings_card(p, [&] {
    standard_picture_section(p, "Picture", g.render_scale, g.upscaling, g.sharpening, g.shader_precompile);
  });
  show_advanced_graphics(app, p);
}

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
    if (app.config.interface_mode == InterfaceMode::Advanced) graphics_page(app);
    else standard_view_for_tests(app, p);
  } else if (app.page == Page::Audio) {
    page_header(p, "Audio", "Output and mixing for the native audio backend.");
    audio_page_sections(app, p);
  }
  ui::pop_right_limit();
  ImGui::EndGroup();
  ImGui::EndChild();
  ImGui::PopID();
  ImGui::End();
}

}  // namespace tarnwick::test
