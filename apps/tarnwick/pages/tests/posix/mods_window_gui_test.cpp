// The Mods page in a real window (Xvfb in CI) with the mod site on the
// loopback HTTPS server: xdotool clicks "Load list" at its access-tree
// rectangle, real curl fetches the feed, and the rows fill the GameBanana
// card; `import -window` takes the picture (below the build folder,
// screenshots/mods-page), whose size and the rows' pixels are checked.

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <imgui_internal.h>

#include "apps/tarnwick/pages/tests/picture_window.h"
#include "apps/tarnwick/pages/tests/page_host.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/gui/window.h"
#include "tests/support/command_output.h"
#include "tests/support/launcher_env.h"
#include "tests/support/loopback_server.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
using gui::Role;
using qv::test::command_output;
using qv::test::write_file;
namespace fs = std::filesystem;

// Runs one asynchronous page load from click to pixels. The app state, window and server belong to
// the test body, and input, load results and the access tree only move on when the test draws
// frames, so lookups come after some drawing. The site has to be set before the click, and the
// button scrolled into view before its rectangle becomes a click position. The page's state is
// checked first, then the request the server saw, then the picture.
constexpr int kModsWidth = 1200, kModsHeight = 1000;
constexpr const char* kTitle = "Tarnwick mods page";

// ImGui builds a child window's name from its parent, its own name and a hash, so only the prefix
// is matched. Null until the page has been drawn.
ImGuiWindow* page_scroll_window() {
  for (ImGuiWindow* w : GImGui->Windows)
    if (std::string_view(w->Name).starts_with("##page-area/Mods_")) return w;
  return nullptr;
}

// The whole name must match, whatever the role; the first node wins.
const gui::AccessNode* named(const gui::AccessTree& tree, std::string_view text) {
  for (const gui::AccessNode& n : tree.nodes())
    if (n.name == text) return &n;
  return nullptr;
}

// Shell output ends in a line break, which would split the xdotool command built from the id and
// spoil the size comparison.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

TEST(ModsWindow, LoadListFillsTheBrowserFromTheSite) {
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  ASSERT_EQ(std::system("command -v xdotool >/dev/null && command -v import >/dev/null"), 0)
      << "xdotool and ImageMagick's import are needed";
  LauncherEnv env;
  const fs::path served = env.root() / "served";
  LoopbackServer server(served, env.root() / "server");
  ASSERT_EQ(server.problem(), "");
  // QV_MOD_SITE is read once a process; this test names the site itself.
  const ModSite before = mod_site();
  // Only the host changes; the game id stays, so the served path and the expected request agree.
  set_mod_site(ModSite{server.host(), before.game_id});
  write_file(served / "apiv11" / "Game" / std::to_string(before.game_id) / "Subfeed",
             R"({"_aMetadata": {"_bIsComplete": false}, "_aRecords": [
                 {"_sModelName": "Mod", "_sName": "Blue Banners", "_aSubmitter": {"_sName": "ann"}, "_idRow": 42,
                  "_sVersion": "1.2", "_nLikeCount": 31, "_sProfileUrl": "https://127.0.0.1/mods/42"},
                 {"_sModelName": "Mod", "_sName": "Quiet Harbour", "_aSubmitter": {"_sName": "bo"}, "_idRow": 43,
                  "_nLikeCount": 7},
                 {"_sModelName": "Tool", "_sName": "Packer", "_aSubmitter": {"_sName": "cy"}, "_idRow": 44}]})");
  // A destructor, because a failed ASSERT returns early and the site setting outlives this test.
  struct PutBack {
    ModSite site;
    ~PutBack() { set_mod_site(site); }
  } put_back{before};

  LauncherApp app;
  app.data_dir = data_dir();
  app.page = Page::Mods;
  auto window = open_picture_window(kTitle, kModsWidth, kModsHeight);
  ASSERT_TRUE(window) << window.error().text();
  // Each round sleeps 20 ms, so settle(1) in a loop of 1500 waits at least 30 s.
  auto settle = [&](int frames) {
    for (int i = 0; i < frames; ++i) {
      glfwPollEvents();
      (*window)->frame([&] { draw_page_area(app); });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  const auto& tree = [&]() -> const gui::AccessTree& { return (*window)->context().tree(); };
  settle(6);
  const gui::AccessNode* load = tree().find(Role::Button, "Load list");
  ASSERT_NE(load, nullptr);
  ImGuiWindow* scroll = page_scroll_window();
  ASSERT_NE(scroll, nullptr);
  // The rectangle is relative to the window, so the current scroll is added back: at scroll 0 a
  // button at 900 gives 780, leaving it 120 pixels from the top. The new scroll applies from the
  // next frame, hence the settling and second lookup.
  ImGui::SetScrollY(scroll, scroll->Scroll.y + load->rect.top - 120);
  settle(6);
  load = tree().find(Role::Button, "Load list");
  ASSERT_NE(load, nullptr);

  const std::string id = trimmed(command_output(fmt::format("xdotool search --name '^{}$' | head -1", kTitle)));
  ASSERT_FALSE(id.empty());
  const int x = int((load->rect.left + load->rect.right) / 2), y = int((load->rect.top + load->rect.bottom) / 2);
  command_output(fmt::format("xdotool windowfocus --sync {} mousemove --window {} {} {} click 1", id, id, x, y));
  // A quick load may already have emptied the slot, so a filled feed also counts as a click that
  // arrived.
  for (int i = 0; i < 50 && !app.mods_view.feed_slot && app.mods_view.feed.empty(); ++i) settle(1);
  ASSERT_TRUE(app.mods_view.feed_slot || !app.mods_view.feed.empty()) << "the click reached Load list";
  for (int i = 0; i < 1500 && app.mods_view.feed_slot; ++i) settle(1);  // curl on a loaded machine: up to 30 s
  ASSERT_FALSE(app.mods_view.feed_slot);
  settle(4);

  ASSERT_EQ(app.mods_view.feed.size(), 3u);
  EXPECT_EQ(app.mods_view.feed[0].name, "Blue Banners");
  EXPECT_TRUE(app.mods_view.feed_more);
  for (const char* text : {"Blue Banners", "Quiet Harbour", "Packer", "Mod by ann, 1.2", "a tool, not a mod"})
    EXPECT_NE(named(tree(), text), nullptr) << text;
  EXPECT_NE(tree().find(Role::Button, "Refresh"), nullptr);
  EXPECT_NE(tree().find(Role::Button, "More"), nullptr);
  const auto requests = server.requests();
  // One click must cause exactly one request; the ASSERT also guards the indexing below.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, fmt::format("/apiv11/Game/{}/Subfeed?_nPage=1&_sSort=new", mod_site().game_id));
  EXPECT_EQ(requests[0].header("User-Agent"), "Tarnwick");

  const fs::path shots = fs::path(QV_BINARY_DIR) / "screenshots" / "mods-page";
  fs::create_directories(shots);
  const fs::path png = shots / "load-list.png";
  // A picture from an earlier run would hide a failed import.
  fs::remove(png);
  command_output(fmt::format("import -window {} '{}'", id, png.string()));
  ASSERT_TRUE(fs::is_regular_file(png));
  EXPECT_EQ(trimmed(command_output(fmt::format("identify -format '%wx%h' '{}'", png.string()))),
            fmt::format("{}x{}", kModsWidth, kModsHeight));
  // The first row's title is drawn: its rectangle holds more than one colour.
  const gui::AccessNode* row = named(tree(), "Blue Banners");
  ASSERT_NE(row, nullptr);
  // %k counts distinct colours: a blank crop gives 1, and empty output becomes 0 in atoi, so both
  // fail.
  const std::string colours = trimmed(command_output(fmt::format(
      "convert '{}' -crop {}x{}+{}+{} +repage -format %k info:", png.string(), int(row->rect.right - row->rect.left),
      int(row->rect.bottom - row->rect.top), int(row->rect.left), int(row->rect.top))));
  EXPECT_GT(std::atoi(colours.c_str()), 1) << "colours in the title's rectangle";
}

}  // namespace
