// What floats over the pages, in a real window (Xvfb in CI), in Velkin and
// Arcade: the rail, a toast, the Quick help popup, the pinned activity panel
// and the first-run guide. Key pixels, read by ImageMagick at access-tree
// rectangles, are checked against python3's own premultiply-and-blend of the
// palette table, over what the same place showed with nothing floating over
// it. Pictures go below the build folder (screenshots/overlays).

#include <array>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "tarnwick/gui/window.h"
#include "tarnwick/app/app.h"
#include "tarnwick/shell/onboarding.h"
#include "tarnwick/toolchain/deps.h"
#include "tarnwick/widgets/palette.h"
#include "tarnwick/shell/shell.h"
#include "tests/support/command_output.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
using gui::Role;
using qv::test::command_output;
namespace fs = std::filesystem;
using RGB = std::array<int, 3>;

constexpr int kWidth = 1440, kHeight = 900;

// The pixels of the PNG at `points`, as one ImageMagick run reads them.
std::vector<RGB> magick_pixels(const fs::path& png, const std::vector<std::pair<int, int>>& points) {
  std::string crops;
  for (auto [x, y] : points) crops += fmt::format(" \\( -clone 0 -crop 1x1+{}+{} +repage \\)", x, y);
  const std::string out =
      command_output(fmt::format("convert '{}'{} -delete 0 -append -depth 8 txt:-", png.string(), crops));
  std::vector<RGB> rgb(points.size(), {-1, -1, -1});
  size_t at = 0;
  for (size_t line = out.find('\n'); line != std::string::npos && at < points.size(); line = out.find('\n', line + 1)) {
    const size_t open = out.find('(', line);
    if (open == std::string::npos) break;
    std::sscanf(out.c_str() + open + 1, "%d,%d,%d", &rgb[at][0], &rgb[at][1], &rgb[at][2]);
    ++at;
  }
  return rgb;
}

// A colour drawn at `alpha` over `under`, as python3 works it out from the
// palette's bytes: premultiplied in linear light (rounded half away from
// zero) as the palette stores it, divided by alpha again for the painter,
// which blends straight alpha, then laid over the pixel beneath.
const char* const kBlend = R"(
import json, sys
def lin(s): return s / 12.92 if s <= 0.04045 else ((s + 0.055) / 1.055) ** 2.4
def srgb(l): return l * 12.92 if l <= 0.0031308 else 1.055 * l ** (1 / 2.4) - 0.055
def half_away(v): return int(v + 0.5) if v >= 0 else -int(-v + 0.5)
def premultiply(c, a):
    if a == 255: return c
    if a == 0: return 0
    return max(0, min(255, half_away(srgb(lin(c / 255) * (a / 255)) * 255)))
def straight(c, a): return c if a in (0, 255) else min(255, (c * 255 + a // 2) // a)
out = []
for fg, a, under in json.load(sys.stdin):
    out.append([round(straight(premultiply(f, a), a) * a / 255 + u * (1 - a / 255)) for f, u in zip(fg, under)])
print(json.dumps(out))
)";

struct Probe {
  std::string what;
  std::pair<int, int> at;
  Color fg;
  uint8_t alpha;
  std::optional<Color> under;  // else the pixel the picture without overlays has there
};

std::vector<RGB> python_blend(const std::vector<Probe>& probes, const std::vector<RGB>& beneath, const fs::path& dir) {
  std::string cases = "[";
  for (size_t i = 0; i < probes.size(); ++i) {
    const Probe& p = probes[i];
    const RGB u = p.under ? RGB{p.under->r, p.under->g, p.under->b} : beneath[i];
    cases += fmt::format("{}[[{},{},{}],{},[{},{},{}]]", i ? "," : "", p.fg.r, p.fg.g, p.fg.b, p.alpha, u[0], u[1], u[2]);
  }
  cases += "]";
  std::ofstream(dir / "blend.py") << kBlend;
  std::ofstream(dir / "cases.json") << cases;
  const std::string out =
      command_output(fmt::format("python3 '{}' < '{}'", (dir / "blend.py").string(), (dir / "cases.json").string()));
  std::vector<RGB> want;
  RGB c{};
  int k = 0;
  for (const char* s = out.c_str(); *s; ++s) {
    if (*s < '0' || *s > '9') continue;
    char* end = nullptr;
    c[k++] = int(std::strtol(s, &end, 10));
    s = end - 1;
    if (k == 3) {
      want.push_back(c);
      k = 0;
    }
  }
  EXPECT_EQ(want.size(), probes.size()) << out;
  return want;
}

struct FrameWindow {
  tarnwick::test::LauncherEnv env;
  std::optional<LauncherApp> app;
  std::unique_ptr<gui::Window> window;
  fs::path shots = fs::path(QV_BINARY_DIR) / "screenshots" / "overlays";

  FrameWindow() {
    fs::create_directories(env.launcher() / "data");
    std::ofstream(env.launcher() / "portable.txt");
    fs::create_directories(shots);
    gui::WindowOptions o;
    o.title = "Tarnwick overlay pictures";
    o.width = kWidth;
    o.height = kHeight;
    o.vsync = false;
    auto w = gui::Window::open(o, gui::standard_font_definitions());
    EXPECT_TRUE(w) << w.error().text();
    if (!w) return;
    window = std::move(*w);
    set_dependency_checker([] { return std::vector<DependencyCheck>{}; });
    app.emplace(app_new({"tarnwick"}));
    app->config.onboarding.dismissed = true;
    app->page = Page::About;  // nothing on it moves by itself
    window->move_pointer(kWidth - 1, kHeight / 2);
  }
  // Frames over `ms` of real time: fades and the toolkit's animations settle.
  void settle(int ms = 400) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
      glfwPollEvents();
      window->frame([&] { app_update(*app); });
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
  }
  fs::path shoot(std::string_view name) {
    settle();
    auto picture = window->capture_frame([&] { app_update(*app); });
    EXPECT_TRUE(picture) << picture.error().text();
    const fs::path file = shots / fmt::format("{}.png", name);
    if (picture) {
      EXPECT_TRUE(gui::write_png(file, *picture));
    }
    return file;
  }
  // A point `dx` left of a node's left edge, at its middle height.
  std::pair<int, int> left_of(Role role, std::string_view name, int dx) {
    const gui::AccessNode* n = window->context().tree().find(role, name);
    EXPECT_TRUE(n) << name;
    if (!n) return {0, 0};
    return {int(n->rect.left) - dx, int((n->rect.top + n->rect.bottom) / 2)};
  }
};

TEST(OverlayPictures, KeyPixelsMatchPythonsBlendOfThePalette) {
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  ASSERT_EQ(std::system("command -v convert >/dev/null && command -v python3 >/dev/null"), 0)
      << "ImageMagick's convert and python3 are needed";
  FrameWindow w;
  ASSERT_TRUE(w.window);
  LauncherApp& app = *w.app;
  for (Theme theme : {Theme::Velkin, Theme::Arcade}) {
    const std::string key(theme_name(theme));
    SCOPED_TRACE(key);
    app.config.theme = theme;
    const Palette p = palette_for(theme);
    app.toasts.clear();
    const fs::path plain = w.shoot(key + "-rail");

    // Each state and its probes; where the probe blends over the page, the
    // plain picture gives what lies beneath.
    struct Shot {
      fs::path file;
      std::vector<Probe> probes;
    };
    std::vector<Shot> shots;

    show_toast(app, "The frame's pictures are being taken", Tone::Info);
    w.settle(50);
    {
      Shot s{w.shoot(key + "-toast"), {}};
      s.probes.push_back({"toast", w.left_of(Role::Label, "The frame's pictures are being taken", 7), p.surface, 255, p.surface});
      shots.push_back(std::move(s));
    }
    app.toasts.clear();

    app.overview_popup = OverviewPopup::QuickHelp;
    w.settle(50);
    {
      Shot s{w.shoot(key + "-quick-help"), {}};
      s.probes.push_back({"Quick help popup", w.left_of(Role::Link, "Report an issue", 8), p.surface, 238, std::nullopt});
      shots.push_back(std::move(s));
    }
    app.overview_popup.reset();

    app.activity_pinned = true;
    w.settle(50);
    {
      Shot s{w.shoot(key + "-activity"), {}};
      s.probes.push_back({"activity panel", w.left_of(Role::Label, "Recent launcher activity", 7), p.surface, 214, std::nullopt});
      shots.push_back(std::move(s));
    }
    app.activity_pinned = false;

    app.config.onboarding.dismissed = false;
    app.config.onboarding.step = 0;
    w.settle(50);
    {
      Shot s{w.shoot(key + "-guide"), {}};
      // The veil over the title bar, and the guide's own panel.
      s.probes.push_back({"veil over the title bar", {700, 30}, kBlack, 150, p.raised});
      const gui::AccessNode* d = w.window->context().tree().find(Role::Dialog, "Welcome to Tarnwick");
      ASSERT_TRUE(d) << "the guide's first step";
      s.probes.push_back({"guide panel", {int(d->rect.left) + 8, int((d->rect.top + d->rect.bottom) / 2)}, p.surface, 255, p.surface});
      shots.push_back(std::move(s));
    }
    app.config.onboarding.dismissed = true;
    // The rail's card near its foot, where its accent wash has faded out.
    shots.push_back({plain, {{"rail card", {100, 860}, p.raised, 255, p.raised}}});

    for (const Shot& s : shots) {
      std::vector<std::pair<int, int>> points;
      for (const Probe& pr : s.probes) points.push_back(pr.at);
      const auto got = magick_pixels(s.file, points);
      const auto beneath = magick_pixels(plain, points);
      const auto want = python_blend(s.probes, beneath, w.env.root());
      ASSERT_EQ(want.size(), s.probes.size());
      for (size_t i = 0; i < s.probes.size(); ++i) {
        const bool close = std::abs(got[i][0] - want[i][0]) <= 1 && std::abs(got[i][1] - want[i][1]) <= 1 &&
                           std::abs(got[i][2] - want[i][2]) <= 1;
        EXPECT_TRUE(close) << s.probes[i].what << " at " << s.probes[i].at.first << "," << s.probes[i].at.second
                           << ": picture " << fmt::format("{}", fmt::join(got[i], ",")) << ", python3 "
                           << fmt::format("{}", fmt::join(want[i], ",")) << " over "
                           << fmt::format("{}", fmt::join(beneath[i], ",")) << " in " << s.file;
      }
    }
  }
}

}  // namespace
