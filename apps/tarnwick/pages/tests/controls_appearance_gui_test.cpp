// The Controls, Appearance and About pages and the Graphics page's two
// drawers in a real window (Xvfb in CI): a key bound by real X events
// (xdotool clicks the key cell at its access-tree rectangle and types F5),
// and pictures whose key pixels ImageMagick reads at access-tree rectangles:
// each theme preview's background, the accent along the pad's outline. The
// pictures are written below the build folder (screenshots/settings-pages-2).

#include <algorithm>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <imgui_internal.h>

#include "apps/tarnwick/pages/tests/picture_window.h"
#include "apps/tarnwick/pages/tests/page_host.h"
#include "qv-core/bytes.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/gui/window.h"
#include "tarnwick/pages/appearance.h"
#include "tarnwick/pages/controls.h"
#include "tarnwick/pages/graphics.h"
#include "tarnwick/settings/settings_file.h"
#include "tests/support/command_output.h"
#include "tests/support/launcher_env.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
using gui::Role;
using qv::test::command_output;
namespace fs = std::filesystem;

// The size serves as the picture's bounds too: the pictures test parks the pointer and drops
// cut-off cards by it, so window and checks must go on sharing these constants.
constexpr int kControlsWidth = 1100, kControlsHeight = 1000;

// Only slot 1 answers, with Y and D-pad up held, the left trigger at 200 and the left stick pushed
// part way. A caller that uses read() or another slot sees no pad.
struct LitPad final : qv::platform::PadSource {
  std::optional<qv::platform::PadState> read() override { return std::nullopt; }
  std::optional<qv::platform::PadState> read_slot(uint32_t slot) override {
    if (slot != 1) return std::nullopt;
    return qv::platform::PadState{.buttons = uint16_t(qv::platform::pad_button::kY | qv::platform::pad_button::kDpadUp),
                                  .left_trigger = 200, .left_x = 20000, .left_y = 12000};
  }
};

struct NoPad final : qv::platform::PadSource {
  std::optional<qv::platform::PadState> read() override { return std::nullopt; }
};

// The pixels of the PNG at `points`, as one ImageMagick run reads them.
std::vector<std::array<int, 3>> magick_pixels(const fs::path& png, const std::vector<ImVec2>& points) {
  // Each point becomes a 1x1 crop of a clone of image 0; the backslashes keep the shell from
  // taking the parentheses. int() truncates, so 10.9 reads pixel 10.
  std::string crops;
  for (const ImVec2& q : points) crops += fmt::format(" \\( -clone 0 -crop 1x1+{}+{} +repage \\)", int(q.x), int(q.y));
  // Deleting image 0 leaves just the crops, and -append stacks them in the order of the points.
  // Three points give a 1x3 image, which txt: prints as a header and three rows.
  const std::string out =
      command_output(fmt::format("convert '{}'{} -delete 0 -append -depth 8 txt:-", png.string(), crops));
  // A point whose row is missing from the output keeps -1, which no 8-bit channel can hold.
  std::vector<std::array<int, 3>> rgb(points.size(), {-1, -1, -1});
  size_t at = 0;
  // Starting at the first newline skips the header. Each later row holds its channels in
  // parentheses, and the scan takes the first three, so an alpha value is ignored.
  for (size_t line = out.find('\n'); line != std::string::npos && at < points.size(); line = out.find('\n', line + 1)) {
    const size_t open = out.find('(', line);
    if (open == std::string::npos) break;
    std::sscanf(out.c_str() + open + 1, "%d,%d,%d", &rgb[at][0], &rgb[at][1], &rgb[at][2]);
    ++at;
  }
  return rgb;
}

bool near(const std::array<int, 3>& got, Color want, int tolerance) {
  return std::abs(got[0] - want.r) <= tolerance && std::abs(got[1] - want.g) <= tolerance &&
         std::abs(got[2] - want.b) <= tolerance;
}

// ImGui names a child window after its parent, its own label and an ID, hence the prefix match.
// The underscore ends the title, so a longer title that begins the same doesn't match. The result
// is null until the page has been drawn.
ImGuiWindow* page_scroll_window(std::string_view title) {
  for (ImGuiWindow* w : GImGui->Windows)
    if (std::string_view(w->Name).starts_with(fmt::format("##page-area/{}_", title))) return w;
  return nullptr;
}

// Members are built in order, so env is in place before the constructor body asks for data_dir(),
// and window is destroyed first, while app still exists.
struct PagesWindow {
  LauncherEnv env;
  LauncherApp app;
  std::unique_ptr<gui::Window> window;
  PagesWindow() {
    app.data_dir = data_dir();
    auto w = open_picture_window("Tarnwick settings pages 2", kControlsWidth, kControlsHeight);
    // ASSERT_* can't be used in a constructor because it returns, so each test must assert window
    // itself before it calls settle().
    EXPECT_TRUE(w) << w.error().text();
    if (w) window = std::move(*w);
  }
  void draw() { draw_page_area(app); }
  // Input and scroll requests show up only in later frames. The default is six frames with at
  // least 120 ms of sleep; settle(1) serves as one step of a polling loop.
  void settle(int frames = 6) {
    for (int i = 0; i < frames; ++i) {
      glfwPollEvents();
      window->frame([&] { draw(); });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  const gui::AccessTree& tree() { return window->context().tree(); }
  // Scrolls the page so that the node `name` sits near the top.
  void scroll_to(Role role, std::string_view name) {
    const gui::AccessNode* n = tree().find(role, name);
    ASSERT_NE(n, nullptr) << name;
    ImGuiWindow* scroll = page_scroll_window(page_title(app.page));
    ASSERT_NE(scroll, nullptr);
    // With the scroll at 300 and the node's top at 500, the target is 680, which moves the node up
    // to 120. ImGui clamps the target, so a node near the page's end can stay lower. Callers look
    // the node up again afterwards, since settle() draws new frames.
    ImGui::SetScrollY(scroll, scroll->Scroll.y + n->rect.top - 120);
    settle();
  }
  // The anchored pattern must match the title given in the constructor. The newline is stripped
  // because the ID is spliced into a command line; no match gives an empty string.
  std::string x_window() {
    std::string id = command_output(fmt::format("xdotool search --name '^Tarnwick settings pages 2$' | head -1"));
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
  }
};

TEST(ControlsWindow, RealKeyEventsBindF5) {
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  ASSERT_EQ(std::system("command -v xdotool >/dev/null"), 0) << "xdotool is needed";
  PagesWindow w;
  ASSERT_TRUE(w.window);
  w.app.page = Page::Controls;
  w.app.pad_source = std::make_shared<NoPad>();
  w.settle();
  w.scroll_to(Role::Button, "Menu");
  const gui::AccessNode* cell = w.tree().find(Role::Button, "Menu");
  ASSERT_NE(cell, nullptr);
  const std::string id = w.x_window();
  ASSERT_FALSE(id.empty());
  const int x = int((cell->rect.left + cell->rect.right) / 2), y = int((cell->rect.top + cell->rect.bottom) / 2);
  // The coordinates are relative to the window, like the access tree's rectangles. Focus has to
  // come first, as the later F5 command names no window and goes to whichever has focus.
  command_output(fmt::format("xdotool windowfocus --sync {} mousemove --window {} {} {} click 1", id, id, x, y));
  // xdotool has finished by now, but its events wait until settle() polls them, so up to 50 single
  // frames are allowed.
  for (int i = 0; i < 50 && !w.app.binding_capture; ++i) w.settle(1);
  ASSERT_EQ(w.app.binding_capture, std::optional<size_t>(2)) << "the click reached the Menu row";
  command_output(fmt::format("xdotool key --clearmodifiers F5"));
  for (int i = 0; i < 50 && w.app.binding_capture; ++i) w.settle(1);
  EXPECT_FALSE(w.app.binding_capture);
  ASSERT_TRUE(save_config(w.app.config, w.app.data_dir));
  const std::string config = qv::test::read_file_text(*w.app.data_dir / "config.json");
  EXPECT_NE(config.find("\"F5\""), std::string::npos) << config;
  auto read = config_from_json(config);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->input.bindings[2].action, "Menu");
  EXPECT_EQ(read->input.bindings[2].key, "F5");
}

TEST(SettingsPagesWindow2, PicturesAndTheirKeyPixels) {
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  ASSERT_EQ(std::system("command -v convert >/dev/null"), 0) << "ImageMagick's convert is needed";
  PagesWindow w;
  ASSERT_TRUE(w.window);
  w.window->move_pointer(kControlsWidth - 1, kControlsHeight - 1);
  w.app.pad_source = std::make_shared<LitPad>();
  const fs::path shots = fs::path(QV_BINARY_DIR) / "screenshots" / "settings-pages-2";
  fs::create_directories(shots);
  auto shoot = [&](std::string_view key) {
    w.settle();
    auto picture = w.window->capture_frame([&] { w.draw(); });
    EXPECT_TRUE(picture) << picture.error().text();
    const fs::path file = shots / fmt::format("{}.png", key);
    EXPECT_TRUE(gui::write_png(file, *picture));
    return file;
  };

  // Controls, with the pad lit: the outline's samples are the accent.
  w.app.page = Page::Controls;
  // The page must be drawn once before scroll_to() can find its node and scroll window.
  w.settle();
  w.scroll_to(Role::Image, "Controller map");
  const gui::AccessNode* map = w.tree().find(Role::Image, "Controller map");
  ASSERT_NE(map, nullptr);
  // A copy, because shoot() draws more frames before the rectangle is used.
  const gui::AccessRect canvas = map->rect;
  const fs::path controls = shoot("controls-pad-lit");
  const Palette p = palette_for(w.app.config.theme);
  std::array<ImVec2, kPadOutlinePoints> outline;
  pad_outline(outline);
  std::vector<ImVec2> samples;
  // Outline points are fractions of the canvas: x 0.5 with left 100 and width 800 lands at 500. A
  // step of 23 gives the message's 20 samples only while kPadOutlinePoints is between 438 and 460.
  for (size_t i = 0; i < outline.size(); i += 23)
    samples.emplace_back(canvas.left + outline[i].x * canvas.width(), canvas.top + outline[i].y * canvas.height());
  const auto along = magick_pixels(controls, samples);
  const auto on_accent = std::ranges::count_if(along, [&](const auto& px) { return near(px, p.accent, 40); });
  EXPECT_GE(on_accent, 18) << "of 20 samples along the outline";

  // Appearance: each preview's own background inside its card.
  w.app.page = Page::Appearance;
  w.settle();
  w.scroll_to(Role::Card, "Velkin");
  const fs::path appearance = shoot("appearance");
  std::vector<ImVec2> insides;
  std::vector<Theme> shown;
  for (int t = 0; t < kThemeCount; ++t) {
    const gui::AccessNode* card = w.tree().find(Role::Card, theme_card_title(Theme(t)));
    ASSERT_NE(card, nullptr) << theme_card_title(Theme(t));
    // A card ending at 1010 in the 1000-pixel window has its sample point outside the picture, so
    // it is skipped. insides and shown grow together, which keeps backgrounds[i] paired with
    // shown[i].
    if (card->rect.bottom > kControlsHeight) continue;
    insides.emplace_back(card->rect.right - 20, card->rect.bottom - 8);
    shown.push_back(Theme(t));
  }
  EXPECT_GE(shown.size(), 3u);
  const auto backgrounds = magick_pixels(appearance, insides);
  for (size_t i = 0; i < shown.size(); ++i)
    EXPECT_TRUE(near(backgrounds[i], palette_for(shown[i]).background, 3)) << theme_card_title(shown[i]);

  // The Graphics page's two drawers, open.
  w.app.page = Page::Graphics;
  w.app.config.interface_mode = InterfaceMode::Advanced;
  w.settle();
  for (std::string_view drawer : {"Upscaler files", "ReShade (optional)"}) {
    const gui::AccessNode* n = w.tree().find(Role::Button, drawer);
    ASSERT_NE(n, nullptr) << drawer;
    // A drawer already selected is left alone. The settle() that follows lets the request take
    // effect before the next drawer is looked up.
    if (!n->selected) w.window->context().tree().request_for(*n);
    w.settle();
  }
  w.scroll_to(Role::Button, "Upscaler files");
  shoot("graphics-drawers");
  w.scroll_to(Role::Button, "ReShade (optional)");
  shoot("graphics-reshade");

  // The About page's two cards.
  w.app.page = Page::About;
  w.settle();
  shoot("about-cards");
}

}  // namespace
