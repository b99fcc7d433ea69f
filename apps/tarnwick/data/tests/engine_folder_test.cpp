#include <filesystem>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "qv-platform/environment.h"
#include "qv-platform/program_names.h"
#include "tarnwick/data/engine_folder.h"
#include "tests/support/engine_stand_in.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
using tarnwick::test::LauncherEnv;
using tarnwick::test::make_stand_in_engine;
using qv::test::read_file_text;
using qv::test::write_file;
namespace fs = std::filesystem;

TEST(EngineStandIn, HoldsEveryPathTheLauncherReliesOn) {
  LauncherEnv env;
  const fs::path engine = make_stand_in_engine(env.root() / "engine", {.built = true});
  for (const auto& p : kEngineFolderPaths) {
    const fs::path path = engine_path(engine, p.windows_form);
    // Checked from both sides, so that a file where a folder belongs fails, and so does the
    // reverse.
    EXPECT_EQ(fs::is_directory(path), p.folder) << p.windows_form;
    EXPECT_EQ(fs::is_regular_file(path), !p.folder) << p.windows_form;
  }
  // The list writes its paths with backslashes; engine_path must split them into components on
  // every system, or Linux would see a single file name.
  EXPECT_EQ(engine_path(engine, "tools\\nso\\prepare_exefs.py"), engine / "tools" / "nso" / "prepare_exefs.py");
  EXPECT_EQ(engine_venv_dir(engine), engine / "tools" / ".venv");
  EXPECT_EQ(engine_tools_bin(engine), engine / "tools" / "bin");
  EXPECT_TRUE(fs::is_regular_file(built_game_exe_path(engine)));
}

// Who finds which engine. Places: "beside" (engine/ravk-recomp beside the
// launcher), "env" (QV_ENGINE), "named" (the folder engine.txt names),
// "planted" (engine/ravk-recomp above the working folder).
TEST(LocateEngine, ChoiceOverCandidateTables) {
  enum Place { kNone, kBeside, kEnv, kNamed, kPlanted };
  struct Engine {
    Place place;
    bool built;
  };
  struct Case {
    const char* what;
    std::vector<Engine> engines;
    bool data_folder;
    Place chosen;
  };
  const Case cases[] = {
      {"nothing anywhere", {}, true, kNone},
      {"QV_ENGINE without a built game loses to a built one beside", {{kEnv, false}, {kBeside, true}}, true, kBeside},
      {"QV_ENGINE first when neither is built", {{kEnv, false}, {kBeside, false}}, true, kEnv},
      {"the folder engine.txt names", {{kNamed, false}}, true, kNamed},
      {"no data folder: QV_ENGINE still counts", {{kEnv, false}}, false, kEnv},
      {"no data folder: beside still counts", {{kBeside, false}}, false, kBeside},
      {"a built engine above the working folder is never chosen", {{kPlanted, true}}, true, kNone},
      {"... nor preferred to an unbuilt one beside", {{kPlanted, true}, {kBeside, false}}, true, kBeside},
  };
  for (const auto& c : cases) {
    LauncherEnv env;
    // The planted engine is at downloads/engine/ravk-recomp, and downloads is two levels above
    // this folder: a search climbing from the working folder would meet it.
    const fs::path work = env.root() / "downloads" / "a" / "b";
    fs::create_directories(work);
    fs::current_path(work);
    auto where = [&](Place p) -> fs::path {
      switch (p) {
        case kBeside: return env.launcher() / "engine" / "ravk-recomp";
        case kEnv: return env.root() / "env-engine";
        case kNamed: return env.root() / "named-engine";
        case kPlanted: return env.root() / "downloads" / "engine" / "ravk-recomp";
        case kNone: break;
      }
      // An empty path for kNone, which no row places and the comparison below replaces with
      // nullopt.
      return {};
    };
    // Set for every row, even when no engine is placed there. QV_ENGINE then names a missing
    // folder, which must be passed over without ending the search; the same goes for engine.txt
    // below.
    qv::platform::set_env_text("QV_ENGINE", (where(kEnv)).string());
    write_file(env.per_user() / "engine.txt", where(kNamed).string() + "\n");
    for (const auto& e : c.engines) make_stand_in_engine(where(e.place), {.built = e.built});
    // Comes last because engine.txt above is written to the per-user folder. These rows use only
    // the candidates that need no data folder.
    if (!c.data_folder) env.set_appdata(std::nullopt);

    const auto found = locate_engine();
    EXPECT_EQ(found, c.chosen == kNone ? std::nullopt : std::optional(where(c.chosen))) << c.what;
    // Rewritten without a line break when it named another folder; the same one with blanks stays as it is.
    if (c.data_folder && found) {
      EXPECT_EQ(read_file_text(env.per_user() / "engine.txt"), found->string() + (c.chosen == kNamed ? "\n" : ""))
          << c.what;
    }
    EXPECT_EQ(game_is_built(), false) << c.what;  // play/ravk.ini is never there
    if (!c.data_folder) {
      EXPECT_EQ(game_log_path(), std::nullopt) << c.what;
    }
  }
}

// With nothing found, the text names the folder QV_ENGINE or engine.txt sent
// the search to, QV_ENGINE first; with neither, the folder beside the launcher.
TEST(LocateEngine, TheMissingTextNamesTheFolderThatWasTried) {
  struct Case {
    // No value means the variable or file is absent; an empty or blank one means it is present but
    // names nothing. Both must lead to the same text.
    std::optional<std::string> env, remembered;
    std::string text;  // "{}{}" stands for the root and the separator
  };
  const std::string tail = "holds no engine (no game-build folder in it), and none is beside the launcher; ";
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::string(kNoEngineBeside)},
      {"env-engine", "named-engine",
       "the engine folder {}{}env-engine that QV_ENGINE names " + tail +
           "point QV_ENGINE at the engine/ravk-recomp folder itself"},
      {std::nullopt, "named-engine",
       "the engine folder {}{}named-engine that engine.txt remembers " + tail +
           "choose it again with \"Use another engine folder\u2026\" on Game Setup"},
      {"", "  \n", std::string(kNoEngineBeside)},
  };
  for (const auto& c : cases) {
    LauncherEnv env;
    qv::platform::set_env_text("QV_ENGINE", c.env ? std::optional((env.root() / *c.env).string()) : c.env);
    // Joining the root with an empty name gives the root itself with a separator at its end, which
    // would name a real folder, so the empty case is set again as truly empty.
    if (c.env && c.env->empty()) qv::platform::set_env_text("QV_ENGINE", "");
    if (c.remembered)
      write_file(env.per_user() / "engine.txt",
                 c.remembered->find_first_not_of(" \n") == std::string::npos ? *c.remembered
                                                                             : (env.root() / *c.remembered).string());
    // The named folders are never created, so the search has to fail before the text about it
    // means anything.
    ASSERT_FALSE(locate_engine());
    // The format string comes from the table at run time, hence fmt::runtime. Arguments that a
    // text has no placeholder for are ignored, so the same call serves every row.
    EXPECT_EQ(missing_engine_text(), fmt::format(fmt::runtime(c.text), env.root().string(),
                                                 fs::path::preferred_separator == L'\\' ? "\\" : "/"));
  }
}

}  // namespace
