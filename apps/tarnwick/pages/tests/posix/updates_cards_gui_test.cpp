// The Updates cards in a real window (Xvfb in CI), one picture per row of the
// card's state table: About's card in every state, and Overview's card in the
// states it shows. The pictures are written below the build folder
// (screenshots/updates) for review; the state row's dot is read back with
// ImageMagick.

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <imgui.h>

#include "apps/tarnwick/pages/tests/picture_window.h"
#include "apps/tarnwick/pages/tests/page_host.h"
#include "tarnwick/gui/fonts.h"
#include "tarnwick/gui/image.h"
#include "tarnwick/gui/window.h"
#include "tarnwick/pages/updates_card.h"
#include "tarnwick/app/app.h"
#include "tarnwick/app/sections.h"
#include "tarnwick/widgets/palette.h"
#include "tarnwick/widgets/ui.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
using gui::Role;
namespace fs = std::filesystem;

// Takes each row of a state table through the card's two homes and checks what was drawn in two
// ways: by the names, values and enabled flags in the access tree, and by one pixel of the saved
// picture. One window serves the whole table, while the launcher folder and the app are built anew
// for each row, so no state carries over. About's card comes first; the same app then draws
// Overview, but only for a row that names a text to find there. Each tree is read after its
// capture and before other content is drawn.
constexpr int kUpdatesWidth = 1440, kUpdatesHeight = 900;

const ReleaseAsset kZip{"Tarnwick-0.1.41-windows-x64.zip", "https://127.0.0.1:9/Tarnwick-0.1.41-windows-x64.zip",
                        std::string(64, 'a')};

// The two flags are independent: release(false) and release(false, true) both carry no asset, and
// only the last field lets the card tell a missing download from a missing checksum.
ReleaseInfo release(bool asset, bool undigested = false) {
  return {"v0.1.41",    "Faster builds.\nThe Game Log pops out.", "https://127.0.0.1/r",
          asset ? std::optional(kZip) : std::nullopt, Version{0, 1, 41}, undigested};
}

// The access tree names a dot by its tone.
std::string_view dot_name(Tone t) {
  // The tone's value is the index, so the names must keep the order of Tone's values; a tone added
  // or moved there needs the same change here.
  constexpr std::string_view kNames[] = {"Plain", "Info", "Success", "Warning", "Error"};
  return kNames[size_t(t)];
}

struct UpdatesShot {
  std::string_view key;
  UpdateState state;
  std::string_view row;           // the state row's label; empty for none
  // Must be set whenever row is not empty, since the test dereferences it without asking.
  std::optional<Tone> dot;        // its dot
  std::string_view overview;      // a text Overview's card shows; empty: no card there
  std::string_view skipped = {};  // config.updates.skipped
  bool previous = false;          // a previous launcher kept beside this one
  // Set by the row and not taken from the system, so one run covers both sets of buttons.
  bool in_place = true;           // the launcher replaces itself (Windows); else the release page
};

TEST(UpdatesCardsWindow, EveryStateOnAboutAndOverview) {
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  ASSERT_EQ(std::system("command -v convert >/dev/null"), 0) << "ImageMagick's convert is needed";
  auto window = open_picture_window("Tarnwick updates", kUpdatesWidth, kUpdatesHeight);
  ASSERT_TRUE(window) << window.error().text();
  gui::Window& win = **window;
  const fs::path shots = fs::path(QV_BINARY_DIR) / "screenshots" / "updates";
  fs::create_directories(shots);

  // The last two rows reuse UpdateIdle because what they show comes from elsewhere: the skipped
  // tag from the config, the previous launcher from a file.
  const UpdatesShot kShots[] = {
      {"idle", UpdateIdle{}, "", std::nullopt, ""},
      {"checking", UpdateChecking{}, "Checking GitHub\u2026", Tone::Plain, ""},
      {"available", UpdateAvailable{release(true)}, "v0.1.41 is available", Tone::Info, "Update now"},
      {"available-no-download", UpdateAvailable{release(false)}, "v0.1.41 is available", Tone::Info,
       "That release has no Windows download; use the release page."},
      {"available-no-checksum", UpdateAvailable{release(false, true)}, "v0.1.41 is available", Tone::Info,
       "This release publishes no checksum for its download, so it is not installed in place; use the release page."},
      {"available-this-system", UpdateAvailable{release(true)}, "v0.1.41 is available", Tone::Info,
       "Open the release page", {}, false, false},
      {"up-to-date", UpdateUpToDate{"v0.1.40"}, "You are on the newest release", Tone::Success, ""},
      {"check-failed", UpdateCheckFailed{"could not reach the release feed (no network?)"},
       "The update check failed", Tone::Error, ""},
      {"installing", UpdateInstalling{}, "Downloading the new version\u2026", Tone::Info,
       "Downloading and writing the new version\u2026"},
      {"install-failed", UpdateInstallFailed{"the download does not match its published digest"},
       "The update did not finish", Tone::Error, ""},
      {"skipped", UpdateIdle{}, "", std::nullopt, "", "v0.1.41"},
      {"previous-kept", UpdateIdle{}, "", std::nullopt, "", {}, true},
  };
  for (const UpdatesShot& shot : kShots) {
    // Names the row in each failure. A failed ASSERT ends the whole test, so later rows do not
    // run; a failed EXPECT lets them go on.
    SCOPED_TRACE(std::string(shot.key));
    LauncherEnv env;
    fs::create_directories(env.launcher() / "data");
    qv::test::write_file(env.launcher() / "portable.txt", "");
    // No app field tells of the kept launcher; this file alone has to bring up the restore button
    // expected below.
    if (shot.previous) qv::test::write_file(env.launcher() / "tarnwick.exe.old", "previous");
    LauncherApp app;
    app.data_dir = env.launcher() / "data";
    app.config.interface_mode = InterfaceMode::Advanced;
    app.config.updates.skipped = std::string(shot.skipped);
    app.update_state = shot.state;
    app.updates_in_place = shot.in_place;
    const Palette p = palette_for(app.config.theme);
    // Parks the pointer in the last pixel, (1439, 899), clear of the card, so that no hover look
    // gets into the pictures.
    win.move_pointer(kUpdatesWidth - 1, kUpdatesHeight - 1);

    // About's card, at the About column's width.
    auto about = [&] {
      // ImGui applies the position and size to the next Begin, so both calls must come before it.
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
      ImGui::Begin("##about", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
      ImGui::SetCursorScreenPos(ImVec2(40, 40));
      {
        // The inner braces end the column before ImGui::End, while its window is still the current
        // one.
        ui::Column column(900);
        updates_card(app, p);
      }
      ImGui::End();
    };
    // Several frames go by first, because ImGui places some items by sizes measured in the frame
    // before.
    for (int i = 0; i < 6; ++i) win.frame(about);
    auto picture = win.capture_frame(about);
    ASSERT_TRUE(picture) << picture.error().text();
    const fs::path file = shots / fmt::format("about-{}.png", shot.key);
    ASSERT_TRUE(gui::write_png(file, *picture));
    const gui::AccessTree& tree = win.context().tree();
    if (!shot.row.empty()) {
      const gui::AccessNode* row = tree.find(Role::Label, shot.row);
      ASSERT_NE(row, nullptr) << shot.row;
      // The dot drawn just before the row.
      const gui::AccessNode* dot = nullptr;
      // Nodes are walked in tree order and the last dot before the row wins: for dot, label, dot,
      // row it is the second dot. Stopping at the row's own address keeps later dots out.
      for (const gui::AccessNode& n : tree.nodes()) {
        if (&n == row) break;
        if (n.role == Role::Image && n.name == "Status dot") dot = &n;
      }
      ASSERT_NE(dot, nullptr);
      EXPECT_EQ(dot->value, dot_name(*shot.dot));
      // The centre is clear of the dot's smoothed rim, so the colour can be compared exactly. Tree
      // positions serve directly as picture pixels, which needs both at the same scale.
      EXPECT_EQ(png_pixel(file, (dot->rect.left + dot->rect.right) / 2, (dot->rect.top + dot->rect.bottom) / 2),
                color_hex(tone_color(p, *shot.dot)));
    }
    // Compared both ways, so the button must also be absent in the other states. A release without
    // a zip still expects it here, as only the state and in_place count.
    EXPECT_EQ(tree.find(Role::Button, "Download and install") != nullptr,
              std::holds_alternative<UpdateAvailable>(shot.state) && shot.in_place);
    EXPECT_EQ(tree.find(Role::Button, "Open the release page") != nullptr,
              std::holds_alternative<UpdateAvailable>(shot.state) && !shot.in_place);
    EXPECT_EQ(tree.find(Role::Button, "Stop skipping it") != nullptr, !shot.skipped.empty());
    EXPECT_EQ(tree.find(Role::Button, "Restore the previous launcher") != nullptr, shot.previous);
    // An ASSERT, because the next check dereferences the same node.
    ASSERT_NE(tree.find(Role::Button, "Check for updates"), nullptr);
    EXPECT_EQ(tree.find(Role::Button, "Check for updates")->enabled,
              !std::holds_alternative<UpdateChecking>(shot.state) && !std::holds_alternative<UpdateInstalling>(shot.state));

    // Overview's card, in the states that show one.
    if (shot.overview.empty()) continue;
    app.page = Page::Overview;
    auto overview = [&] { draw_page_area(app); };
    for (int i = 0; i < 6; ++i) win.frame(overview);
    auto page = win.capture_frame(overview);
    ASSERT_TRUE(page) << page.error().text();
    ASSERT_TRUE(gui::write_png(shots / fmt::format("overview-{}.png", shot.key), *page));
    const gui::AccessTree& shown = win.context().tree();
    // The expected text may be a message or a button's name, such as "Update now", so either role
    // will do.
    EXPECT_TRUE(shown.find(Role::Label, shot.overview) || shown.find(Role::Button, shot.overview)) << shot.overview;
  }
}

}  // namespace
