// The gallery in a real window (under Xvfb in CI): one screenshot per theme,
// each the window's size and showing the theme's background.

#include <filesystem>

#include <gtest/gtest.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "qv-core/bytes.h"
#include "tarnwick/gui/window.h"
#include "tarnwick/widgets/gallery/gallery.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;

Color pixel(const gui::Image& img, int x, int y) {
  const uint8_t* p = &img.rgba[(size_t(y) * img.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(GalleryWindow, OneScreenshotPerThemeInItsBackground) {
  gui::WindowOptions opts;
  opts.title = "Tarnwick widget gallery";
  opts.vsync = false;
  auto window = gui::Window::open(opts, gui::standard_font_definitions());
  ASSERT_TRUE(window) << window.error().text();
  fs::path dir = fs::path(QV_BINARY_DIR) / "screenshots" / "gallery";
  fs::create_directories(dir);
  // The virtual screen's pointer rests mid-window: park it in an empty
  // corner so that no hover or tooltip shows in the pictures.
  (*window)->move_pointer(opts.width - 1, opts.height - 1);
  GalleryState state;
  GalleryServices services;
  auto draw = [&] { draw_gallery(state, services); };
  for (int t = 0; t < kThemeCount; ++t) {
    state.theme = Theme(t);
    for (int i = 0; i < 3; ++i) (*window)->frame(draw);
    auto shot = (*window)->capture_frame(draw);
    ASSERT_TRUE(shot) << shot.error().text();
    fs::path file = dir / fmt::format("{}.png", theme_key(state.theme));
    ASSERT_TRUE(gui::write_png(file, *shot));

    // Read back from the file, as a reviewer sees it.
    auto bytes = qv::read_file(file);
    ASSERT_TRUE(bytes);
    auto img = gui::decode_png(*bytes);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, opts.width);
    EXPECT_EQ(img->height, opts.height);
    Palette p = palette_for(state.theme);
    // Empty corners of the page: below the columns' content, right of the rail.
    for (auto [x, y] : {std::pair{700, 890}, std::pair{1430, 890}, std::pair{1100, 860}})
      EXPECT_EQ(pixel(*img, x, y), p.background) << theme_name(state.theme) << " at " << x << "," << y;
    // The rail is drawn on chrome.
    EXPECT_EQ(pixel(*img, 100, 880), p.chrome) << theme_name(state.theme);
  }
}

}  // namespace
