// The first-run guide end to end in the real program on an X server of the
// test's own: xdotool presses its buttons where a headless frame lays them
// out, a zenity stand-in answers the folder dialog, the real folder check
// runs, and config.json (read by python3) and the screen say where it is.

#include <fstream>

#include <gtest/gtest.h>

#include "apps/tarnwick/shell/tests/posix/own_display.h"
#include "apps/tarnwick/shell/tests/posix/program.h"
#include "qv-core/files.h"
#include "tarnwick/gui/headless.h"
#include "tarnwick/gui/image.h"
#include "tarnwick/app/app.h"
#include "tarnwick/toolchain/deps.h"
#include "tarnwick/widgets/palette.h"
#include "tarnwick/shell/shell.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
namespace fs = std::filesystem;
using gui::Role;
using std::chrono::milliseconds;

struct Place {
  int left = 0, top = 0, right = 0, bottom = 0;
  int x() const { return (left + right) / 2; }
  int y() const { return (top + bottom) / 2; }
};

// The guide's buttons in a headless 1440 x 900 frame: step 0, step 1 before a
// choice, step 1 with `game` found.
struct GuidePlaces {
  Place get_started, choose, go_on;
};

Place place_of(const gui::AccessTree& tree, std::string_view name) {
  const gui::AccessNode* n = tree.find(Role::Button, name);
  EXPECT_NE(n, nullptr) << name;
  return n ? Place{int(n->rect.left), int(n->rect.top), int(n->rect.right), int(n->rect.bottom)} : Place{};
}

GuidePlaces guide_places(const fs::path& game) {
  LauncherEnv env;
  auto host = gui::HeadlessHost::create(1440, 900);
  EXPECT_TRUE(host) << host.error().text();
  (*host)->context().make_current();
  set_dependency_checker([] { return std::vector<DependencyCheck>{}; });
  LauncherApp app = app_new({"tarnwick"});
  auto frames = [&] {
    for (int i = 0; i < 3; ++i) (*host)->frame([&] { app_update(app); });
  };
  const gui::AccessTree& tree = (*host)->context().tree();
  GuidePlaces at;
  app.config.onboarding = Onboarding{};
  app.config.onboarding.introduced = true;
  frames();
  at.get_started = place_of(tree, "Get started");
  app.config.onboarding.step = 1;
  frames();
  at.choose = place_of(tree, "Choose game folder\u2026");
  app.config.paths.game_root = game.string();
  app.game_report.exefs = game / "exefs";
  app.game_report.romfs = game / "romfs";
  frames();
  at.go_on = place_of(tree, "Continue");
  return at;
}

// The program's settings as python3 reads them: "step dismissed completed game_root".
std::string guide_state(const fs::path& config) {
  return qv::test::command_output(fmt::format(
      "python3 -c \"import json,sys; o=json.load(open(sys.argv[1])).get('onboarding', {{}}); "
      "p=json.load(open(sys.argv[1])).get('paths', {{}}); "
      "print(o.get('step'), o.get('dismissed'), o.get('completed'), p.get('game_root'))\" '{}' 2>/dev/null",
      config.string()));
}

// The settings once they read `want`, at most 10 s later.
std::string wait_for_state(const fs::path& config, const std::string& want) {
  std::string now;
  for (int i = 0; i < 200 && (now = guide_state(config)) != want; ++i) std::this_thread::sleep_for(milliseconds(50));
  return now;
}

struct GuideCopy : LauncherCopy {
  fs::path tools = root() / "tools";
  fs::path game = root() / "My Game";
  fs::path asked = root() / "zenity-args.txt";
  GuideCopy() {
    fs::create_directories(launcher() / "data");
    std::ofstream(launcher() / "portable.txt");
    // A folder the check accepts: exefs/main beside romfs.
    fs::create_directories(game / "exefs");
    fs::create_directories(game / "romfs");
    std::ofstream(game / "exefs" / "main") << "NSO0";
    std::ofstream(game / "romfs" / "data.bin") << "romfs";
    // The folder dialog: records its arguments, answers with the game folder.
    fs::create_directories(tools);
    std::ofstream(tools / "zenity") << fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" >> '{}'\nprintf '%s\\n' '{}'\n",
                                                   asked.string(), game.string());
    fs::permissions(tools / "zenity", fs::perms::owner_all);
  }
  fs::path config() const { return launcher() / "data" / "config.json"; }
  pid_t start(const OwnDisplay& d) const {
    return spawn({exe().string()},
                 {"DISPLAY=" + d.name(), "APPDATA=" + appdata().string(), "QV_ENGINE=",
                  "QV_RELEASE_API=https://127.0.0.1:9", "QV_MOD_SITE=127.0.0.1:9",
                  "PATH=" + tools.string() + ":" + std::getenv("PATH")},
                 root());
  }
};

// The program on `d` with its window at the screen's corner, its first frames drawn.
unsigned long placed_window(const OwnDisplay& d) {
  const unsigned long id = d.window_named("Tarnwick");
  if (!id) return 0;
  d.run(fmt::format("xdotool windowmove --sync {} 0 0", id));
  return id;
}

// The pixels of `p` on the screen; empty when the screen cannot be read.
std::vector<uint8_t> pixels_at(const OwnDisplay& d, const fs::path& shot, const Place& p) {
  auto img = d.screen(shot);
  std::vector<uint8_t> out;
  if (!img || p.right > img->width || p.bottom > img->height) return out;
  for (int y = p.top; y < p.bottom; ++y)
    out.insert(out.end(), img->rgba.begin() + (size_t(y) * img->width + p.left) * 4,
               img->rgba.begin() + (size_t(y) * img->width + p.right) * 4);
  return out;
}

// Presses the button at `p` as a player does, once that part of the screen has
// held still for a moment (a loaded machine may still be laying the guide out
// or finishing the folder check), with the pointer moved onto it from beside
// it. Pressed again, at most twice more, while the settings do not read `want`
// some seconds later: a press the window did not take has no effect, and one
// it took shows in the settings well within that time.
std::string press_until(const OwnDisplay& d, const fs::path& shot, const Place& p, const fs::path& config,
                        const std::string& want) {
  std::string now;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::vector<uint8_t> last = pixels_at(d, shot, p);
    for (int still = 0, i = 0; still < 3 && i < 100; ++i) {
      std::this_thread::sleep_for(milliseconds(300));
      std::vector<uint8_t> seen = pixels_at(d, shot, p);
      still = seen == last ? still + 1 : 0;
      last = std::move(seen);
    }
    d.run(fmt::format("xdotool mousemove {} {} sleep 0.2 mousemove {} {} sleep 0.3 mousedown 1 sleep 0.15 mouseup 1",
                      p.x() - 8, p.y(), p.x(), p.y()));
    if ((now = wait_for_state(config, want)) == want) return now;
    std::printf("the press at %d,%d left the settings at \"%s\"; pressing again\n", p.x(), p.y(), now.c_str());
  }
  return now;
}

// Whether the guide's veil darkens the title bar, once the window has drawn:
// without it the bar shows the theme's raised colour.
bool veiled(const OwnDisplay& d, const fs::path& shot, Theme theme) {
  auto title_bar = [&]() -> std::optional<Color> {
    auto img = d.screen(shot);
    if (!img) return std::nullopt;
    const uint8_t* px = &img->rgba[(size_t(30) * img->width + 700) * 4];
    return Color{px[0], px[1], px[2], px[3]};
  };
  const Color black{0, 0, 0, 255};
  for (int i = 0; i < 150 && title_bar().value_or(black) == black; ++i) std::this_thread::sleep_for(milliseconds(200));
  std::this_thread::sleep_for(milliseconds(1000));  // the veil's fade has ended
  const auto shown = title_bar();
  EXPECT_TRUE(shown && *shown != black) << "the window never drew";
  return shown != palette_for(theme).raised;
}

TEST(FirstRunGuide, WalksThroughTheRealProgram) {
  GuideCopy copy;
  const GuidePlaces at = guide_places(copy.game);
  const fs::path shots = "/tmp/shell/guide";
  fs::create_directories(shots);
  OwnDisplay d(false);
  ASSERT_TRUE(d.ready()) << "Xvfb did not start";
  const Theme theme = Config{}.theme;

  // A fresh copy opens at step 0; "Get started" stores step 1.
  pid_t pid = copy.start(d);
  ASSERT_NE(placed_window(d), 0u);
  EXPECT_TRUE(veiled(d, shots / "step0.png", theme));
  EXPECT_EQ(press_until(d, shots / "press.png", at.get_started, copy.config(), "1 False False \n"), "1 False False \n");
  stop_child(pid);

  // The next start shows step 1: its folder button asks the dialog, the real check finds the game, Continue stores 2.
  pid = copy.start(d);
  ASSERT_NE(placed_window(d), 0u);
  EXPECT_TRUE(veiled(d, shots / "step1.png", theme));
  const std::string chosen = fmt::format("1 False False {}\n", copy.game.string());
  EXPECT_EQ(press_until(d, shots / "press.png", at.choose, copy.config(), chosen), chosen);
  EXPECT_NE(qv::test::read_file_text(copy.asked).find("--title=Choose the folder holding exefs and romfs"),
            std::string::npos)
      << qv::test::read_file_text(copy.asked);
  std::this_thread::sleep_for(milliseconds(1500));  // the folder check runs
  d.run("import -window root /tmp/shell/guide/step1-found.png");
  const std::string step2 = fmt::format("2 False False {}\n", copy.game.string());
  EXPECT_EQ(press_until(d, shots / "press.png", at.go_on, copy.config(), step2), step2);
  d.run("import -window root /tmp/shell/guide/step2.png");

  // Escape skips; the next start has no guide.
  d.key("Escape");
  const std::string skipped = fmt::format("2 True False {}\n", copy.game.string());
  EXPECT_EQ(wait_for_state(copy.config(), skipped), skipped);
  stop_child(pid);
  pid = copy.start(d);
  ASSERT_NE(placed_window(d), 0u);
  EXPECT_FALSE(veiled(d, shots / "skipped.png", theme));
  stop_child(pid);

  // A first config.json naming the game never shows the guide.
  GuideCopy named;
  std::ofstream(named.config()) << fmt::format(R"({{"paths": {{"game_root": "{}"}}}})", named.game.string());
  pid = named.start(d);
  ASSERT_NE(placed_window(d), 0u);
  EXPECT_FALSE(veiled(d, shots / "named.png", theme));
  stop_child(pid);
}

}  // namespace
