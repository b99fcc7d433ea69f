// The Audio page's drawer over engine files that python3's configparser
// wrote, as the game's own menu would leave them.

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <imgui.h>

#include "tarnwick/gui/headless.h"
#include "tarnwick/pages/page_bodies.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
using gui::Role;
namespace fs = std::filesystem;

// The engine's files as another program writes them: python3's configparser.
void write_engine_files(const fs::path& play, std::string_view volume) {
  fs::create_directories(play);
  const std::string script = fmt::format(
      "import configparser\n"
      "for name, sections in (('ravk.ini', {{'engine': {{'built_by': '0.1.40'}}, 'display': {{'width': '1920'}}}}),\n"
      "                       ('controls.ini', {{'audio': {{'volume': '{}'}}, 'pad': {{'deadzone': '0.2'}}}})):\n"
      "    c = configparser.ConfigParser()\n"
      "    c.read_dict(sections)\n"
      "    with open(r'{}/' + name, 'w') as f:\n"
      "        c.write(f)\n",
      volume, play.string());
  const fs::path py = play / "write.py";
  std::ofstream(py) << script;
  ASSERT_EQ(std::system(fmt::format("python3 '{}'", py.string()).c_str()), 0);
}

TEST(AudioPage, DrawerNamesTheEnginesVolume) {
  LauncherEnv env;
  auto host = gui::HeadlessHost::create(1440, 1200);
  ASSERT_TRUE(host) << host.error().text();
  (*host)->context().make_current();
  LauncherApp app;
  app.page = Page::Audio;
  write_engine_files(env.per_user() / "play", "0.8");
  app.config.audio.master = 1.3f;
  // A cache of its own: the process-wide one keeps a read for a second.
  const std::shared_ptr<const EngineSettings> engine = EngineSettingsCache().read();
  ASSERT_NE(engine, nullptr);
  EXPECT_FLOAT_EQ(engine->volume, 0.8f);
  (*host)->frame([&] {
    ImGui::Begin("audio");
    audio_sections(app, palette_for(app.config.theme), engine.get());
    ImGui::End();
  });
  const gui::AccessTree& tree = (*host)->context().tree();
  const gui::AccessNode* drawer = tree.find(Role::Card, "What the game will start with");
  ASSERT_NE(drawer, nullptr);
  EXPECT_EQ(drawer->value, "Master 80 %");
  EXPECT_FALSE(drawer->selected) << "a drawer starts closed";
  EXPECT_NE(tree.find(Role::Card, "Mix"), nullptr);
}

}  // namespace
