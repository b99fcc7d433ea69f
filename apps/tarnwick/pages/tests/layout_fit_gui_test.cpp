// Layouts that fit, each at the window size where it once did not: the whole
// launcher frame in a real window (Xvfb in CI), its widgets found in the
// access tree, and a picture of each case written below the build folder
// (screenshots/layout-fit) to be looked at. Clicks and the wheel are real X
// events from xdotool; pixels are read back with ImageMagick.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <imgui_internal.h>

#include "apps/tarnwick/pages/tests/picture_window.h"
#include "apps/tarnwick/pages/tests/requirement_checks.h"
#include "tarnwick/app/app.h"
#include "tarnwick/app/checklist.h"
#include "tarnwick/app/sections.h"
#include "tarnwick/gui/window.h"
#include "tarnwick/pages/saves_manage.h"
#include "tarnwick/saves/save_profiles.h"
#include "tarnwick/saves/tests/slot_fixture.h"
#include "tarnwick/shell/shell.h"
#include "tarnwick/toolchain/deps.h"
#include "tarnwick/widgets/buttons.h"
#include "tarnwick/widgets/cards.h"
#include "tarnwick/widgets/option_rows.h"
#include "tests/support/command_output.h"
#include "tests/support/engine_stand_in.h"
#include "tests/support/launcher_env.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
using gui::Role;
namespace fs = std::filesystem;

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}


bool overlap(const gui::AccessRect& a, const gui::AccessRect& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// `inner` lies within `outer`, kept `margin` from its edges.
bool inside(const gui::AccessRect& inner, const gui::AccessRect& outer, float margin = 0) {
  return inner.left >= outer.left + margin - 0.5f && inner.right <= outer.right - margin + 0.5f &&
         inner.top >= outer.top + margin - 0.5f && inner.bottom <= outer.bottom - margin + 0.5f;
}

std::string rect_text(const gui::AccessRect& r) { return fmt::format("({}, {})-({}, {})", r.left, r.top, r.right, r.bottom); }

// The launcher as the program runs it, in a window of `width` x `height`:
// a portable copy in a temporary folder, the guide done, every frame the
// program's own.
struct LauncherWindow : LauncherEnv {
  std::unique_ptr<gui::Window> window;
  LauncherApp app;
  std::string title;
  int width, height;

  LauncherWindow(int w, int h, std::string_view settings = {}) : width(w), height(h) {
    fs::create_directories(launcher() / "data");
    std::ofstream(launcher() / "portable.txt");
    std::ofstream(launcher() / "data" / "config.json")
        << (settings.empty() ? std::string_view(R"({"onboarding": {"introduced": true, "dismissed": true}})")
                             : settings);
    title = fmt::format("Tarnwick layout {}x{}", w, h);
    auto opened = open_picture_window(title, w, h);
    EXPECT_TRUE(opened) << opened.error().text();
    if (!opened) return;
    window = std::move(*opened);
    window->move_pointer(w - 2, h / 2);
    set_dependency_checker([] { return std::vector<DependencyCheck>{}; });
    app = app_new({"tarnwick"});
  }
  ~LauncherWindow() {
    set_dependency_checker({});
    forget_dependency_snapshot();  // the next test in this process starts with none
  }

  void draw() { app_update(app); }
  void settle(int frames = 8) {
    for (int i = 0; i < frames; ++i) {
      glfwPollEvents();  // the window's own events: the pointer, buttons and wheel xdotool sends
      window->frame([&] { draw(); });
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
  }
  const gui::AccessTree& tree() { return window->context().tree(); }
  const gui::AccessNode* find(Role role, std::string_view name) { return tree().find(role, name); }
  std::vector<const gui::AccessNode*> all(Role role, std::string_view name) {
    std::vector<const gui::AccessNode*> out;
    for (const gui::AccessNode& n : tree().nodes())
      if (n.role == role && n.name == name) out.push_back(&n);
    return out;
  }
  gui::Image picture;  // the last one shot
  fs::path shoot(std::string_view name) {
    const fs::path dir = fs::path(QV_BINARY_DIR) / "screenshots" / "layout-fit";
    fs::create_directories(dir);
    auto taken = window->capture_frame([&] { draw(); });
    EXPECT_TRUE(taken) << taken.error().text();
    const fs::path file = dir / fmt::format("{}-{}x{}.png", name, width, height);
    if (taken) {
      EXPECT_TRUE(gui::write_png(file, *taken));
      picture = std::move(*taken);
    }
    return file;
  }
  // The real pointer moved onto (x, y), then frames until a tooltip shows; its rectangle.
  std::optional<gui::AccessRect> hover_for_tooltip(float x, float y) {
    const std::string id = x_window();
    EXPECT_FALSE(id.empty());
    qv::test::command_output(
        fmt::format("xdotool windowfocus --sync {} mousemove --window {} {} {}", id, id, int(x), int(y)));
    for (int i = 0; i < 200; ++i) {
      settle(1);
      const ImGuiWindow* t = ImGui::FindWindowByName("##Tooltip_00");
      if (t && t->Active && t->Size.x > 0) {
        settle(2);  // placed from its own size, known from the frame before
        t = ImGui::FindWindowByName("##Tooltip_00");
        if (t && t->Active) return gui::AccessRect{t->Pos.x, t->Pos.y, t->Pos.x + t->Size.x, t->Pos.y + t->Size.y};
      }
    }
    return std::nullopt;
  }
  // A built game, stamped by `built_by`.
  void install_built_game(std::string_view built_by) {
    make_stand_in_engine(launcher() / "engine" / "ravk-recomp", {.built = true});
    qv::test::write_file(launcher() / "data" / "play" / "ravk.ini", fmt::format("[engine]\nbuilt_by = {}\n", built_by));
  }
  const gui::AccessNode* dialog() {
    const gui::AccessNode* found = nullptr;
    for (const gui::AccessNode& n : tree().nodes())
      if (n.role == Role::Dialog) found = &n;
    return found;
  }
  // The X window, for xdotool.
  std::string x_window() {
    return trimmed(qv::test::command_output(fmt::format("xdotool search --name '^{}$' | head -1", title)));
  }
  // A real click (or wheel step: button 4 up, 5 down) at (x, y) of the window, then frames until it is seen.
  void x_click(float x, float y, int button = 1) {
    const std::string id = x_window();
    ASSERT_FALSE(id.empty());
    qv::test::command_output(
        fmt::format("xdotool windowfocus --sync {} mousemove --window {} {} {} sleep 0.1", id, id, int(x), int(y)));
    settle(3);
    qv::test::command_output(fmt::format("xdotool click {}", button));
    settle(4);
  }
  ImGuiWindow* page_scroll() {
    for (ImGuiWindow* w : GImGui->Windows)
      if ((w->Flags & ImGuiWindowFlags_ChildWindow) &&
          std::string_view(w->Name).find(fmt::format("/{}_", page_title(app.page))) != std::string_view::npos)
        return w;
    return nullptr;
  }
};

#define NEED_WINDOW()                                                                      \
  do {                                                                                     \
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";                         \
    ASSERT_EQ(std::system("command -v convert >/dev/null"), 0) << "ImageMagick is needed"; \
    ASSERT_EQ(std::system("command -v xdotool >/dev/null"), 0) << "xdotool is needed";     \
  } while (0)

// ---------------------------------------------------------------- shell

TEST(LayoutFit, PinnedActivityPanelIsOpaqueAndToastsStandAboveIt) {
  NEED_WINDOW();
  LauncherWindow w(1440, 900);
  ASSERT_TRUE(w.window);
  w.app.page = Page::Diagnostics;  // text all down the page, under the panel
  w.app.config.interface_mode = InterfaceMode::Advanced;
  w.app.activity_pinned = true;
  for (int i = 0; i < 12; ++i) log_activity(w.app, fmt::format("Line {} of the activity", i), Tone::Plain);
  w.settle();
  show_toast(w.app, "The report could not be written", Tone::Error);
  w.settle(12);
  const fs::path shot = w.shoot("activity-pinned-toast");
  const ImGuiWindow* panel = ImGui::FindWindowByName("##activity-panel");
  const ImGuiWindow* toasts = ImGui::FindWindowByName("##toasts");
  ASSERT_TRUE(panel && panel->Active);
  ASSERT_TRUE(toasts && toasts->Active);
  EXPECT_LE(toasts->Pos.y + toasts->Size.y, panel->Pos.y) << "the toast lies over the panel";
  // The panel's bottom margin, left of its button: the raised colour alone, no page text through it.
  const Palette p = palette_for(w.app.config.theme);
  for (float x : {panel->Pos.x + 40, panel->Pos.x + 200, panel->Pos.x + 330})
    EXPECT_EQ(png_pixel(shot, x, panel->Pos.y + panel->Size.y - 5), color_hex(p.raised)) << x;
}

TEST(LayoutFit, FoldedRailShowsThatItScrolls) {
  NEED_WINDOW();
  LauncherWindow w(1120, 720);
  ASSERT_TRUE(w.window);
  w.app.config.interface_mode = InterfaceMode::Advanced;
  w.settle();
  w.shoot("rail-folded-top");
  const gui::AccessNode* about = w.find(Role::Button, "About");
  ASSERT_NE(about, nullptr);
  ASSERT_GT(about->rect.bottom, 700) << "the folded rail fits: nothing to show";
  EXPECT_NE(w.find(Role::Image, "More below"), nullptr);
  EXPECT_EQ(w.find(Role::Image, "More above"), nullptr);
  // The wheel over the rail, as a player turns it, reaches its end.
  const gui::AccessNode* overview = w.find(Role::Button, "Overview");
  ASSERT_NE(overview, nullptr);
  for (int i = 0; i < 6; ++i) w.x_click((overview->rect.left + overview->rect.right) / 2, 400, 5);
  w.shoot("rail-folded-end");
  about = w.find(Role::Button, "About");
  ASSERT_NE(about, nullptr);
  EXPECT_LE(about->rect.bottom, 700);
  EXPECT_EQ(w.find(Role::Image, "More below"), nullptr);
  EXPECT_NE(w.find(Role::Image, "More above"), nullptr);
}

TEST(LayoutFit, DiagnosticsStaysPutBetweenItsTabs) {
  NEED_WINDOW();
  LauncherWindow w(1440, 900);
  ASSERT_TRUE(w.window);
  w.app.page = Page::Diagnostics;
  w.app.config.interface_mode = InterfaceMode::Advanced;
  w.settle();
  std::optional<float> left;
  for (const char* tab : {"Runtime", "Recompilation", "Activity log", "Runtime"}) {
    const gui::AccessNode* button = w.find(Role::Button, tab);
    ASSERT_NE(button, nullptr) << tab;
    w.x_click((button->rect.left + button->rect.right) / 2, (button->rect.top + button->rect.bottom) / 2);
    w.shoot(fmt::format("diagnostics-{}", tab));
    const gui::AccessNode* heading = w.find(Role::Heading, "Diagnostics");
    ASSERT_NE(heading, nullptr);
    if (!left) left = heading->rect.left;
    EXPECT_EQ(heading->rect.left, *left) << tab;
    EXPECT_EQ(w.find(Role::Button, tab)->rect.left, button->rect.left) << tab;
  }
}

// A chip's tooltip lies under the chip, over neither it nor the chip beside
// it; moved to that neighbour, no tooltip lies over the neighbour.
TEST(LayoutFit, TooltipsKeepOffTheirNeighbours) {
  NEED_WINDOW();
  LauncherWindow w(1440, 900);
  ASSERT_TRUE(w.window);
  w.settle();
  const gui::AccessNode* game = w.find(Role::Button, "Game");
  const gui::AccessNode* build = w.find(Role::Button, "Build");
  ASSERT_TRUE(game && build);
  const gui::AccessRect game_rect = game->rect, build_rect = build->rect;
  const std::string id = w.x_window();
  ASSERT_FALSE(id.empty());
  qv::test::command_output(fmt::format("xdotool windowfocus --sync {} mousemove --window {} {} {}", id, id, int(game_rect.left + 20),
                                       int((game_rect.top + game_rect.bottom) / 2)));
  const auto tip = [] {
    const ImGuiWindow* t = ImGui::FindWindowByName("##Tooltip_00");
    return t && t->Active ? std::optional(gui::AccessRect{t->Pos.x, t->Pos.y, t->Pos.x + t->Size.x, t->Pos.y + t->Size.y})
                          : std::nullopt;
  };
  std::optional<gui::AccessRect> shown;
  for (int i = 0; i < 200 && !(shown = tip()); ++i) w.settle(1);
  ASSERT_TRUE(shown) << "no tooltip under the pointer";
  w.shoot("tooltip-game-chip");
  EXPECT_FALSE(overlap(*shown, game_rect));
  EXPECT_FALSE(overlap(*shown, build_rect));
  EXPECT_GE(shown->top, game_rect.bottom);
  qv::test::command_output(fmt::format("xdotool windowfocus --sync {} mousemove --window {} {} {}", id, id, int(build_rect.left + 20),
                                       int((build_rect.top + build_rect.bottom) / 2)));
  w.settle(2);
  if (const auto now = tip()) {
    EXPECT_FALSE(overlap(*now, build_rect));
  }
}

// The guide's longest step at the smallest window: its footer lies inside the
// panel, and the dots at the body's left edge keep their halo.
TEST(LayoutFit, GuideFooterAndRowsFitItsPanel) {
  NEED_WINDOW();
  LauncherWindow w(1120, 720, R"({"onboarding": {"introduced": true, "step": 2}})");
  ASSERT_TRUE(w.window);
  std::vector<DependencyCheck> checks = all_found_checks();
  for (DependencyCheck& c : checks)
    if (c.needed) c.status = DependencyStatus::missing();
  set_dependency_checker([checks] { return checks; });
  run_dependency_check();
  w.app.config.paths.game_root = (w.root() / "game").string();
  w.app.game_report.exefs = w.root() / "game" / "exefs";
  w.app.game_report.romfs = w.root() / "game" / "romfs";
  w.settle(12);
  w.shoot("guide-tools-step");
  const gui::AccessNode* dialog = nullptr;
  for (const gui::AccessNode& n : w.tree().nodes())
    if (n.role == Role::Dialog) dialog = &n;
  ASSERT_NE(dialog, nullptr) << "no guide";
  for (const char* name : {"Back", "Continue"}) {
    const gui::AccessNode* b = w.find(Role::Button, name);
    ASSERT_NE(b, nullptr) << name;
    EXPECT_LE(b->rect.bottom, dialog->rect.bottom - 8) << name;
    EXPECT_GE(b->rect.left, dialog->rect.left + 8) << name;
    EXPECT_LE(b->rect.right, dialog->rect.right - 8) << name;
  }
  const ImGuiWindow* body = nullptr;
  for (ImGuiWindow* win : GImGui->Windows)
    if ((win->Flags & ImGuiWindowFlags_ChildWindow) && win->Active && win->ParentWindow &&
        std::string_view(win->ParentWindow->Name).find("modal-panel/first-run-guide") != std::string_view::npos)
      body = win;
  ASSERT_NE(body, nullptr);
  int dots = 0;
  for (const gui::AccessNode& n : w.tree().nodes())
    if (n.role == Role::Image && n.name == "Status dot" && n.rect.top >= body->ClipRect.Min.y &&
        n.rect.bottom <= body->ClipRect.Max.y && n.rect.left >= body->Pos.x - 20 &&
        n.rect.right <= body->Pos.x + body->Size.x) {
      ++dots;
      EXPECT_GE(n.rect.left - 1, body->ClipRect.Min.x) << "a halo cut at the body's edge";
    }
  EXPECT_GE(dots, 1);
}

// Slot rows of Manage Saves at the smallest window: each row's six buttons on
// one line, and each button in one column from row to row.
TEST(LayoutFit, ManageSavesButtonsKeepTheirLine) {
  NEED_WINDOW();
  LauncherWindow w(1120, 720);
  ASSERT_TRUE(w.window);
  ASSERT_TRUE(w.app.data_dir);
  const fs::path main = *w.app.data_dir / "save" / "profiles" / "Main";
  for (const char* slot : {"Auto", "Slot with a rather long name for its column", "Third"})
    qv::test::write_file(main / slot, slot_bytes(qv::Bytes(400, 1)));
  qv::test::write_file(main / "Auto.orig", "kept");
  w.app.page = Page::Saves;
  w.settle();
  ManageSavesState m;
  m.profile = "Main";
  w.app.manage_saves = std::move(m);
  w.settle(12);
  w.shoot("manage-saves");
  const gui::AccessNode* dialog = nullptr;
  for (const gui::AccessNode& n : w.tree().nodes())
    if (n.role == Role::Dialog) dialog = &n;
  ASSERT_NE(dialog, nullptr);
  // The modal's buttons only, all inside it.
  const auto in_modal = [&](std::string_view name) {
    std::vector<const gui::AccessNode*> out;
    for (const gui::AccessNode* n : w.all(Role::Button, name))
      if (n->rect.left >= dialog->rect.left && n->rect.top >= dialog->rect.top && n->rect.bottom <= dialog->rect.bottom)
        out.push_back(n);
    return out;
  };
  const std::vector<const gui::AccessNode*> removes = in_modal("Remove");
  ASSERT_EQ(removes.size(), 3u);
  for (const char* name : {"Rename", "Export", "Backup", "Inspect"}) {
    const auto row = in_modal(name);
    ASSERT_EQ(row.size(), 3u) << name;
    for (size_t i = 0; i < row.size(); ++i) {
      EXPECT_EQ(row[i]->rect.top, removes[i]->rect.top) << name << " row " << i;
      EXPECT_EQ(row[i]->rect.left, row[0]->rect.left) << name << " row " << i;
      EXPECT_LE(row[i]->rect.right, dialog->rect.right - 8) << name << " row " << i;
    }
  }
}

// ---------------------------------------------------------------- pages

TEST(LayoutFit, FrameGraphSpansItsCardWithReadableLines) {
  NEED_WINDOW();
  LauncherWindow w(2560, 1440);
  ASSERT_TRUE(w.window);
  w.app.page = Page::Diagnostics;
  w.app.config.interface_mode = InterfaceMode::Advanced;
  w.settle(60);  // past the warm-up, so the graph has samples
  const fs::path shot = w.shoot("frame-graph");
  const gui::AccessNode* graph = w.find(Role::Image, "Frame time graph");
  const gui::AccessNode* card = w.find(Role::Card, "Frame times");
  ASSERT_TRUE(graph && card);
  EXPECT_NEAR(graph->rect.left - card->rect.left, card->rect.right - graph->rect.right, 1.0f);
  EXPECT_NEAR(card->rect.width() - graph->rect.width(), 36, 1.0f) << "the graph leaves the card's margins only";
}

TEST(LayoutFit, GameSetupNativeWidgetsEndAtTheirCard) {
  NEED_WINDOW();
  LauncherWindow w(2560, 1440);
  ASSERT_TRUE(w.window);
  w.app.page = Page::GameSetup;
  w.settle();
  w.shoot("game-setup");
  const gui::AccessNode* header = w.find(Role::Button, "Individual locations");
  const gui::AccessNode* card = w.find(Role::Card, "Game data");
  ASSERT_TRUE(header && card);
  EXPECT_LE(header->rect.right, card->rect.right - 17) << "past the card by " << header->rect.right - card->rect.right;
}

TEST(LayoutFit, OverviewTaglineEndsBeforeTheArt) {
  NEED_WINDOW();
  LauncherWindow w(1120, 720);
  ASSERT_TRUE(w.window);
  // Game data chosen on this system: the longest of the hero's phrases.
  w.app.game_report.exefs = w.root() / "game" / "exefs";
  w.app.game_report.romfs = w.root() / "game" / "romfs";
  w.settle();
  w.shoot("overview-tagline");
  const gui::AccessNode* art = w.find(Role::Image, "Hero art");
  ASSERT_NE(art, nullptr);
  int phrases = 0;
  for (const gui::AccessNode& n : w.tree().nodes()) {
    if (n.role != Role::Label || n.rect.top > art->rect.bottom || n.rect.bottom < art->rect.top) continue;
    if (n.rect.left >= art->rect.right || n.rect.right <= art->rect.left - 400) continue;
    ++phrases;
    EXPECT_LE(n.rect.right, art->rect.left) << n.name;
  }
  EXPECT_GE(phrases, 1);
}

// Four profiles: Next pressed at one spot, five times, walks every position
// and back, so the button has not moved under the pointer; the wheel over the
// carousel steps the card and leaves the page where it is.
TEST(LayoutFit, CarouselArrowsStayUnderThePointerAndTheWheelStepsOnly) {
  NEED_WINDOW();
  LauncherWindow w(1440, 900);
  ASSERT_TRUE(w.window);
  ASSERT_TRUE(w.app.data_dir);
  const fs::path profiles = *w.app.data_dir / "save" / "profiles";
  for (const char* n : {"Alder", "Birch", "Cedar", "Damson"}) qv::test::write_file(profiles / n / "000" / "Auto", "x");
  w.app.page = Page::Saves;
  w.settle(12);
  const gui::AccessNode* next = w.find(Role::Button, "Next \u203a");
  ASSERT_NE(next, nullptr);
  const float x = (next->rect.left + next->rect.right) / 2, y = (next->rect.top + next->rect.bottom) / 2;
  const auto counter = [&] {
    for (const gui::AccessNode& n : w.tree().nodes())
      if (n.role == Role::Label && n.name.find(" OF ") != std::string::npos) return n.name;
    return std::string();
  };
  EXPECT_EQ(counter(), "1 OF 5");
  for (int i = 2; i <= 6; ++i) {
    w.x_click(x, y);
    EXPECT_EQ(counter(), fmt::format("{} OF 5", (i - 1) % 5 + 1)) << "click " << i - 1;
    if (i == 5) w.shoot("carousel-creation-centred");
  }
  w.shoot("carousel-back-to-first");

  ImGuiWindow* scroll = w.page_scroll();
  ASSERT_NE(scroll, nullptr);
  ASSERT_GT(scroll->ScrollMax.y, 0) << "the page does not scroll at this size";
  const gui::AccessNode* centre = nullptr;
  for (const gui::AccessNode& n : w.tree().nodes())
    if (n.role == Role::Card && n.value == "centre") centre = &n;
  ASSERT_NE(centre, nullptr);
  const std::string first = centre->name;
  w.x_click((centre->rect.left + centre->rect.right) / 2, (centre->rect.top + centre->rect.bottom) / 2, 5);
  EXPECT_EQ(counter(), "2 OF 5");
  EXPECT_EQ(scroll->Scroll.y, 0.0f) << "the wheel scrolled the page too";
}

// The About credits line: its box keeps its outline at both ends, over the fades.
TEST(LayoutFit, CreditsLineKeepsBothEnds) {
  NEED_WINDOW();
  LauncherWindow w(1440, 900);
  ASSERT_TRUE(w.window);
  w.app.page = Page::About;
  w.settle();
  ImGuiWindow* scroll = w.page_scroll();
  const gui::AccessNode* credits = w.find(Role::Image, "Credits");
  ASSERT_TRUE(scroll && credits);
  ImGui::SetScrollY(scroll, credits->rect.top - 300);
  w.settle();
  credits = w.find(Role::Image, "Credits");
  const fs::path shot = w.shoot("credits");
  const float mid = (credits->rect.top + credits->rect.bottom) / 2;
  // At both ends the outline shows over the fades: a fade over it leaves the
  // box's own fill there, as if the box were cut off.
  const auto brightness = [](const std::string& hex_text) {
    return std::stoi(hex_text.substr(1, 2), nullptr, 16) + std::stoi(hex_text.substr(3, 2), nullptr, 16) +
           std::stoi(hex_text.substr(5, 2), nullptr, 16);
  };
  const Color fill = palette_for(w.app.config.theme).chrome;
  const int inside = fill.r + fill.g + fill.b;
  EXPECT_GE(brightness(png_pixel(shot, credits->rect.left, mid)), inside + 30);
  EXPECT_GE(brightness(png_pixel(shot, credits->rect.right - 1, mid)), inside + 30);
}

// ---------------------------------------------------------------- one review's cases

// A game built by another release: the frame that says so, its text and its
// Repair now lie clear of the hero's art, at both sizes where they lay under it.
TEST(LayoutFit, ReleaseMismatchFrameKeepsClearOfTheArt) {
  NEED_WINDOW();
  for (const auto& [width, height] : {std::pair{1120, 720}, std::pair{1440, 900}}) {
    SCOPED_TRACE(fmt::format("{}x{}", width, height));
    LauncherWindow w(width, height);
    ASSERT_TRUE(w.window);
    w.install_built_game("0.1.38");
    w.app.game_report.exefs = w.root() / "game" / "exefs";
    w.app.game_report.romfs = w.root() / "game" / "romfs";
    w.settle();
    w.shoot("hero-release-mismatch");
    const gui::AccessNode* art = w.find(Role::Image, "Hero art");
    const gui::AccessNode* frame = w.find(Role::Card, "Release mismatch");
    const gui::AccessNode* repair = w.find(Role::Button, "Repair now");
    const gui::AccessNode* hero = w.find(Role::Card, "Hero card");
    ASSERT_TRUE(art && frame && repair && hero);
    EXPECT_FALSE(overlap(frame->rect, art->rect)) << rect_text(frame->rect) << " over the art " << rect_text(art->rect);
    EXPECT_TRUE(inside(repair->rect, frame->rect, 4)) << rect_text(repair->rect);
    EXPECT_TRUE(inside(frame->rect, hero->rect)) << rect_text(frame->rect);
    for (const gui::AccessNode& n : w.tree().nodes()) {
      if (n.role != Role::Label || !overlap(n.rect, frame->rect)) continue;
      EXPECT_TRUE(inside(n.rect, frame->rect)) << n.name << " " << rect_text(n.rect);
    }
  }
}

// The Setup guide with game data chosen where the game is not built: the
// native-build row's long detail wraps inside its row, and every row lies
// inside the popup.
TEST(LayoutFit, SetupGuideRowsKeepTheirTextInside) {
  NEED_WINDOW();
  LauncherWindow w(1120, 720);
  ASSERT_TRUE(w.window);
  set_dependency_checker([] { return all_found_checks(); });
  run_dependency_check();
  w.app.game_report.exefs = w.root() / "game" / "exefs";
  w.app.game_report.romfs = w.root() / "game" / "romfs";
  w.app.overview_popup = OverviewPopup::SetupGuide;
  w.settle(12);
  w.shoot("setup-guide");
  const ImGuiWindow* popup = ImGui::FindWindowByName("##overview-popup/4");
  ASSERT_TRUE(popup && popup->Active);
  const gui::AccessRect box{popup->Pos.x, popup->Pos.y, popup->Pos.x + popup->Size.x, popup->Pos.y + popup->Size.y};
  const std::vector<ChecklistRow> rows = setup_checklist(w.app);
  ASSERT_EQ(rows.size(), 7u);
  bool long_drawn = false;
  for (const ChecklistRow& row : rows) {
    const gui::AccessNode* n = w.find(Role::Row, row.title);
    ASSERT_NE(n, nullptr) << row.title;
    EXPECT_TRUE(inside(n->rect, box, 8)) << row.title << " " << rect_text(n->rect) << " in " << rect_text(box);
    const float one_line = ui::text_size(ui::Family::Proportional, 10.5f, row.detail).x;
    if (one_line <= n->rect.width() - 56) continue;
    // The case: a detail wider than its row. Its second line is drawn, inside the row.
    long_drawn = true;
    const float line = ui::text_size(ui::Family::Proportional, 10.5f, "Ag").y;
    EXPECT_GE(n->rect.height(), 42 + line - 1) << row.title;
    int lit = 0;
    const gui::Image& img = w.picture;
    const auto at = [&](int x, int y) { return &img.rgba[(size_t(y) * size_t(img.width) + size_t(x)) * 4]; };
    const uint8_t* ground = at(int(n->rect.left + 30), int(n->rect.bottom - 3));
    for (int y = int(n->rect.top + 29 + line * 0.5f + 1); y < int(n->rect.bottom - 2); ++y)
      for (int x = int(n->rect.left + 48); x < int(n->rect.right - 8); ++x)
        lit += std::abs(int(at(x, y)[0]) - ground[0]) + std::abs(int(at(x, y)[1]) - ground[1]) > 60;
    EXPECT_GT(lit, 20) << row.title << ": no second line under the first";
  }
  EXPECT_TRUE(long_drawn || kBuildsGameHere) << "no row long enough to wrap: the case is not drawn";
}

// Two profiles at 2560, the second centred (2 OF 3): the neighbours stand one
// gap from the centre card on both sides, and the counter is level with the
// arrows beside it.
TEST(LayoutFit, CarouselAt2560KeepsEvenGapsAndALevelCounter) {
  NEED_WINDOW();
  LauncherWindow w(2560, 1440);
  ASSERT_TRUE(w.window);
  ASSERT_TRUE(w.app.data_dir);
  const fs::path profiles = *w.app.data_dir / "save" / "profiles";
  for (const char* n : {"Alder", "Birch"}) qv::test::write_file(profiles / n / "000" / "Auto", "x");
  w.app.page = Page::Saves;
  w.settle(12);
  const gui::AccessNode* next = w.find(Role::Button, "Next \u203a");
  ASSERT_NE(next, nullptr);
  w.x_click((next->rect.left + next->rect.right) / 2, (next->rect.top + next->rect.bottom) / 2);
  w.shoot("carousel-2-of-3");
  std::vector<const gui::AccessNode*> cards;
  const gui::AccessNode* create = nullptr;
  for (const gui::AccessNode& n : w.tree().nodes()) {
    if (n.role != Role::Card || (n.value != "centre" && n.value != "side")) continue;
    if (n.name == "Create New Profile") create = &n;
    else cards.push_back(&n);
  }
  ASSERT_EQ(cards.size(), 2u);
  ASSERT_NE(create, nullptr) << "no small creation card";
  const gui::AccessNode* centre = cards[0]->value == "centre" ? cards[0] : cards[1];
  const gui::AccessNode* left = cards[0]->value == "centre" ? cards[1] : cards[0];
  EXPECT_EQ(centre->name, "Birch");
  const float before = centre->rect.left - left->rect.right, after = create->rect.left - centre->rect.right;
  EXPECT_GT(before, 0);
  EXPECT_NEAR(before, after, 1.0f) << "gaps " << before << " and " << after;
  const gui::AccessNode* counter = nullptr;
  for (const gui::AccessNode& n : w.tree().nodes())
    if (n.role == Role::Label && n.name == "2 OF 3") counter = &n;
  const gui::AccessNode* previous = w.find(Role::Button, "\u2039 Previous");
  next = w.find(Role::Button, "Next \u203a");
  ASSERT_TRUE(counter && previous && next);
  const auto mid = [](const gui::AccessRect& r) { return (r.top + r.bottom) / 2; };
  EXPECT_NEAR(mid(counter->rect), mid(previous->rect), 1.5f);
  EXPECT_NEAR(mid(counter->rect), mid(next->rect), 1.5f);
  EXPECT_GT(counter->rect.left, previous->rect.right);
  EXPECT_LT(counter->rect.right, next->rect.left);
}

// Manage Saves at 1440x900 with rows long in every way (a long name, a
// checksum badge, facts and problems): each row's six buttons lie inside the
// modal, on the row's line, and in one column from row to row.
TEST(LayoutFit, ManageSavesLongRowsFitAndLineUp) {
  NEED_WINDOW();
  LauncherWindow w(1440, 900);
  ASSERT_TRUE(w.window);
  ASSERT_TRUE(w.app.data_dir);
  const fs::path main = *w.app.data_dir / "save" / "profiles" / "Main" / "000";
  for (const char* slot : {"Auto", "A slot whose name runs on well past what its column can show", "Third slot of the three",
                           "Manual 1", "Manual 2", "Manual 3"})
    qv::test::write_file(main / slot, slot_bytes(qv::Bytes(400, 1)));
  qv::test::write_file(main / "Auto.orig", "kept");
  qv::test::write_file(main / "Broken slot with a long name too", "not a slot at all");
  w.app.page = Page::Saves;
  w.settle();
  ManageSavesState m;
  m.profile = "Main";
  w.app.manage_saves = std::move(m);
  w.settle(12);
  w.shoot("manage-saves-long-rows");
  const gui::AccessNode* dialog = w.dialog();
  ASSERT_NE(dialog, nullptr);
  // The modal's buttons, drawn after it, in the rows its body shows whole; wherever they lie across.
  const auto in_modal = [&](std::string_view name) {
    std::vector<const gui::AccessNode*> out;
    bool after = false;
    for (const gui::AccessNode& n : w.tree().nodes()) {
      after |= &n == dialog;
      if (after && n.role == Role::Button && n.name == name && n.rect.top >= dialog->rect.top &&
          n.rect.bottom <= dialog->rect.bottom - 16)
        out.push_back(&n);
    }
    return out;
  };
  // What the body shows: its scroll area's clip, inside the panel.
  const ImGuiWindow* body = nullptr;
  for (ImGuiWindow* win : GImGui->Windows)
    if ((win->Flags & ImGuiWindowFlags_ChildWindow) && win->Active && win->ParentWindow &&
        std::string_view(win->ParentWindow->Name).find("modal-panel/manage-saves") != std::string_view::npos)
      body = win;
  ASSERT_NE(body, nullptr);
  const gui::AccessRect shown{body->InnerClipRect.Min.x, dialog->rect.top, body->InnerClipRect.Max.x, dialog->rect.bottom};
  const std::vector<const gui::AccessNode*> removes = in_modal("Remove");
  ASSERT_GE(removes.size(), 3u);
  for (const char* name : {"Remove", "Rename", "Export", "Backup", "Inspect"}) {
    const auto row = in_modal(name);
    ASSERT_EQ(row.size(), removes.size()) << name;
    for (size_t i = 0; i < row.size(); ++i) {
      EXPECT_TRUE(inside(row[i]->rect, shown)) << name << " row " << i << " " << rect_text(row[i]->rect) << " in "
                                               << rect_text(shown);
      EXPECT_EQ(row[i]->rect.top, removes[i]->rect.top) << name << " row " << i;
      EXPECT_EQ(row[i]->rect.left, row[0]->rect.left) << name << " row " << i;
    }
  }
}

// The Updating drawer on Game Setup, opened by a click: its two rows' values
// start at one x, after the longer key.
TEST(LayoutFit, UpdatingDrawerValuesShareOneColumn) {
  NEED_WINDOW();
  LauncherWindow w(1440, 900);
  ASSERT_TRUE(w.window);
  w.install_built_game("0.1.40");
  w.app.page = Page::GameSetup;
  w.settle();
  ImGuiWindow* scroll = w.page_scroll();
  const gui::AccessNode* header = w.find(Role::Button, "Updating Tarnwick");
  ASSERT_TRUE(scroll && header);
  ImGui::SetScrollY(scroll, scroll->Scroll.y + header->rect.top - 200);
  w.settle();
  header = w.find(Role::Button, "Updating Tarnwick");
  ASSERT_NE(header, nullptr);
  w.x_click(header->rect.left + 60, (header->rect.top + header->rect.bottom) / 2);
  w.shoot("updating-drawer");
  const gui::AccessNode* data_row = w.find(Role::Row, "This copy keeps settings and saves in");
  const gui::AccessNode* engine_row = w.find(Role::Row, "The engine and its build");
  ASSERT_TRUE(data_row && engine_row) << "the drawer did not open";
  const auto value_of = [&](const gui::AccessNode* row) -> const gui::AccessNode* {
    for (const gui::AccessNode& n : w.tree().nodes())
      if (n.role == Role::Label && n.name == row->value && n.rect.top >= row->rect.top - 1 && n.rect.bottom <= row->rect.bottom + 1)
        return &n;
    return nullptr;
  };
  const gui::AccessNode* data_value = value_of(data_row);
  const gui::AccessNode* engine_value = value_of(engine_row);
  ASSERT_TRUE(data_value && engine_value);
  EXPECT_EQ(data_value->rect.left, engine_value->rect.left);
  EXPECT_GT(data_value->rect.left,
            data_row->rect.left + ui::text_size(ui::Family::Proportional, 13.0f, data_row->name).x);
  EXPECT_EQ(data_row->rect.left, engine_row->rect.left);
}

// A rail entry's tooltip at both rail forms: beside the rail, level with its
// entry, over no rail entry and not over the hero's Setup button.
TEST(LayoutFit, RailTooltipsStandBesideTheRail) {
  NEED_WINDOW();
  for (const auto& [width, height] : {std::pair{1440, 900}, std::pair{1120, 720}}) {
    SCOPED_TRACE(fmt::format("{}x{}", width, height));
    LauncherWindow w(width, height);
    ASSERT_TRUE(w.window);
    w.settle();
    const gui::AccessNode* setup = nullptr;
    for (const gui::AccessNode& n : w.tree().nodes())
      if (n.role == Role::Button && n.name == "Setup") setup = &n;
    ASSERT_NE(setup, nullptr);
    const gui::AccessRect setup_rect = setup->rect;
    std::vector<std::pair<std::string, gui::AccessRect>> entries;
    for (Page page : {Page::Overview, Page::GameSetup, Page::Saves, Page::Mods})
      if (const gui::AccessNode* n = w.find(Role::Button, page_title(page))) entries.emplace_back(n->name, n->rect);
    ASSERT_GE(entries.size(), 3u);
    float rail_right = 0;
    for (const auto& [name, r] : entries) rail_right = std::max(rail_right, r.right);
    for (const auto& [name, r] : entries) {
      SCOPED_TRACE(name);
      const auto tip = w.hover_for_tooltip(r.left + 12, (r.top + r.bottom) / 2);
      ASSERT_TRUE(tip) << "no tooltip";
      w.shoot(fmt::format("rail-tooltip-{}", name));
      EXPECT_GE(tip->left, rail_right) << rect_text(*tip);
      EXPECT_LE(tip->top, (r.top + r.bottom) / 2);
      EXPECT_GE(tip->bottom, (r.top + r.bottom) / 2);
      for (const auto& [other, o] : entries) EXPECT_FALSE(overlap(*tip, o)) << "over " << other;
      EXPECT_FALSE(overlap(*tip, setup_rect)) << "over the hero's Setup " << rect_text(*tip);
      w.window->move_pointer(width - 2, height / 2);
      qv::test::command_output(fmt::format("xdotool mousemove --window {} {} {}", w.x_window(), width - 2, height / 2));
      w.settle(3);
    }
  }
}

// ---------------------------------------------------------------- widgets on a card

struct CardWindow {
  std::unique_ptr<gui::Window> window;
  int width, height;
  CardWindow(int w, int h) : width(w), height(h) {
    auto opened = open_picture_window(fmt::format("Tarnwick card {}x{}", w, h), w, h);
    EXPECT_TRUE(opened) << opened.error().text();
    if (opened) window = std::move(*opened);
    if (window) window->move_pointer(w - 2, h - 2);
  }
  void settle(const std::function<void()>& body) {
    for (int i = 0; i < 6; ++i) window->frame([&] { page(body); });
  }
  void page(const std::function<void()>& body) {
    const Palette p = palette_for(Theme::Velkin);
    begin_flat_page("##card-page", p, ImVec2(24, 24));
    section_card(p, "Card", [&](std::string_view) { body(); });
    ImGui::End();
  }
  fs::path shoot(std::string_view name, const std::function<void()>& body) {
    const fs::path dir = fs::path(QV_BINARY_DIR) / "screenshots" / "layout-fit";
    fs::create_directories(dir);
    auto picture = window->capture_frame([&] { page(body); });
    EXPECT_TRUE(picture) << picture.error().text();
    const fs::path file = dir / fmt::format("{}-{}x{}.png", name, width, height);
    if (picture) {
      EXPECT_TRUE(gui::write_png(file, *picture));
    }
    return file;
  }
  const gui::AccessTree& tree() { return window->context().tree(); }
};

// A header and a striped table of the toolkit's own in a card at 2560: both end
// at the card's inner edge, and no row stripe shows past it.
TEST(LayoutFit, ToolkitHeaderAndTableStayInTheirCard) {
  NEED_WINDOW();
  CardWindow w(2560, 500);
  ASSERT_TRUE(w.window);
  ImRect header, table;
  const auto body = [&] {
    ui::push_right_limit(ImGui::GetCursorScreenPos().x + 1000);
    ImGui::CollapsingHeader("Individual locations");
    header = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    if (ImGui::BeginTable("##rows", 3, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit)) {
      for (int i = 0; i < 6; ++i) {
        ImGui::TableNextRow();
        for (int c = 0; c < 3; ++c) {
          ImGui::TableSetColumnIndex(c);
          ImGui::TextUnformatted("main");
        }
      }
      ImGui::EndTable();
    }
    table = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    ui::pop_right_limit();
  };
  w.settle(body);
  const fs::path shot = w.shoot("toolkit-widgets-in-card", body);
  const gui::AccessNode* card = w.tree().find(Role::Card, "Card");
  ASSERT_NE(card, nullptr);
  const float inner = card->rect.left + 18 + 1000;
  // A framed header reaches half the window's padding past its region, as the toolkit draws it.
  EXPECT_LE(header.Max.x, inner + 12 + 0.5f);
  EXPECT_LE(table.Max.x, inner + 0.5f);
  // Right of the limit, inside the card, on the last (striped) row: the card's own fill, as further right.
  EXPECT_EQ(png_pixel(shot, inner + 40, table.Max.y - 4), png_pixel(shot, inner + 600, table.Max.y - 4));
  EXPECT_NE(png_pixel(shot, inner - 40, table.Max.y - 4), png_pixel(shot, inner + 600, table.Max.y - 4)) << "no stripe";
}

// A key wider than the 170-point column shows whole, and its value starts after it.
TEST(LayoutFit, KeyValueRowShowsItsWholeKey) {
  NEED_WINDOW();
  CardWindow w(1440, 400);
  ASSERT_TRUE(w.window);
  const Palette p = palette_for(Theme::Velkin);
  constexpr std::string_view kKey = "This copy keeps settings and saves in";
  const auto body = [&] {
    key_value_row(p, "Folder", "/home/player/Tarnwick/data");
    key_value_row(p, kKey, "/home/player/Tarnwick/data");
  };
  w.settle(body);
  w.shoot("key-value-rows", body);
  const gui::AccessNode* key = w.tree().find(Role::Label, kKey);
  ASSERT_NE(key, nullptr);
  const gui::AccessNode* row = w.tree().find(Role::Row, kKey);
  const gui::AccessNode* short_row = w.tree().find(Role::Row, "Folder");
  ASSERT_TRUE(row && short_row);
  EXPECT_GE(key->rect.width() + 0.5f, ui::text_size(ui::Family::Proportional, 13.0f, kKey).x);
  std::vector<const gui::AccessNode*> values;
  for (const gui::AccessNode& n : w.tree().nodes())
    if (n.role == Role::Label && n.name == "/home/player/Tarnwick/data") values.push_back(&n);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_GT(values[1]->rect.left, key->rect.right);
  EXPECT_NEAR(values[0]->rect.left - short_row->rect.left, 170 + ImGui::GetStyle().ItemSpacing.x, 0.5f);
}

// Sliders of one card over different ranges and values share one track: the
// same left and right, whatever their value texts are.
TEST(LayoutFit, SlidersOfOneCardShareTheirTrack) {
  NEED_WINDOW();
  CardWindow w(1440, 500);
  ASSERT_TRUE(w.window);
  const Palette p = palette_for(Theme::Velkin);
  float low = 5, full = 100, budget = 40, heap = 4096, scale = 1.0f;
  struct Case {
    float* value;
    float minimum, maximum;
    uint16_t decimals;
    std::string_view suffix, name;
  };
  const Case kCases[] = {
      {&low, 5, 100, 0, " %", "Trigger threshold"}, {&full, 50, 100, 0, " %", "Full tilt"},
      {&budget, 1, 2000, 0, " M", "Instruction budget"}, {&heap, 256, 8192, 0, " MiB", "Guest heap"},
      {&scale, 0.5f, 2.0f, 2, "x", "Render scale"},
  };
  const auto body = [&] {
    for (const Case& c : kCases) {
      ImGui::SetNextItemWidth(kSliderTrackWidth);
      labelled_slider({*c.value, c.minimum, c.maximum, c.decimals, c.suffix, false, true, c.name}, p);
    }
  };
  w.settle(body);
  w.shoot("sliders", body);
  std::vector<gui::AccessRect> rects;
  for (const Case& c : kCases) {
    const gui::AccessNode* n = w.tree().find(Role::Slider, c.name);
    ASSERT_NE(n, nullptr) << c.name;
    rects.push_back(n->rect);
  }
  for (const gui::AccessRect& r : rects) {
    EXPECT_EQ(r.left, rects[0].left);
    EXPECT_EQ(r.right, rects[0].right);
  }
}

}  // namespace
