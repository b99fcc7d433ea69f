#include <atomic>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "qv-core/digest.h"
#include "qv-platform/environment.h"
#include "tarnwick/engine/reshade.h"
#include "tests/support/engine_stand_in.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
using tarnwick::test::LauncherEnv;
using tarnwick::test::make_stand_in_engine;
using qv::test::read_file_text;
using qv::test::write_file;
namespace fs = std::filesystem;

// A launcher with a built stand-in engine that ships its ReShade files.
struct ReshadeSetup {
  LauncherEnv env;
  fs::path engine, game;
  explicit ReshadeSetup(bool reshade_ini = true) {
    engine = make_stand_in_engine(env.root() / "engine", {.built = true, .reshade = true});
    qv::platform::set_env_text("QV_ENGINE", engine.string());
    game = built_game_exe_path(engine).parent_path();
    if (reshade_ini) write_file(ini(), "[GENERAL]\nPresetPath=old\n[INPUT]\nKeyMenu=36,0,0,0\n");
  }
  fs::path ini() const { return game / "ReShade.ini"; }
  fs::path presets() const { return engine / "reshade" / "Presets"; }
};

TEST(ReshadePresets, ListedByRankThenBytes) {
  ReshadeSetup at;
  fs::remove_all(at.presets());
  for (const char* name : {"gameboy.ini", "Vivid.INI", "zeta.ini", "Alpha.ini", "bright.ini", "notes.txt", ".ini"})
    write_file(at.presets() / name, "x");
  EXPECT_EQ(list_reshade_presets(), (std::vector<std::string>{"Vivid", "bright", "gameboy", "Alpha", "zeta"}));

  const std::pair<const char*, int> ranks[] = {{"vivid", 0}, {"BRIGHT", 1}, {"RetroCRT", 2}, {"gameBoy", 3},
                                               {"vivid2", 4}, {"", 4}};
  for (const auto& [name, rank] : ranks) EXPECT_EQ(preset_rank(name), rank) << name;

  fs::remove_all(at.engine);
  EXPECT_TRUE(list_reshade_presets().empty()) << "no engine";
  EXPECT_FALSE(game_exe_dir());
}

TEST(SetReshadeKey, LinesAsBytes) {
  struct Case {
    const char* what;
    std::string_view text, key, value, want;
  };
  const Case cases[] = {
      {"replaced, LF becomes CR LF, no final break", "[GENERAL]\nPresetPath=old\nX=1\n", "PresetPath", ".\\Vivid.ini",
       "[GENERAL]\r\nPresetPath=.\\Vivid.ini\r\nX=1"},
      {"indentation goes", "[GENERAL]\r\n  \tPresetPath=old\r\n", "PresetPath", "new", "[GENERAL]\r\nPresetPath=new"},
      {"only the first line", "PresetPath=a\nPresetPath=b\n", "PresetPath", "c", "PresetPath=c\r\nPresetPath=b"},
      {"other letter case is another key", "[GENERAL]\npresetpath=old\n[INPUT]\nKeyMenu=1\n", "PresetPath", "new",
       "[GENERAL]\r\npresetpath=old\r\nPresetPath=new\r\n[INPUT]\r\nKeyMenu=1"},
      {"before a padded [INPUT]", "[GENERAL]\n  [INPUT]  \n", "K", "v", "[GENERAL]\r\nK=v\r\n  [INPUT]  "},
      {"[input] is not [INPUT]", "[GENERAL]\n[input]\n", "K", "v", "[GENERAL]\r\n[input]\r\nK=v"},
      {"a key with blanks before = is another", "K = 1\n", "K", "v", "K = 1\r\nK=v"},
      {"empty text", "", "K", "v", "K=v"},
      {"empty lines kept", "a\n\n\nb", "K", "v", "a\r\n\r\n\r\nb\r\nK=v"},
  };
  for (const auto& c : cases) EXPECT_EQ(set_reshade_key(c.text, c.key, c.value), c.want) << c.what;
}

TEST(ForceShortcutModifiersOff, OnlyTheForcedLineOfInput) {
  struct Case {
    const char* what;
    std::string_view text;
    bool changed;
    std::string_view after;  // the file afterwards
  };
  const Case cases[] = {
      {"turned off, every line ends in CR LF", "[GENERAL]\nA=1\n[INPUT]\n  forceshortcutmodifiers=1  \nB=2", true,
       "[GENERAL]\r\nA=1\r\n[INPUT]\r\nForceShortcutModifiers=0\r\nB=2\r\n"},
      {"header in any case", "[ input ]\n[Input]\nForceShortcutModifiers=1\n", true,
       "[ input ]\r\n[Input]\r\nForceShortcutModifiers=0\r\n"},
      {"already off", "[INPUT]\r\nForceShortcutModifiers=0\r\n", false, "[INPUT]\r\nForceShortcutModifiers=0\r\n"},
      {"blanks around =", "[INPUT]\nForceShortcutModifiers = 1\n", false, "[INPUT]\nForceShortcutModifiers = 1\n"},
      {"another section", "[GENERAL]\nForceShortcutModifiers=1\n", false, "[GENERAL]\nForceShortcutModifiers=1\n"},
      {"a header with blanks inside", "[ INPUT ]\nForceShortcutModifiers=1\n", false,
       "[ INPUT ]\nForceShortcutModifiers=1\n"},
  };
  qv::test::TempDir dir;
  const fs::path ini = dir / "ReShade.ini";
  for (const auto& c : cases) {
    write_file(ini, c.text);
    EXPECT_EQ(force_shortcut_modifiers_off(ini), c.changed) << c.what;
    EXPECT_EQ(read_file_text(ini), c.after) << c.what;
  }
  EXPECT_FALSE(force_shortcut_modifiers_off(dir / "missing.ini"));
}

TEST(ApplyReshadePreset, CopiesBesideTheGameAndPointsReshadeIniAtIt) {
  ReshadeSetup at;
  auto r = apply_reshade_preset("Vivid");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "Vivid is loaded: 3 shaders beside the game, F3 and F4 step through the presets");
  for (const auto& f : tarnwick::test::kShippedReshadeFiles) {
    const fs::path copy = f.folder == "Shaders" ? at.game / "reshade-shaders" / "Shaders" / f.name : at.game / f.name;
    EXPECT_EQ(qv::file_sha256_hex(copy).value_or("missing"),
              qv::file_sha256_hex(at.engine / "reshade" / f.folder / f.name).value())
        << f.name;
  }
  EXPECT_EQ(read_file_text(at.ini()),
            "[GENERAL]\r\nPresetPath=.\\Vivid.ini\r\n"
            "EffectSearchPaths=.\\reshade-shaders\\Shaders\r\n"
            "PresetShortcutPaths=.\\Vivid.ini,.\\Bright.ini,.\\RetroCRT.ini,.\\GameBoy.ini\r\n"
            "KeyNextPreset=114,0,0,0\r\nKeyPreviousPreset=115,0,0,0\r\n"
            "[INPUT]\r\nKeyMenu=36,0,0,0");

  // Again with another preset: shaders and the chosen one are copied anew,
  // the player's edit of another preset stays.
  write_file(at.game / "Vivid.ini", "edited by the player");
  write_file(at.game / "RetroCRT.ini", "edited by the player");
  write_file(at.game / "reshade-shaders" / "Shaders" / "CRT.fx", "stale");
  r = apply_reshade_preset("RetroCRT");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(read_file_text(at.game / "Vivid.ini"), "edited by the player");
  EXPECT_EQ(read_file_text(at.game / "RetroCRT.ini"), read_file_text(at.presets() / "RetroCRT.ini"));
  EXPECT_EQ(read_file_text(at.game / "reshade-shaders" / "Shaders" / "CRT.fx"),
            read_file_text(at.engine / "reshade" / "Shaders" / "CRT.fx"));
  const std::string ini = read_file_text(at.ini());
  EXPECT_NE(ini.find("PresetPath=.\\RetroCRT.ini\r\n"), std::string::npos) << ini;
  EXPECT_EQ(ini.find("Vivid.ini,.\\Vivid"), std::string::npos) << "the list is built afresh";
}

TEST(ApplyReshadePreset, RefusalsLeaveReshadeIniAlone) {
  struct Case {
    const char* what;
    std::string name;
    std::string error;
  };
  const Case cases[] = {
      {"not shipped", "Sepia", "Sepia is not one of the shipped presets"},
      {"a path out of the folder", "../Presets/Vivid", "../Presets/Vivid is not one of the shipped presets"},
      {"a second line for ReShade.ini", "Vivid\nPresetPath=x", "Vivid\nPresetPath=x is not one of the shipped presets"},
      {"empty", "", " is not one of the shipped presets"},
      {"names are taken as listed", "vivid", "vivid is not one of the shipped presets"},
  };
  ReshadeSetup at;
  write_file(at.engine / "reshade" / "Sepia.ini", "outside the presets folder");
  const std::string before = read_file_text(at.ini());
  for (const auto& c : cases) {
    auto r = apply_reshade_preset(c.name);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), c.error) << c.what;
  }
  EXPECT_EQ(read_file_text(at.ini()), before);
  EXPECT_FALSE(fs::exists(at.game / "reshade-shaders"));
}

TEST(ApplyReshadePreset, WhatMustBeThereFirst) {
  {
    LauncherEnv env;
    EXPECT_EQ(apply_reshade_preset("Vivid").error().text(), "the engine folder engine/ravk-recomp was not found");
  }
  const std::string no_ini =
      "ReShade.ini is not beside ravk.exe yet: run Set up ReShade first, and start the game once";
  {
    ReshadeSetup at(false);
    EXPECT_EQ(apply_reshade_preset("Vivid").error().text(), no_ini);
    fs::create_directories(at.ini());
    EXPECT_EQ(apply_reshade_preset("Vivid").error().text(), no_ini) << "a folder of that name";
  }
  ReshadeSetup at;
  fs::remove_all(at.engine / "reshade" / "Shaders");
  auto r = apply_reshade_preset("Vivid");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("reading the shipped shaders: ")) << r.error().text();
}

TEST(ReshadeWait, CatchesALateFile) {
  qv::test::TempDir dir;
  const fs::path ini = dir / "ReShade.ini";
  int sleeps = 0;
  const bool changed = wait_for_reshade_ini(ini, [&](std::chrono::milliseconds pause) {
    EXPECT_EQ(pause, std::chrono::milliseconds(500));
    if (++sleeps == 3) write_file(ini, "[INPUT]\nForceShortcutModifiers=1\n");
  });
  EXPECT_TRUE(changed);
  EXPECT_EQ(sleeps, 3);
  EXPECT_EQ(read_file_text(ini), "[INPUT]\r\nForceShortcutModifiers=0\r\n");
}

TEST(ReshadeWait, EndsAfter240Rounds) {
  qv::test::TempDir dir;
  const fs::path ini = dir / "ReShade.ini";
  write_file(ini, "[INPUT]\nForceShortcutModifiers=0\n");
  int sleeps = 0;
  EXPECT_FALSE(wait_for_reshade_ini(ini, [&](std::chrono::milliseconds) { ++sleeps; }));
  EXPECT_EQ(sleeps, 240);
  EXPECT_EQ(read_file_text(ini), "[INPUT]\nForceShortcutModifiers=0\n") << "never written";

  sleeps = 0;
  EXPECT_FALSE(wait_for_reshade_ini(dir / "never", [&](std::chrono::milliseconds) { ++sleeps; }));
  EXPECT_EQ(sleeps, 240);
}

TEST(ReshadeWait, RunsOnItsOwnThread) {
  qv::test::TempDir dir;
  const fs::path ini = dir / "ReShade.ini";
  std::promise<void> rounds_done;
  auto done = rounds_done.get_future();
  auto sleeps = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(start_reshade_wait(ini, [ini, sleeps, p = std::make_shared<std::promise<void>>(std::move(rounds_done))](
                                          std::chrono::milliseconds) {
    if (++*sleeps == 2) {
      write_file(ini, "[INPUT]\nForceShortcutModifiers=1\n");
      p->set_value();
    }
  }));
  done.wait();
  // The thread's next round turns the file off and ends; nothing joins it.
  // Its write is flushed to disk, which on a busy machine can take seconds.
  for (int i = 0; i < 6000 && read_file_text(ini).find("=0") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(read_file_text(ini), "[INPUT]\r\nForceShortcutModifiers=0\r\n");
  EXPECT_EQ(*sleeps, 2);
}

}  // namespace
