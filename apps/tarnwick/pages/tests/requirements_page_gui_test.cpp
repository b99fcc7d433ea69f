// The Requirements page in a real window (Xvfb in CI): one picture per state,
// compared with ImageMagick's compare against the reviewed pictures in
// tests/data/requirements. The moving parts of the checking card (spinner,
// progress bar) are painted over before the comparison.
//
// A new or changed picture is written below the build folder
// (screenshots/requirements); look at it, then copy it over the reference.

#include <algorithm>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <imgui_internal.h>

#include "apps/tarnwick/pages/tests/picture_window.h"
#include "apps/tarnwick/pages/tests/page_host.h"
#include "apps/tarnwick/pages/tests/requirement_checks.h"
#include "qv-core/bytes.h"
#include "tarnwick/toolchain/install_tools.h"
#include "tarnwick/gui/window.h"
#include "tests/support/command_output.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
using gui::Role;
namespace fs = std::filesystem;

constexpr int kRequirementsWidth = 1000, kRequirementsHeight = 900;
// Pixels that may differ by more than the fuzz: a little room for the
// rasteriser's rounding on another machine, below one changed letter.
constexpr long kDifferingPixels = 40;

struct RequirementsShot {
  std::string_view key;
  std::optional<PageState> state;  // none: no check has finished
  bool drawer_open = false;
  std::string_view scroll_to;  // a node brought near the top
  std::string_view hover;  // a button the pointer rests on
  int height = kRequirementsHeight;     // of the picture kept: the part with content
  bool builds_here = true;  // false: a system whose build gate refuses the game's build
};

// The page's scroll area: its window is named after the page title.
ImGuiWindow* requirements_scroll_window() {
  for (ImGuiWindow* w : GImGui->Windows)
    if (std::string_view(w->Name).starts_with("##page-area/Requirements_")) return w;
  return nullptr;
}

void blank(gui::Image& img, const gui::AccessRect& r) {
  for (int y = std::max(0, int(r.top) - 2); y < std::min(img.height, int(r.bottom) + 3); ++y)
    for (int x = std::max(0, int(r.left) - 2); x < std::min(img.width, int(r.right) + 3); ++x)
      for (int c = 0; c < 4; ++c) img.rgba[(size_t(y) * img.width + x) * 4 + c] = c == 3 ? 255 : 0;
}

TEST(RequirementsPageWindow, StatesMatchTheirReviewedPictures) {
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  ASSERT_EQ(std::system("command -v compare >/dev/null"), 0) << "ImageMagick's compare is needed";
  LauncherEnv env;
  auto window = open_picture_window("Tarnwick requirements page", kRequirementsWidth, kRequirementsHeight);
  ASSERT_TRUE(window) << window.error().text();
  gui::Window& win = **window;
  LauncherApp app;
  app.page = Page::Requirements;
  app.winget = true;
  set_installs_build_tools(true);  // the Windows page, as reviewed
  set_builds_game_here(true);
  auto draw = [&] { draw_page_area(app); };
  auto settle = [&] {
    // Hover fades take a tenth of a second of frames.
    for (int i = 0; i < 12; ++i) {
      win.frame(draw);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  const gui::AccessTree& tree = win.context().tree();

  const fs::path refs = fs::path(QV_SOURCE_DIR) / "apps/tarnwick/pages/tests/data/requirements";
  const fs::path shots = fs::path(QV_BINARY_DIR) / "screenshots" / "requirements";
  fs::create_directories(shots);
  const RequirementsShot kShots[] = {
      {"checking", std::nullopt, false, "", "", 340},
      {"all-found", PageState::AllFound, false, "", "", 320},
      {"sdk-missing", PageState::SdkMissing, false, "", "", 480},
      {"translator-missing", PageState::TranslatorMissing, false, "", "", 480},
      {"shared-command", PageState::SharedCommand, false, "", "Install what is missing", 540},
      {"prebuilt", PageState::Prebuilt, true, "All dependencies", "", 330},
      {"nasm-missing", PageState::NasmMissing, true, "BUILD THE GAME", "", 560},
      {"ready-here", PageState::AllFound, false, "", "", 320, false},
  };
  for (const RequirementsShot& shot : kShots) {
    SCOPED_TRACE(std::string(shot.key));
    set_builds_game_here(shot.builds_here);
    if (shot.state) {
      const auto checks = checks_for(*shot.state);
      set_dependency_checker([checks] { return checks; });
      run_dependency_check();
    }
    win.move_pointer(kRequirementsWidth - 1, kRequirementsHeight - 1);
    settle();
    if (const gui::AccessNode* bar = tree.find(Role::Button, "All dependencies"); bar && bar->selected != shot.drawer_open) {
      win.context().tree().request_for(*bar);
      settle();
    }
    ImGuiWindow* scroll = requirements_scroll_window();
    ASSERT_NE(scroll, nullptr);
    float to = 0;
    if (!shot.scroll_to.empty()) {
      auto at = std::ranges::find_if(tree.nodes(), [&](const auto& n) { return n.name == shot.scroll_to; });
      ASSERT_NE(at, tree.nodes().end());
      to = scroll->Scroll.y + at->rect.top - scroll->Pos.y - 40;
    }
    ImGui::SetScrollY(scroll, to);
    settle();
    if (!shot.hover.empty()) {
      const gui::AccessNode* b = tree.find(Role::Button, shot.hover);
      ASSERT_NE(b, nullptr);
      win.move_pointer((b->rect.left + b->rect.right) / 2, (b->rect.top + b->rect.bottom) / 2);
      settle();
    }
    auto picture = win.capture_frame(draw);
    ASSERT_TRUE(picture) << picture.error().text();
    for (const auto& n : tree.nodes())
      if (n.role == Role::ProgressBar || (n.role == Role::Image && n.name == "Spinner")) {
        blank(*picture, n.rect);
      } else if (n.name.find(env.root().string()) != std::string::npos) {
        // The test's own folders differ each run, in length too: the row is blanked to the edge.
        gui::AccessRect row = n.rect;
        row.right = float(picture->width);
        blank(*picture, row);
      }
    picture->height = std::min(picture->height, shot.height);
    picture->rgba.resize(size_t(picture->width) * picture->height * 4);
    const fs::path file = shots / fmt::format("{}.png", shot.key);
    ASSERT_TRUE(gui::write_png(file, *picture));

    const fs::path ref = refs / fmt::format("{}.png", shot.key);
    if (!fs::exists(ref)) {
      ADD_FAILURE() << "no reviewed picture " << ref << "; review " << file;
      continue;
    }
    const std::string out = qv::test::command_output(fmt::format(
        "compare -metric AE -fuzz 2% '{}' '{}' '{}' 2>&1", ref.string(), file.string(),
        (shots / fmt::format("{}-diff.png", shot.key)).string()));
    char* end = nullptr;
    const long differing = std::strtol(out.c_str(), &end, 10);
    ASSERT_NE(end, out.c_str()) << "compare said: " << out;
    EXPECT_LE(differing, kDifferingPixels) << file << " against " << ref << "; the differences are in "
                                           << shots / fmt::format("{}-diff.png", shot.key);
  }
  set_dependency_checker({});
  set_builds_game_here(std::nullopt);
}

}  // namespace
