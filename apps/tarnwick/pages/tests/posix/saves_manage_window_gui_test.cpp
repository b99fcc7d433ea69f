// The manage-saves modal over the Saves page in a real window (Xvfb in CI):
// `import -window` takes the picture (below the build folder,
// screenshots/saves-manage), and the portrait picker's marked tile is told
// apart by its accent frame, read back as pixels at access-tree positions.

#include <cmath>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "apps/tarnwick/pages/tests/picture_window.h"
#include "apps/tarnwick/pages/tests/page_host.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/gui/window.h"
#include "tarnwick/saves/portraits.h"
#include "tarnwick/saves/tests/slot_fixture.h"
#include "tests/support/command_output.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
using gui::Role;
using qv::test::command_output;
namespace fs = std::filesystem;

constexpr int kSavesWidth = 1280, kSavesHeight = 900;
constexpr const char* kSavesTitle = "Tarnwick manage saves";

std::string saves_trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The picture's pixel at (x, y) as r, g, b.
std::array<int, 3> pixel(const fs::path& png, int x, int y) {
  const std::string t =
      saves_trimmed(command_output(fmt::format("convert '{}' -crop 1x1+{}+{} +repage -format '%[fx:int(255*r)] "
                                         "%[fx:int(255*g)] %[fx:int(255*b)]' info:",
                                         png.string(), x, y)));
  std::array<int, 3> rgb{-1, -1, -1};
  std::sscanf(t.c_str(), "%d %d %d", &rgb[0], &rgb[1], &rgb[2]);
  return rgb;
}

double distance(const std::array<int, 3>& a, const Color& c) {
  return std::hypot(double(a[0] - c.r), double(a[1] - c.g), double(a[2] - c.b));
}

TEST(SavesManageWindow, ModalOverThePageMarksTheStoredPortrait) {
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  ASSERT_EQ(std::system("command -v xdotool >/dev/null && command -v import >/dev/null"), 0)
      << "xdotool and ImageMagick's import are needed";
  LauncherEnv env;
  LauncherApp app;
  app.data_dir = data_dir();
  app.page = Page::Saves;
  app.unix_seconds = [] { return int64_t{1700000000}; };
  const fs::path profiles = *app.data_dir / "save" / "profiles";
  for (const char* name : {"Main", "Second run", "Hard mode"})
    for (const char* slot : {"Auto", "Manual0", "Manual1"})
      qv::test::write_file(profiles / name / slot, slot_bytes(qv::Bytes(400, 5)));
  // Stored by hand in another case: the picker still marks it (ASCII case ignored).
  const PortraitRow& chosen = kPortraits[2];
  std::string stored(chosen.key);
  for (char& c : stored) c = char(std::toupper(static_cast<unsigned char>(c)));
  app.config.profile_portraits["Main"] = stored;
  app.config.slot_names["Main"]["Manual0"] = "Before the bridge";
  app.saves_view.selected_profile = "Main";  // the centre card (the list starts with "Hard mode")

  auto window = open_picture_window(kSavesTitle, kSavesWidth, kSavesHeight);
  ASSERT_TRUE(window) << window.error().text();
  auto settle = [&](int frames) {
    for (int i = 0; i < frames; ++i) {
      glfwPollEvents();
      (*window)->frame([&] { draw_page_area(app); });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  const auto& tree = [&]() -> gui::AccessTree& { return (*window)->context().tree(); };
  settle(4);
  ASSERT_NE(tree().find(Role::Button, "Manage Saves"), nullptr);
  ASSERT_TRUE(tree().request_for(*tree().find(Role::Button, "Manage Saves")));
  settle(8);  // the modal's fade-in ends
  ASSERT_TRUE(app.manage_saves);
  EXPECT_EQ(app.manage_saves->profile, "Main");
  const gui::AccessNode* marked = tree().find(Role::Option, chosen.display_name);
  const gui::AccessNode* automatic = tree().find(Role::Option, "Automatic");
  ASSERT_NE(marked, nullptr);
  ASSERT_NE(automatic, nullptr);
  EXPECT_TRUE(marked->selected);
  EXPECT_FALSE(automatic->selected);
  EXPECT_NE(tree().find(Role::Label, "Before the bridge"), nullptr);

  const std::string id = saves_trimmed(command_output(fmt::format("xdotool search --name '^{}$' | head -1", kSavesTitle)));
  ASSERT_FALSE(id.empty());
  const fs::path shots = fs::path(QV_BINARY_DIR) / "screenshots" / "saves-manage";
  fs::create_directories(shots);
  const fs::path png = shots / "manage-saves.png";
  fs::remove(png);
  command_output(fmt::format("import -window {} '{}'", id, png.string()));
  ASSERT_TRUE(fs::is_regular_file(png));
  EXPECT_EQ(saves_trimmed(command_output(fmt::format("identify -format '%wx%h' '{}'", png.string()))),
            fmt::format("{}x{}", kSavesWidth, kSavesHeight));

  // A tile's frame is its top 48 points; the left edge's middle carries the
  // 1.6-point accent stroke on the marked tile only.
  const Palette p = palette_for(app.config.theme);
  const auto edge = [&](const gui::AccessNode& n) {
    return pixel(png, int(std::lround(n.rect.left)), int(std::lround(n.rect.top + 24)));
  };
  const auto on_marked = edge(*marked), on_automatic = edge(*automatic);
  EXPECT_LT(distance(on_marked, p.accent), 60) << on_marked[0] << " " << on_marked[1] << " " << on_marked[2];
  EXPECT_GT(distance(on_automatic, p.accent), 60) << on_automatic[0] << " " << on_automatic[1] << " "
                                                  << on_automatic[2];
}

}  // namespace
