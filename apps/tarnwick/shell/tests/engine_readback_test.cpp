// Settings the game changed in its own menu: the key table over three maps
// set directly, the once-a-second gate, and the whole way from a ravk.ini
// edited by python3's configparser through frames to config.json.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "qv-core/bytes.h"
#include "qv-core/files.h"
#include "tarnwick/engine/engine_settings.h"
#include "tarnwick/gui/headless.h"
#include "tarnwick/app/app.h"
#include "tarnwick/shell/engine_readback.h"
#include "tarnwick/shell/shell.h"
#include "tests/support/command_output.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;

struct AdoptCase {
  std::string_view key;
  std::string_view game;  // what ravk.ini now holds
  std::function<void(Graphics&, float&)> expect;  // applied to the starting values: what must result
};

void none(Graphics&, float&) {}

const AdoptCase kCases[] = {
    {"upscale.mode", "fsr1", [](Graphics& g, float&) { g.upscaling = "FSR 1.0"; }},
    {"upscale.mode", "bogus", [](Graphics& g, float&) { g.upscaling = "Off"; }},
    {"upscale.sharpness", "0.005", [](Graphics& g, float&) { g.sharpening = "Off"; }},
    {"upscale.sharpness", "0.3", [](Graphics& g, float&) { g.sharpening = "Low"; }},
    {"upscale.sharpness", "0.8", none},  // "Default" already
    {"upscale.sharpness", "0.95", [](Graphics& g, float&) { g.sharpening = "High"; }},
    {"upscale.sharpness", "soft", none},
    {"upscale.sharpness", "nan", none},
    {"upscale.sharpness", "inf", none},
    {"upscale.sharpness", "-infinity", none},
    {"ravk.output", "1440p", [](Graphics& g, float&) { g.resolution = "2560 \u00d7 1440"; }},
    {"ravk.output", "1440P", none},
    {"display.window_mode", "exclusive", [](Graphics& g, float&) { g.display_mode = "Exclusive fullscreen"; }},
    {"display.window_mode", "Windowed", none},
    {"display.aspect", "2.4", [](Graphics& g, float&) { g.aspect = "2.400:1"; }},
    {"display.aspect", "1.6", [](Graphics& g, float&) { g.aspect = "16:10"; }},
    {"display.aspect", "AUTO", none},
    {"display.aspect", "", none},
    {"upscale.quality", "Ultra_Performance", [](Graphics& g, float&) { g.upscale_quality = "Ultra performance"; }},
    {"upscale.quality", "best", none},
    {"upscale.scene_scale", "10", [](Graphics& g, float&) { g.scene_scale = 25; }},
    {"upscale.scene_scale", "150", none},  // 100 already
    {"upscale.scene_scale", "+50", [](Graphics& g, float&) { g.scene_scale = 50; }},
    {"upscale.scene_scale", "-5", none},
    {"upscale.scene_scale", "50%", none},
    {"upscale.scene_scale", "+", none},
    {"upscale.scene_scale", "4294967296", none},
    {"dlss.frame_gen", "FSR3", [](Graphics& g, float&) { g.frame_gen = "FSR 3 Frame Generation"; }},
    {"dlss.frame_gen", "2", [](Graphics& g, float&) { g.frame_gen = "DLSS Frame Generation"; }},
    {"dlss.upscaler", "XeSS", [](Graphics& g, float&) { g.dlss_upscaler = "XeSS"; }},
    {"dlss.upscaler", "", none},
    {"display.astc_quality", "uNCOMPRESSED", [](Graphics& g, float&) { g.astc_quality = "Uncompressed"; }},
    {"display.astc_quality", "medium", none},
    {"gfx.gpu", "Integrated", [](Graphics& g, float&) { g.gpu = "Integrated"; }},
    {"display.vsync", "TRUE", [](Graphics& g, float&) { g.vsync = false; }},  // case-sensitive
    {"display.vsync", "yes", none},
    {"display.fps_limit", "20", none},
    {"display.fps_limit", "300", none},
    {"display.fps_limit", "240", [](Graphics& g, float&) { g.frame_limit = 240; }},
    {"display.fps_limit", "+30", [](Graphics& g, float&) { g.frame_limit = 30; }},
    {"audio.volume", "1.7", [](Graphics&, float& m) { m = 1.0f; }},
    {"audio.volume", "0.25", [](Graphics&, float& m) { m = 0.25f; }},
    {"audio.volume", "loud", none},
    {"audio.volume", "nan", none},
};

TEST(EngineReadback, KeyTable) {
  for (const AdoptCase& c : kCases) {
    EngineKeyMaps maps;
    const std::string key(c.key);
    maps.launcher[key] = maps.applied[key] = "launcher-value";
    maps.game[key] = std::string(c.game);
    Graphics g, want;
    float master = 0.5f, want_master = 0.5f;
    c.expect(want, want_master);
    const bool changed = adopt_changed_keys(maps, g, master);
    EXPECT_EQ(g, want) << c.key << " = " << c.game;
    EXPECT_EQ(master, want_master) << c.key << " = " << c.game;
    EXPECT_EQ(changed, !(want == Graphics{}) || want_master != 0.5f) << c.key << " = " << c.game;
  }
}

TEST(EngineReadback, OnlyKeysTheLauncherHasNotChangedSincePlay) {
  struct Case {
    const char* name;
    std::optional<std::string> launcher, applied, game;
    bool adopted;
  } const cases[] = {
      {"changed in the game", "60", "60", "144", true},
      {"changed in the launcher, not yet written", "90", "60", "144", false},
      {"not in applied.json", "60", std::nullopt, "144", false},
      {"not in ravk.ini", "60", "60", std::nullopt, false},
      {"not generated", std::nullopt, "60", "144", false},
      {"game holds the launcher's", "60", "60", "60", false},
  };
  for (const Case& c : cases) {
    EngineKeyMaps maps;
    if (c.launcher) maps.launcher["display.fps_limit"] = *c.launcher;
    if (c.applied) maps.applied["display.fps_limit"] = *c.applied;
    if (c.game) maps.game["display.fps_limit"] = *c.game;
    Graphics g;
    float master = 1.0f;
    adopt_changed_keys(maps, g, master);
    EXPECT_EQ(g.frame_limit, c.adopted ? 144u : 60u) << c.name;
  }
}

TEST(EngineReadback, RenderScale) {
  struct Case {
    const char* name;
    qv::json::StringMap game;
    bool launcher_changed;
    float scale;
  } const cases[] = {
      {"render width over width", {{"display.render_width", "1920"}, {"display.width", "2560"}}, false, 0.75f},
      {"the percentage without a usable width", {{"display.render_width", "0"}, {"display.render_scale", "150"}},
       false, 1.5f},
      {"a ratio of 2.5 is ignored", {{"display.render_width", "5000"}, {"display.width", "2000"}}, false, 1.0f},
      {"a third rounded to hundredths", {{"display.render_scale", "66.6666"}}, false, 0.67f},
      {"nothing to go by", {{"display.width", "2560"}}, false, 1.0f},
      {"the launcher moved its render width", {{"display.render_scale", "150"}}, true, 1.0f},
  };
  for (const Case& c : cases) {
    EngineKeyMaps maps;
    maps.game = c.game;
    if (c.launcher_changed) {
      maps.launcher["display.render_width"] = "1280";
      maps.applied["display.render_width"] = "1920";
    }
    Graphics g;
    float master = 1.0f;
    adopt_changed_keys(maps, g, master);
    EXPECT_FLOAT_EQ(g.render_scale, c.scale) << c.name;
  }
  // Both maps holding the same render width count as unchanged.
  EngineKeyMaps same;
  same.launcher["display.render_width"] = same.applied["display.render_width"] = "1920";
  same.game = {{"display.render_scale", "50"}};
  Graphics g;
  float master = 1.0f;
  adopt_changed_keys(same, g, master);
  EXPECT_FLOAT_EQ(g.render_scale, 0.5f);
}

TEST(EngineReadback, AtMostOncePerSecondAndAnEarlierClockIsNoTime) {
  uint64_t last = 0;
  EXPECT_TRUE(readback_due(last, 1'700'000'000'000));  // the first frame reads at once
  EXPECT_FALSE(readback_due(last, 1'700'000'000'999));
  EXPECT_FALSE(readback_due(last, 1'699'999'000'000));  // the clock went back
  EXPECT_EQ(last, 1'700'000'000'000u);
  EXPECT_TRUE(readback_due(last, 1'700'000'001'000));
  EXPECT_EQ(last, 1'700'000'001'000u);
}

// Play's ravk.ini and applied.json, the game's menu editing ravk.ini (python3
// configparser), frames, then config.json as the autosave wrote it.
TEST(EngineReadback, FromTheGamesMenuToConfigJson) {
  QV_NEEDS_POSIX_TOOLS();
  test::LauncherEnv env;
  const fs::path data = env.launcher() / "data";
  const fs::path play = data / "play";
  fs::create_directories(play);
  std::ofstream(env.launcher() / "portable.txt");
  auto host = gui::HeadlessHost::create(1440, 900);
  ASSERT_TRUE(host) << host.error().text();
  (*host)->context().make_current();
  reset_engine_readback();
  LauncherApp app = app_new({"tarnwick"});

  // What Play leaves: ravk.ini from the launcher's settings.
  ASSERT_TRUE(qv::write_file_atomic(play / "ravk.ini", std::string_view("[ravk]\n")));
  AppliedKeys applied;
  ASSERT_TRUE(write_engine_ini(play, app.config.graphics, app.config.audio.master, applied));
  // applied.json as Play records it (both files), then the menu's two changes in ravk.ini.
  const std::string script = fmt::format(
      "import configparser, json\n"
      "def read(path):\n"
      "    ini = configparser.RawConfigParser(strict=False)\n"
      "    ini.read(path)\n"
      "    return ini\n"
      "applied = {{}}\n"
      "for path in (r'{1}', r'{0}'):\n"
      "    ini = read(path)\n"
      "    applied.update({{s + '.' + k: v for s in ini.sections() for k, v in ini.items(s)}})\n"
      "json.dump(applied, open(r'{2}', 'w'))\n"
      "ini = read(r'{0}')\n"
      "for section, key, value in (('display', 'fps_limit', '144'), ('upscale', 'sharpness', '0.3')):\n"
      "    if not ini.has_section(section): ini.add_section(section)\n"
      "    ini.set(section, key, value)\n"
      "ini.write(open(r'{0}', 'w'))\n",
      (play / "ravk.ini").string(), (play / "controls.ini").string(), (data / "applied.json").string());
  ASSERT_TRUE(qv::write_file_atomic(env.root() / "menu.py", std::string_view(script)));
  ASSERT_EQ(std::system(fmt::format("python3 '{}'", (env.root() / "menu.py").string()).c_str()), 0);

  (*host)->frame([&] { app_update(app); });
  EXPECT_EQ(app.config.graphics.frame_limit, 144u);
  EXPECT_EQ(app.config.graphics.sharpening, "Low");
  app.last_autosave_check = Clock::now() - std::chrono::seconds(1);
  (*host)->frame([&] { app_update(app); });

  const std::string saved = qv::test::command_output(fmt::format(
      "python3 -c \"import json; g = json.load(open(r'{}'))['graphics']; print(g['frame_limit'], g['sharpening'])\"",
      (data / "config.json").string()));
  EXPECT_EQ(saved, "144 Low\n");
}

}  // namespace
