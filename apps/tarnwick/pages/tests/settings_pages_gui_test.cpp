// The Graphics page's two views in two themes and the Audio page in a real
// window (Xvfb in CI), drawers opened through the access tree. Each settings
// card's fill at its rectangle is the blend python3 computes from the
// theme's colours, and the warning card is tinted. The pictures are written
// below the build folder (screenshots/settings-pages) to be looked at.

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <imgui_internal.h>

#include "apps/tarnwick/pages/tests/picture_window.h"
#include "apps/tarnwick/pages/tests/settings_pages_draw.h"
#include "tarnwick/engine/engine_settings.h"
#include "tarnwick/gui/window.h"
#include "tests/support/command_output.h"
#include "tests/support/launcher_env.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
using gui::Role;
namespace fs = std::filesystem;

constexpr int kSettingsWidth = 1100, kSettingsHeight = 1000;
// The settings cards' names: the Advanced view's, and those the router gives its own.
const std::set<std::string, std::less<>> kSettingsCards = {
    "settings-card", "Presets", "Display", "Picture", "Output", "Mix", "What the game will start with"};

// "r,g,b" of a pixel of the PNG, as ImageMagick reads it.
std::string magick_pixel(const fs::path& png, int x, int y) {
  const std::string out = qv::test::command_output(
      fmt::format("convert '{}' -crop 1x1+{}+{} -depth 8 txt:- | tail -1", png.string(), x, y));
  const size_t open = out.find('('), close = out.find(')');
  if (open == std::string::npos || close == std::string::npos) return out;
  std::string rgb = out.substr(open + 1, close - open - 1);
  if (std::ranges::count(rgb, ',') == 3) rgb.erase(rgb.rfind(','));  // drop the alpha
  return rgb;
}

// The card fill, c_surface + (c_to - c_surface) x 0.1 per channel, by python3.
std::string python_blend(Color surface, Color to) {
  return qv::test::command_output(fmt::format(
      "python3 -c \"s=({},{},{}); t=({},{},{}); print(','.join(str(max(0, min(255, int(a + (b - a) * 0.1 + 0.5)))) "
      "for a, b in zip(s, t)), end='')\"",
      surface.r, surface.g, surface.b, to.r, to.g, to.b));
}

ImGuiWindow* settings_scroll_window(std::string_view title) {
  for (ImGuiWindow* w : GImGui->Windows)
    if (std::string_view(w->Name).starts_with(fmt::format("##page-area/{}_", title))) return w;
  return nullptr;
}

TEST(SettingsPagesWindow, PicturesCardFillsAndTheWarningTint) {
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  ASSERT_EQ(std::system("command -v convert >/dev/null"), 0) << "ImageMagick's convert is needed";
  LauncherEnv env;
  const fs::path play = env.per_user() / "play";
  qv::test::write_file(play / "ravk.ini", "[engine]\nbuilt_by = 0.1.40\n");
  qv::test::write_file(play / "ravk.log", "[gfx] using GPU 0: Test iGPU (driver 1)\n[gfx] integrated GPU\n"
                                          "[gfx] video memory: 3.7 GB in use of a 4.0 GB budget\n");
  LauncherApp app;
  AppliedKeys applied;
  ASSERT_TRUE(write_engine_ini(play, app.config.graphics, 1.0f, UpscalerDlls{}, applied));
  write_applied_keys(applied);
  app.config.graphics.vsync = false;  // one setting waiting for the next start
  memory_facts_cache().clear();

  auto window = open_picture_window("Tarnwick settings pages", kSettingsWidth, kSettingsHeight);
  ASSERT_TRUE(window) << window.error().text();
  gui::Window& win = **window;
  win.move_pointer(kSettingsWidth - 1, kSettingsHeight - 1);
  auto draw = [&] { draw_settings_page(app); };
  auto settle = [&] {
    for (int i = 0; i < 12; ++i) {
      win.frame(draw);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  const gui::AccessTree& tree = win.context().tree();
  auto open = [&](std::string_view title) {
    const gui::AccessNode* n = tree.find(Role::Button, title);
    ASSERT_NE(n, nullptr) << title;
    if (!n->selected) win.context().tree().request_for(*n);
    settle();
  };
  const fs::path shots = fs::path(QV_BINARY_DIR) / "screenshots" / "settings-pages";
  fs::create_directories(shots);

  struct Shot {
    std::string_view key;
    Page page;
    InterfaceMode mode;
    Theme theme;
    float scroll;
  };
  const Shot kShots[] = {
      {"graphics-standard-velkin", Page::Graphics, InterfaceMode::Standard, Theme::Velkin, 0},
      {"graphics-standard-ember", Page::Graphics, InterfaceMode::Standard, Theme::Ember, 0},
      {"graphics-advanced-velkin", Page::Graphics, InterfaceMode::Advanced, Theme::Velkin, 0},
      {"graphics-advanced-velkin-lower", Page::Graphics, InterfaceMode::Advanced, Theme::Velkin, 1800},
      {"graphics-advanced-ember", Page::Graphics, InterfaceMode::Advanced, Theme::Ember, 0},
      {"graphics-advanced-ember-lower", Page::Graphics, InterfaceMode::Advanced, Theme::Ember, 1800},
      {"audio-velkin", Page::Audio, InterfaceMode::Standard, Theme::Velkin, 0},
  };
  for (const Shot& shot : kShots) {
    SCOPED_TRACE(std::string(shot.key));
    app.page = shot.page;
    app.config.interface_mode = shot.mode;
    app.config.theme = shot.theme;
    settle();
    // The read-back keeps its result for a second: wait for the drawer that needs it.
    const bool live = shot.page == Page::Audio || shot.mode == InterfaceMode::Advanced;
    for (int i = 0; live && i < 100 && !tree.find(Role::Button, "What the game will start with"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      win.frame(draw);
    }
    if (shot.mode == InterfaceMode::Advanced)
      for (std::string_view title : {"Memory profile", "Shader compilation (CPU)", "What the game will start with"})
        open(title);
    if (shot.page == Page::Audio) open("What the game will start with");
    ImGuiWindow* scroll = settings_scroll_window(page_title(shot.page));
    ASSERT_NE(scroll, nullptr);
    ImGui::SetScrollY(scroll, shot.scroll);
    settle();
    auto picture = win.capture_frame(draw);
    ASSERT_TRUE(picture) << picture.error().text();
    const fs::path file = shots / fmt::format("{}.png", shot.key);
    ASSERT_TRUE(gui::write_png(file, *picture));

    const Palette p = palette_for(shot.theme);
    const std::string fill = python_blend(p.surface, p.chrome);
    int cards = 0;
    for (const gui::AccessNode& n : tree.nodes()) {
      if (n.role != Role::Card || !kSettingsCards.contains(n.name) || n.rect.top < 0 || n.rect.bottom > kSettingsHeight - 1)
        continue;
      // Inside the bottom margin, where neither content nor the backdrop's gradient reaches.
      EXPECT_EQ(magick_pixel(file, int(n.rect.left) + 30, int(n.rect.bottom) - 4), fill)
          << "card at " << n.rect.left << "," << n.rect.top;
      ++cards;
    }
    EXPECT_GE(cards, 1);
    if (shot.scroll == 0 && shot.page == Page::Graphics) {
      const gui::AccessNode* warning = nullptr;
      for (const gui::AccessNode& n : tree.nodes())
        if (n.role == Role::Label && n.name.starts_with(shot.mode == InterfaceMode::Advanced ? "The game renders"
                                                                                           : "Presets change"))
          warning = &n;
      ASSERT_NE(warning, nullptr);
      const std::string inside = magick_pixel(file, int(warning->rect.left) - 6, int(warning->rect.top) + 2);
      const std::string outside = magick_pixel(file, int(warning->rect.left) - 20, int(warning->rect.top) + 2);
      EXPECT_NE(inside, outside);
      // Tinted toward the Warning tone: its red channel rises over the page's.
      EXPECT_GT(std::stoi(inside), std::stoi(outside)) << inside << " vs " << outside;
    }
  }
}

}  // namespace
