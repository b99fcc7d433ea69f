// The About page of the real program on an X server of the test's own: with
// the pointer on the credits line (where a headless frame of the same page
// puts it) the line stands still, so two later captures of it are equal
// pixel for pixel; moved off, it scrolls again and they differ.

#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/tarnwick/shell/tests/posix/own_display.h"
#include "apps/tarnwick/shell/tests/posix/program.h"
#include "tarnwick/gui/headless.h"
#include "tarnwick/app/app.h"
#include "tarnwick/toolchain/deps.h"
#include "tarnwick/shell/shell.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr std::string_view kSettings = R"({"onboarding": {"introduced": true, "dismissed": true}})";

// The credits line's rectangle in a headless 1440 x 900 frame of the whole window on About.
std::optional<gui::AccessRect> credits_rect() {
  LauncherEnv env;
  fs::create_directories(env.launcher() / "data");
  std::ofstream(env.launcher() / "portable.txt");
  std::ofstream(env.launcher() / "data" / "config.json") << kSettings;
  auto host = gui::HeadlessHost::create(1440, 900);
  if (!host) return std::nullopt;
  (*host)->context().make_current();
  set_dependency_checker([] { return std::vector<DependencyCheck>{}; });
  LauncherApp app = app_new({"--page", "about"});
  for (int i = 0; i < 3; ++i) (*host)->frame([&] { app_update(app); });
  set_dependency_checker({});
  const gui::AccessNode* credits = (*host)->context().tree().find(gui::Role::Image, "Credits");
  if (!credits) return std::nullopt;
  return credits->rect;
}

TEST(AboutWindow, TheCreditsLineStopsUnderThePointer) {
  const auto rect = credits_rect();
  ASSERT_TRUE(rect) << "no credits line on About";
  ASSERT_LE(rect->bottom, 900) << "the credits line lies below the window";
  OwnDisplay d(false);
  ASSERT_TRUE(d.ready()) << "Xvfb did not start";

  LauncherCopy copy;
  fs::create_directories(copy.launcher() / "data");
  std::ofstream(copy.launcher() / "portable.txt");
  std::ofstream(copy.launcher() / "data" / "config.json") << kSettings;
  const pid_t pid = spawn({copy.exe().string(), "--page", "about"},
                          {"DISPLAY=" + d.name(), "APPDATA=" + copy.appdata().string(), "QV_ENGINE=",
                           "QV_RELEASE_API=https://127.0.0.1:9", "QV_MOD_SITE=127.0.0.1:9"},
                          copy.root());
  ASSERT_GT(pid, 0);
  const unsigned long window = d.window_named("Tarnwick");
  if (!window) stop_child(pid);
  ASSERT_NE(window, 0u) << "no launcher window";
  const fs::path shots = fs::path(QV_BINARY_DIR) / "screenshots" / "about";
  fs::create_directories(shots);
  // Drawn once the title bar shows the theme's raised colour.
  const bool drawn = d.wait_for_pixel(700, 30, palette_for(Config{}.theme).raised, shots / "about-page.png");
  if (!drawn) stop_child(pid);
  ASSERT_TRUE(drawn) << "the window never drew";

  const std::string crop = fmt::format("{}x{}+{}+{}", int(rect->width()), int(rect->height()), int(rect->left),
                                       int(rect->top));
  const auto capture = [&](std::string_view name) {
    const fs::path file = shots / fmt::format("credits-{}.png", name);
    (void)d.screen(shots / "screen.png");
    (void)qv::test::command_output(
        fmt::format("convert '{}' -crop {} +repage '{}'", (shots / "screen.png").string(), crop, file.string()));
    return file;
  };
  const auto differing = [&](const fs::path& a, const fs::path& b) {
    return qv::test::command_output(fmt::format("compare -metric AE '{}' '{}' null: 2>&1", a.string(), b.string()));
  };

  d.run(fmt::format("xdotool mousemove {} {}", int((rect->left + rect->right) / 2), int((rect->top + rect->bottom) / 2)));
  std::this_thread::sleep_for(milliseconds(500));  // the frame that sees the pointer has been drawn
  const fs::path held = capture("held");
  std::this_thread::sleep_for(milliseconds(600));
  EXPECT_EQ(differing(held, capture("held-later")), "0") << "the line moved under the pointer";

  d.run("xdotool mousemove 1400 880");
  std::this_thread::sleep_for(milliseconds(300));
  const fs::path moving = capture("moving");
  std::this_thread::sleep_for(milliseconds(600));
  const std::string moved = differing(moving, capture("moving-later"));
  EXPECT_NE(moved, "0") << "the line stood still with the pointer away";
  fmt::print("credits line {}: {} pixels differ once the pointer left\n", crop, moved);
  EXPECT_FALSE(wait_child(pid, milliseconds(0))) << "the launcher ended early";
  stop_child(pid);
}

}  // namespace
