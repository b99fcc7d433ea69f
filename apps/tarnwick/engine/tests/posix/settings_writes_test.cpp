// The files the launcher rewrites in place (ReShade.ini, ravk.ini's stamp)
// stay whole when a write stops half-way, and links among the shipped ReShade
// files are passed over.

#include <filesystem>

#include <gtest/gtest.h>

#include "qv-platform/environment.h"
#include "tarnwick/engine/reshade.h"
#include "tarnwick/engine/version_stamps.h"
#include "tests/support/child_process.h"
#include "tests/support/engine_stand_in.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
using tarnwick::test::LauncherEnv;
using tarnwick::test::make_stand_in_engine;
using qv::test::read_file_text;
using qv::test::write_file;
namespace fs = std::filesystem;

// Larger than any shipped stand-in file, smaller than every rewritten file.
constexpr uint64_t kFileSizeLimit = 160;

// Pads the head with twelve lines: ten of 44 bytes and two of 45, 530 bytes in all. Either
// rewritten file is therefore well past the 160-byte limit, and a rewrite under it has to stop
// part-way.
std::string long_ini(std::string_view head) {
  std::string text(head);
  for (int i = 0; i < 12; ++i) text += fmt::format("Comment{}=a line the rewrite must carry over\n", i);
  return text;
}

TEST(InPlaceWrites, AWriteCutShortLeavesTheFileAsItWas) {
  LauncherEnv env;
  const fs::path engine = make_stand_in_engine(env.root() / "engine", {.built = true, .reshade = true});
  // apply_reshade_preset takes a preset name and no folder, so the engine is handed over through
  // the environment.
  qv::platform::set_env_text("QV_ENGINE", engine.string());
  const fs::path reshade_ini = built_game_exe_path(engine).parent_path() / "ReShade.ini";
  const fs::path ravk_ini = env.per_user() / "play" / "ravk.ini";
  const std::string reshade_before = long_ini("[INPUT]\nForceShortcutModifiers=1\n");
  const std::string ravk_before = long_ini("[engine]\nbuilt_by = 0.1.39\n");
  write_file(reshade_ini, reshade_before);
  write_file(ravk_ini, ravk_before);

  struct Step {
    const char* what;
    // The result becomes the child's exit code, so 0 means the step behaved as expected, even
    // where that is a failed write.
    std::function<int()> run;
  };
  // Just the preset step has to report an error. The other two return 0 without showing whether
  // the write went through, so for them the file comparison in the loop is the real check.
  const Step steps[] = {
      {"apply_reshade_preset",
       [] {
         // The error must begin with "writing ", so a failure before the write, such as an unknown
         // preset, does not pass for one.
         auto r = apply_reshade_preset("Vivid");
         return !r && r.error().text().starts_with("writing ") ? 0 : 1;
       }},
      {"force_shortcut_modifiers_off", [&] { return force_shortcut_modifiers_off(reshade_ini) ? 0 : 1; }},
      {"stamp_carried_by",
       [&] {
         stamp_carried_by(engine, "0.1.40");
         return 0;
       }},
  };
  for (const auto& s : steps) {
    // The limit applies to the child process, which leaves the test itself free to write files
    // afterwards.
    EXPECT_EQ(qv::test::run_in_child({.file_size = kFileSizeLimit}, s.run), 0) << s.what;
    EXPECT_EQ(read_file_text(reshade_ini), reshade_before) << s.what;
    EXPECT_EQ(read_file_text(ravk_ini), ravk_before) << s.what;
  }
  // Without the limit each of them gets through.
  EXPECT_TRUE(apply_reshade_preset("Vivid"));
  // These calls show that the limit was what stopped the writes; functions that write nothing at
  // all would also pass the loop above.
  EXPECT_TRUE(force_shortcut_modifiers_off(reshade_ini));
  stamp_carried_by(engine, "0.1.40");
  EXPECT_NE(read_file_text(ravk_ini).find("carried_by = 0.1.40\n"), std::string::npos);
}

TEST(ApplyReshadePreset, LinksAmongTheShippedFilesAreNotCopied) {
  LauncherEnv env;
  const fs::path engine = make_stand_in_engine(env.root() / "engine", {.built = true, .reshade = true});
  qv::platform::set_env_text("QV_ENGINE", engine.string());
  const fs::path game = built_game_exe_path(engine).parent_path();
  write_file(game / "ReShade.ini", "[INPUT]\n");
  const fs::path secret = env.root() / "secret.txt";
  write_file(secret, "not a shader");
  fs::create_directories(env.root() / "elsewhere");
  write_file(env.root() / "elsewhere" / "deep.fx", "x");
  fs::create_symlink(secret, engine / "reshade" / "Shaders" / "secret.fx");
  fs::create_directory_symlink(env.root() / "elsewhere", engine / "reshade" / "Shaders" / "more");
  fs::create_symlink(secret, engine / "reshade" / "Presets" / "Linked.ini");

  auto r = apply_reshade_preset("Vivid");
  ASSERT_TRUE(r) << r.error().text();
  // The count of 3 leaves out the linked secret.fx and the deep.fx behind the linked folder.
  EXPECT_EQ(*r, "Vivid is loaded: 3 shaders beside the game, F3 and F4 step through the presets");
  const fs::path shaders = game / "reshade-shaders" / "Shaders";
  // symlink_status looks at the link itself. A plain exists() follows links and would report a
  // copied but dangling link as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(shaders / "secret.fx")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(shaders / "more")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(game / "Linked.ini")));
  EXPECT_EQ(read_file_text(game / "ReShade.ini").find("Linked"), std::string::npos);

  // Asking for the linked preset by name is refused too, so it is not enough that it is left out
  // of the copy.
  EXPECT_EQ(apply_reshade_preset("Linked").error().text(), "Linked is not one of the shipped presets");
}

}  // namespace
