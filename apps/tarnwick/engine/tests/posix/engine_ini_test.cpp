// ravk.ini as step 7 writes it: the template byte for byte, read back by
// python3's configparser, and the step's failures.

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/tarnwick/engine/tests/posix/overlay_fixture.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/engine/build.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/engine/engine_ini.h"
#include "tests/support/launcher_env.h"

namespace tarnwick::test {
namespace {

// The whole file expected from engine_ini_text("/eng", paths) when both optional paths are set.
// shader_cache and bc7_cache come from the engine folder argument, the other paths from
// EngineIniPaths. The version in built_by stands here and again in the configparser test below, so
// a change to it has to reach both.
constexpr std::string_view kWithEverything =
    "; Written by Tarnwick. Every key is described in engine/ravk-recomp/runtime/docs/CONFIG.md.\n"
    "[log]\n"
    "path = ravk.log\n"
    "[fs]\n"
    "exefs = C:/e/game/dump/exefs\n"
    "romfs = D:/games/Game One.nup\n"
    "romfs_overlay = C:/e/work/romfs-overlay\n"
    "\n"
    "save_dir = C:/data/save\n"
    "mods = C:/data/play/mods\n"
    "[aoc]\n"
    "dir = D:/dlc\n"
    "[nvn]\n"
    "shader_cache = /eng/work/shaders/spirv\n"
    "bc7_cache = /eng/work/bc7_cache\n"
    "[upscale]\n"
    "mode = off\n"
    "[dlss]\n"
    "upscaler = auto\n"
    "[diag]\n"
    "watchdog_seconds = 30\n"
    "[ravk]\n"
    "fps60 = 1\n"
    "[engine]\n"
    "built_by = 0.1.40\n"
    "packed_nup = 1\n";

TEST(EngineIniText, FillsTheTemplateByteForByte) {
  // On POSIX a backslash is an ordinary character in an fs::path, so the forward slashes expected
  // above have to come from engine_ini_text itself and not from the path class.
  EngineIniPaths paths{"C:\\e\\game\\dump\\exefs", "D:\\games\\Game One.nup", fs::path("C:\\e\\work\\romfs-overlay"),
                       "C:\\data\\save",           "C:\\data\\play\\mods",  fs::path("D:\\dlc")};
  EXPECT_EQ(engine_ini_text("/eng", paths), kWithEverything);

  // Without an overlay and add-on content: no overlay line, and "dir = " keeps its blank.
  paths.romfs_overlay.reset();
  paths.aoc_dir.reset();
  std::string expected(kWithEverything);
  // The line goes together with its line feed, which leaves the blank line after it directly below
  // romfs.
  expected.erase(expected.find("romfs_overlay = "), std::string_view("romfs_overlay = C:/e/work/romfs-overlay\n").size());
  // The search text includes the value because "dir = " alone would first match inside "save_dir =
  // ".
  expected.replace(expected.find("dir = D:/dlc\n"), std::string_view("dir = D:/dlc\n").size(), "dir = \n");
  const std::string text = engine_ini_text("/eng", paths);
  EXPECT_EQ(text, expected);
  EXPECT_TRUE(text.contains("romfs = D:/games/Game One.nup\n\nsave_dir"));
  EXPECT_FALSE(text.contains('\r'));
}

// env is declared ahead of engine because members are initialised in that order and engine is
// built from env.root().
class IniStep : public ::testing::Test {
 protected:
  LauncherEnv env;
  fs::path engine = env.root() / "eng";
  TaskCtx ctx = task_ctx(TaskKind::Engine);
  // The detail is copied into the return value before the lock is released, so the caller holds no
  // reference into the shared task state.
  std::string step_detail() {
    std::lock_guard lock(ctx.state->mutex);
    return ctx.state->state.steps[kIniStep].detail;
  }
  StepState step_state() {
    std::lock_guard lock(ctx.state->mutex);
    return ctx.state->state.steps[kIniStep].state;
  }
};

TEST_F(IniStep, WritesTheTemplateThatConfigparserReadsBack) {
  const fs::path game = env.root() / "games" / "game.nup";
  const fs::path overlay = engine / "work" / "romfs-overlay";
  const fs::path dlc = env.root() / "dlc";
  // The order here is game, add-on content, overlay, whereas EngineIniPaths below takes the
  // overlay before the add-on folder. Both are optional paths, so a swap would still compile.
  auto run = run_ini_step(ctx, engine, {game, dlc, overlay});
  ASSERT_TRUE(run) << run.error().text();
  ASSERT_TRUE(play_dir());
  EXPECT_EQ(*run, *play_dir());
  const fs::path ini = *run / "ravk.ini";
  EXPECT_TRUE(fs::is_directory(*run / "mods"));
  EXPECT_EQ(step_state(), StepState::Done);
  EXPECT_EQ(step_detail(), ini.string());

  // The step was never given exefs, the save folder or the mods folder, so this spells out where
  // it must find them. The template's own text is pinned by the byte-for-byte test; here only the
  // choice of paths is at stake.
  const EngineIniPaths paths{engine / "game" / "dump" / "exefs", game, overlay, *save_root(), *run / "mods", dlc};
  EXPECT_EQ(qv::test::read_file_text(ini), engine_ini_text(engine, paths));

  // The shell gets the script in single quotes, so the Python inside uses double quotes only. With
  // 2>&1 a Python traceback lands in read_back and shows up in the failed comparison.
  const std::string read_back = shell_output(fmt::format(
      "'{}' -c 'import configparser,sys\nc=configparser.ConfigParser()\nc.read(sys.argv[1])\n"
      "print(c[\"fs\"][\"romfs\"], c[\"fs\"][\"romfs_overlay\"], c[\"aoc\"][\"dir\"], c[\"nvn\"][\"shader_cache\"], "
      "c[\"engine\"][\"built_by\"], sep=\"|\")' '{}' 2>&1",
      python3(), ini.string()));
  EXPECT_EQ(read_back, fmt::format("{}|{}|{}|{}|0.1.40\n", game.string(), overlay.string(), dlc.string(),
                                   (engine / "work" / "shaders" / "spirv").string()));
}

TEST_F(IniStep, APathWithALineBreakWritesNothing) {
  // The first name would put an exefs line of its own into the file if it were written as it is;
  // the second shows that a lone carriage return counts as a line break too.
  for (const char* broken : {"game\nexefs = /evil", "game\r"}) {
    auto run = run_ini_step(ctx, engine, {env.root() / broken, std::nullopt, std::nullopt});
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().text(),
              fmt::format("writing ravk.ini: the path {} holds a line break", (env.root() / broken).string()));
    // The folder comes from play_dir() because a failed run has no value to take it from.
    EXPECT_FALSE(fs::exists(*play_dir() / "ravk.ini"));
  }
}

TEST_F(IniStep, FailuresOfTheRunFolder) {
  // A settings file that cannot be replaced (a folder holds its name; a
  // read-only folder would not stop root).
  ASSERT_TRUE(play_dir());
  qv::test::write_file(*play_dir() / "ravk.ini" / "inside", "x");
  auto run = run_ini_step(ctx, engine, {env.root() / "romfs", std::nullopt, std::nullopt});
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().text().starts_with("writing ravk.ini: ")) << run.error().text();
  // A failed write leaves the step Active; run_ini_step reports the error to its caller and does
  // not mark the step Done.
  EXPECT_EQ(step_state(), StepState::Active);

  // No data folder.
  env.set_appdata(std::nullopt);
  // This case comes last because play_dir() above needs APPDATA. Its error lacks the "writing
  // ravk.ini: " prefix of the failed write.
  run = run_ini_step(ctx, engine, {env.root() / "romfs", std::nullopt, std::nullopt});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().text(), "APPDATA is not set");
}

TEST_F(IniStep, TheBuildStepHandsTheRunFolderOn) {
  // Only the engine folder and the game data are filled in beforehand; run_folder is what the step
  // itself has to add.
  BuildState state;
  state.engine = engine;
  state.game_data = env.root() / "romfs";
  EXPECT_TRUE(write_ravk_ini_step(ctx, state));
  EXPECT_EQ(state.run_folder, play_dir());
}

}  // namespace
}  // namespace tarnwick::test
