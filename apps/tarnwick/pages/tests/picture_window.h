#pragma once
// A real window for the page picture tests: any size down to 100 x 100, and
// no vsync, so frames come as fast as a test draws them; and the whole-display
// ImGui window a page is drawn into there, on the page colour alone.

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include <imgui.h>

#include "tarnwick/gui/fonts.h"
#include "tarnwick/gui/window.h"
#include "tarnwick/widgets/palette.h"
#include "tarnwick/widgets/ui.h"
#include "tests/support/command_output.h"

namespace tarnwick::test {

inline qv::Result<std::unique_ptr<gui::Window>> open_picture_window(std::string title, int width, int height) {
  gui::WindowOptions opts;
  opts.title = std::move(title);
  opts.width = width;
  opts.height = height;
  opts.min_width = opts.min_height = 100;
  opts.vsync = false;
  return gui::Window::open(opts, gui::standard_font_definitions());
}

// Ended by ImGui::End().
inline void begin_flat_page(const char* id, const Palette& p, ImVec2 padding) {
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ui::im(p.background));
  ImGui::Begin(id, nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
}

// The pixel's colour as ImageMagick reads it: "#RRGGBB".
inline std::string png_pixel(const std::filesystem::path& png, float x, float y) {
  const std::string out = qv::test::command_output(
      fmt::format("convert '{}' -crop 1x1+{}+{} -alpha off txt: | tail -1", png.string(), int(x), int(y)));
  const size_t hash = out.find('#');
  return hash == std::string::npos ? out : out.substr(hash, 7);
}

inline std::string color_hex(Color c) { return fmt::format("#{:02X}{:02X}{:02X}", c.r, c.g, c.b); }

}  // namespace tarnwick::test
