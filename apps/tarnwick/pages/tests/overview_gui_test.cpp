// The Overview in a real window (Xvfb in CI): the six hero states, the
// mismatch frame, the reuse and update cards. Each picture is written below
// the build folder (screenshots/overview) for review, and key pixels are read
// back with ImageMagick: the main button's fill and the TOOLS dot. Then the
// cards' drop shadow on a flat page in every theme, pixel by pixel.

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "apps/tarnwick/pages/tests/picture_window.h"
#include "apps/tarnwick/pages/tests/page_host.h"
#include "apps/tarnwick/pages/tests/requirement_checks.h"
#include "tarnwick/app/sections.h"
#include "tarnwick/gui/window.h"
#include "tarnwick/pages/overview.h"
#include "tests/support/command_output.h"
#include "tests/support/engine_stand_in.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
using gui::Role;
namespace fs = std::filesystem;

const ReleaseAsset kReleaseZip{"Tarnwick-0.2.0-windows-x64.zip", "https://example.invalid/Tarnwick-0.2.0-windows-x64.zip",
                               std::string(64, 'a')};

constexpr int kOverviewWidth = 1440, kOverviewHeight = 900;

TaskSlot running_slot(TaskKind kind) {
  TaskSlot slot;
  slot.kind = kind;
  slot.state = std::make_shared<SharedTaskState>();
  slot.cancel = std::make_shared<std::atomic<bool>>(false);
  return slot;
}


enum class Setup : uint8_t { Nothing, Selected, ToolMissing, Built, Mismatch };

struct Shot {
  std::string_view key;
  Setup setup;
  std::optional<TaskKind> running;
  std::string_view word;  // the main button's
  bool enabled;
  std::optional<Tone> tools;  // the TOOLS dot
  bool reuse = false, update = false;
};

TEST(OverviewWindow, HeroStatesAndCards) {
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  ASSERT_EQ(std::system("command -v convert >/dev/null"), 0) << "ImageMagick's convert is needed";
  auto window = open_picture_window("Tarnwick overview", kOverviewWidth, kOverviewHeight);
  ASSERT_TRUE(window) << window.error().text();
  gui::Window& win = **window;
  const fs::path shots = fs::path(QV_BINARY_DIR) / "screenshots" / "overview";
  fs::create_directories(shots);

  const Shot kShots[] = {
      {"set-up", Setup::Nothing, std::nullopt, "SET UP", true, std::nullopt},
      // Where the game is not built (Linux), both wait for Windows: the button says so, disabled.
      {"build-game", Setup::Selected, std::nullopt, "BUILD GAME", kBuildsGameHere, Tone::Success},
      {"install-tools", Setup::ToolMissing, std::nullopt, kBuildsGameHere ? "INSTALL TOOLS" : "BUILD GAME",
       kBuildsGameHere, Tone::Warning},
      {"play", Setup::Built, std::nullopt, "PLAY", true, Tone::Success},
      {"building", Setup::Built, TaskKind::Engine, "BUILDING", false, Tone::Success},
      {"running", Setup::Built, TaskKind::Boot, "RUNNING", false, Tone::Success},
      {"mismatch", Setup::Mismatch, std::nullopt, "PLAY", true, Tone::Success},
      {"reuse-card", Setup::Nothing, std::nullopt, "SET UP", true, std::nullopt, true},
      {"update-card", Setup::Nothing, std::nullopt, "SET UP", true, std::nullopt, false, true},
  };
  for (const Shot& shot : kShots) {
    SCOPED_TRACE(std::string(shot.key));
    LauncherEnv env;
    const fs::path data = env.launcher() / "data";
    fs::create_directories(data);
    std::ofstream(env.launcher() / "portable.txt");
    LauncherApp app;
    app.data_dir = data;
    app.config.interface_mode = InterfaceMode::Advanced;
    if (shot.setup != Setup::Nothing) {
      app.game_report.exefs = env.root() / "game" / "exefs";
      app.game_report.romfs = env.root() / "game" / "romfs";
      app.game_report.title = GameTitle{"Brasswind: Harrowmere", "1.0.3"};
      app.game_report.romfs_entries = 1234;
      auto checks = all_found_checks();
      if (shot.setup == Setup::ToolMissing) check_of(checks, RequirementKind::cmake).status = DependencyStatus::missing();
      set_dependency_checker([checks] { return checks; });
      run_dependency_check();
    }
    if (shot.setup == Setup::Built || shot.setup == Setup::Mismatch) {
      make_stand_in_engine(env.launcher() / "engine" / "ravk-recomp", {.built = true});
      qv::test::write_file(data / "play" / "ravk.ini",
                           shot.setup == Setup::Mismatch ? "[engine]\nbuilt_by = 0.1.38\n" : "[engine]\nbuilt_by = 0.1.40\n");
    }
    if (shot.running) app.tasks.push_back(running_slot(*shot.running));
    if (shot.reuse)
      app.reuse_offer = FoundBuild{env.root() / "Tarnwick-old" / "engine" / "ravk-recomp",
                                   path_display(env.root() / "Tarnwick-old" / "engine" / "ravk-recomp"),
                                   std::chrono::system_clock::now() - std::chrono::hours(3)};
    if (shot.update) {
      app.update_state = UpdateAvailable{ReleaseInfo{"v0.2.0", "", "", kReleaseZip, Version{0, 2, 0}}};
      app.updates_in_place = true;  // the Windows card, as reviewed
    }
    auto draw = [&] { draw_page_area(app); };
    win.move_pointer(kOverviewWidth - 1, kOverviewHeight - 1);
    for (int i = 0; i < 12; ++i) {
      win.frame(draw);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto picture = win.capture_frame(draw);
    ASSERT_TRUE(picture) << picture.error().text();
    const fs::path file = shots / fmt::format("{}.png", shot.key);
    ASSERT_TRUE(gui::write_png(file, *picture));

    const gui::AccessTree& tree = win.context().tree();
    const gui::AccessNode* main = tree.find(Role::Button, shot.word);
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->enabled, shot.enabled);
    const Palette p = palette_for(app.config.theme);
    // Low in the button, clear of the caption and the sheen of its upper half.
    EXPECT_EQ(png_pixel(file, main->rect.left + 8, main->rect.bottom - 6), color_hex(shot.enabled ? p.accent : p.control));
    if (shot.tools) {
      const gui::AccessNode* tools = tree.find(Role::Button, "TOOLS");
      ASSERT_NE(tools, nullptr);
      EXPECT_EQ(png_pixel(file, tools->rect.left + 8, (tools->rect.top + tools->rect.bottom) / 2),
                color_hex(tone_color(p, *shot.tools)));
    }
    EXPECT_EQ(tree.find(Role::Button, "Repair now") != nullptr, shot.setup == Setup::Mismatch);
    EXPECT_EQ(tree.find(Role::Button, "Use this build") != nullptr, shot.reuse);
    EXPECT_EQ(tree.find(Role::Button, "Skip this version") != nullptr, shot.update);
    set_dependency_checker({});
  }
}

// ---------------------------------------------------------------- card shadows

// The cards' shadow (black at 105 of 255, 10 down, blurred over 26) is
// painted as kLayers rounded layers spread evenly over the blur, each of the
// alpha that kLayers deep makes 105. The picture keeps 8 bits a channel and
// rounds after each layer, which takes c x 16 / 255 off a channel: below 8
// that is under half a level, so on Velkin's page, (5, 6, 7), the shadow is
// painted and changes no pixel, where one exact blend would darken it by 1
// to 3 levels at most; on Frost's, (6, 16, 26), it takes up to 10 off the blue.
constexpr int kLayers = 8;
constexpr float kBlur = 26, kDown = 10;
const int kLayerAlpha = int(std::lround((1 - std::pow(1 - 105 / 255.0, 1.0 / kLayers)) * 255));

// The layers over a pixel whose centre lies `t` outside the card's edge, the
// shadow pushed `offset` past that edge; none where a layer's anti-aliased
// edge runs through the pixel.
std::optional<int> layers_at(float t, float offset) {
  int n = 0;
  for (int i = 0; i < kLayers; ++i) {
    const float reach = offset + kBlur / 2 - kBlur * (float(i) + 0.5f) / kLayers;
    if (std::abs(reach - t) < 0.75f) return std::nullopt;
    n += t < reach ? 1 : 0;
  }
  return n;
}

Color shaded(Color c, int layers) {
  for (int i = 0; i < layers; ++i)
    for (uint8_t* ch : {&c.r, &c.g, &c.b}) *ch = uint8_t((*ch * (255 - kLayerAlpha) + 127) / 255);
  return c;
}

Color overview_pixel_at(const gui::Image& img, int x, int y) {
  const uint8_t* px = &img.rgba[(size_t(y) * size_t(img.width) + size_t(x)) * 4];
  return {px[0], px[1], px[2], 255};
}

TEST(OverviewWindow, CardShadowsOnAFlatPageInEveryTheme) {
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  auto window = open_picture_window("Tarnwick card shadows", kOverviewWidth, kOverviewHeight);
  ASSERT_TRUE(window) << window.error().text();
  gui::Window& win = **window;
  win.move_pointer(kOverviewWidth - 1, kOverviewHeight - 1);
  const fs::path shots = fs::path(QV_BINARY_DIR) / "screenshots" / "overview";
  fs::create_directories(shots);
  LauncherEnv env;
  fs::create_directories(env.launcher() / "data");
  std::ofstream(env.launcher() / "portable.txt");
  LauncherApp app;
  app.data_dir = env.launcher() / "data";

  for (Theme theme : {Theme::Velkin, Theme::Arcade, Theme::Bw, Theme::Ember, Theme::Verdant, Theme::Frost}) {
    const std::string name(theme_name(theme));
    SCOPED_TRACE(name);
    app.config.theme = theme;
    const Palette p = palette_for(theme);
    // The hero and system-check cards, then a section card with nothing
    // below it, on the page colour alone (the page area's halo left out).
    auto draw = [&] {
      begin_flat_page("##flat-page", p, ImVec2(40, 0));
      overview_page(app);
      section_card(p, "Shadow probe", [&](std::string_view) { ui::label("A card with the page below it", {.color = p.text}); });
      ImGui::End();
    };
    for (int i = 0; i < 6; ++i) win.frame(draw);
    auto picture = win.capture_frame(draw);
    ASSERT_TRUE(picture) << picture.error().text();
    ASSERT_TRUE(gui::write_png(shots / fmt::format("shadows-{}.png", name), *picture));

    const gui::AccessTree& tree = win.context().tree();
    struct Side {
      std::string_view card;
      char edge;  // 'l'eft, 'r'ight, 'b'ottom
    };
    int darker = 0;
    for (const Side side : {Side{"Hero card", 'l'}, Side{"System check card", 'r'}, Side{"Shadow probe", 'l'},
                            Side{"Shadow probe", 'r'}, Side{"Shadow probe", 'b'}}) {
      const gui::AccessNode* n = tree.find(Role::Card, side.card);
      ASSERT_NE(n, nullptr) << side.card;
      const gui::AccessRect& r = n->rect;
      for (int d = 0; d < 24; ++d) {
        int x = int((r.left + r.right) / 2), y = int((r.top + r.bottom) / 2);
        float t = 0;
        if (side.edge == 'l') x = int(std::floor(r.left)) - 1 - d, t = r.left - (float(x) + 0.5f);
        if (side.edge == 'r') x = int(std::ceil(r.right)) + d, t = float(x) + 0.5f - r.right;
        if (side.edge == 'b') y = int(std::ceil(r.bottom)) + d, t = float(y) + 0.5f - r.bottom;
        const auto layers = layers_at(t, side.edge == 'b' ? kDown : 0);
        if (!layers || x < 0 || x >= kOverviewWidth || y >= kOverviewHeight) continue;
        const Color want = shaded(p.background, *layers), got = overview_pixel_at(*picture, x, y);
        const bool close = std::abs(got.r - want.r) <= 1 && std::abs(got.g - want.g) <= 1 && std::abs(got.b - want.b) <= 1;
        EXPECT_TRUE(close) << side.card << " '" << side.edge << "' " << t << " outside, at " << x << "," << y << ": "
                           << color_hex(got) << " where " << *layers << " layers give " << color_hex(want);
        darker += got.r + got.g + got.b < p.background.r + p.background.g + p.background.b;
      }
    }
    // Velkin's page is too dark for the layers to show; every other page shows them.
    if (theme == Theme::Velkin) EXPECT_EQ(darker, 0);
    else EXPECT_GT(darker, 20);
  }
}

}  // namespace
