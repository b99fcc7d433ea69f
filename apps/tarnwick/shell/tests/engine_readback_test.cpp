// Settings the game changed in its own menu: the key table over three maps
// set directly, the once-a-second gate, and the whole way from a ravk.ini
// edited by python3's configparser through frames to config.json.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "qv-core/bytes.h"
#include "qv-core/files.h"
#include "tarnwick/engine/engine_settings.h"
#include "tarnwick/engine/game_watch.h"
#include "tarnwick/engine/ini.h"
#include "tarnwick/engine/settings_readback.h"
#include "tarnwick/pages/graphics.h"
#include "tarnwick/gui/headless.h"
#include "tarnwick/app/app.h"
#include "tarnwick/shell/engine_readback.h"
#include "tarnwick/shell/shell.h"
#include "tests/support/command_output.h"
#include "tests/support/engine_stand_in.h"
#include "tests/support/env_vars.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;

// One row of the key table. `key` is the section and name joined by a dot, as the maps store it.
// `expect` edits a default Graphics and a master volume of 0.5 into the wanted result, so a row
// states only what changes and every other field is checked to have stayed put.
struct AdoptCase {
  std::string_view key;
  std::string_view game;  // what ravk.ini now holds
  std::function<void(Graphics&, float&)> expect;  // applied to the starting values: what must result
};

// For rows whose value must leave both settings alone, either because it is refused or because it
// means what is already set.
void none(Graphics&, float&) {}

// Out-of-range numbers are treated per key: scene_scale 10 is raised to 25 and volume 1.7 lowered
// to 1.0, while fps_limit 20 and 300 are ignored. For scene_scale the whole text must be a number:
// "+50" counts as 50, but "50%" and a lone "+" do not. 4294967296 is one past the 32-bit unsigned
// range; wrapped to 0 and then raised, it would wrongly show up as 25. Letter case also differs by
// key: "uNCOMPRESSED" is taken, "1440P" is not.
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
    // Equal launcher and applied values mean the launcher has not touched the key since Play, so
    // only the game's text decides. The placeholder matches no row's game value, which keeps a row
    // from being skipped as already equal.
    maps.launcher[key] = maps.applied[key] = "launcher-value";
    maps.game[key] = std::string(c.game);
    Graphics g, want;
    // The volume starts at 0.5 because the rows expect 1.0 or 0.25: both differ from the start, so
    // a volume that was not adopted cannot pass by accident.
    float master = 0.5f, want_master = 0.5f;
    c.expect(want, want_master);
    const bool changed = !adopt_changed_keys(maps, g, master).empty();
    EXPECT_EQ(g, want) << c.key << " = " << c.game;
    EXPECT_EQ(master, want_master) << c.key << " = " << c.game;
    // The returned key list must be empty when the settings end up as they began, even for a value
    // that was understood: sharpness 0.8 means "Default", which is already set, so it reports no
    // change.
    EXPECT_EQ(changed, !(want == Graphics{}) || want_master != 0.5f) << c.key << " = " << c.game;
  }
}

// The three-way rule for a table key: the game's value is adopted only when launcher and applied
// both hold the key with the same value, and the game holds a different one. If the launcher's
// value has moved on, as with 90 against an applied 60, the launcher wins over the game's 144.
TEST(EngineReadback, OnlyKeysTheLauncherHasNotChangedSincePlay) {
  struct Case {
    const char* name;
    // nullopt stands for a key absent from that map, which is not the same as a key with empty
    // text.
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
    // 60 is the frame limit a default Graphics starts with, so a row that must not adopt ends
    // where it began.
    EXPECT_EQ(g.frame_limit, c.adopted ? 144u : 60u) << c.name;
  }
}

// The scale comes from render width over width when both are usable, otherwise from the
// percentage, and is rounded to hundredths: 1920 / 2560 gives 0.75, 150 gives 1.5, 66.6666 gives
// 0.67. A ratio out of range, such as 5000 / 2000 = 2.5, leaves the scale at 1.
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
    // Unlike the keys in the table, a render width missing from both maps counts as unchanged, so
    // the rows without this flag can adopt a scale from empty launcher and applied maps. With the
    // flag, 1280 against an applied 1920 marks a change made in the launcher, and the game's 150
    // percent is ignored.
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

TEST(EngineReadback, AnExactPictureSizeStaysExact) {
  // What Play wrote for 1920 x 1080 at scale 1, then the game's 2560 x 1440.
  EngineKeyMaps maps;
  maps.launcher = maps.applied = {{"display.render_width", "1920"}, {"display.render_height", "1080"}};
  // The ratio is 2560 / 1920 = 1.333, kept as 1.33. Sizing from that rounded scale would give 1920
  // x 1.33 = 2553.6 wide, which is why the exact size has to be stored beside it.
  maps.game = {{"display.width", "1920"}, {"display.render_width", "2560"}, {"display.render_height", "1440"}};
  Graphics g;
  g.resolution = "1920 \u00d7 1080";
  float master = 1.0f;
  // The list names the scale as well as the two sizes, although the game's map holds no
  // render_scale: the scale was derived from the widths. The comparison also fixes the order of
  // the keys.
  EXPECT_EQ(adopt_changed_keys(maps, g, master),
            (std::vector<std::string>{"display.render_width", "display.render_height", "display.render_scale"}));
  EXPECT_FLOAT_EQ(g.render_scale, 1.33f);  // the slider's view of it
  EXPECT_EQ(exact_picture(g), (std::pair{2560u, 1440u}));
  EXPECT_EQ(g.picture_set_by, kPictureByGame);
  // These are the keys Play would write, so they must carry the stored size and not one worked out
  // from 1.33.
  const EngineKeys keys = graphics_ini_keys(g, master, UpscalerDlls{});
  EXPECT_EQ(keys.at("display.render_width"), "2560");
  EXPECT_EQ(keys.at("display.render_height"), "1440");
  // Moving the scale hands the size back to it.
  g.render_scale = 1.5f;
  EXPECT_EQ(exact_picture(g), std::nullopt);
  // With the exact size out of force the width is resolution times scale again: 1920 x 1.5 = 2880.
  EXPECT_EQ(graphics_ini_keys(g, master, UpscalerDlls{}).at("display.render_width"), "2880");
  // The game's sizes at 0 size the picture from its scale again.
  g.render_scale = 1.33f;
  // Both maps hold 2560 x 1440, as they would after a Play that wrote the exact size, so the
  // launcher counts as unchanged and the game's zeros are accepted. A width of 0 gives no ratio,
  // which leaves the 75 percent to set the scale.
  maps.launcher = maps.applied = {{"display.render_width", "2560"}, {"display.render_height", "1440"}};
  maps.game = {{"display.render_width", "0"}, {"display.render_height", "0"}, {"display.render_scale", "75"}};
  adopt_changed_keys(maps, g, master);
  EXPECT_EQ(exact_picture(g), std::nullopt);
  EXPECT_FLOAT_EQ(g.render_scale, 0.75f);
}

// Times are in milliseconds and unsigned. Subtracting a later `last` from an earlier clock would
// wrap to a huge interval and look overdue, so a clock that went back has to be refused
// explicitly.
TEST(EngineReadback, AtMostOncePerSecondAndAnEarlierClockIsNoTime) {
  uint64_t last = 0;
  EXPECT_TRUE(readback_due(last, 1'700'000'000'000));  // the first frame reads at once
  EXPECT_FALSE(readback_due(last, 1'700'000'000'999));
  EXPECT_FALSE(readback_due(last, 1'699'999'000'000));  // the clock went back
  // A refused call must leave `last` alone. If it moved with each call, a launcher drawing many
  // frames a second would keep postponing the next read and never reach it.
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
  // The empty portable.txt goes with a data folder beside the launcher, which this test uses;
  // GameMenuRig creates no such file and works under env.per_user(). It has to exist before the
  // app is made.
  std::ofstream(env.launcher() / "portable.txt");
  auto host = gui::HeadlessHost::create(1440, 900);
  ASSERT_TRUE(host) << host.error().text();
  (*host)->context().make_current();
  // The call takes no app, so what it resets outlives any one app. Doing it here keeps the state
  // of earlier tests from holding back the read expected in the first frame.
  reset_engine_readback();
  LauncherApp app = app_new({"tarnwick"});

  // What Play leaves: ravk.ini from the launcher's settings.
  ASSERT_TRUE(qv::write_file_atomic(play / "ravk.ini", std::string_view("[ravk]\n")));
  // Filled by the write but not saved here: the script below produces applied.json from the files
  // themselves.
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
  // The script records applied.json before it edits ravk.ini, so the old values stay on record and
  // the edits stand out as the game's. It reads controls.ini first and ravk.ini second, so for a
  // key in both files ravk.ini's value is the one recorded.
  ASSERT_TRUE(qv::write_file_atomic(env.root() / "menu.py", std::string_view(script)));
  ASSERT_EQ(std::system(fmt::format("python3 '{}'", (env.root() / "menu.py").string()).c_str()), 0);

  (*host)->frame([&] { app_update(app); });
  EXPECT_EQ(app.config.graphics.frame_limit, 144u);
  EXPECT_EQ(app.config.graphics.sharpening, "Low");
  // Backdating the last check by a second makes the autosave due in the next frame without
  // sleeping.
  app.last_autosave_check = Clock::now() - std::chrono::seconds(1);
  (*host)->frame([&] { app_update(app); });

  const std::string saved = qv::test::command_output(fmt::format(
      "python3 -c \"import json; g = json.load(open(r'{}'))['graphics']; print(g['frame_limit'], g['sharpening'])\"",
      (data / "config.json").string()));
  EXPECT_EQ(saved, "144 Low\n");
}

// A launcher data folder with ravk.ini as the build leaves it: Play's writes
// (the calls play_game makes), the game's edits of its files, and the
// read-back of both files as the frame's step reads them.
struct GameMenuRig {
  test::LauncherEnv env;
  // Initialised from `env`, so it must stay declared after it: members are initialised in
  // declaration order.
  fs::path play = env.per_user() / "play";
  Graphics g;
  float master = 1.0f;

  GameMenuRig() { qv::test::write_file(play / "ravk.ini", "[engine]\nbuilt_by = 0.1.40\n"); }
  // The applied keys are saved only after the ini write succeeded, since a failed ASSERT_TRUE
  // returns from this function. Without the save, the launcher's values would differ from the
  // applied ones and the next read-back would take them for changes made in the launcher.
  void play_writes() {
    AppliedKeys applied = read_applied_keys();
    ASSERT_TRUE(write_engine_ini(play, g, master, UpscalerDlls{}, applied));
    write_applied_keys(applied);
  }
  // The game writes display and audio keys into controls.ini, the rest into ravk.ini.
  static std::string_view file_of(std::string_view key) {
    return key.starts_with("display.") || key.starts_with("audio.") ? "controls.ini" : "ravk.ini";
  }
  // The key is split at its first dot, so "display.fps_limit" becomes section "display" and name
  // "fps_limit". A file that cannot be read counts as empty text, which lets the first key create
  // it.
  void game_sets(std::string_view key, std::string_view value) {
    const fs::path file = play / file_of(key);
    const size_t dot = key.find('.');
    const std::string text = qv::read_text_file(file).value_or("");
    ASSERT_TRUE(qv::write_file_atomic(
        file, std::string_view(set_ini_key(text, key.substr(0, dot), key.substr(dot + 1), value))));
  }
  std::optional<std::string> file_value(std::string_view key) const {
    const IniValues values = read_ini_file(play / file_of(key));
    auto it = values.find(std::string(key));
    return it == values.end() ? std::nullopt : std::optional(it->second);
  }
  // Changes only `g` and `master`, and returns whether anything was taken. A setting reaches the
  // ini files again only through play_writes.
  bool read_back() {
    const EngineSettings e = engine_settings_from(read_ini_file(play / "controls.ini"), read_ini_file(play / "ravk.ini"));
    return take_engine_changes(e.raw, g, master);
  }
};

// Each adopted key changed twice in the game between two Plays: both changes
// reach Config, and the next Play leaves the second in the file.
TEST(EngineReadback, AKeyChangedTwiceInTheGameIsKept) {
  struct Case {
    std::string_view key, first, second;
    std::function<std::string(const Graphics&, float)> shown;
    std::string_view shown_first, shown_second;
  };
  // Makes a reader for one string field of Graphics. The member pointer is captured by value, so
  // the reader stays usable after this call returns.
  const auto text = [](std::string Graphics::*field) {
    return [field](const Graphics& g, float) { return g.*field; };
  };
  const Case cases[] = {
      {"upscale.mode", "fsr1", "nis", text(&Graphics::upscaling), "FSR 1.0", "NVIDIA Image Scaling"},
      {"upscale.sharpness", "0.3", "1", text(&Graphics::sharpening), "Low", "High"},
      {"ravk.output", "1440p", "720p", text(&Graphics::resolution), "2560 \u00d7 1440", "1280 \u00d7 720"},
      {"display.window_mode", "borderless", "windowed", text(&Graphics::display_mode), "Borderless window",
       "Windowed"},
      {"display.aspect", "16:10", "21:9", text(&Graphics::aspect), "16:10", "21:9"},
      {"upscale.quality", "balanced", "performance", text(&Graphics::upscale_quality), "Balanced", "Performance"},
      {"upscale.scene_scale", "50", "75", [](const Graphics& g, float) { return fmt::format("{}", g.scene_scale); },
       "50", "75"},
      {"dlss.frame_gen", "fsr3", "1", text(&Graphics::frame_gen), "FSR 3 Frame Generation",
       "DLSS Frame Generation"},
      {"dlss.upscaler", "taau", "bilinear", text(&Graphics::dlss_upscaler), "TAAU", "Bilinear"},
      {"display.astc_quality", "fast", "uncompressed", text(&Graphics::astc_quality), "Fast", "Uncompressed"},
      {"gfx.gpu", "discrete", "integrated", text(&Graphics::gpu), "Discrete", "Integrated"},
      {"display.vsync", "0", "1", [](const Graphics& g, float) { return std::string(g.vsync ? "on" : "off"); },
       "off", "on"},
      {"display.fps_limit", "144", "90", [](const Graphics& g, float) { return fmt::format("{}", g.frame_limit); },
       "144", "90"},
      {"audio.volume", "0.50", "0.25", [](const Graphics&, float m) { return fmt::format("{:.2f}", m); }, "0.50",
       "0.25"},
      {"display.render_width", "2560", "3200",
       [](const Graphics& g, float) { return fmt::format("{} x {}", g.picture_width, g.picture_height); },
       "2560 x 1440", "3200 x 1800"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key));
    // A fresh rig for each row keeps one key's files and applied values from affecting the next.
    GameMenuRig rig;
    rig.g.resolution = "1920 \u00d7 1080";
    rig.g.display_mode = "Exclusive fullscreen";
    rig.play_writes();
    // The picture's two keys change together, as the in-game menu writes them.
    auto game_sets = [&](std::string_view value) {
      rig.game_sets(c.key, value);
      if (c.key == "display.render_width")
        rig.game_sets("display.render_height", value == "2560" ? "1440" : "1800");
    };
    game_sets(c.first);
    EXPECT_TRUE(rig.read_back());
    EXPECT_EQ(c.shown(rig.g, rig.master), c.shown_first);
    // The harder half of the test. After the first change the launcher holds 144 while Play had
    // written 60, and by the three-way rule that difference alone would block the game's 90. The
    // second change gets through only if an adopted value also counts as applied.
    game_sets(c.second);
    EXPECT_TRUE(rig.read_back());
    EXPECT_EQ(c.shown(rig.g, rig.master), c.shown_second);
    EXPECT_FALSE(rig.read_back()) << "nothing left to take";
    rig.play_writes();
    // Compared as text, so each row's second value has to be spelled the way the launcher writes
    // it, such as "0.25" for the volume.
    EXPECT_EQ(rig.file_value(c.key), c.second) << "Play kept the game's second change";
    EXPECT_FALSE(rig.read_back());
    EXPECT_EQ(c.shown(rig.g, rig.master), c.shown_second);
  }
}

// 2560 x 1440 set in the game at 1920 x 1080 stays exact through two real
// Plays, and the Graphics page's Render scale row names who set it.
TEST(EngineReadback, AnExactPictureSizeThroughTwoPlays) {
  test::LauncherEnv env;
  qv::test::EnvVars vars;
  const fs::path engine = env.launcher() / "engine" / "ravk-recomp";
  const fs::path play = env.per_user() / "play";
  test::make_stand_in_engine(engine, {.stand_in_game = true});
  qv::test::write_file(play / "ravk.ini", "[engine]\nbuilt_by = 0.1.40\n");
  qv::test::write_file(env.root() / "script.txt", "exit 0\n");
  vars.set("RAVK_STAND_IN_RECORD", (env.root() / "record.txt").string());
  vars.set("RAVK_STAND_IN_SCRIPT", (env.root() / "script.txt").string());
  // No frames are drawn in this test, so it calls the read-back itself between Plays.
  LauncherApp app;
  app.config.graphics.resolution = "1920 \u00d7 1080";
  auto press_play = [&] {
    app.toasts.clear();
    play_game(app);
    ASSERT_FALSE(app.toasts.empty());
    EXPECT_EQ(app.toasts.back().text, "Starting Brasswind: Harrowmere");
    // Waits at most 1000 x 5 ms, five seconds, for the watcher of the finished game to go, so that
    // the next Play does not overlap the previous one.
    for (int i = 0; i < 1000 && running_game_watchers.load() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Empties the queue of notices, so none from this run is left for the next.
    while (take_game_notice()) {
    }
  };
  auto size_in_file = [&] {
    // `at` throws when a key is missing, so a Play that wrote no size fails the test instead of
    // comparing empty text.
    const IniValues v = read_ini_file(play / "controls.ini");
    return fmt::format("{} x {}", v.at("display.render_width"), v.at("display.render_height"));
  };
  press_play();
  EXPECT_EQ(size_in_file(), "1920 x 1080");
  // The game's own settings menu sets the picture size.
  std::string controls = qv::read_text_file(play / "controls.ini").value();
  // Width and height go into one text and one write, so no reader can meet the new width with the
  // old height.
  controls = set_ini_key(set_ini_key(controls, "display", "render_width", "2560"), "display", "render_height", "1440");
  ASSERT_TRUE(qv::write_file_atomic(play / "controls.ini", std::string_view(controls)));
  const EngineSettings e = engine_settings_from(read_ini_file(play / "controls.ini"), read_ini_file(play / "ravk.ini"));
  EXPECT_TRUE(take_engine_changes(e.raw, app.config.graphics, app.config.audio.master));
  // The first round shows that Play writes the adopted size, the second that it survives a Play
  // which started from its own output. A size recomputed from the rounded scale would no longer
  // read 2560.
  for (int round = 0; round < 2; ++round) {
    press_play();
    EXPECT_EQ(size_in_file(), "2560 x 1440") << "Play " << round + 1;
  }
  EXPECT_EQ(render_scale_help(app.config.graphics),
            "Internal resolution relative to the output; the upscaler fills the rest. Applies at the next start. The "
            "picture is 2560 \u00d7 1440, set in the game's own settings; moving Render scale sizes it from the "
            "scale again.");
}

}  // namespace
