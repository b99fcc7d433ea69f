// What floats over the pages, in a real window (Xvfb in CI), in Velkin and
// Arcade: the rail, a toast, the Quick help popup, the pinned activity panel
// and the first-run guide. Key pixels, read by ImageMagick at access-tree
// rectangles, are checked against python3's own premultiply-and-blend of the
// palette table, over what the same place showed with nothing floating over
// it. Then, in Velkin: the activity strip and panel with tasks running, the
// focus ring that a real Tab key shows on a page and in a modal, and each
// overview popup whole over two pages. Pictures go below the build folder
// (screenshots/overlays).

#include <array>
#include <filesystem>
#include <fstream>
#include <thread>

#include <imgui_internal.h>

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
  std::optional<gui::Image> last;  // the picture `shoot` took last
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
  // The start-up check's failure toast (no checker here) gone, so that it covers nothing.
  void settle_quiet() {
    for (int i = 0; i < 100 && app->tasks.size(); ++i) settle(20);
    settle(100);
    app->toasts.clear();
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
    last.reset();
    if (picture) {
      EXPECT_TRUE(gui::write_png(file, *picture));
      last = std::move(*picture);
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
      s.probes.push_back({"Quick help popup", w.left_of(Role::Link, "Report an issue", 8), p.surface, 255, p.surface});
      shots.push_back(std::move(s));
    }
    app.overview_popup.reset();

    app.activity_pinned = true;
    w.settle(50);
    {
      Shot s{w.shoot(key + "-activity"), {}};
      // Opaque: nothing of the page beneath shows through.
      s.probes.push_back({"activity panel", w.left_of(Role::Label, "Recent launcher activity", 7), p.raised, 255, std::nullopt});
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

// ---------------------------------------------------------------- in Velkin

Color pixel_at(const gui::Image& img, int x, int y) {
  const uint8_t* px = &img.rgba[(size_t(y) * size_t(img.width) + size_t(x)) * 4];
  return {px[0], px[1], px[2], 255};
}
int distance(Color a, Color b) { return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b); }

TaskSlot running_slot(TaskKind kind, std::string current) {
  TaskSlot slot;
  slot.kind = kind;
  slot.started = Clock::now() - std::chrono::seconds(12);
  slot.state = std::make_shared<SharedTaskState>();
  slot.cancel = std::make_shared<std::atomic<bool>>(false);
  slot.progress = std::make_shared<std::atomic<uint64_t>>(0);
  for (int i = 0; i < 4; ++i) {
    TaskStep step;
    step.label = fmt::format("Step {}", i + 1);
    step.state = i < 2 ? StepState::Done : i == 2 ? StepState::Active : StepState::Pending;
    slot.state->state.steps.push_back(step);
  }
  slot.state->state.current = std::move(current);
  return slot;
}

TEST(OverlayPictures, ActivityStripAndPanelWithTasksRunning) {
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  FrameWindow w;
  ASSERT_TRUE(w.window);
  LauncherApp& app = *w.app;
  w.settle_quiet();
  const Palette p = palette_for(app.config.theme);
  app.activity_pinned = true;
  w.shoot("activity-idle");
  ASSERT_TRUE(w.last);
  const gui::Image idle = *w.last;
  EXPECT_TRUE(w.window->context().tree().find(Role::Label, "Nothing is running right now."));

  app.tasks.push_back(running_slot(TaskKind::Decode, "Decompressing the text segment"));
  app.tasks.push_back(running_slot(TaskKind::Engine, "Compiling shard 42 of 120"));
  w.shoot("activity-busy");
  ASSERT_TRUE(w.last);
  const gui::Image& busy = *w.last;
  const gui::AccessTree& tree = w.window->context().tree();
  EXPECT_FALSE(tree.find(Role::Label, "Nothing is running right now."));
  int stops = 0;
  for (const gui::AccessNode& n : tree.nodes()) stops += n.role == Role::Button && n.name == "Stop";
  EXPECT_EQ(stops, 2) << "a row for each task in the panel";
  const gui::AccessNode* log = tree.find(Role::Button, "Open game log");
  ASSERT_TRUE(log);
  EXPECT_LE(log->rect.bottom, kHeight - 32 - 12) << "the panel holds its last row, above the strip";

  // The strip's room is its 24 points less the 2-point margins top and bottom.
  const gui::AccessNode* cancel = tree.find(Role::Button, "Cancel");
  ASSERT_TRUE(cancel) << "the strip shows the first task with its Cancel";
  EXPECT_GE(cancel->rect.top, kHeight - 22);
  EXPECT_LE(cancel->rect.bottom, kHeight - 2);
  // Above the strip's top line nothing changed; inside, the button's own fill.
  const int top = kHeight - 24;
  for (int x = int(cancel->rect.left); x < int(cancel->rect.right); ++x)
    for (int y : {top - 2, top - 1})
      EXPECT_EQ(pixel_at(busy, x, y), pixel_at(idle, x, y)) << "the strip's Cancel reaches above it at " << x << "," << y;
  EXPECT_EQ(pixel_at(busy, int(cancel->rect.left) + 3, int((cancel->rect.top + cancel->rect.bottom) / 2)), p.control);

  for (TaskSlot& t : app.tasks) t.state->state.finished = true;
  app.tasks.clear();
}

// The X window the fixture opened, for xdotool.
std::string overlay_window_id() {
  std::string id = command_output("xdotool search --name '^Tarnwick overlay pictures$' | head -1");
  while (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}

// The pixels around a focused control that Tab changed: its ring, drawn just
// inside or outside its rectangle.
int ring_pixels(const gui::Image& before, const gui::Image& after, const gui::AccessRect& r) {
  int changed = 0;
  for (int y = int(r.top) - 4; y <= int(r.bottom) + 4; ++y)
    for (int x = int(r.left) - 4; x <= int(r.right) + 4; ++x) {
      const bool inner = x > int(r.left) + 4 && x < int(r.right) - 4 && y > int(r.top) + 4 && y < int(r.bottom) - 4;
      if (inner || x < 0 || y < 0 || x >= before.width || y >= before.height) continue;
      changed += distance(pixel_at(before, x, y), pixel_at(after, x, y)) >= 60;
    }
  return changed;
}

const gui::AccessNode* focused_node(const gui::AccessTree& tree) {
  for (const gui::AccessNode& n : tree.nodes())
    if (n.focused) return &n;
  return nullptr;
}

TEST(OverlayPictures, RealTabShowsTheFocusOnAPageAndInAModal) {
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  ASSERT_EQ(std::system("command -v xdotool >/dev/null"), 0) << "xdotool is needed";
  FrameWindow w;
  ASSERT_TRUE(w.window);
  LauncherApp& app = *w.app;
  w.settle_quiet();
  app.page = Page::Diagnostics;  // buttons and tabs, nothing moving
  w.settle();
  const std::string id = overlay_window_id();
  ASSERT_FALSE(id.empty());
  const gui::AccessTree& tree = w.window->context().tree();
  struct Place {
    std::string_view key;
    std::function<void()> open;
    gui::AccessRect room;
  };
  const gui::AccessRect page_room{218, 44, float(kWidth), float(kHeight - 24)};
  for (const Place& place : {Place{"page", [] {}, page_room},
                             Place{"modal", [&] { app.pending_confirm = PendingConfirm{ConfirmAction::ResetGraphics}; },
                                   {}}}) {
    SCOPED_TRACE(std::string(place.key));
    // A click on the page's empty margin gives the page's window the keys
    // and, as the pointer was used last, shows no ring (a modal opened after
    // a key shows one on its first control at once).
    command_output(fmt::format("xdotool windowfocus --sync {} mousemove --window {} 226 400 click 1", id, id));
    w.settle(100);
    place.open();
    w.shoot(fmt::format("tab-{}-before", place.key));
    ASSERT_TRUE(w.last);
    const gui::Image before = *w.last;
    const gui::AccessNode* early = focused_node(tree);
    EXPECT_EQ(early, nullptr) << "no ring before the key: " << (early ? early->name : "");
    gui::AccessRect room = place.room;
    if (place.key == "modal") {
      const gui::AccessNode* d = tree.find(Role::Dialog, "Reset graphics?");
      ASSERT_TRUE(d);
      room = d->rect;
    }
    command_output("xdotool key --clearmodifiers Tab");
    w.shoot(fmt::format("tab-{}-focus", place.key));
    ASSERT_TRUE(w.last);
    const gui::AccessNode* f = focused_node(tree);
    ASSERT_NE(f, nullptr) << "Tab focused a control";
    EXPECT_TRUE(f->rect.left >= room.left && f->rect.right <= room.right && f->rect.top >= room.top &&
                f->rect.bottom <= room.bottom)
        << f->name << " lies outside the " << place.key;
    const int perimeter = int(2 * (f->rect.width() + f->rect.height()));
    EXPECT_GE(ring_pixels(before, *w.last, f->rect), perimeter / 2) << "the ring around " << f->name << " shows";
  }
  app.pending_confirm.reset();
}

TEST(OverlayPictures, OverviewPopupsWholeAndOpaqueOverTwoPages) {
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  FrameWindow w;
  ASSERT_TRUE(w.window);
  LauncherApp& app = *w.app;
  w.settle_quiet();
  struct Kind {
    OverviewPopup kind;
    std::string_view key;
  };
  for (const Kind k : {Kind{OverviewPopup::WhatsNew, "whats-new"}, Kind{OverviewPopup::QuickHelp, "quick-help"},
                       Kind{OverviewPopup::GameStatus, "game-status"}, Kind{OverviewPopup::BuildStatus, "build-status"},
                       Kind{OverviewPopup::SetupGuide, "setup-guide"}}) {
    SCOPED_TRACE(std::string(k.key));
    std::vector<gui::Image> pictures;
    ImRect box;
    for (Page page : {Page::Overview, Page::About}) {
      app.overview_popup.reset();
      app.page = page;
      w.settle(100);
      app.overview_popup = k.kind;
      w.shoot(fmt::format("popup-{}-over-{}", k.key, page == Page::Overview ? "overview" : "about"));
      ASSERT_TRUE(w.last);
      pictures.push_back(*w.last);
      const std::string name = fmt::format("##overview-popup/{}", uint8_t(k.kind));
      ImGuiWindow* popup = ImGui::FindWindowByName(name.c_str());
      ASSERT_NE(popup, nullptr);
      box = popup->Rect();
      // The body shows all it holds: no scrolling, inside the popup.
      for (ImGuiWindow* child : popup->DC.ChildWindows) {
        EXPECT_EQ(child->ScrollMax.y, 0.0f) << child->Name;
        EXPECT_TRUE(box.Contains(child->Rect())) << child->Name;
      }
      EXPECT_FALSE(popup->DC.ChildWindows.empty());
      EXPECT_LE(box.Max.y, float(kHeight - 24));
    }
    // Opaque: inside its rounded corners the popup is the same over either page.
    int differ = 0;
    const int radius = 14;
    for (int y = int(box.Min.y) + 1; y < int(box.Max.y) - 1; ++y)
      for (int x = int(box.Min.x) + 1; x < int(box.Max.x) - 1; ++x) {
        const bool corner = (x < box.Min.x + radius || x > box.Max.x - radius) &&
                            (y < box.Min.y + radius || y > box.Max.y - radius);
        if (!corner) differ += pixel_at(pictures[0], x, y) != pixel_at(pictures[1], x, y);
      }
    EXPECT_EQ(differ, 0) << "pixels of the page showed through the popup";
  }
  app.overview_popup.reset();
}

}  // namespace
