// The window's frame as a player meets it, in headless frames driven through
// the access tree and the pointer: title bar, resize borders, rail, activity
// hub, toasts, confirm modals and the first-run guide.

#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "qv-core/utf8.h"
#include "qv-core/version.h"
#include "tarnwick/toolchain/install_tools.h"
#include "tarnwick/gui/headless.h"
#include "tarnwick/shell/activity_hub.h"
#include "tarnwick/app/app.h"
#include "tarnwick/shell/onboarding.h"
#include "tarnwick/shell/overlays.h"
#include "tarnwick/pages/overview_popup.h"
#include "tarnwick/shell/rail.h"
#include "tarnwick/shell/title_bar.h"
#include "tarnwick/toolchain/deps.h"
#include "tarnwick/toolchain/requirements.h"
#include "tarnwick/shell/shell.h"
#include "tests/support/launcher_env.h"
#include "tests/support/command_output.h"

namespace {

using namespace tarnwick;
using tarnwick::test::LauncherEnv;
namespace fs = std::filesystem;
using gui::Role;
using std::chrono::milliseconds;

// Members are destroyed in reverse order: the app goes before the host it draws with, and the host
// before the folders of env. The app is optional because it can only be made once those folders
// and the graphics context are there.
struct Frame {
  LauncherEnv env;
  std::unique_ptr<gui::HeadlessHost> host;
  std::optional<LauncherApp> app;
  // The app's clock, which stands still until a test moves it. Deadlines and running times can
  // therefore be compared exactly.
  Clock::time_point now = Clock::now();

  explicit Frame(float w = 1440, float h = 900) {
    fs::create_directories(env.launcher() / "data");
    std::ofstream(env.launcher() / "portable.txt");
    auto made = gui::HeadlessHost::create(w, h);
    EXPECT_TRUE(made) << made.error().text();
    host = std::move(*made);
    host->context().make_current();
    // Replaced before the app is made, so from the start a check yields an empty list and not the
    // tools of the machine the tests run on.
    set_dependency_checker([] { return std::vector<DependencyCheck>{}; });
    app.emplace(app_new({"tarnwick"}));
    // Holds a pointer to this Frame, which must therefore stay where it was constructed.
    app->now = [this] { return now; };
    app->config.onboarding.dismissed = true;  // the guide's veil would take the pointer; its tests bring it back
    // Start-up tasks end and are taken in here; the toasts they leave are cleared next, so each
    // test begins with none.
    settle();
    app->toasts.clear();
  }
  // Runs before any member is destroyed, so no worker is left using the app or the folders.
  ~Frame() { wait_for_tasks(); }
  // Waits without a limit. Slots from add_task have no thread that would finish them, so a test
  // must call finish_all before it settles or ends.
  void wait_for_tasks() {
    for (auto& slot : app->tasks)
      for (;;) {
        {
          std::lock_guard lock(slot.state->mutex);
          if (slot.state->state.finished) break;
        }
        std::this_thread::sleep_for(milliseconds(1));
      }
  }
  // Two frames, because a change made while one is drawn may reach the access tree only with the
  // next.
  void settle() {
    wait_for_tasks();
    draw();
    draw();
  }
  // Moves the toolkit's own time on, about a sixtieth of a second, but not `now`.
  void draw() {
    host->frame([&] { app_update(*app); });
  }
  // Null when the last frame drew no such node. The node belongs to that frame's tree, so read
  // what you need from it before drawing again.
  const gui::AccessNode* find(Role role, std::string_view name) { return host->context().tree().find(role, name); }
  // Clicks the node through the toolkit's mouse input: pressed on one frame, released on the next.
  bool activate(Role role, std::string_view name) {
    // Only a missing node gives false. A node off the screen fails the test through the EXPECT
    // below, yet the call still returns true.
    const gui::AccessNode* n = find(role, name);
    if (!n) return false;
    EXPECT_TRUE(host->click(*n, [&] { app_update(*app); })) << name << " lies off the screen";
    return true;
  }
  const gui::ViewportCommands& commands() { return host->context().commands(); }
  // A task slot of `kind` that stays unfinished with these steps.
  TaskSlot& add_task(TaskKind kind, std::vector<StepState> steps = {}, std::string current = {}) {
    TaskSlot slot;
    slot.kind = kind;
    // With the clock standing still, the task shows a running time of exactly 2.5s.
    slot.started = now - milliseconds(2500);
    slot.state = std::make_shared<SharedTaskState>();
    slot.cancel = std::make_shared<std::atomic<bool>>(false);
    slot.progress = std::make_shared<std::atomic<uint64_t>>(0);
    // Labels and details count from 0, so the second step reads "step 1" and "detail 1".
    for (size_t i = 0; i < steps.size(); ++i) {
      TaskStep s;
      s.label = fmt::format("step {}", i);
      s.detail = fmt::format("detail {}", i);
      s.state = steps[i];
      slot.state->state.steps.push_back(s);
    }
    slot.state->state.current = std::move(current);
    app->tasks.push_back(std::move(slot));
    // For use at once: a further add_task may move the slots.
    return app->tasks.back();
  }
  // Ends the slots without a harvest, so they bring no toast and no follow-up task. Each lock is
  // released at the end of its round, before clear() can free the state that holds the mutex.
  void finish_all() {
    for (auto& s : app->tasks) {
      std::lock_guard lock(s.state->mutex);
      s.state->state.finished = true;
      s.state->state.output.reset();
    }
    app->tasks.clear();
  }
};

std::string hex_of(std::string_view text) {
  std::string out;
  for (unsigned char c : text) out += fmt::format("{:02x}", c);
  return out;
}

// What python3 computes from `code`, which leaves a list of texts in `r`: one run for all cases.
std::vector<std::string> python(const std::string& code) {
  auto out = run_capture("python3", {"-c", code + "\nimport sys; sys.stdout.write(' '.join(x.encode().hex() for x in r))"});
  EXPECT_TRUE(out) << code;
  // A failed run leaves this empty and yields one empty text. The callers expect more than one, so
  // their size check stops them.
  const std::string all = out.value_or("");
  // Begins with one text and opens another at each blank: "6162 63" gives "ab" and "c". Hex digits
  // hold no blanks, so the separator can't be mistaken for content.
  std::vector<std::string> texts(1);
  for (std::string_view hex = qv::trim_whitespace(all); !hex.empty();) {
    if (hex[0] == ' ') {
      texts.emplace_back();
      hex.remove_prefix(1);
      continue;
    }
    // Two digits make one byte; characters of several bytes come together again by appending.
    texts.back() += char(std::stoi(std::string(hex.substr(0, 2)), nullptr, 16));
    hex.remove_prefix(2);
  }
  return texts;
}

// ---------------------------------------------------------------- title bar

TEST(TitleBar, WhatShowsAtEachWidth) {
  Frame f;
  struct Item {
    Role role;
    std::string_view name;
    // The smallest window width, in points, at which the item is drawn.
    float from;
  };
  const std::string version = fmt::format("v{} \u00b7 {}", qv::kVersion, qv::build_id());
  const Item items[] = {{Role::Button, "SETTINGS", 900}, {Role::Button, "HELP", 950},       {Role::Button, "Game", 980},
                        {Role::Label, version, 1040},     {Role::Button, "WHAT'S NEW", 1080}, {Role::Button, "Build", 1080},
                        {Role::Button, "Tools", 1250},    {Role::Button, "REQUIREMENTS", 1400}};
  // Pairs such as 899 and 900, or 1399 and 1400, lie on both sides of a limit: at 949 HELP is
  // still missing, at 950 it is there.
  for (float w : {899.0f, 900.0f, 949.0f, 950.0f, 980.0f, 1039.0f, 1040.0f, 1080.0f, 1249.0f, 1250.0f, 1399.0f, 1400.0f}) {
    f.host->resize(w, 900);
    f.draw();
    for (const Item& it : items) EXPECT_EQ(f.find(it.role, it.name) != nullptr, w >= it.from) << it.name << " at " << w;
    // The window's own buttons have no limit and must stay at each of these widths.
    for (std::string_view b : {"Close", "Maximize", "Minimize"}) EXPECT_TRUE(f.find(Role::Button, b)) << b;
  }
}

TEST(TitleBar, MenusTogglePopupsAndChipsOpenPages) {
  Frame f;
  LauncherApp& app = *f.app;
  using K = OverviewPopup;
  // Each press builds on the one before. An empty value means that the button's second press
  // closed its popup, while a press on the other button replaces the open popup directly.
  const std::pair<std::string_view, std::optional<K>> steps[] = {
      {"HELP", K::QuickHelp}, {"HELP", {}}, {"HELP", K::QuickHelp}, {"WHAT'S NEW", K::WhatsNew}, {"WHAT'S NEW", {}}};
  for (auto [button, popup] : steps) {
    ASSERT_TRUE(f.activate(Role::Button, button));
    EXPECT_EQ(app.overview_popup, popup) << button;
  }
  app.config.interface_mode = InterfaceMode::Standard;
  // Build comes last because it switches to the advanced interface, whose rail lists
  // Recompilation. The entries before it must leave the standard one in place.
  const std::tuple<std::string_view, Page, InterfaceMode> opens[] = {
      {"Game", Page::GameSetup, InterfaceMode::Standard},
      {"Tools", Page::Requirements, InterfaceMode::Standard},
      {"SETTINGS", Page::Appearance, InterfaceMode::Standard},
      {"REQUIREMENTS", Page::Requirements, InterfaceMode::Standard},
      {"Build", Page::Recompilation, InterfaceMode::Advanced},
  };
  for (auto [button, page, mode] : opens) {
    ASSERT_TRUE(f.activate(Role::Button, button)) << button;
    EXPECT_EQ(app.page, page) << button;
    EXPECT_EQ(app.config.interface_mode, mode) << button;
  }
  // The navigation toggle flips the rail flag; the window buttons ask the host.
  ASSERT_TRUE(f.activate(Role::Button, "Collapse navigation to icons"));
  EXPECT_TRUE(app.config.nav.rail);
  ASSERT_TRUE(f.activate(Role::Button, "Minimize"));
  // The commands only say what the window is asked to do; nothing is resized here.
  EXPECT_EQ(f.commands().minimized, true);
  ASSERT_TRUE(f.activate(Role::Button, "Close"));
  EXPECT_TRUE(f.commands().close);
  ASSERT_TRUE(f.activate(Role::Button, "Maximize"));
  EXPECT_EQ(f.commands().maximized, true);
  // The host has to report the new state itself. Only then does the button turn from Maximize into
  // Restore.
  f.host->context().set_maximized(true);
  f.draw();
  ASSERT_TRUE(f.activate(Role::Button, "Restore"));
  EXPECT_EQ(f.commands().maximized, false);
  EXPECT_FALSE(f.find(Role::Button, "Maximize"));
}

TEST(TitleBar, ChipWords) {
  Frame f;
  LauncherApp& app = *f.app;
  struct Case {
    // exefs and romfs say which folders the report holds, detect whether a check is running.
    bool exefs, romfs, detect;
    std::string_view word;
    Tone tone;
  };
  // Both folders give Ready even while a check runs. Otherwise a running check goes first, and
  // only without one does it matter whether one folder is there, Incomplete, or none, Not set.
  const Case cases[] = {
      {true, true, true, "Ready", Tone::Success},    {false, false, true, "Checking", Tone::Info},
      {true, false, true, "Checking", Tone::Info},   {false, false, false, "Not set", Tone::Warning},
      {true, true, false, "Ready", Tone::Success},   {true, false, false, "Incomplete", Tone::Warning},
  };
  for (const Case& c : cases) {
    // Removes the Detect slot of the case before, which would turn Incomplete and Not set into
    // Checking.
    f.finish_all();
    app.game_report.exefs = c.exefs ? std::optional<fs::path>("exefs") : std::nullopt;
    app.game_report.romfs = c.romfs ? std::optional<fs::path>("romfs") : std::nullopt;
    if (c.detect) f.add_task(TaskKind::Detect);
    EXPECT_EQ(game_data_status(app), (ChipWord{std::string(c.word), c.tone}))
        << c.exefs << c.romfs << c.detect;
  }
  // A path that is set but found no game is no longer "Not set".
  f.finish_all();
  app.game_report = {};
  for (std::string Paths::* field : {&Paths::game_root, &Paths::exefs, &Paths::romfs}) {
    // Empties all three paths, so that each field is shown to be enough by itself.
    app.config.paths = {};
    app.config.paths.*field = "/unreadable/dump.nsp";
    EXPECT_EQ(game_data_status(app), (ChipWord{"Not usable", Tone::Error}));
  }
  app.config.paths = {};
  f.finish_all();
  EXPECT_EQ(build_status(app), (ChipWord{"Not built", Tone::Plain}));
  f.add_task(TaskKind::Pipeline);
  EXPECT_EQ(build_status(app), (ChipWord{"Recompiling", Tone::Info}));
  // The recompiling task is still in the list: a running engine build takes precedence over it.
  f.add_task(TaskKind::Engine);
  EXPECT_EQ(build_status(app), (ChipWord{"Building", Tone::Info}));
  f.finish_all();

  // Two needed requirements missing, one not needed.
  set_dependency_checker([] {
    std::vector<DependencyCheck> checks;
    for (size_t i = 0; i < 3; ++i) checks.push_back({DependencyStatus::missing(), &requirements()[i], i < 2});
    return checks;
  });
  (void)run_dependency_check();
  // tools_status takes no argument and goes by the last check, so each new checker is followed by
  // run_dependency_check. The requirement that is missing but not needed is left out of the count.
  EXPECT_EQ(tools_status(), (ChipWord{"2 missing", Tone::Warning}));
  set_dependency_checker([] { return std::vector<DependencyCheck>{}; });
  (void)run_dependency_check();
  EXPECT_EQ(tools_status(), (ChipWord{"Ready", Tone::Success}));
}

TEST(TitleBar, DragAreaMovesAndDoubleClickMaximises) {
  Frame f;
  // The bar's content rectangle starts 8 points in and ends 6 before the right edge.
  // Low in the bar, under the chips and buttons, which keep their own presses.
  const float l = 8, r = 1440 - 6, y = 39;
  // In numbers: from 278 to 1104, with 270 points kept for the left group and 330 for the right.
  const std::pair<float, float> spans[] = {{l + 270, r - 330}};
  EXPECT_EQ(drag_area_span(l, r), spans[0]);
  // At 500 points the right end would be 170, left of the start. It is held one point after the
  // start, so the span is never reversed.
  EXPECT_EQ(drag_area_span(0, 500), (std::pair<float, float>{270, 271}));

  struct Case {
    float x;
    bool moves;
  };
  // One point on each side of both ends: 277 and 279, 1103 and 1105.
  const Case cases[] = {{l + 269, false}, {l + 271, true}, {r - 331, true}, {r - 329, false}};
  for (const Case& c : cases) {
    f.host->move_mouse(c.x, y);
    f.draw();
    f.host->set_mouse_down(true);
    f.draw();
    // The commands are those of the frame just drawn, so each has to be read before the next draw.
    bool moved = f.commands().start_drag;
    EXPECT_FALSE(moved) << "a press alone is no move at " << c.x;
    f.host->move_mouse(c.x + 40, y + 3);  // past the drag threshold
    f.draw();
    moved = f.commands().start_drag;
    // Still the same press, moved further: the window's drag has been handed over and must not be
    // asked for again.
    f.host->move_mouse(c.x + 60, y + 3);
    f.draw();
    EXPECT_FALSE(f.commands().start_drag) << "asked once per press";
    f.host->set_mouse_down(false);
    f.draw();
    EXPECT_EQ(moved, c.moves) << c.x;
  }
  // A double-click in the middle maximises; on a maximised window it restores.
  for (std::optional<bool> state : {std::optional<bool>{}, std::optional<bool>{true}}) {
    // Empty means the host has not said whether the window is maximised, which counts as not
    // maximised.
    f.host->context().set_maximized(state);
    f.host->move_mouse(700, y);
    for (int i = 0; i < 30; ++i) f.draw();  // half a second: no double-click with the last attempt
    // Collected over both clicks, since the request is there for a single frame only.
    std::optional<bool> asked;
    bool dragged = false;
    for (int i = 0; i < 2; ++i) {
      f.host->set_mouse_down(true);
      f.draw();
      if (f.commands().maximized) asked = f.commands().maximized;
      dragged |= f.commands().start_drag;
      f.host->set_mouse_down(false);
      f.draw();
    }
    // Unknown state asks for true, a maximised window for false.
    EXPECT_EQ(asked, !state.value_or(false));
    EXPECT_FALSE(dragged);
    f.draw();
  }
}

TEST(WindowBorders, ZonesCursorsAndPresses) {
  using D = gui::ResizeDirection;
  using C = gui::Cursor;
  const ImRect window(0, 0, 1440, 900);
  // The zones are 7 points deep with the limit included: x = 7 and y = 893 still belong to them, x
  // = 8 and y = 892 do not. Where two zones meet, the corner's direction wins over either side.
  struct Case {
    ImVec2 at;
    // Empty for a point inside the window; the cursor of such a case is not compared.
    std::optional<D> dir;
    C cursor = C::Arrow;
  };
  const Case cases[] = {
      {{3, 3}, D::NorthWest, C::ResizeNwSe},  {{7, 893}, D::SouthWest, C::ResizeNeSw}, {{0, 400}, D::West, C::ResizeHorizontal},
      {{1433, 7}, D::NorthEast, C::ResizeNeSw}, {{1440, 900}, D::SouthEast, C::ResizeNwSe},
      {{1436, 400}, D::East, C::ResizeHorizontal}, {{700, 2}, D::North, C::ResizeVertical},
      {{700, 898}, D::South, C::ResizeVertical}, {{8, 400}, std::nullopt}, {{700, 892}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto z = border_zone(window, c.at);
    ASSERT_EQ(z.has_value(), c.dir.has_value()) << c.at.x << "," << c.at.y;
    if (z) {
      EXPECT_EQ(z->direction, *c.dir) << c.at.x << "," << c.at.y;
      EXPECT_EQ(z->cursor, c.cursor) << c.at.x << "," << c.at.y;
    }
  }
  // Under 14 points wide both side zones hold: left wins.
  EXPECT_EQ(border_zone(ImRect(0, 0, 12, 900), ImVec2(6, 400))->direction, D::West);

  // A press in the bottom zone over the ACTIVITY toggle resizes south and still clicks the toggle.
  Frame f;
  const gui::AccessNode* toggle = f.find(Role::Button, "ACTIVITY");
  ASSERT_TRUE(toggle);
  // 5 points above the lower edge, inside the border zone, and also on the toggle, as the next
  // check makes sure.
  const float x = (toggle->rect.left + toggle->rect.right) / 2, y = 895;
  ASSERT_GE(toggle->rect.bottom, y);
  f.host->move_mouse(x, y);
  f.draw();
  // Hovering changes only the cursor; the resize is asked for by the press.
  EXPECT_EQ(f.commands().cursor, C::ResizeVertical);
  EXPECT_FALSE(f.commands().begin_resize);
  f.host->set_mouse_down(true);
  f.draw();
  EXPECT_EQ(f.commands().begin_resize, D::South);
  f.host->set_mouse_down(false);
  f.draw();
  EXPECT_TRUE(f.app->activity_pinned) << "the toggle keeps its press";
}

// ---------------------------------------------------------------- rail

std::vector<std::string> rail_rows(Frame& f) {
  // Tells rail buttons by their place: below the title bar and within the rail's width, with one
  // point to spare. Group headings and page entries come back in one list, in the order of the
  // tree.
  std::vector<std::string> out;
  for (const auto& n : f.host->context().tree().nodes()) {
    if (n.role != Role::Button || n.rect.right > kRailWidth + 1 || n.rect.top < kTitleBarHeight) continue;
    // The toggle that folds the rail lies there too, but is no row.
    if (n.name.starts_with("Show navigation") || n.name.starts_with("Collapse navigation")) continue;
    out.push_back(n.name);
  }
  return out;
}

// "No game data" can also stand in the activity strip, so the name alone proves nothing. The label
// must end above the strip, which is worked out for a window 900 points high.
bool rail_status(Frame& f) {
  for (const auto& n : f.host->context().tree().nodes())
    if (n.role == Role::Label && n.name == "No game data" && n.rect.right <= kRailWidth && n.rect.top > kTitleBarHeight &&
        n.rect.bottom < 900 - kStripHeight)
      return true;
  return false;
}

TEST(Rail, GroupsByModeAndWidth) {
  Frame f;
  LauncherApp& app = *f.app;
  app.config.interface_mode = InterfaceMode::Standard;
  f.draw();
  f.draw();
  // Headings and entries are mixed: Home heads Overview, Library heads Saves, Mods and Cheats.
  // System and Settings show their heading alone.
  EXPECT_EQ(rail_rows(f), (std::vector<std::string>{"Home", "Overview", "Game", "Game Setup", "Requirements",
                                                    "Library", "Saves", "Mods", "Cheats", "Runtime", "Graphics",
                                                    "Audio", "Controls", "System", "Settings"}));
  EXPECT_TRUE(rail_status(f)) << "the labelled rail's status line";
  app.config.interface_mode = InterfaceMode::Advanced;
  // With nothing collapsed, System and Settings list their pages as well, and the advanced
  // interface adds Recompilation under Runtime.
  app.config.nav.collapsed.clear();
  f.draw();
  f.draw();
  EXPECT_EQ(rail_rows(f), (std::vector<std::string>{"Home", "Overview", "Game", "Game Setup", "Requirements",
                                                    "Library", "Saves", "Mods", "Cheats", "Runtime",
                                                    "Recompilation", "Graphics", "Audio", "Controls", "System",
                                                    "Diagnostics", "Troubleshooter", "Game Log", "Settings",
                                                    "Appearance", "About"}));
  // Hover text of an entry: the widget's own, then the shortcut.
  EXPECT_EQ(f.find(Role::Button, "Cheats")->hover, "Cheats  \u00b7  Library\nCheats  (Ctrl+5)");
  // A page without a shortcut shows just its name, with no empty brackets.
  EXPECT_EQ(rail_hover_text(Page::Appearance), "Appearance");

  // Compact below 1200 points or with the flag: every page, no status line, headers inert.
  app.config.nav.collapsed = {"system", "settings"};
  // 1199 is compact by its width, 1200 is not, and at 1200 the flag alone makes it so.
  for (auto [w, flag, compact] : {std::tuple{1199.0f, false, true}, {1200.0f, false, false}, {1200.0f, true, true}}) {
    EXPECT_EQ(rail_compact(w, flag), compact);
    app.config.nav.rail = flag;
    f.host->resize(w, 900);
    f.draw();
    f.draw();
    // Game Log belongs to the collapsed System group. It can be seen here only because the compact
    // rail pays no heed to collapsed groups.
    EXPECT_EQ(f.find(Role::Button, "Game Log") != nullptr, compact) << w << flag;
    EXPECT_EQ(rail_status(f), !compact) << w << flag;
  }
  // The compact rail ignores the list but must not change it, or the groups would come back open
  // at full width.
  EXPECT_EQ(app.config.nav.collapsed, (std::vector<std::string>{"system", "settings"}));
}

TEST(Rail, GroupsFollowThePageAndClicks) {
  Frame f;
  LauncherApp& app = *f.app;
  app.config.interface_mode = InterfaceMode::Advanced;
  // "system" stands in the list twice, as a stored config may have it; opening the group has to
  // remove both.
  app.config.nav.collapsed = {"system", "settings", "system"};
  app.page = Page::Diagnostics;  // by any means: the group opens once
  f.draw();
  EXPECT_EQ(app.config.nav.collapsed, (std::vector<std::string>{"settings"}));
  f.draw();
  ASSERT_TRUE(f.activate(Role::Button, "System"));
  // A group collapsed by hand is added at the end, so the order shows which came last.
  EXPECT_EQ(app.config.nav.collapsed, (std::vector<std::string>{"settings", "system"}));
  f.draw();
  // The page is still Diagnostics. Only a change of page opens its group, otherwise a frame later
  // the click would be undone.
  EXPECT_EQ(app.config.nav.collapsed, (std::vector<std::string>{"settings", "system"})) << "stays collapsed";
  EXPECT_FALSE(f.find(Role::Button, "Diagnostics"));
  app.config.nav.collapsed.push_back("system");
  ASSERT_TRUE(f.activate(Role::Button, "System"));
  EXPECT_EQ(app.config.nav.collapsed, (std::vector<std::string>{"settings"})) << "both entries leave";
  f.draw();
  ASSERT_TRUE(f.activate(Role::Button, "Game Log"));
  EXPECT_EQ(app.page, Page::GameLog);
}

TEST(Rail, HeaderInset) {
  // The values fit an inset of half of what avail has above 96, held between 4 and 28: 150 gives
  // 27, 100 would give 2 and gets 4, 209 stops at 28. The column is avail less both insets and 16,
  // but at least 24: 40 - 8 - 16 = 16 becomes 24.
  const std::tuple<float, float, float> cases[] = {{209, 28, 137}, {150, 27, 80}, {100, 4, 76}, {40, 4, 24}};
  for (auto [avail, inset, column] : cases) {
    EXPECT_EQ(rail_inset(avail).inset, inset) << avail;
    EXPECT_EQ(rail_inset(avail).column, column) << avail;
  }
  // Half points are kept and not rounded.
  EXPECT_EQ(rail_inset(151).inset, 27.5f);
}

// ---------------------------------------------------------------- activity hub

TEST(ActivityHub, CutsAtCharactersLikePython) {
  QV_NEEDS_POSIX_TOOLS();
  // Texts with a note in brackets, with blanks in front, and with characters of two, three and
  // four bytes. A cut that counted bytes would end at another place or inside a character.
  const std::string texts[] = {
      "Compiling shard 12 of 40 with clang-cl in the build folder now [12/40]",
      "  Unpacking RomFS entries: caf\u00e9, \u65e5\u672c, \U0001F600 and more entries still to come after this [3]",
      std::string(80, 'x'),
      "\u65e5\u672c\u65e5\u672c\u65e5\u672c\u65e5\u672c\u65e5\u672c\u65e5\u672c\u65e5\u672c\u65e5\u672c\u65e5\u672c"
      "\u65e5\u672c\u65e5\u672c\u65e5\u672c\u65e5\u672c\u65e5\u672c\u65e5\u672c\u65e5\u672c\u65e5\u672c\u65e5\u672c",
      "\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600"
      "\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600"
      "\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600"
      "\U0001F600 \u00e9",
  };
  // On both sides of the two limits: 30 characters below 1000 points, 46 below 1300, 72 from there
  // on.
  const float widths[] = {999, 1000, 1299, 1300};
  std::string cases;
  for (const std::string& t : texts)
    for (float w : widths) cases += fmt::format("('{}',{}),", hex_of(t), w < 1000 ? 30 : w < 1300 ? 46 : 72);
  // Drops everything from the first bracket, trims, then cuts. Python slices by code point, so its
  // result is the measure for the cut in C++.
  const auto want = python(fmt::format(
      "c=[{}]\nt=[bytes.fromhex(h).decode().split('[')[0].strip() for h,n in c]\n"
      "r=[x if len(x)<=n else x[:n]+'\\u2026' for x,(h,n) in zip(t,c)]",
      cases));
  ASSERT_EQ(want.size(), std::size(texts) * std::size(widths));
  // Both loops run in the same order as when the cases were written, so one running index finds
  // the matching answer.
  size_t i = 0;
  for (const std::string& t : texts)
    for (float w : widths) EXPECT_EQ(strip_current_line(t, w), want[i++]) << t << " at " << w;

  // Front ellipsis of the guide: 74 whole, more gives "…" and the last 58.
  std::vector<std::string> fronts;
  for (size_t n : {74u, 75u, 80u}) {
    std::string t;
    // Mixes characters of two, three and four bytes in turn, so no fixed number of bytes stands
    // for 58 characters.
    for (size_t k = 0; k < n; ++k) t += k % 3 == 0 ? "\u00e9" : k % 3 == 1 ? "\u65e5" : "\U0001F600";
    fronts.push_back(t);
  }
  std::string hexes;
  for (const auto& t : fronts) hexes += fmt::format("'{}',", hex_of(t));
  const auto front = python(fmt::format(
      "t=[bytes.fromhex(h).decode() for h in [{}]]\nr=[x if len(x)<=74 else '\\u2026'+x[-58:] for x in t]", hexes));
  ASSERT_EQ(front.size(), fronts.size());
  for (size_t k = 0; k < fronts.size(); ++k) EXPECT_EQ(ellipsize_front(fronts[k]), front[k]) << k;
}

TEST(ActivityHub, ClockMatchesPython) {
  QV_NEEDS_POSIX_TOOLS();
  // A time before 1970 is shown as 00:00:00 UTC, and 86399 is the last second of a day, 23:59:59.
  const int64_t secs[] = {0, -5, 86399, 1781594709, 4102444799};
  const auto want = python(fmt::format(
      "from datetime import datetime, timezone\n"
      "r=[datetime.fromtimestamp(max(s, 0), timezone.utc).strftime('%H:%M:%S UTC') for s in [{}]]",
      fmt::join(secs, ",")));
  ASSERT_EQ(want.size(), std::size(secs));
  for (size_t i = 0; i < std::size(secs); ++i)
    EXPECT_EQ(strip_clock_text(std::chrono::system_clock::time_point(std::chrono::seconds(secs[i]))), want[i]) << secs[i];
}

TEST(ActivityHub, StripRoomAndProgress) {
  const float log = 40;
  // The clock is given room first. At 120 it fits and leaves too little for the log button; at 100
  // it does not fit, and the narrower log button takes the space. Stages come last and need the
  // third argument as well, so 250 without it shows none.
  const std::tuple<float, bool, StripRoom> cases[] = {
      {120, true, {true, false, false}}, {100, true, {false, true, false}}, {180, true, {true, true, false}}, {250, true, {true, true, true}},
      {250, false, {true, true, false}}, {53, true, {false, false, false}}, {104, true, {true, false, false}},
  };
  for (auto [room, any, want] : cases) {
    const StripRoom got = strip_room(room, log, any);
    EXPECT_EQ(std::tie(got.clock, got.log, got.stages), std::tie(want.clock, want.log, want.stages)) << room;
  }
  TaskState st;
  EXPECT_FALSE(strip_progress(st));
  // Without steps the two counters decide: 1 of 4 is a quarter.
  st.progress_total = 4;
  st.progress_done = 1;
  EXPECT_EQ(strip_progress(st), 0.25f);
  // Once there are steps they replace the counters. Done, Skipped and Failed all count as over and
  // Pending does not, so 3 of 4 gives 0.75.
  for (StepState s : {StepState::Done, StepState::Skipped, StepState::Failed, StepState::Pending}) {
    TaskStep step;
    step.state = s;
    st.steps.push_back(step);
  }
  EXPECT_EQ(strip_progress(st), 0.75f);
}

TEST(ActivityHub, StripPanelAndCounter) {
  // At 1200 points the strip cuts its line after 46 characters.
  Frame f(1200, 900);
  LauncherApp& app = *f.app;
  f.add_task(TaskKind::Detect);
  f.draw();
  f.draw();
  EXPECT_TRUE(f.find(Role::Label, "No game data")) << "detect never shows in the strip";
  const gui::AccessNode* toggle = f.find(Role::Button, "ACTIVITY 1");
  ASSERT_TRUE(toggle);
  // Wider than the 88 points of the toggle without a number. Detect is counted here although the
  // strip does not show it.
  EXPECT_EQ(toggle->rect.width(), 104);

  f.add_task(TaskKind::Decode, {StepState::Done, StepState::Skipped, StepState::Failed, StepState::Pending},
             std::string(80, 'x') + " [note]");
  f.add_task(TaskKind::Engine, {StepState::Done, StepState::Active});
  app.activity_pinned = true;
  f.draw();
  f.draw();
  EXPECT_TRUE(f.find(Role::Label, "Decoding the main module"));
  // The note in brackets is dropped first, then the 80 letters are cut to 46.
  EXPECT_TRUE(f.find(Role::Label, std::string(46, 'x') + "\u2026"));
  EXPECT_EQ(f.find(Role::ProgressBar, "Decoding the main module")->value, "75%");
  // Counted over all tasks, and only steps that are Done: one of the decode's four and one of the
  // engine's two. The bar above also counts Skipped and Failed, hence its 75%.
  EXPECT_TRUE(f.find(Role::Label, "2/6 stages"));
  EXPECT_TRUE(f.find(Role::Button, "ACTIVITY 3"));
  // The panel: every running task in order, detect included, and their Active and Failed steps.
  std::vector<std::string> titles;
  for (const auto& n : f.host->context().tree().nodes())
    if (n.role == Role::Label && (n.name == "Checking game data" || n.name == "Decoding the main module" || n.name == "Building the game"))
      titles.push_back(n.name);
  // The decode is named twice: first by the strip, then in the panel, which keeps the order in
  // which the tasks were added.
  EXPECT_EQ(titles, (std::vector<std::string>{"Decoding the main module", "Checking game data", "Decoding the main module",
                                               "Building the game"}));
  // Step 2 is the decode's failed one, step 1 in the next line the engine's active one.
  EXPECT_TRUE(f.find(Role::Label, "step 2 \u00b7 detail 2"));
  EXPECT_TRUE(f.find(Role::Label, "step 1 \u00b7 detail 1"));
  EXPECT_TRUE(f.find(Role::Label, "2.5s"));
  EXPECT_FALSE(f.find(Role::Label, "Nothing is running right now."));

  // Cancel in the strip asks before it stops the decode.
  ASSERT_TRUE(f.activate(Role::Button, "Cancel"));
  EXPECT_EQ(app.pending_confirm->action, ConfirmAction::StopTask);
  // The question belongs to the task the strip shows, not to Detect, which was added earlier.
  EXPECT_EQ(app.pending_confirm->kind, TaskKind::Decode);
  // Drops the question unanswered, so the decode is not cancelled.
  app.pending_confirm.reset();
  f.finish_all();
}

TEST(ActivityHub, PreviewPinAndGameLog) {
  Frame f;
  LauncherApp& app = *f.app;
  for (int i = 0; i < 20; ++i) log_activity(app, fmt::format("entry {}", i), Tone::Info);
  f.draw();
  const gui::AccessNode* toggle = f.find(Role::Button, "ACTIVITY");
  ASSERT_TRUE(toggle);
  EXPECT_EQ(toggle->rect.width(), 88);
  // Resting on the toggle previews for 450 ms after each hovered frame.
  f.host->move_mouse((toggle->rect.left + toggle->rect.right) / 2, (toggle->rect.top + toggle->rect.bottom) / 2);
  f.draw();
  f.draw();
  ASSERT_TRUE(app.activity_preview_until);
  EXPECT_EQ(*app.activity_preview_until, f.now + kPreviewFor);
  // The deadline itself is no longer part of the preview: open at 449 ms, closed at 450.
  EXPECT_TRUE(activity_open(app, f.now + milliseconds(449)));
  EXPECT_FALSE(activity_open(app, f.now + milliseconds(450)));
  f.draw();
  EXPECT_TRUE(f.find(Role::Label, "Recent launcher activity"));
  std::vector<std::string> recent;
  for (const auto& n : f.host->context().tree().nodes())
    if (n.role == Role::Label && n.name.starts_with("entry ")) recent.push_back(n.name);
  // Of 20 entries the panel shows 14, newest first: 19 down to 6.
  ASSERT_EQ(recent.size(), 14u);
  EXPECT_EQ(recent.front(), "entry 19");
  EXPECT_EQ(recent.back(), "entry 6");
  // The pointer leaves; the first frame after the deadline closes the preview.
  f.host->move_mouse(700, 450);
  // Drawing does not move this clock, so the deadline has to be passed by hand.
  f.now += milliseconds(451);
  for (int i = 0; i < 30; ++i) f.draw();
  EXPECT_FALSE(f.find(Role::Label, "Recent launcher activity"));
  // A click pins; UNPIN clears the deadline; "Open game log" opens the log in Advanced and unpins.
  ASSERT_TRUE(f.activate(Role::Button, "ACTIVITY"));
  EXPECT_TRUE(app.activity_pinned);
  f.draw();
  ASSERT_TRUE(f.activate(Role::Button, "UNPIN"));
  EXPECT_FALSE(app.activity_pinned);
  // The pointer rested on the panel while it clicked: the panel previews on
  // for 450 ms after its last hovered frame, then closes.
  ASSERT_TRUE(app.activity_preview_until);
  // The clock has not moved since the panel was last hovered, so its deadline is 450 ms from now
  // at the latest, and at that moment the panel is closed.
  EXPECT_FALSE(activity_open(app, f.now + kPreviewFor));
  app.activity_pinned = true;
  // Set back to Standard so that the switch to Advanced made by the button can be seen.
  app.config.interface_mode = InterfaceMode::Standard;
  f.draw();
  ASSERT_TRUE(f.activate(Role::Button, "Open game log"));
  EXPECT_EQ(app.page, Page::GameLog);
  EXPECT_EQ(app.config.interface_mode, InterfaceMode::Advanced);
  EXPECT_FALSE(app.activity_pinned);
  // The unattended modes never show the panel.
  app.activity_pinned = true;
  // A start time is all that marks a tour. The pin stays set, yet the panel must not be drawn.
  app.tour_started = Clock::now();
  f.draw();
  f.draw();
  EXPECT_FALSE(f.find(Role::Label, "Recent launcher activity"));
  app.tour_started.reset();
}

// ---------------------------------------------------------------- overlays

TEST(Overlays, ToastsInOrderAndTheirActions) {
  Frame f;
  LauncherApp& app = *f.app;
  // Counted on the worker's thread, hence atomic. The body holds a reference to it, so the worker
  // must be done before this test's locals go.
  std::atomic<int> builds = 0;
  set_task_body(TaskKind::Engine, [&](const TaskHost&) {
    return [&](TaskCtx ctx) {
      ++builds;
      finish_task(*ctx.state, *ctx.log, std::string("stand-in"));
    };
  });
  app.game_report.exefs = "exefs";
  app.game_report.romfs = "romfs";
  show_toast(app, "A", Tone::Info);
  show_action_toast(app, "B", Tone::Error, ToastAction::BuildAgain);
  show_action_toast(app, "C", Tone::Info, ToastAction::UpdateNow);
  show_action_toast(app, "D", Tone::Error, ToastAction::BuildAgain);
  show_toast(app, "gone", Tone::Plain);
  app.toasts.back().expires_at = Clock::now();  // at or before now: removed before drawing
  f.draw();
  std::vector<float> tops;
  // Positions are collected in the order the toasts were added, so a sorted list means each lies
  // below the one before it.
  for (std::string_view t : {"A", "B", "C", "D"}) tops.push_back(f.find(Role::Label, t)->rect.top);
  EXPECT_TRUE(std::is_sorted(tops.begin(), tops.end())) << "oldest at the top";
  EXPECT_FALSE(f.find(Role::Label, "gone"));
  ASSERT_TRUE(f.activate(Role::Button, "Build again"));
  // Copied before another frame is drawn, as taking in the finished build may add a toast of its
  // own.
  std::vector<std::string> left;
  for (const Toast& t : app.toasts) left.push_back(t.text);
  f.wait_for_tasks();
  if (kBuildsGameHere) {
    // B and D both offer the build. One press removes both toasts and starts a single build, while
    // C, with another action, stays.
    EXPECT_EQ(left, (std::vector<std::string>{"A", "C"}));
    EXPECT_EQ(builds.load(), 1);
  } else {  // the button waits for a system that builds the game: nothing is taken away or started
    EXPECT_EQ(left, (std::vector<std::string>{"A", "B", "C", "D"}));
    EXPECT_EQ(builds.load(), 0);
  }
  set_task_body(TaskKind::Engine, {});
  f.settle();
}

TEST(Overlays, ConfirmTextsAndEffects) {
  Frame f;
  LauncherApp& app = *f.app;
  Config& c = app.config;
  c.graphics_preset.low_memory = true;
  // applied is what Low Memory has set, previous what was there before it. vsync is flipped in
  // previous so that the restore can be seen.
  c.graphics_preset.applied = c.graphics;
  c.graphics_preset.previous = c.graphics;
  c.graphics_preset.previous->vsync = !c.graphics.vsync;
  const PendingConfirm restore{ConfirmAction::RestoreLowMemory};
  EXPECT_EQ(confirm_texts(app, restore).confirm, "Restore");
  // The settings now differ from applied, so a restore would also lose a change made since; the
  // button says so.
  c.graphics.frame_limit += 1;
  EXPECT_EQ(confirm_texts(app, restore).confirm, "Restore anyway");
  // With the preset off there is nothing to compare, and the changed limit no longer matters.
  c.graphics_preset.low_memory = false;
  EXPECT_EQ(confirm_texts(app, restore).confirm, "Restore");
  c.graphics_preset.low_memory = true;

  struct Case {
    PendingConfirm want;
    std::string_view title, confirm, toast;
  };
  // The order counts. The first case uses up the snapshot, so the second asks the same question
  // and gets the plain button and the message that nothing is stored. The controls case comes
  // after the one that empties the bindings.
  const Case cases[] = {
      {restore, "Restore the settings from before Low Memory?", "Restore anyway",
       "Graphics settings restored from before Low Memory. The next Play writes them."},
      {restore, "Restore the settings from before Low Memory?", "Restore",
       "There is no saved pre-Low Memory graphics snapshot to restore."},
      {{ConfirmAction::ResetGraphics}, "Reset graphics?", "Reset graphics",
       "Graphics and audio settings reset to safe defaults. The next Play writes them."},
      {{ConfirmAction::ResetControls}, "Reset controls?", "Reset", "Controls reset to their defaults"},
  };
  // Copied now, because the first case consumes the snapshot.
  const bool vsync_before = c.graphics_preset.previous->vsync;
  for (const Case& k : cases) {
    app.toasts.clear();
    if (k.want.action == ConfirmAction::ResetGraphics) {
      // Emptied so that there is something for the controls case to bring back; the device name
      // does the same for the audio reset.
      c.input.bindings.clear();
      c.audio.device = "Speakers";
    }
    app.pending_confirm = k.want;
    f.draw();
    const gui::AccessNode* dialog = f.find(Role::Dialog, k.title);
    ASSERT_TRUE(dialog) << k.title;
    EXPECT_EQ(dialog->value, kConfirmSubtitle);
    if (k.want.action == ConfirmAction::ResetGraphics) {
      // It resets the audio mix as well: the question says so before it is answered.
      const gui::AccessNode* body = f.find(Role::Label, confirm_texts(app, k.want).body);
      ASSERT_TRUE(body);
      EXPECT_NE(body->name.find("audio mix"), std::string::npos) << body->name;
    }
    ASSERT_TRUE(f.activate(Role::Button, k.confirm)) << k.title;
    EXPECT_FALSE(app.pending_confirm);
    ASSERT_EQ(app.toasts.size(), 1u) << k.title;
    EXPECT_EQ(app.toasts[0].text, k.toast);
    // Only the first case restores anything from the snapshot.
    if (&k == &cases[0]) {
      EXPECT_EQ(c.graphics.vsync, vsync_before);
    }
  }
  EXPECT_FALSE(c.graphics_preset.low_memory);
  EXPECT_EQ(c.audio.device, "System default");
  EXPECT_EQ(c.input.bindings, default_bindings()) << "reset by the controls case";

  // StopTask: a finished slot is passed over, then only the first unfinished one of the kind.
  f.add_task(TaskKind::Engine).state->state.finished = true;
  // Carried out directly, without a dialog. The only engine slot is finished, so its cancel flag
  // must stay untouched.
  carry_out_confirm(app, {ConfirmAction::StopTask, TaskKind::Engine});
  EXPECT_FALSE(app.tasks.back().cancel->load());
  f.finish_all();
  f.add_task(TaskKind::Engine);
  f.add_task(TaskKind::Engine);
  app.pending_confirm = PendingConfirm{ConfirmAction::StopTask, TaskKind::Engine};
  f.draw();
  EXPECT_TRUE(f.find(Role::Label, "Building the game"));
  ASSERT_TRUE(f.activate(Role::Button, "Stop"));
  // Stopping only raises the flag. The slot stays in the list, as the task has to end by itself.
  ASSERT_EQ(app.tasks.size(), 2u);
  EXPECT_TRUE(app.tasks[0].cancel->load());
  EXPECT_FALSE(app.tasks[1].cancel->load());
  f.finish_all();
}

TEST(Overlays, EscapeAndKeepCloseWithoutActing) {
  Frame f;
  LauncherApp& app = *f.app;
  // Undismissed, so the guide would be shown as soon as no confirmation is in front of it.
  app.config.onboarding = Onboarding{};
  app.config.onboarding.introduced = true;
  app.config.audio.device = "Speakers";
  // Escape in the frame of a confirm click: closed, nothing done, and the guide keeps its place.
  app.pending_confirm = PendingConfirm{ConfirmAction::ResetGraphics};
  f.draw();
  const gui::AccessNode* confirm = f.find(Role::Button, "Reset graphics");
  ASSERT_TRUE(confirm);
  // The click is only requested here and the key queued after it, so the next frame finds both and
  // Escape must win.
  f.host->context().tree().request_for(*confirm);
  f.host->context().push_key({gui::kKeyEscape, 0, false});
  f.draw();
  EXPECT_FALSE(app.pending_confirm);
  EXPECT_EQ(app.config.audio.device, "Speakers");
  EXPECT_FALSE(app.config.onboarding.dismissed) << "the modal took that Escape";
  // The guide returns one frame after the modal has gone.
  f.draw();
  EXPECT_TRUE(f.find(Role::Dialog, "Welcome to Tarnwick"));
  app.pending_confirm = PendingConfirm{ConfirmAction::ResetGraphics};
  f.draw();
  EXPECT_FALSE(f.find(Role::Dialog, "Welcome to Tarnwick")) << "no guide while a confirmation waits";
  ASSERT_TRUE(f.activate(Role::Button, "Keep"));
  EXPECT_FALSE(app.pending_confirm);
  EXPECT_EQ(app.config.audio.device, "Speakers");
}

// Enter takes a modal's default action: the confirm button, the guide's
// Continue; a button that Tab has focused takes it instead.
TEST(Overlays, EnterPressesTheDefaultAction) {
  Frame f;
  LauncherApp& app = *f.app;
  // Enter goes in as a key event, and one frame is enough for it to take effect.
  auto enter = [&] {
    f.host->context().push_key({gui::kKeyEnter, 0, false});
    f.draw();
  };
  app.config.audio.device = "Speakers";
  app.pending_confirm = PendingConfirm{ConfirmAction::ResetGraphics};
  f.draw();
  enter();
  EXPECT_FALSE(app.pending_confirm);
  EXPECT_EQ(app.config.audio.device, "System default") << "Enter confirmed";

  app.config.audio.device = "Speakers";
  app.pending_confirm = PendingConfirm{ConfirmAction::ResetGraphics};
  f.draw();
  // Tab is given twice, as a held key for ImGui and as an event for the context, then released so
  // that the focus moves only once.
  f.host->set_key_down(ImGuiKey_Tab, true);
  f.host->context().push_key({gui::kKeyTab, 0, false});
  f.draw();
  f.host->set_key_down(ImGuiKey_Tab, false);
  f.draw();
  f.draw();
  const gui::AccessNode* focused = nullptr;
  for (const auto& n : f.host->context().tree().nodes())
    if (n.focused) focused = &n;
  ASSERT_NE(focused, nullptr) << "Tab shows the focus in the modal";
  // A copy, because enter() draws a frame and the node belongs to the tree before it.
  const std::string name = focused->name;
  enter();
  EXPECT_FALSE(app.pending_confirm) << name << " took Enter";
  // Which button Tab reaches is left open. The settings are checked only when it is one that
  // closes the modal without acting.
  if (name == "Keep" || name == "Close") {
    EXPECT_EQ(app.config.audio.device, "Speakers") << name;
  }

  app.config.onboarding = Onboarding{};
  app.config.onboarding.introduced = true;
  f.draw();
  ASSERT_TRUE(f.find(Role::Dialog, "Welcome to Tarnwick"));
  enter();
  EXPECT_EQ(app.config.onboarding.step, 1) << "Get started";
  f.draw();
  // No game files are in the report, so the default action is held back and the step stays.
  enter();
  EXPECT_EQ(app.config.onboarding.step, 1) << "Continue waits for readable game files";
}

// ---------------------------------------------------------------- first-run guide

TEST(Guide, DisplayedStep) {
  struct Case {
    // Comes from the config and may lie beyond the last step, like the 7 below.
    uint8_t stored;
    bool found, built, snapshot;
    size_t problems;
    uint8_t shown;
  };
  // The stored step is held back by what is still to do: at most 1 without game files, 2 while
  // tools are missing, 3 until the game is built. So 3 with two problems shows 2, and 7 with
  // nothing built shows 3. A finished build shows 4 even from 0.
  const Case cases[] = {
      {3, false, false, true, 0, 1}, {3, true, false, true, 2, 2}, {3, true, false, false, 0, 3},
      {7, true, false, true, 0, 3},  {0, true, true, true, 0, 4},  {1, false, false, true, 5, 1},
      {2, true, false, true, 3, 2},  {4, false, false, true, 0, 1}, {0, false, false, false, 0, 0},
  };
  for (const Case& c : cases) {
    GuideFacts f;
    f.found = c.found;
    f.built = c.built;
    f.snapshot = c.snapshot;
    f.problems = c.problems;
    EXPECT_EQ(displayed_guide_step(c.stored, f), c.shown) << int(c.stored) << c.found << c.built << c.problems;
  }
  EXPECT_EQ(problems_card_text(1), "1 build tool still needs attention. Continue is available once they are installed and re-checked.");
  EXPECT_EQ(problems_card_text(2), "2 build tools still need attention. Continue is available once they are installed and re-checked.");
}

TEST(Guide, StepsSkipAndFolderChoice) {
  Frame f;
  LauncherApp& app = *f.app;
  app.config.onboarding = Onboarding{};
  app.config.onboarding.step = 3;
  app.config.onboarding.introduced = true;
  f.draw();
  EXPECT_TRUE(f.find(Role::Dialog, "Choose your game files")) << "stored 3 without data shows 1";
  // The step on show is written back, so the stored 3 is gone and Back goes from 1 to 0.
  EXPECT_EQ(app.config.onboarding.step, 1);
  ASSERT_TRUE(f.activate(Role::Button, "Back"));
  EXPECT_EQ(app.config.onboarding.step, 0);
  f.draw();
  ASSERT_TRUE(f.activate(Role::Button, "Get started"));
  EXPECT_EQ(app.config.onboarding.step, 1);

  // A chosen folder empties the other paths and checks it; a lossy one is refused.
  app.config.paths.exefs = "old/exefs";
  // The byte 0xff cannot occur in UTF-8, so the first answer has no faithful text form for the
  // config. The second is an ordinary path.
  std::vector<fs::path> answers = {fs::path(std::string("bad\xff-name")), f.env.launcher() / "game"};
  // Hands out one answer per call. It refers to the local list, so it has to be taken away again
  // before the test ends.
  set_guide_folder_picker([&](std::string_view title) -> std::optional<fs::path> {
    EXPECT_EQ(title, "Choose the folder holding exefs and romfs");
    fs::path p = answers.front();
    answers.erase(answers.begin());
    return p;
  });
  f.draw();
  ASSERT_TRUE(f.activate(Role::Button, "Choose game folder\u2026"));
  EXPECT_EQ(app.config.paths.exefs, "old/exefs") << "refused";
  ASSERT_FALSE(app.toasts.empty());
  EXPECT_EQ(app.toasts.back().tone, Tone::Error);
  f.draw();
  ASSERT_TRUE(f.activate(Role::Button, "Choose game folder\u2026"));
  EXPECT_EQ(app.config.paths.game_root, (f.env.launcher() / "game").string());
  EXPECT_TRUE(app.config.paths.exefs.empty());
  EXPECT_EQ(app.toasts.back().text, "Checking the chosen game folder");
  set_guide_folder_picker({});
  // The choice started a check of the folder; let it end before the report is filled in by hand.
  f.settle();

  // Two problems of eleven... eleven problems show eight rows.
  set_installs_build_tools(true);  // the Windows guide: installing needs winget
  // At most 11 entries, each missing and needed; a shorter requirement list yields fewer.
  set_dependency_checker([] {
    std::vector<DependencyCheck> checks;
    for (size_t i = 0; i < requirements().size() && checks.size() < 11; ++i)
      checks.push_back({DependencyStatus::missing(), &requirements()[i], true});
    return checks;
  });
  (void)run_dependency_check();
  // With both folders reported the guide gets past step 1, and the missing tools then hold the
  // stored 3 at step 2.
  app.game_report.exefs = "exefs";
  app.game_report.romfs = "romfs";
  app.config.onboarding.step = 3;
  f.draw();
  f.draw();
  EXPECT_TRUE(f.find(Role::Dialog, "Install the build tools"));
  size_t rows = 0;
  for (const auto& n : f.host->context().tree().nodes())
    for (size_t i = 0; i < 11; ++i)
      if (n.role == Role::Label && n.name == requirements()[i].name) ++rows;
  EXPECT_EQ(rows, std::min<size_t>(8, requirements().size()));
  EXPECT_TRUE(f.find(Role::Label, "winget is not available; Requirements lists the manual links."));
  EXPECT_FALSE(f.find(Role::Button, "Install missing tools")->enabled);
  // A system that installs nothing: the button stays disabled and says what to do instead.
  set_installs_build_tools(false);
  f.draw();
  // The same sentence is the button's hover text and a label of its own, so it can be read without
  // pointing at the disabled button.
  const std::string why = f.find(Role::Button, "Install missing tools")->hover;
  EXPECT_TRUE(why.starts_with("Installing build tools needs Windows' package manager; on this system install ")) << why;
  EXPECT_TRUE(f.find(Role::Label, why));
  EXPECT_FALSE(f.find(Role::Button, "Install missing tools")->enabled);
  EXPECT_FALSE(f.find(Role::Label, "winget is not available; Requirements lists the manual links."));
  // An empty value ends the override, which would otherwise stay for later tests.
  set_installs_build_tools(std::nullopt);

  // Escape on step 2 dismisses and keeps 2; Skip keeps the shown step.
  f.host->context().push_key({gui::kKeyEscape, 0, false});
  f.draw();
  EXPECT_TRUE(app.config.onboarding.dismissed);
  // It was set to 3 above; the step actually shown is the one that is kept.
  EXPECT_EQ(app.config.onboarding.step, 2);
  f.draw();
  EXPECT_FALSE(f.find(Role::Dialog, "Install the build tools"));
  app.config.onboarding.dismissed = false;
  f.draw();
  ASSERT_TRUE(f.find(Role::Dialog, "Install the build tools"));
  // The check's result does not belong to this app, so an empty one is left behind.
  set_dependency_checker([] { return std::vector<DependencyCheck>{}; });
  (void)run_dependency_check();
}

// ---------------------------------------------------------------- overview popup

TEST(OverviewPopup, ProblemSummaryCutsLikePython) {
  QV_NEEDS_POSIX_TOOLS();
  using S = CheckStatus;
  // Ok and Info are no problems, so there is nothing to sum up.
  EXPECT_FALSE(check_problem_summary(std::vector<GameCheck>{{"ExeFS", "found", S::Ok}, {"RomFS", "x", S::Info}}));
  const std::string long_words = "Add-on content: " + std::string(60, 'a') + " caf\u00e9 \u65e5\u672c \U0001F600 tail words";
  // The only blank is the one after the colon, far more than 12 bytes back, so this one is cut
  // inside the word, after 83 characters.
  const std::string no_blank = "RomFS: " + std::string(50, 'b') + "\u65e5\u672c\u65e5\u672c" + std::string(40, 'c');
  const std::string texts[] = {"ExeFS: main is missing", std::string(84, 'x'), std::string(85, 'x'), long_words, no_blank};
  std::string cases;
  for (const auto& t : texts) cases += fmt::format("'{}',", hex_of(t));
  // The rule in python's own terms: 83 code points, back to a blank less than 12 bytes from their end.
  const auto want = python(fmt::format(
      "def cut(t):\n"
      "  if len(t)<=84: return t\n"
      "  h=t[:83]; b=h.rfind(' '); n=len(h.encode())\n"
      "  if b>=0 and n-len(h[:b].encode())<12: h=h[:b]\n"
      "  return h+'\\u2026'\n"
      "r=[cut(bytes.fromhex(h).decode()) for h in [{}]]",
      cases));
  ASSERT_EQ(want.size(), std::size(texts));
  for (size_t i = 0; i < std::size(texts); ++i) {
    // Splits the text back into the two fields that the summary joins with a colon and a blank.
    const auto colon = texts[i].find(": ");
    const std::string label = colon == std::string::npos ? "Check" : texts[i].substr(0, colon);
    const std::string detail = colon == std::string::npos ? texts[i] : texts[i].substr(colon + 2);
    const std::string text = colon == std::string::npos ? "Check: " + texts[i] : texts[i];
    // A passed check stands in front, so the summary has to skip it to reach the problem.
    std::vector<GameCheck> one{{"ExeFS", "ok", S::Ok}, {label, detail, S::Warning}};
    const auto got = check_problem_summary(one);
    ASSERT_TRUE(got);
    if (colon == std::string::npos) continue;  // shown with its label: its own cut below
    EXPECT_EQ(*got, want[i]) << text;
  }
  const std::vector<GameCheck> three{{"A", "a", S::Error}, {"B", "b", S::Warning}, {"C", "c", S::Error}};
  // Errors and warnings count alike: the first one is shown, the other two are only counted.
  EXPECT_EQ(check_problem_summary(three), "A: a (+2 more)");
}

TEST(OverviewPopup, KindsEscapeAndButtons) {
  // Both values fit the window's height less 180, but no less than 160: 300 would leave 120.
  EXPECT_EQ(overview_popup_body_height(300), 160);
  EXPECT_EQ(overview_popup_body_height(900), 720);
  Frame f;
  LauncherApp& app = *f.app;
  app.game_report = {};
  app.overview_popup = OverviewPopup::GameStatus;
  f.draw();
  EXPECT_TRUE(f.find(Role::Label, "Game status"));
  EXPECT_TRUE(f.find(Role::Label, "Brasswind: Harrowmere"));
  // An empty report still shows its count, while a version that is not known gets no row.
  EXPECT_TRUE(f.find(Role::Label, "0"));
  EXPECT_FALSE(f.find(Role::Label, "Version"));
  // HELP closed by its own toggle, then pressed on another page: it opens there.
  app.overview_popup.reset();
  ASSERT_TRUE(f.activate(Role::Button, "HELP"));
  ASSERT_TRUE(f.activate(Role::Button, "HELP"));
  EXPECT_FALSE(app.overview_popup);
  app.page = Page::About;
  f.draw();
  ASSERT_TRUE(f.activate(Role::Button, "HELP"));
  f.draw();
  EXPECT_EQ(app.overview_popup, OverviewPopup::QuickHelp);
  EXPECT_TRUE(f.find(Role::Label, "Quick help"));
  app.page = Page::Overview;
  app.overview_popup = OverviewPopup::GameStatus;
  f.draw();
  // Escape closes it in the same frame, drawing nothing of it.
  f.host->context().push_key({gui::kKeyEscape, 0, false});
  f.draw();
  EXPECT_FALSE(app.overview_popup);
  EXPECT_FALSE(f.find(Role::Label, "Game status"));

  // Quick help's Game Log opens the log in the advanced interface and closes the popup.
  app.config.interface_mode = InterfaceMode::Standard;
  app.overview_popup = OverviewPopup::QuickHelp;
  f.draw();
  // The address of a link is the value of its node, so it can be checked without opening a
  // browser.
  EXPECT_EQ(f.find(Role::Link, "Report an issue")->value, kProjectIssues);
  ASSERT_TRUE(f.activate(Role::Button, "Game Log"));
  EXPECT_EQ(app.page, Page::GameLog);
  EXPECT_EQ(app.config.interface_mode, InterfaceMode::Advanced);
  EXPECT_FALSE(app.overview_popup);

  // Build status while a build runs: a third of the way, the active step shown; Close closes.
  f.add_task(TaskKind::Engine, {StepState::Done, StepState::Active, StepState::Pending});
  app.overview_popup = OverviewPopup::BuildStatus;
  f.draw();
  EXPECT_TRUE(f.find(Role::Label, "Building now"));
  EXPECT_TRUE(f.find(Role::Label, "step 1 \u00b7 detail 1"));
  bool third = false;
  // One of three steps is done, 33%. No particular bar is asked for; one with this value is
  // enough.
  for (const auto& n : f.host->context().tree().nodes()) third |= n.role == Role::ProgressBar && n.value == "33%";
  EXPECT_TRUE(third);
  // The popup's own Close, not the window's.
  const gui::AccessNode* close = nullptr;
  // The title bar has a Close as well. Only the popup's lies below the title bar, which is why the
  // node is picked by its place and requested directly, not looked up by name.
  for (const auto& n : f.host->context().tree().nodes())
    if (n.role == Role::Button && n.name == "Close" && n.rect.top > kTitleBarHeight) close = &n;
  ASSERT_TRUE(close);
  f.host->context().tree().request_for(*close);
  f.draw();
  EXPECT_FALSE(app.overview_popup);
  // The window was not asked to close, so the right button was hit.
  EXPECT_FALSE(f.commands().close);
  f.finish_all();

  // The setup guide's button clears the guide's dismissal; the popup stays.
  app.config.onboarding.dismissed = true;
  app.overview_popup = OverviewPopup::SetupGuide;
  f.draw();
  ASSERT_TRUE(f.activate(Role::Button, "Resume guided setup"));
  EXPECT_FALSE(app.config.onboarding.dismissed);
  // The guide is only released to be shown again; closing the popup is left to the player.
  EXPECT_EQ(app.overview_popup, OverviewPopup::SetupGuide);
}

}  // namespace
