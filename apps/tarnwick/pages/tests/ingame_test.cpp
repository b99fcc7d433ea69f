// The in-game menu's content drawn headless and driven through its access
// tree: the tab row, and the Display tab on a real controls.ini read back by
// Python's configparser.

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <imgui.h>

#include "tarnwick/engine/engine_settings.h"
#include "tarnwick/engine/ini.h"
#include "tarnwick/gui/headless.h"
#include "tarnwick/pages/ingame.h"
#include "tarnwick/shell/game_window.h"
#include "tests/support/command_output.h"
#include "tests/support/launcher_env.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;
using gui::Role;
namespace fs = std::filesystem;
using qv::test::read_file_text;
using qv::test::write_file;

// The menu's content in a window of the menu's size, with no game running.
struct MenuRig {
  tarnwick::test::LauncherEnv env;
  GameWindowSeams saved = game_window_seams();
  std::unique_ptr<gui::HeadlessHost> host = gui::HeadlessHost::create(560, 680).value();
  LauncherApp app;

  MenuRig() {
    game_window_seams().find_game = [] { return std::optional<uint32_t>(); };
    fs::create_directories(controls().parent_path());  // the running game's folder
  }
  ~MenuRig() { game_window_seams() = saved; }
  fs::path controls() const { return env.per_user() / "play" / "controls.ini"; }

  void draw() {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("##menu", nullptr, ImGuiWindowFlags_NoDecoration);
    ingame_menu_window(app, false);
    ImGui::End();
  }
  void frame() {
    host->frame([&] { draw(); });
  }
  // Types `text` into a number field as a user does: a double-click opens it
  // for typing with its text selected, Enter ends it.
  void type_into(std::string_view field, std::string_view text) {
    const gui::AccessNode* n = node(Role::Slider, field);
    ASSERT_TRUE(n) << field;
    const float x = (n->rect.left + n->rect.right) / 2, y = (n->rect.top + n->rect.bottom) / 2;
    host->click(x, y, [&] { draw(); });
    host->click(x, y, [&] { draw(); });
    host->type_text(text);
    frame();
    host->set_key_down(ImGuiKey_Enter, true);
    frame();
    host->set_key_down(ImGuiKey_Enter, false);
    frame();
    frame();
  }
  const gui::AccessNode* node(Role role, std::string_view name) const {
    return host->context().tree().find(role, name);
  }
  // Activates the node as a click would, then lets the page redraw.
  void activate(Role role, std::string_view name) {
    frame();
    const gui::AccessNode* n = node(role, name);
    ASSERT_TRUE(n) << name;
    ASSERT_TRUE(host->click(*n, [&] { draw(); })) << name << " lies off the screen";
    frame();
  }
  std::vector<std::string> selected_modes() const {
    std::vector<std::string> out;
    for (const auto& m : kWindowModes)
      if (const auto* n = node(Role::Option, m.label); n && n->selected) out.emplace_back(m.label);
    return out;
  }
  // Every key of controls.ini as Python's configparser reads it: "section.key=value" lines.
  std::string python_keys() const {
    return qv::test::command_output(fmt::format(
        "python3 -c \"import configparser; c = configparser.ConfigParser(); c.read(r'{}'); "
        "print(''.join(f'{{s}}.{{k}}={{v}}\\n' for s in c.sections() for k, v in c[s].items()), end='')\"",
        controls().string()));
  }
};

TEST(IngameMenu, TabsSwitchTheBodyAndNoGameMeansNoActions) {
  MenuRig rig;
  rig.frame();
  for (std::string_view label : kOverlayTabLabels) EXPECT_TRUE(rig.node(Role::Option, label)) << label;
  EXPECT_TRUE(rig.node(Role::Option, "Quick cheats")->selected);
  EXPECT_FALSE(rig.node(Role::Button, "\u23F8 Pause")) << "no game process, no action row";
  const std::pair<std::string_view, std::pair<Role, std::string_view>> shows[] = {
      {"Controls", {Role::Card, "Controls"}},
      {"Save states", {Role::Row, "Not available yet"}},
      {"Display", {Role::Card, "Window"}},
  };
  for (const auto& [tab, want] : shows) {
    rig.activate(Role::Option, tab);
    EXPECT_EQ(kOverlayTabLabels[rig.app.overlay_tab], tab);
    EXPECT_TRUE(rig.node(want.first, want.second)) << tab;
  }
}

TEST(IngameMenu, DisplayTabReadsAndWritesControlsIni) {
  MenuRig rig;
  rig.app.overlay_tab = uint8_t(OverlayTab::Display);
  rig.frame();
  // No file: the defaults, and the first change makes a file of just that key.
  EXPECT_EQ(rig.selected_modes(), std::vector<std::string>{"Windowed"});
  EXPECT_EQ(rig.node(Role::Slider, "Picture width")->value, "0");
  EXPECT_EQ(rig.node(Role::Slider, "Picture height")->value, "0");
  EXPECT_EQ(rig.node(Role::Switch, "Frame rate counter")->value, "off");
  // The two fields stand in one row, width first.
  const gui::AccessNode* width = rig.node(Role::Slider, "Picture width");
  const gui::AccessNode* height = rig.node(Role::Slider, "Picture height");
  EXPECT_EQ(width->rect.top, height->rect.top);
  EXPECT_GT(height->rect.left, width->rect.right);
  rig.app.config.graphics.display_mode = "Exclusive fullscreen";
  rig.activate(Role::Option, "Borderless full screen");
  EXPECT_EQ(rig.app.config.graphics.display_mode, "Borderless window") << "Play keeps the menu's choice";
  EXPECT_EQ(read_file_text(rig.controls()), "[display]\nwindow_mode = borderless\n");
  EXPECT_EQ(rig.app.toasts.back().text,
            "Borderless full screen: applies the next time the game starts (Alt+Enter switches now)");
  EXPECT_EQ(rig.app.toasts.back().tone, Tone::Success);
  EXPECT_EQ(rig.selected_modes(), std::vector<std::string>{"Borderless full screen"});

  rig.activate(Role::Button, "2560x1440");
  EXPECT_EQ(rig.node(Role::Slider, "Picture width")->value, "2560");
  EXPECT_EQ(rig.node(Role::Slider, "Picture height")->value, "1440");
  // The launcher takes the size exact, so Play writes it back as it is.
  EXPECT_EQ(exact_picture(rig.app.config.graphics), (std::pair{2560u, 1440u}));
  EXPECT_EQ(rig.app.config.graphics.picture_set_by, kPictureByMenu);

  rig.activate(Role::Switch, "Frame rate counter");
  EXPECT_EQ(rig.node(Role::Switch, "Frame rate counter")->value, "on");
#ifndef _WIN32  // python3's reading of the file
  EXPECT_EQ(rig.python_keys(),
            "display.window_mode=borderless\ndisplay.render_width=2560\ndisplay.render_height=1440\nfps.show=1\n");
#endif
  rig.activate(Role::Switch, "Frame rate counter");
  EXPECT_EQ(read_ini_value(rig.controls(), "fps", "show"), "0");

  // An outside change shows at once; a value none of the three names selects nothing.
  write_file(rig.controls(), "[display]\nwindow_mode = fullscreen\nrender_width = wide\nrender_height = 720\n");
  rig.frame();
  rig.frame();
  EXPECT_TRUE(rig.selected_modes().empty());
  EXPECT_EQ(rig.node(Role::Slider, "Picture width")->value, "0") << "not a number";
  EXPECT_EQ(rig.node(Role::Slider, "Picture height")->value, "720");
  EXPECT_EQ(read_ini_value(rig.controls(), "display", "render_height"), "720") << "drawing writes nothing";
}

TEST(IngameMenu, PictureSizeFieldsTakeTypedNumbersWithinTheirLimits) {
  MenuRig rig;
  rig.app.overlay_tab = uint8_t(OverlayTab::Display);
  rig.frame();
  struct Case {
    std::string_view field, typed, shown, width, height;
  };
  // Each row starts from the file the one before left; both keys are written together.
  const Case cases[] = {
      {"Picture width", "1920", "1920", "1920", "0"},   {"Picture height", "1080", "1080", "1920", "1080"},
      {"Picture width", "99999", "7680", "7680", "1080"}, {"Picture height", "5000", "4320", "7680", "4320"},
      {"Picture width", "0", "0", "0", "4320"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.field, c.typed));
    rig.type_into(c.field, c.typed);
    ASSERT_TRUE(rig.node(Role::Slider, c.field));
    EXPECT_EQ(rig.node(Role::Slider, c.field)->value, c.shown);
    EXPECT_EQ(read_ini_value(rig.controls(), "display", "render_width"), c.width);
    EXPECT_EQ(read_ini_value(rig.controls(), "display", "render_height"), c.height);
  }
#ifndef _WIN32  // python3's reading of the file
  EXPECT_EQ(rig.python_keys(), "display.render_width=0\ndisplay.render_height=4320\n");
#endif
  // Frames without an edit write nothing.
  const auto written = fs::last_write_time(rig.controls());
  for (int i = 0; i < 5; ++i) rig.frame();
  EXPECT_EQ(fs::last_write_time(rig.controls()), written);
}

TEST(IngameMenu, AWindowModeThatCannotBeWrittenToastsAndChangesNothing) {
  MenuRig rig;
  rig.app.overlay_tab = uint8_t(OverlayTab::Display);
  fs::create_directories(rig.controls() / "inside");
  rig.activate(Role::Option, "Exclusive full screen");
  ASSERT_FALSE(rig.app.toasts.empty());
  EXPECT_EQ(rig.app.toasts.back().tone, Tone::Error);
  EXPECT_NE(rig.app.toasts.back().text.find(rig.controls().string()), std::string::npos) << rig.app.toasts.back().text;
  EXPECT_TRUE(fs::is_directory(rig.controls()));
  std::vector<fs::path> left;
  for (const auto& e : fs::recursive_directory_iterator(rig.env.per_user() / "play")) left.push_back(e.path());
  EXPECT_EQ(left, (std::vector<fs::path>{rig.controls(), rig.controls() / "inside"}));
  EXPECT_EQ(rig.selected_modes(), std::vector<std::string>{"Windowed"}) << "the folder reads as no file";
  EXPECT_EQ(rig.app.config.graphics.display_mode, "Borderless window") << "a failed write takes nothing";
}

}  // namespace
