// The launcher's own window frame on a real X server, as the window system
// sees it: xdotool presses at the places a headless frame of the same window
// lays out, xwininfo and xprop read back where the window went, and XFixes
// reads back the cursor it shows. Once with a window manager that takes the
// move-resize hand-over (openbox), once on a bare server where the launcher
// moves and sizes its window itself.

#include <poll.h>

#include <fstream>

#include <gtest/gtest.h>

#include "apps/tarnwick/shell/tests/posix/own_display.h"
#include "apps/tarnwick/shell/tests/posix/program.h"
#include "tarnwick/gui/headless.h"
#include "tarnwick/gui/window.h"
#include "tarnwick/app/app.h"
#include "tarnwick/shell/title_bar.h"
#include "tarnwick/toolchain/deps.h"
#include "tarnwick/shell/shell.h"
#include "tests/support/launcher_env.h"

// Last: Xlib's macros (None, Bool, Status) would rename words in the headers above.
#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
namespace fs = std::filesystem;
using gui::Role;
using std::chrono::milliseconds;

// Where the title bar's parts sit, from a headless frame of the same 1440 x
// 900 window: the window buttons by their distance from the right edge, the
// drag area's point and a point of the left 270 points by theirs from the left.
struct TitleBarPlaces {
  float close = 0, maximize = 0, minimize = 0;  // centre, from the right edge
  float drag = 0, left_zone = 0;                // from the left edge
  float y = 22;
};

TitleBarPlaces title_bar_places() {
  LauncherEnv env;
  fs::create_directories(env.launcher() / "data");
  std::ofstream(env.launcher() / "portable.txt");
  auto host = gui::HeadlessHost::create(1440, 900);
  EXPECT_TRUE(host) << host.error().text();
  (*host)->context().make_current();
  set_dependency_checker([] { return std::vector<DependencyCheck>{}; });
  LauncherApp app = app_new({"tarnwick"});
  app.config.onboarding.dismissed = true;
  for (int i = 0; i < 3; ++i) (*host)->frame([&] { app_update(app); });
  const gui::AccessTree& tree = (*host)->context().tree();
  TitleBarPlaces at;
  auto from_right = [&](std::string_view name) {
    const gui::AccessNode* n = tree.find(Role::Button, name);
    EXPECT_NE(n, nullptr) << name;
    return n ? 1440 - (n->rect.left + n->rect.right) / 2 : 0.0f;
  };
  at.close = from_right("Close");
  at.maximize = from_right("Maximize");
  at.minimize = from_right("Minimize");
  // A point of the bar no widget covers: the drag area's nearest to 600, and one left of 270.
  auto free = [&](float x) {
    for (const gui::AccessNode& n : tree.nodes())
      if (n.rect.top < kTitleBarHeight && x >= n.rect.left - 4 && x <= n.rect.right + 4 && at.y >= n.rect.top &&
          at.y <= n.rect.bottom)
        return false;
    return true;
  };
  const auto [drag_left, drag_right] = drag_area_span(0, 1440);
  for (float d = 0; d < 400 && at.drag == 0; d += 4)
    for (float x : {600 - d, 600 + d})
      if (x > drag_left + 10 && x < drag_right - 10 && free(x)) at.drag = x;
  for (float x = drag_left - 20; x > 10 && at.left_zone == 0; x -= 4)
    if (free(x)) at.left_zone = x;
  EXPECT_GT(at.drag, 0);
  EXPECT_GT(at.left_zone, 0);
  return at;
}

// Tells when the launcher has seen what the pointer did and drawn a frame since.
// X hands a window's events over in order, and the toolkit answers a window
// manager's ping to the root while it reads them between frames: a ping sent
// after the pointer's events is answered once they are read, and a second one
// sent after that answer only after the frame that read them.
class FrameWatch {
 public:
  void open(const std::string& display, unsigned long window) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return;
    window_ = window;
    protocols_ = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    ping_ = XInternAtom(dpy_, "_NET_WM_PING", False);
    XSelectInput(dpy_, DefaultRootWindow(dpy_), SubstructureNotifyMask);
    XSync(dpy_, False);
  }
  ~FrameWatch() {
    if (dpy_) XCloseDisplay(dpy_);
  }

  // Whether the server's pointer is at (x, y) with the first button down or
  // up, at most 5 s later: xdotool's input has been taken, and the events it
  // makes are on their way to the launcher before anything we send next.
  bool pointer_is(int x, int y, bool down) const {
    for (int i = 0; dpy_ && i < 100; ++i) {
      ::Window root = 0, child = 0;
      int rx = 0, ry = 0, wx = 0, wy = 0;
      unsigned mask = 0;
      XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask);
      if (rx == x && ry == y && ((mask & Button1Mask) != 0) == down) return true;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
  }
  // A whole frame drawn after every event sent to the window so far, at most 30 s for each answer.
  bool frame_drawn() const { return answered() && answered(); }

 private:
  static int note_error(Display*, XErrorEvent*) {
    failed_ = true;
    return 0;
  }
  bool answered() const {
    if (!dpy_) return false;
    const long token = ++token_;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window_;
    e.xclient.message_type = protocols_;
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(ping_);
    e.xclient.data.l[1] = token;
    e.xclient.data.l[2] = long(window_);
    // A window that is gone will never answer.
    failed_ = false;
    auto* const before = XSetErrorHandler(note_error);
    XSendEvent(dpy_, window_, False, NoEventMask, &e);
    XSync(dpy_, False);
    XSetErrorHandler(before);
    if (failed_) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      while (XPending(dpy_)) {
        XEvent r;
        XNextEvent(dpy_, &r);
        if (r.type == ClientMessage && r.xclient.message_type == protocols_ && r.xclient.data.l[0] == long(ping_) &&
            r.xclient.data.l[1] == token)
          return true;
      }
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      poll(&p, 1, 50);
    }
    return false;
  }

  Display* dpy_ = nullptr;
  ::Window window_ = 0;
  Atom protocols_ = 0, ping_ = 0;
  mutable long token_ = 0;
  static inline bool failed_ = false;
};

// A portable copy with the guide out of the way.
struct WindowedCopy : LauncherCopy {
  WindowedCopy() {
    fs::create_directories(launcher() / "data");
    std::ofstream(launcher() / "portable.txt");
    std::ofstream(config()) << R"({"theme": "velkin", "onboarding": {"dismissed": true}})";
  }
  fs::path config() const { return launcher() / "data" / "config.json"; }
  pid_t start(const OwnDisplay& d) const {
    return spawn({exe().string()},
                 {"DISPLAY=" + d.name(), "APPDATA=" + appdata().string(), "QV_ENGINE=",
                  "QV_RELEASE_API=https://127.0.0.1:9", "QV_MOD_SITE=127.0.0.1:9"},
                 root());
  }
};

// The launcher running on `d`, at (150, 40) with its first frames drawn: far
// enough from the screen's edges that no drag below reaches them (a window
// manager holds windows back at the edges).
struct Running {
  const OwnDisplay& d;
  WindowedCopy copy;
  pid_t pid;
  unsigned long id = 0;
  bool drawn = false;
  FrameWatch frames;
  explicit Running(const OwnDisplay& display) : d(display), pid(copy.start(display)) {
    id = d.window_named("Tarnwick");
    if (!id) return;
    frames.open(d.name(), id);
    d.run(fmt::format("xdotool windowmove --sync {} 150 40", id));
    // Drawn: the title bar shows the theme's raised colour. The screen is
    // kept where a failed run can be looked at, a folder no other test need make first.
    fs::create_directories("/tmp/shell");
    drawn = d.wait_for_pixel(150 + 700, 40 + 30, palette_for(Theme::Velkin).raised, "/tmp/shell/window-start.png");
  }
  ~Running() {
    if (pid > 0) stop_child(pid);
  }
  WindowGeometry at() const { return d.settled_geometry(id); }
  // One xdotool step of the pointer, once the launcher has drawn a frame after it.
  void step(const std::string& command, int x, int y, bool down) const {
    d.run("xdotool " + command);
    EXPECT_TRUE(frames.pointer_is(x, y, down)) << command;
    EXPECT_TRUE(frames.frame_drawn()) << "no frame drawn after " << command;
  }
  // Presses at a point given from the window's left and top edges, moves by
  // (dx, dy) in ten steps and releases, each step once the launcher has drawn
  // it: else slow frames read a press, the pointer's way and the release in one
  // batch, a click, or read the release with the pointer already on its way to
  // the next press. A window manager that took the drag over follows the
  // pointer on its own time.
  void drag(const WindowGeometry& g, float x, float y, int dx, int dy) const {
    const int px = g.x + int(x), py = g.y + int(y);
    step(fmt::format("mousemove {} {}", px, py), px, py, false);
    step("mousedown 1", px, py, true);
    for (int k = 1; k <= 10; ++k) {
      const int sx = px + dx * k / 10, sy = py + dy * k / 10;
      step(fmt::format("mousemove {} {}", sx, sy), sx, sy, true);
      if (d.has_window_manager()) d.settled_geometry(id);
    }
    step("mouseup 1", px + dx, py + dy, false);
  }
  // A click whose press and release the launcher has each drawn.
  void click_drawn(int x, int y) const {
    step(fmt::format("mousemove {} {}", x, y), x, y, false);
    step("mousedown 1", x, y, true);
    step("mouseup 1", x, y, false);
  }
  void click_from_right(const WindowGeometry& g, float from_right, float y, int repeat = 1) const {
    d.click(g.x + g.width - int(from_right), g.y + int(y), repeat);
  }
  std::string state() const { return d.run(fmt::format("xprop -id {} _NET_WM_STATE WM_STATE", id)); }
  // The state once it holds `word` (or once it does not), at most 5 s later:
  // the window manager acts on its own time.
  std::string state_once(std::string_view word, bool present = true) const {
    std::string now;
    for (int i = 0; i < 100 && ((now = state()).find(word) != std::string::npos) != present; ++i)
      std::this_thread::sleep_for(milliseconds(50));
    return now;
  }
  // Ends the run with the Close button; the exit status.
  std::optional<int> close_by_button(const TitleBarPlaces& at) {
    click_from_right(this->at(), at.close, at.y);
    const auto status = wait_child(pid, std::chrono::seconds(20));
    if (status) pid = -1;
    return status;
  }
};

WindowGeometry moved(WindowGeometry g, int dx, int dy) {
  g.x += dx;
  g.y += dy;
  return g;
}

// One drag on each of the eight zones, each from the geometry the last one left:
// the edge pressed follows the pointer, the opposite edge stays.
struct ZoneDrag {
  std::string_view zone;
  float x, y;  // fractions of the width and height; 0 and 1 mean 3 points inside the edge
  int dx, dy;
  int grow_x, grow_y, move_x, move_y;  // expected change of width, height, left, top
};
constexpr ZoneDrag kZoneDrags[] = {
    {"east", 1, 0.5f, -60, 0, -60, 0, 0, 0},       {"west", 0, 0.5f, -60, 0, 60, 0, -60, 0},
    {"north", 0.5f, 0, 0, 40, 0, -40, 0, 40},      {"south", 0.5f, 1, 0, 50, 0, 50, 0, 0},
    {"north-east", 1, 0, 40, -30, 40, 30, 0, -30}, {"north-west", 0, 0, 30, 30, -30, -30, 30, 30},
    {"south-east", 1, 1, -50, -40, -50, -40, 0, 0}, {"south-west", 0, 1, -20, 20, 20, 20, -20, 0},
};
float zone_point(float fraction, int size) { return fraction == 0 ? 3 : fraction == 1 ? size - 3 : fraction * size; }

void check_moves_and_resizes(const Running& r, const TitleBarPlaces& at) {
  WindowGeometry g = r.at();
  ASSERT_EQ(g.width, 1440);
  ASSERT_EQ(g.height, 900);
  // The drag area moves the window by the pointer's delta; the left 270 points do not.
  r.drag(g, at.drag, at.y, 120, 50);
  EXPECT_EQ(r.at(), moved(g, 120, 50)) << geometry_text(r.at());
  g = r.at();
  r.drag(g, at.left_zone, at.y, 100, 60);
  EXPECT_EQ(r.at(), g) << "a press left of the drag area moved the window";

  for (const ZoneDrag& z : kZoneDrags) {
    SCOPED_TRACE(z.zone);
    r.drag(g, zone_point(z.x, g.width), zone_point(z.y, g.height), z.dx, z.dy);
    const WindowGeometry want{g.x + z.move_x, g.y + z.move_y, g.width + z.grow_x, g.height + z.grow_y};
    const WindowGeometry now = r.at();
    EXPECT_EQ(now, want) << geometry_text(now) << " from " << geometry_text(g);
    g = now;
  }
  // Never below 1120 x 720, whichever edge is pulled.
  r.drag(g, zone_point(1, g.width), zone_point(1, g.height), -600, -400);
  g = r.at();
  EXPECT_EQ(std::pair(g.width, g.height), std::pair(1120, 720)) << geometry_text(g);
  r.drag(g, zone_point(0, g.width), zone_point(0, g.height), 300, 300);
  const WindowGeometry still = r.at();
  EXPECT_EQ(std::pair(still.width, still.height), std::pair(1120, 720)) << geometry_text(still);
  EXPECT_EQ(std::pair(still.x + still.width, still.y + still.height), std::pair(g.x + g.width, g.y + g.height))
      << "the far edges stay";
}

TEST(WindowFrame, WindowManagerMovesResizesMaximisesMinimisesAndCloses) {
  const TitleBarPlaces at = title_bar_places();
  OwnDisplay d(true);
  ASSERT_TRUE(d.ready()) << "Xvfb did not start";
  ASSERT_NE(d.run("xprop -root _NET_SUPPORTED").find("_NET_WM_MOVERESIZE"), std::string::npos)
      << "openbox offers no move-resize hand-over";
  Running r(d);
  ASSERT_NE(r.id, 0u) << "no launcher window";
  ASSERT_TRUE(r.drawn) << "the window never showed its title bar";
  check_moves_and_resizes(r, at);
  if (HasFatalFailure()) return;

  // A double-click on the drag area maximises (a click pair is no move), a second restores.
  const WindowGeometry normal = r.at();
  // The toolkit times a double-click by its frames: on a loaded machine whose
  // frames take longer than the 300 ms a pair may count as two clicks, so a
  // pair is tried up to three times; a click pair never moves the window.
  auto double_click = [&](const WindowGeometry& from, bool maximised) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      r.d.click(from.x + int(at.drag), from.y + int(at.y), 2);
      if ((r.state_once("_NET_WM_STATE_MAXIMIZED", maximised).find("_NET_WM_STATE_MAXIMIZED") != std::string::npos) ==
          maximised)
        return true;
      EXPECT_EQ(r.at(), from) << "a click pair moved the window";
    }
    return false;
  };
  ASSERT_TRUE(double_click(normal, true)) << r.state();
  EXPECT_NE(r.state().find("_NET_WM_STATE_MAXIMIZED_VERT"), std::string::npos) << r.state();
  WindowGeometry g = r.at();
  EXPECT_EQ(std::pair(g.width, g.height), std::pair(1920, 1080)) << geometry_text(g);
  ASSERT_TRUE(double_click(g, false)) << r.state();
  EXPECT_EQ(r.at(), normal) << geometry_text(r.at());

  // The Maximize button, then the Restore button in its place.
  r.click_from_right(r.at(), at.maximize, at.y);
  EXPECT_NE(r.state_once("_NET_WM_STATE_MAXIMIZED_HORZ").find("_NET_WM_STATE_MAXIMIZED_HORZ"), std::string::npos)
      << r.state();
  g = r.at();
  // Maximised, no drag moves the window.
  r.drag(g, at.drag, at.y, 80, 40);
  EXPECT_EQ(r.at(), g) << geometry_text(r.at());
  r.click_from_right(g, at.maximize, at.y);
  r.state_once("_NET_WM_STATE_MAXIMIZED", false);
  EXPECT_EQ(r.at(), normal) << geometry_text(r.at());

  // Minimize: the window manager iconifies it; activating it brings it back.
  r.click_from_right(r.at(), at.minimize, at.y);
  EXPECT_NE(r.state_once("window state: Iconic").find("window state: Iconic"), std::string::npos) << r.state();
  d.run(fmt::format("xdotool windowactivate --sync {}", r.id));
  EXPECT_NE(r.state_once("window state: Normal").find("window state: Normal"), std::string::npos) << r.state();


  // Close, with the pointer left where it clicked: the program ends with 0 and has saved its settings.
  const auto before = fs::last_write_time(r.copy.config());
  const auto status = r.close_by_button(at);
  ASSERT_TRUE(status) << "Close did not end the program";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_GT(fs::last_write_time(r.copy.config()), before);
  const std::string keys = qv::test::command_output(fmt::format(
      "python3 -c \"import json,sys; c=json.load(open(sys.argv[1])); print(c['theme'], c['onboarding']['dismissed'], "
      "len(c) > 2)\" '{}'",
      r.copy.config().string()));
  EXPECT_EQ(keys, "velkin True True\n");
}

// ---------------------------------------------------------------- cursors

// The cursor the server shows at the pointer: size, hot spot and ARGB pixels.
struct CursorPicture {
  int width = 0, height = 0, hot_x = 0, hot_y = 0;
  std::vector<uint32_t> argb;
  bool operator==(const CursorPicture&) const = default;
};

CursorPicture shown_cursor(Display* dpy) {
  CursorPicture c;
  if (XFixesCursorImage* img = XFixesGetCursorImage(dpy)) {
    c = {img->width, img->height, img->xhot, img->yhot, {}};
    for (int i = 0; i < img->width * img->height; ++i) c.argb.push_back(uint32_t(img->pixels[i]));
    XFree(img);
  }
  return c;
}

// Our diagonal picture as the server holds it: premultiplied ARGB.
CursorPicture our_diagonal(bool rising) {
  const gui::Image img = gui::diagonal_cursor_image(rising);
  CursorPicture c{img.width, img.height, img.width / 2, img.height / 2, {}};
  for (size_t i = 0; i < img.rgba.size(); i += 4) {
    const uint32_t a = img.rgba[i + 3];
    auto pre = [&](size_t k) { return uint32_t(img.rgba[i + k] * a / 255); };
    c.argb.push_back(a << 24 | pre(0) << 16 | pre(1) << 8 | pre(2));
  }
  return c;
}

// The font cursor `shape` as the server shows it over a window of our own.
CursorPicture font_cursor(Display* dpy, unsigned shape) {
  const Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 60, 60, 0, 0, 0);
  XDefineCursor(dpy, w, XCreateFontCursor(dpy, shape));
  XMapRaised(dpy, w);
  XSync(dpy, False);
  XWarpPointer(dpy, None, w, 0, 0, 0, 0, 30, 30);
  XSync(dpy, False);
  std::this_thread::sleep_for(milliseconds(100));
  CursorPicture c = shown_cursor(dpy);
  XDestroyWindow(dpy, w);
  XSync(dpy, False);
  return c;
}

// The cursor at a point, once the launcher has drawn a frame with the pointer there.
CursorPicture cursor_at(const Running& r, Display* dpy, int x, int y) {
  r.step(fmt::format("mousemove {} {}", x, y), x, y, false);
  return shown_cursor(dpy);
}

TEST(WindowFrame, BareServerMovesAndResizesItselfIgnoresMaximiseAndShowsOurCursors) {
  const TitleBarPlaces at = title_bar_places();
  OwnDisplay d(false);
  ASSERT_TRUE(d.ready()) << "Xvfb did not start";
  Display* dpy = XOpenDisplay(d.name().c_str());
  ASSERT_NE(dpy, nullptr);
  int event_base = 0, error_base = 0;
  ASSERT_TRUE(XFixesQueryExtension(dpy, &event_base, &error_base));
  const CursorPicture horizontal = font_cursor(dpy, XC_sb_h_double_arrow);
  const CursorPicture vertical = font_cursor(dpy, XC_sb_v_double_arrow);
  ASSERT_FALSE(horizontal.argb.empty());

  Running r(d);
  ASSERT_NE(r.id, 0u) << "no launcher window";
  ASSERT_TRUE(r.drawn) << "the window never showed its title bar";
  check_moves_and_resizes(r, at);
  if (HasFatalFailure()) return;

  // Each zone shows its cursor: the straight ones the server's, the diagonals ours.
  const WindowGeometry g = r.at();
  const struct {
    std::string_view zone;
    float x, y;
    const CursorPicture& want;
  } zones[] = {
      {"east", 1, 0.5f, horizontal},        {"west", 0, 0.5f, horizontal},
      {"north", 0.5f, 0, vertical},         {"south", 0.5f, 1, vertical},
      {"north-west", 0, 0, our_diagonal(false)}, {"south-east", 1, 1, our_diagonal(false)},
      {"north-east", 1, 0, our_diagonal(true)},  {"south-west", 0, 1, our_diagonal(true)},
  };
  for (const auto& z : zones) {
    const CursorPicture shown =
        cursor_at(r, dpy, g.x + int(zone_point(z.x, g.width)), g.y + int(zone_point(z.y, g.height)));
    EXPECT_TRUE(shown == z.want) << z.zone << ": " << shown.width << "x" << shown.height << " hot " << shown.hot_x << ","
                                 << shown.hot_y;
  }
  EXPECT_NE(our_diagonal(false), our_diagonal(true));

  // No window manager: Maximize changes nothing and stays Maximize.
  r.click_drawn(g.x + g.width - int(at.maximize), g.y + int(at.y));
  EXPECT_EQ(r.at(), g) << geometry_text(r.at());
  EXPECT_EQ(r.state().find("MAXIMIZED"), std::string::npos) << r.state();
  XCloseDisplay(dpy);
}

}  // namespace
