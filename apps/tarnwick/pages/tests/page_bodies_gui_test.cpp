// The pages the router draws itself in a real window (Xvfb in CI), in two
// themes: one picture per state below the build folder
// (screenshots/page-bodies), and the fill of every section card on screen,
// read with ImageMagick at the rectangle the access tree gives, against the
// blend python3 works out from the palette table.

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "apps/tarnwick/pages/tests/picture_window.h"
#include "apps/tarnwick/pages/tests/page_host.h"
#include "tarnwick/gui/window.h"
#include "tests/support/command_output.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
using gui::Role;
namespace fs = std::filesystem;

// Draws each state in both themes in a real window, saves the frame as a PNG and compares one
// pixel of each card on screen with the fill that python3 computes. The access tree says where the
// cards lie; points and names are gathered side by side, so colour i read from the picture belongs
// to names[i]. The expected and the measured colours both arrive as "r,g,b" text and pass through
// parse_rgb.
constexpr int kBodiesWidth = 1280, kBodiesHeight = 1000;

// The card fill: colour 4 moved a tenth of the way to colour 1, per byte.
constexpr std::string_view kBlendScript = R"(import sys
table = {'velkin': ('07080a', '0c0e11'), 'arcade': ('07040f', '150d2b')}
c1, c4 = (bytes.fromhex(h) for h in table[sys.argv[1]])
print(','.join(str(min(255, max(0, round(b + (a - b) * 0.1)))) for a, b in zip(c1, c4)))
)";

// The -1 lies outside the range of a byte and marks text that held no colour.
struct BodiesRgb {
  int r = -1, g = -1, b = -1;
};
BodiesRgb parse_rgb(std::string_view text) {
  BodiesRgb c;
  // Fewer than three numbers give a fresh value, not the half-filled one: "12,13" becomes
  // -1,-1,-1. The copy is needed because sscanf wants a terminated string and the view may be a
  // slice of a longer text.
  if (std::sscanf(std::string(text).c_str(), "%d,%d,%d", &c.r, &c.g, &c.b) != 3) return {};
  return c;
}

struct Point {
  int x, y;
};
// The bytes of each point, read by one ImageMagick run over the picture.
std::vector<BodiesRgb> pixels_at(const fs::path& png, const std::vector<Point>& points) {
  // Each point adds three expressions, with commas between the channels and a semicolon after
  // blue. ImageMagick's channels run from 0 to 1, so 255 times the value plus 0.5, cut to an
  // integer, is the rounded byte. Two points might give "12,13,16;12,13,16;".
  std::string format;
  for (const Point& p : points)
    for (char c : {'r', 'g', 'b'})
      format += fmt::format("%[fx:int(255*p{{{},{}}}.{}+0.5)]{}", p.x, p.y, c, c == 'b' ? ';' : ',');
  const std::string out =
      qv::test::command_output(fmt::format("convert '{}' -format '{}' info:- 2>&1", png.string(), format));
  std::vector<BodiesRgb> got;
  // The last part may lack its semicolon, hence the min with the size. A closing semicolon adds no
  // empty entry, since the position then equals the size and the loop ends.
  for (size_t at = 0; at < out.size();) {
    const size_t end = std::min(out.find(';', at), out.size());
    got.push_back(parse_rgb(std::string_view(out).substr(at, end - at)));
    at = end + 1;
  }
  return got;
}

struct BodiesShot {
  std::string_view key;
  Page page;
  void (*set)(LauncherApp&);
};

TEST(PageBodiesWindow, CardFillsMatchThePaletteBlend) {
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  ASSERT_EQ(std::system("command -v convert >/dev/null"), 0) << "ImageMagick's convert is needed";
  ASSERT_EQ(std::system("command -v python3 >/dev/null"), 0) << "python3 works out the expected fill";
  LauncherEnv env;
  const fs::path shots = fs::path(QV_BINARY_DIR) / "screenshots" / "page-bodies";
  fs::create_directories(shots);
  const fs::path blend = shots / "blend.py";
  std::ofstream(blend) << kBlendScript;

  auto window = open_picture_window("Tarnwick page bodies", kBodiesWidth, kBodiesHeight);
  ASSERT_TRUE(window) << window.error().text();
  gui::Window& win = **window;
  // Parks the pointer in the bottom right corner, at 1279,999, to keep hover effects off the
  // cards.
  win.move_pointer(kBodiesWidth - 1, kBodiesHeight - 1);

  const BodiesShot kShots[] = {
      {"game-setup-empty", Page::GameSetup, [](LauncherApp&) {}},
      {"game-setup-package", Page::GameSetup,
       [](LauncherApp& a) {
         a.game_report.nup_package = "/games/game.nup";
         a.game_report.exefs_dir = qv::format::ExefsDir{"/games/exefs", {}, false};
         a.game_report.title = GameTitle{"Harrowmere", "1.0.2"};
       }},
      {"recompilation-log", Page::Recompilation,
       [](LauncherApp& a) { a.last_pipeline_lines = {"Parse executable", "Segment decompression"}; }},
      {"graphics-standard", Page::Graphics, [](LauncherApp&) {}},
      {"audio", Page::Audio, [](LauncherApp&) {}},
      {"game-log", Page::GameLog, [](LauncherApp&) {}},
      {"game-log-popped-out", Page::GameLog, [](LauncherApp& a) { a.log_view.popped_out = true; }},
  };
  // Limits the check to section cards by name; the empty string lets in cards that have no
  // heading.
  const std::set<std::string, std::less<>> headings = {
      "Game data", "Game folder check", "Validation", "Executable modules", "Profile and region", "Engine folder",
      "Updating Tarnwick", "Save data", "Runtime", "Pipeline", "Log", "Presets", "Display", "Picture", "Output",
      "Mix", ""};
  for (auto [theme, name] : {std::pair{Theme::Velkin, "velkin"}, std::pair{Theme::Arcade, "arcade"}}) {
    // For velkin the bytes 12,14,17 move a tenth of the way to 7,8,10: 11.5, 13.4 and 16.3,
    // rounded to 12,13,16.
    const BodiesRgb expected = parse_rgb(qv::test::command_output(fmt::format("python3 '{}' {}", blend.string(), name)));
    ASSERT_GE(expected.r, 0) << "the blend script failed";
    for (const BodiesShot& shot : kShots) {
      const std::string key = fmt::format("{}-{}", shot.key, name);
      SCOPED_TRACE(key);
      LauncherApp app;
      app.config.theme = theme;
      app.page = shot.page;
      shot.set(app);
      auto draw = [&] { draw_page_area(app); };
      for (int i = 0; i < 3; ++i) win.frame(draw);
      // Captures with the same callback, so the tree read below describes the frame in the
      // picture.
      auto picture = win.capture_frame(draw);
      ASSERT_TRUE(picture) << picture.error().text();
      const fs::path file = shots / fmt::format("{}.png", key);
      ASSERT_TRUE(gui::write_png(file, *picture));
      std::vector<Point> points;
      std::vector<std::string> names;
      for (const gui::AccessNode& n : win.context().tree().nodes()) {
        if (n.role != Role::Card || !headings.contains(n.name)) continue;
        // Low in the card, where its backdrop's gradient has faded out.
        const Point at{int((n.rect.left + n.rect.right) / 2), int(n.rect.bottom) - 3};
        // Leaves out cards whose sample point is below the picture or whose top is above it. In
        // 1000 rows a card ending at 1002 is sampled at 999 and kept; one ending at 1010 is not.
        if (at.y >= picture->height || n.rect.top < 0) continue;
        points.push_back(at);
        names.push_back(n.name);
      }
      const std::vector<BodiesRgb> got = pixels_at(file, points);
      // A failed or garbled read shows here as a wrong count, before the index is used on three
      // lists.
      ASSERT_EQ(got.size(), points.size());
      for (size_t i = 0; i < got.size(); ++i) {
        const std::string where = fmt::format("{} at {},{}", names[i], points[i].x, points[i].y);
        // Allows 2 steps either way per channel: an expected 12 accepts 10 to 14.
        EXPECT_NEAR(got[i].r, expected.r, 2) << where;
        EXPECT_NEAR(got[i].g, expected.g, 2) << where;
        EXPECT_NEAR(got[i].b, expected.b, 2) << where;
      }
      const size_t checked = points.size();
      // Without this a page that showed no matching card would pass with nothing compared.
      EXPECT_GE(checked, 1) << "no card on screen";
    }
  }
}

}  // namespace
