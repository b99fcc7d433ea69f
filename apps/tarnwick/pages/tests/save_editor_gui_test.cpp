// The slot editor card in a real window (Xvfb in CI): one picture with the
// units grid and a unit's section open, written below the build folder
// (screenshots/save_editor); the primary button's fill read back.

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <imgui.h>

#include "apps/tarnwick/pages/tests/picture_window.h"
#include "apps/tarnwick/pages/tests/save_editor_fixture.h"
#include "tarnwick/gui/image.h"
#include "tarnwick/gui/window.h"
#include "tarnwick/pages/save_editor.h"
#include "tarnwick/widgets/ui.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;
using gui::Role;
namespace fs = std::filesystem;

// Draws the slot editor card in a real GLFW window around the fixture slot, opens one unit's
// section through the access tree and writes the frame out as a PNG. The slot goes through a file
// on disk first, so the card shows what read_slot_summary parsed. One draw lambda serves the
// warm-up, settling and capture frames, and the final checks compare the access tree with the
// pixels of the picture just written.
TEST(SaveEditorWindow, CardWithUnitsAndAnOpenSection) {
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  ASSERT_EQ(std::system("command -v convert >/dev/null"), 0) << "ImageMagick's convert is needed";
  auto window = test::open_picture_window("Tarnwick save editor", 1200, 800);
  ASSERT_TRUE(window) << window.error().text();
  gui::Window& win = **window;

  qv::test::TempDir dir;
  qv::test::write_file(dir / "save01", test::slot_bytes(test::editor_payload()));
  const SaveIdTables ids = test::editor_ids();
  auto slot = read_slot_summary(dir / "save01", ids);
  ASSERT_TRUE(slot);
  slot->player.gold = 12345;  // dirty: the primary button is live
  const Palette p = palette_for(Theme{});
  SlotEditorResults out;
  auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ui::im(p.surface));
    ImGui::Begin("##editor", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    out = {};
    slot_inspector(p, "Editing save01", *slot, true, ids, false, out);
    ImGui::End();
    ImGui::PopStyleColor();
  };
  // Parks the pointer in the last pixel of the 1200 by 800 window, so that hovering does not
  // change the look of a control in the picture.
  win.move_pointer(1199, 799);
  for (int i = 0; i < 4; ++i) win.frame(draw);
  const gui::AccessNode* section = win.context().tree().find(Role::Button, "Brannock: masteries and items");
  ASSERT_NE(section, nullptr);
  win.context().tree().request_for(*section);
  // Ten frames 20 ms apart give the opening section about 200 ms of real time to settle before the
  // capture.
  for (int i = 0; i < 10; ++i) {
    win.frame(draw);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto picture = win.capture_frame(draw);
  ASSERT_TRUE(picture) << picture.error().text();
  const fs::path shots = fs::path(QV_BINARY_DIR) / "screenshots" / "save_editor";
  fs::create_directories(shots);
  const fs::path file = shots / "editor.png";
  ASSERT_TRUE(gui::write_png(file, *picture));

  const gui::AccessTree& tree = win.context().tree();
  EXPECT_EQ(tree.find(Role::Button, "Brannock: masteries and items")->value, "open");
  const gui::AccessNode* save = tree.find(Role::Button, "Save changes");
  ASSERT_NE(save, nullptr);
  EXPECT_TRUE(save->enabled);
  // The sample lies 8 pixels in from the button's left edge and 6 up from its bottom. It has to
  // hit bare fill, since caption text or a rounded corner would give another colour.
  EXPECT_EQ(test::png_pixel(file, save->rect.left + 8, save->rect.bottom - 6),
            test::color_hex(p.accent));
}

}  // namespace
