// The real program's frame loop on an X server of the test's own, driven by
// xdotool: a popup or the first-run guide left alone for 3 s shows the same
// picture as after the pointer moves (no frame waits for input to finish a
// layout), Enter tapped after typing a path is taken every time, however the
// press and release fall between frames, and the window shows that it waits
// while a file dialog is open.

#include <fstream>

#include <gtest/gtest.h>

#include "apps/tarnwick/shell/tests/posix/own_display.h"
#include "apps/tarnwick/shell/tests/posix/program.h"
#include "tarnwick/app/app.h"
#include "tarnwick/gui/headless.h"
#include "tarnwick/gui/window.h"
#include "tarnwick/shell/shell.h"
#include "tarnwick/tasks/task_log.h"
#include "tarnwick/toolchain/deps.h"
#include "tarnwick/widgets/palette.h"
#include "tests/support/command_output.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
namespace fs = std::filesystem;
using gui::Role;
using std::chrono::milliseconds;

constexpr int kLoopWidth = 1440, kLoopHeight = 900;
// The page's left margin, beside the rail: nothing there reacts to the pointer.
constexpr int kRestX = 228, kRestY = 640;

struct LoopPlace {
  int x = 0, y = 0;
};

LoopPlace centre_of(const gui::AccessNode* n, std::string_view what) {
  EXPECT_NE(n, nullptr) << what;
  if (!n) return {};
  return {int((n->rect.left + n->rect.right) / 2), int((n->rect.top + n->rect.bottom) / 2)};
}

// The first node of `role` named `name` whose top lies below `below`.
const gui::AccessNode* node_below(const gui::AccessTree& tree, Role role, std::string_view name, float below = 0) {
  for (const gui::AccessNode& n : tree.nodes())
    if (n.role == role && n.name.starts_with(name) && n.rect.top > below) return &n;
  return nullptr;
}

// Where a headless frame of the same size lays out what the test presses.
struct LoopPlaces {
  LoopPlace whats_new, quick_help, game_status, build_status, setup_guide, game_data, choose_package;
};

LoopPlaces places() {
  LauncherEnv env;
  auto host = gui::HeadlessHost::create(kLoopWidth, kLoopHeight);
  EXPECT_TRUE(host) << host.error().text();
  (*host)->context().make_current();
  set_dependency_checker([] { return std::vector<DependencyCheck>{}; });
  LauncherApp app = app_new({"tarnwick"});
  app.config.onboarding.dismissed = true;
  auto frames = [&] {
    for (int i = 0; i < 3; ++i) (*host)->frame([&] { app_update(app); });
  };
  frames();
  const gui::AccessTree& tree = (*host)->context().tree();
  LoopPlaces at;
  at.whats_new = centre_of(tree.find(Role::Button, "WHAT'S NEW"), "WHAT'S NEW");
  at.quick_help = centre_of(tree.find(Role::Button, "HELP"), "HELP");
  // The system check's blocks, not the title bar's chips of the same words (the bar is 44 high).
  at.game_status = centre_of(node_below(tree, Role::Button, "GAME", 50), "GAME");
  at.build_status = centre_of(node_below(tree, Role::Button, "BUILD", 50), "BUILD");
  at.setup_guide = centre_of(node_below(tree, Role::Link, "Setup guide"), "Setup guide");
  app.page = Page::GameSetup;
  frames();
  at.game_data = centre_of(tree.find(Role::TextField, "Game data"), "Game data");
  at.choose_package = centre_of(tree.find(Role::Button, "Choose package\u2026"), "Choose package");
  // The check app_new started ends with the stand-in; then the tests after this one find the real
  // checker and no finished check, as a fresh launcher does.
  for (int i = 0; i < 500 && !dependency_snapshot(); ++i) std::this_thread::sleep_for(milliseconds(10));
  set_dependency_checker({});
  forget_dependency_snapshot();
  return at;
}

struct ProgramCopy : LauncherCopy {
  explicit ProgramCopy(std::string_view config_json) {
    fs::create_directories(launcher() / "data");
    std::ofstream(launcher() / "portable.txt");
    std::ofstream(config()) << config_json;
  }
  fs::path config() const { return launcher() / "data" / "config.json"; }
  fs::path logs() const { return launcher() / "data" / "logs"; }
  pid_t start(const OwnDisplay& d, std::vector<std::string> args = {}, const fs::path& tools = {}) const {
    args.insert(args.begin(), exe().string());
    std::vector<std::string> env = {"DISPLAY=" + d.name(), "APPDATA=" + appdata().string(), "QV_ENGINE=",
                                    "QV_RELEASE_API=https://127.0.0.1:9", "QV_MOD_SITE=127.0.0.1:9"};
    if (!tools.empty()) env.push_back("PATH=" + tools.string() + ":" + std::getenv("PATH"));
    return spawn(args, env, root());
  }
};

// The window's picture above its activity strip, whose clock shows seconds.
std::optional<gui::Image> window_picture(const OwnDisplay& d, const fs::path& file) {
  auto img = d.screen(file);
  if (!img || img->width < kLoopWidth || img->height < kLoopHeight) return std::nullopt;
  gui::Image out{kLoopWidth, kLoopHeight - 24, {}};
  for (int y = 0; y < out.height; ++y)
    out.rgba.insert(out.rgba.end(), img->rgba.begin() + size_t(y) * img->width * 4,
                    img->rgba.begin() + (size_t(y) * img->width + kLoopWidth) * 4);
  return out;
}

// The window on `d` at the screen's corner, once it has drawn and its start-up toasts have gone.
bool window_ready(const OwnDisplay& d) {
  const unsigned long id = d.window_named("Tarnwick");
  if (!id) return false;
  d.run(fmt::format("xdotool windowmove --sync {} 0 0", id));
  std::this_thread::sleep_for(std::chrono::seconds(7));  // longer than a toast lives
  return true;
}

// Left alone for 3 s, then the pointer moved: the same picture.
void expect_at_rest(const OwnDisplay& d, const fs::path& shots, std::string_view what) {
  d.run(fmt::format("xdotool mousemove {} {}", kRestX, kRestY));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const auto left_alone = window_picture(d, shots / fmt::format("{} alone.png", what));
  d.run(fmt::format("xdotool mousemove {} {} sleep 0.2 mousemove {} {}", kRestX + 6, kRestY + 4, kRestX, kRestY));
  std::this_thread::sleep_for(milliseconds(1500));
  const auto moved = window_picture(d, shots / fmt::format("{} moved.png", what));
  ASSERT_TRUE(left_alone && moved) << what << ": the screen could not be read";
  size_t differing = 0;
  for (size_t i = 0; i < left_alone->rgba.size(); i += 4)
    differing += !std::equal(&left_alone->rgba[i], &left_alone->rgba[i] + 4, &moved->rgba[i]);
  EXPECT_EQ(differing, 0u) << what << ": the pointer's move changed the picture (see " << shots.string() << ")";
}

TEST(FrameLoop, PopupsAndTheGuideAtRestShowTheirFinalPicture) {
  const LoopPlaces at = places();
  const fs::path shots = fs::path(QV_BINARY_DIR) / "screenshots" / "frame-loop";
  fs::create_directories(shots);
  OwnDisplay d(false);
  ASSERT_TRUE(d.ready()) << "Xvfb did not start";

  {
    // A fresh copy opens with the first-run guide.
    ProgramCopy copy("{}");
    const pid_t pid = copy.start(d);
    ASSERT_TRUE(window_ready(d));
    expect_at_rest(d, shots, "guide");
    stop_child(pid);
  }

  ProgramCopy copy(R"({"onboarding": {"dismissed": true}})");
  const pid_t pid = copy.start(d);
  ASSERT_TRUE(window_ready(d));
  const std::pair<std::string_view, LoopPlace> popups[] = {
      {"whats-new", at.whats_new},       {"quick-help", at.quick_help},   {"game-status", at.game_status},
      {"build-status", at.build_status}, {"setup-guide", at.setup_guide},
  };
  for (const auto& [name, place] : popups) {
    d.click(place.x, place.y);
    expect_at_rest(d, shots, name);
    d.key("Escape");  // closes the popup
    std::this_thread::sleep_for(milliseconds(800));
  }
  stop_child(pid);
}

size_t detect_logs(const fs::path& folder) {
  size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (task_log_kind(it->path().filename().string()) == TaskKind::Detect) ++n;
  return n;
}

// The game_root of the program's settings, as python3 reads them.
std::string game_root(const fs::path& config) {
  return qv::test::command_output(fmt::format(
      "python3 -c \"import json,sys; print(json.load(open(sys.argv[1])).get('paths', {{}}).get('game_root'))\" "
      "'{}' 2>/dev/null",
      config.string()));
}

// Enter ends the field, and the folder check of the new path starts: one
// more check log. A tap (press and release in one batch of events, as
// xdotool sends it) must count as a press all the same, and the path typed
// after Ctrl+A, at once, is taken whole.
TEST(FrameLoop, EnterAfterATypedPathIsTakenEveryTime) {
  const LoopPlaces at = places();
  OwnDisplay d(false);
  ASSERT_TRUE(d.ready()) << "Xvfb did not start";
  ProgramCopy copy(R"({"onboarding": {"dismissed": true}})");
  const pid_t pid = copy.start(d, {"--page", "game-setup"});
  ASSERT_TRUE(window_ready(d));
  size_t expected = detect_logs(copy.logs());
  int taken = 0, whole = 0;
  for (int i = 0; i < 20; ++i) {
    const std::string path = (copy.root() / fmt::format("dump-{}.nsp", i)).string();
    d.click(at.game_data.x, at.game_data.y);
    d.run(fmt::format("xdotool sleep 0.3 key ctrl+a type --delay 0 '{}'", path));
    d.run("xdotool key Return");
    ++expected;
    bool seen = false;
    for (int wait = 0; wait < 100 && !seen; ++wait) {
      std::this_thread::sleep_for(milliseconds(100));
      seen = detect_logs(copy.logs()) >= expected;
    }
    if (seen) ++taken;
    else expected = detect_logs(copy.logs());
    // And the path taken whole: Ctrl+A, then every character typed after it.
    std::string root;
    for (int wait = 0; wait < 30 && (root = game_root(copy.config())) != path + "\n"; ++wait)
      std::this_thread::sleep_for(milliseconds(100));
    whole += root == path + "\n";
  }
  stop_child(pid);
  EXPECT_EQ(taken, 20) << "Enter presses taken of 20";
  EXPECT_EQ(whole, 20) << "paths taken whole of 20";
}

// While the file dialog is open the window shows that it waits: its last
// picture, dimmed, with a line below the middle, where a dialog centred on
// the window leaves it in sight. Once the dialog answers the window is
// itself again with the answer taken.
TEST(FrameLoop, TheWindowShowsThatItWaitsForTheFileDialog) {
  const LoopPlaces at = places();
  OwnDisplay d(false);
  ASSERT_TRUE(d.ready()) << "Xvfb did not start";
  ProgramCopy copy(R"({"onboarding": {"dismissed": true}})");
  const fs::path tools = copy.root() / "tools", chosen = copy.root() / "chosen.nsp";
  fs::create_directories(tools);
  // A dialog that stays open for a while, then answers.
  std::ofstream(tools / "zenity") << fmt::format("#!/bin/sh\nsleep 4\nprintf '%s\\n' '{}'\n", chosen.string());
  fs::permissions(tools / "zenity", fs::perms::owner_all);
  const pid_t pid = copy.start(d, {"--page", "game-setup"}, tools);
  ASSERT_TRUE(window_ready(d));
  const fs::path shots = fs::path(QV_BINARY_DIR) / "screenshots" / "frame-loop";
  fs::create_directories(shots);
  const Color raised = palette_for(Config{}.theme).raised;
  auto colour = [](const gui::Image& img, int x, int y) {
    const uint8_t* px = &img.rgba[(size_t(y) * img.width + x) * 4];
    return Color{px[0], px[1], px[2], px[3]};
  };
  auto title_bar = [&](std::string_view name) -> std::optional<Color> {
    auto img = d.screen(shots / fmt::format("{}.png", name));
    if (!img) return std::nullopt;
    return colour(*img, 700, 30);
  };
  const auto before = d.screen(shots / "before the dialog.png");
  ASSERT_TRUE(before);
  EXPECT_EQ(colour(*before, 700, 30), raised);
  d.click(at.choose_package.x, at.choose_package.y);
  std::this_thread::sleep_for(milliseconds(1500));
  const auto waiting = d.screen(shots / "waiting for the dialog.png");
  ASSERT_TRUE(waiting);
  // The title bar, the page's middle (under the dialog) and its margin: as
  // before, dimmed; the click's own button is left out.
  const Color note_box{30, 31, 36, 255};
  for (auto [x, y] : {std::pair{700, 30}, std::pair{kLoopWidth / 2, kLoopHeight / 2}, std::pair{kRestX, kRestY}}) {
    const Color was = colour(*before, x, y), now = colour(*waiting, x, y);
    const auto dimmed = [&](uint8_t c) { return int(c) * (255 - gui::Window::kWaitingDimAlpha) / 255; };
    EXPECT_NEAR(now.r, dimmed(was.r), 3) << x << ", " << y << ": the last picture, dimmed";
    EXPECT_NEAR(now.g, dimmed(was.g), 3) << x << ", " << y;
    EXPECT_NEAR(now.b, dimmed(was.b), 3) << x << ", " << y;
    EXPECT_NE(now, note_box) << x << ", " << y << ": the note is not there";
  }
  // The note's box, in its padding below the line, near the window's foot.
  const int note_y = kLoopHeight - int(gui::Window::kWaitingNoteFromFoot) + 10;
  EXPECT_EQ(colour(*waiting, kLoopWidth / 2, note_y), note_box) << "the note below the dialog";
  std::string root;
  for (int i = 0; i < 150 && (root = game_root(copy.config())) != chosen.string() + "\n"; ++i)
    std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(root, chosen.string() + "\n") << "the dialog's answer is taken";
  std::this_thread::sleep_for(milliseconds(1000));
  EXPECT_EQ(title_bar("after the dialog"), raised);
  stop_child(pid);
}

}  // namespace
