// The widget gallery: shows every widget, or with --screenshots DIR writes
// one picture per theme (and one of the modal frame) and exits.

#include <cstdio>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "tarnwick/gui/window.h"
#include "tarnwick/widgets/gallery/gallery.h"

using namespace tarnwick;

int main(int argc, char** argv) {
  std::optional<std::filesystem::path> shots;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--screenshots" && i + 1 < argc) shots = argv[++i];
    else {
      fmt::print(stderr, "usage: widget-gallery [--screenshots DIR]\n");
      return 2;
    }
  }
  gui::WindowOptions opts;
  opts.title = "Tarnwick widget gallery";
  opts.decorated = !shots;
  auto window = gui::Window::open(opts, gui::standard_font_definitions());
  if (!window) {
    fmt::print(stderr, "widget-gallery: {}\n", window.error().text());
    return 1;
  }
  // The virtual screen's pointer rests mid-window: park it in an empty
  // corner so that no hover or tooltip shows in the pictures.
  (*window)->move_pointer(opts.width - 1, opts.height - 1);
  GalleryState state;
  GalleryServices services;
  auto draw = [&] { draw_gallery(state, services); };
  if (!shots) {
    (*window)->run(draw);
    return 0;
  }
  std::error_code ec;
  std::filesystem::create_directories(*shots, ec);
  auto shoot = [&](const std::string& name) -> bool {
    // A few frames first: the modal body sizes itself from the last frame.
    for (int i = 0; i < 3; ++i) (*window)->frame(draw);
    auto img = (*window)->capture_frame(draw);
    auto done = img ? gui::write_png(*shots / (name + ".png"), *img) : qv::Result<void>(std::unexpected(img.error()));
    if (!done) fmt::print(stderr, "widget-gallery: {}: {}\n", name, done.error().text());
    return bool(done);
  };
  bool ok = true;
  for (int t = 0; t < kThemeCount; ++t) {
    state.theme = Theme(t);
    ok &= shoot(std::string(theme_key(state.theme)));
  }
  state.theme = Theme::Velkin;
  state.show_modal = true;
  ok &= shoot("modal-velkin");
  return ok ? 0 : 1;
}
