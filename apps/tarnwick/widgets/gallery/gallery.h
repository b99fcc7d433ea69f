#pragma once
// The widget gallery: one frame that draws every widget of the set in a theme.

#include <string>
#include <vector>

#include "tarnwick/widgets/services.h"
#include "tarnwick/widgets/ui.h"

namespace tarnwick {

// What the gallery's widgets edit, kept between frames.
struct GalleryState {
  Theme theme = Theme::Velkin;
  bool switch_on = true;
  bool switch_off = false;
  float linear = 0.6f;
  float logarithmic = 8.0f;
  float fixed = 0.3f;
  float deadzone = 0.125f;
  std::string package_path = "/games/harrowmere.nsp";
  std::string folder_path;
  std::string upscaling = "Custom";
  Page page = Page::Overview;
  InterfaceMode mode = InterfaceMode::Advanced;
  bool show_modal = false;
  bool modal_close = false;
  int clicks = 0;
};

// Records what the gallery's rows ask of the application instead of doing it.
class GalleryServices final : public WidgetServices {
 public:
  void show_toast(std::string text, Tone tone) override;
  qv::Result<void> run_install_script(std::string_view command) override;
  std::optional<std::filesystem::path> choose_file(std::string_view, std::span<const std::string_view>,
                                                   std::string_view = {}, const std::filesystem::path& = {}) override;
  std::optional<std::filesystem::path> choose_folder(std::string_view title) override;
  std::optional<std::filesystem::path> choose_save_file(std::string_view title,
                                                        std::string_view proposed_name) override;
  void open_url(std::string_view url) override;
  std::vector<std::string> calls;
};

// Makes the toolkit's own widgets (text fields, combo boxes) follow the palette.
void apply_toolkit_style(const Palette& p);

// One frame of the gallery, drawn over the whole screen.
void draw_gallery(GalleryState& state, WidgetServices& services);

}  // namespace tarnwick
