// --import-save run as the program: the install, its summary line, its refusals.

#include <gtest/gtest.h>

#include "apps/tarnwick/saves/tests/slot_fixture.h"
#include "apps/tarnwick/shell/tests/posix/program.h"
#include "tarnwick/gamedata/checks.h"
#include "tarnwick/gamedata/known_dump.h"
#include "tarnwick/saves/save_profiles.h"
#include "tarnwick/data/file_tree.h"

namespace {

using tarnwick::test::LauncherCopy;
namespace fs = std::filesystem;

TEST(ImportSaveProgram, InstallsReportsAndRefuses) {
  LauncherCopy copy;
  fs::create_directories(copy.appdata() / "Tarnwick");  // not a first start: it stays per-user
  const fs::path root = copy.appdata() / "Tarnwick" / "save";
  const std::string title = tarnwick::title_id_text(tarnwick::game_program_id());
  const fs::path source = copy.root() / "emu" / "nand" / "user" / "save" / "0000000000000000" / "U1" / title;
  qv::test::write_file(source / "000" / "save01", tarnwick::test::slot_bytes(qv::Bytes(300, 1)));

  auto r = copy.run(fmt::format("--import-save '{}'", (copy.root() / "emu").string()));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, fmt::format("Imported 1 save files from {}\n", source.string()));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(tarnwick::list_tree_files(tarnwick::save_user_dir(root)),
            std::vector<fs::path>{tarnwick::save_user_dir(root) / "000" / "save01"});

  // Again: the first install goes to the backups under the time stamp.
  r = copy.run(fmt::format("--import-save '{}'", (copy.root() / "emu").string()));
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.out.starts_with(fmt::format("Imported 1 save files from {}; the previous save is in {}", source.string(),
                                            (root / "backups").string())))
      << r.out;

  r = copy.run("--import-save nowhere");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Import failed: nowhere is not a folder\n");

  // Without a data folder, and with an APPDATA that is not text.
  r = copy.run("--import-save emu", "APPDATA= XDG_CONFIG_HOME= HOME=");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "APPDATA is not set\n");
  r = copy.run("--import-save emu", "APPDATA=\"$(printf '\\377')\" XDG_CONFIG_HOME= HOME=");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "APPDATA is not valid text\n");
}

}  // namespace
