// The pages the engine's settings are set on, in a real window (Xvfb in CI)
// and drawn by the router: the in-game menu's Display tab, Audio, the
// Standard Graphics view after a preset, and Controls: its controller map,
// and one key bound to two actions. Key pixels, read by ImageMagick at access-tree rectangles:
// the picture-size fields have frames. Pictures go below the build folder
// (screenshots/engine-pages).

#include <array>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <imgui_internal.h>

#include "apps/tarnwick/pages/tests/picture_window.h"
#include "apps/tarnwick/pages/tests/page_host.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/gui/window.h"
#include "tarnwick/pages/ingame.h"
#include "tarnwick/shell/game_window.h"
#include "tests/support/command_output.h"
#include "tests/support/launcher_env.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;
using gui::Role;
using qv::test::command_output;
namespace fs = std::filesystem;
using EngineRgb = std::array<int, 3>;

constexpr int kEnginePagesWidth = 1100, kEnginePagesHeight = 1000;
struct EngineNoPad final : qv::platform::PadSource {
  std::optional<qv::platform::PadState> read() override { return std::nullopt; }
};

// The pixels of the PNG at `points`, as one ImageMagick run reads them.
std::vector<EngineRgb> engine_magick_pixels(const fs::path& png, const std::vector<std::pair<int, int>>& points) {
  std::string crops;
  for (auto [x, y] : points) crops += fmt::format(" \\( -clone 0 -crop 1x1+{}+{} +repage \\)", x, y);
  const std::string out =
      command_output(fmt::format("convert '{}'{} -delete 0 -append -depth 8 txt:-", png.string(), crops));
  std::vector<EngineRgb> rgb(points.size(), {-1, -1, -1});
  size_t at = 0;
  for (size_t line = out.find('\n'); line != std::string::npos && at < points.size(); line = out.find('\n', line + 1)) {
    const size_t open = out.find('(', line);
    if (open == std::string::npos) break;
    std::sscanf(out.c_str() + open + 1, "%d,%d,%d", &rgb[at][0], &rgb[at][1], &rgb[at][2]);
    ++at;
  }
  return rgb;
}
int brightness(const EngineRgb& c) { return c[0] + c[1] + c[2]; }

struct EngineWindow {
  test::LauncherEnv env;
  GameWindowSeams saved = game_window_seams();
  LauncherApp app;
  std::unique_ptr<gui::Window> window;
  std::function<void()> draw = [this] { test::draw_page_area(app); };
  fs::path shots = fs::path(QV_BINARY_DIR) / "screenshots" / "engine-pages";

  EngineWindow() {
    game_window_seams().find_game = [] { return std::optional<uint32_t>(); };
    app.data_dir = data_dir();
    app.pad_source = std::make_shared<EngineNoPad>();
    fs::create_directories(shots);
    auto w = test::open_picture_window("Tarnwick engine pages", kEnginePagesWidth, kEnginePagesHeight);
    EXPECT_TRUE(w) << w.error().text();
    if (w) window = std::move(*w);
    if (window) window->move_pointer(kEnginePagesWidth - 1, kEnginePagesHeight - 1);
  }
  ~EngineWindow() { game_window_seams() = saved; }
  void settle(int frames = 8) {
    for (int i = 0; i < frames; ++i) {
      glfwPollEvents();
      window->frame(draw);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  const gui::AccessTree& tree() { return window->context().tree(); }
  void activate(Role role, std::string_view name) {
    const gui::AccessNode* n = tree().find(role, name);
    ASSERT_NE(n, nullptr) << name;
    ASSERT_TRUE(window->context().tree().request_for(*n)) << name;
    settle();
  }
  fs::path shoot(std::string_view key) {
    settle();
    auto picture = window->capture_frame(draw);
    EXPECT_TRUE(picture) << picture.error().text();
    const fs::path file = shots / fmt::format("{}.png", key);
    if (picture) {
      EXPECT_TRUE(gui::write_png(file, *picture));
    }
    return file;
  }
};

TEST(EnginePagesWindow, PicturesAndFramedFields) {
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  ASSERT_EQ(std::system("command -v convert >/dev/null"), 0) << "ImageMagick's convert is needed";
  EngineWindow w;
  ASSERT_TRUE(w.window);
  LauncherApp& app = w.app;
  const Palette p = palette_for(app.config.theme);
  const fs::path play = w.env.per_user() / "play";
  qv::test::write_file(play / "ravk.ini", "[engine]\nbuilt_by = 0.1.40\n");
  qv::test::write_file(play / "controls.ini", "[display]\nwindow_mode = borderless\nrender_width = 2560\n"
                                              "render_height = 1440\n[audio]\nvolume = 0.80\n");

  // Audio, its drawer once the read-back has the files.
  app.page = Page::Audio;
  for (int i = 0; i < 100 && !w.tree().find(Role::Button, "What the game will start with"); ++i) w.settle(1);
  w.activate(Role::Button, "What the game will start with");
  w.shoot("audio");

  // The Standard Graphics view after Balanced.
  app.page = Page::Graphics;
  app.config.graphics.resolution = "1920 \u00d7 1080";
  app.config.graphics.render_scale = 0.75f;
  w.settle();
  w.activate(Role::Button, "Balanced");
  EXPECT_EQ(app.config.graphics.render_scale, 1.0f);
  ASSERT_FALSE(app.activity.empty());
  EXPECT_EQ(app.activity.back().text, "Balanced graphics preset applied");
  w.shoot("graphics-standard-balanced");

  // Controls, Space bound to two more actions: both rows hold it.
  app.page = Page::Controls;
  for (Binding& b : app.config.input.bindings)
    if (b.action == "End turn" || b.action == "Map") b.key = "Space";
  w.settle();
  w.shoot("controls-map");
  const gui::AccessNode* bindings = nullptr;
  for (const gui::AccessNode& n : w.tree().nodes())
    if (n.role == Role::Button && n.name == "Map") bindings = &n;
  ASSERT_NE(bindings, nullptr);
  EXPECT_EQ(bindings->value, "Space");
  ImGuiWindow* scroll = nullptr;
  for (ImGuiWindow* win : GImGui->Windows)
    if (std::string_view(win->Name).starts_with("##page-area/Controls_")) scroll = win;
  ASSERT_NE(scroll, nullptr);
  ImGui::SetScrollY(scroll, scroll->Scroll.y + bindings->rect.top - 500);
  w.shoot("controls-space-twice");

  // The in-game menu's Display tab, at the menu window's size.
  app.overlay_tab = uint8_t(OverlayTab::Display);
  w.draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(560, 680));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ui::im(p.background));
    ImGui::Begin("##menu", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::PopStyleColor();
    ingame_menu_window(app, false);
    ImGui::End();
  };
  const fs::path menu = w.shoot("ingame-display");
  const gui::AccessNode* width = w.tree().find(Role::Slider, "Picture width");
  const gui::AccessNode* height = w.tree().find(Role::Slider, "Picture height");
  ASSERT_TRUE(width && height);
  EXPECT_EQ(width->rect.top, height->rect.top) << "one row";
  EXPECT_EQ(width->value, "2560");
  // Each field's frame: its left edge in the border colour stands out of the fill inside it.
  const int mid = int((width->rect.top + width->rect.bottom) / 2);
  const std::vector<EngineRgb> px = engine_magick_pixels(menu, {{int(width->rect.left), mid}, {int(width->rect.left) + 4, mid},
                                                   {int(height->rect.left), mid}, {int(height->rect.left) + 4, mid}});
  for (size_t i = 0; i < px.size(); i += 2)
    EXPECT_GT(std::abs(brightness(px[i]) - brightness(px[i + 1])), 20) << "field " << i / 2;
}

}  // namespace
