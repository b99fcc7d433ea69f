/*
 * Version stamps in ravk.ini tell which release built the engine and which one last carried it
 * forward, and these tests check how they are compared, rewritten and judged too old. They also
 * check when a game package still has packed files to be written out. Most tests start from an
 * Installed, which lays out the engine and the play folder; the functions under test then find
 * both through the environment. Each expected result depends on what ravk.ini holds at the moment
 * of the call.
 */
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "qv-platform/environment.h"
#include "tarnwick/engine/version_stamps.h"
#include "tests/support/engine_stand_in.h"
#include "tests/support/launcher_env.h"
#include "tests/support/nup_writer.h"
#include "tests/support/package_writer.h"

namespace {

using namespace tarnwick;
using tarnwick::test::LauncherEnv;
using tarnwick::test::make_stand_in_engine;
namespace fs = std::filesystem;

// A launcher with a stand-in engine (built or not) and, unless null, this ravk.ini.
struct Installed {
  LauncherEnv env;
  fs::path engine, play;
  // A null text leaves the file out, while "" writes an empty one. The two differ: a missing file
  // gives no mismatch, an empty one gives a mismatch without a stamp.
  Installed(bool built, const char* ravk_ini) {
    engine = make_stand_in_engine(env.root() / "engine", {.built = built});
    qv::platform::set_env_text("QV_ENGINE", engine.string());
    play = env.per_user() / "play";
    fs::create_directories(play);
    if (ravk_ini) qv::test::write_file(play / "ravk.ini", ravk_ini);
  }
};

TEST(CheckBuiltBy, StampsAgainstThisLauncher) {
  struct Case {
    const char* what;
    bool built;
    const char* ravk_ini;
    std::optional<BuiltByMismatch> want;
  };
  // The second value is this launcher's own release; the first is the built_by stamp, empty if the
  // key is missing.
  auto mismatch = [](std::optional<std::string> built_by) { return BuiltByMismatch{std::move(built_by), "0.1.40"}; };
  // Either stamp equal to 0.1.40 is enough. When neither is, the mismatch names built_by and not
  // carried_by: 0.1.39 in the row that was carried by 0.1.38.
  const Case cases[] = {
      {"built by this release", true, "[engine]\nbuilt_by = 0.1.40\n", std::nullopt},
      {"carried by this release", true, "[engine]\nbuilt_by = 0.1.39\ncarried_by = 0.1.40\n", std::nullopt},
      {"carried stamp trimmed", true, "[engine]\nbuilt_by = 0.1.39\ncarried_by =  0.1.40 \n", std::nullopt},
      {"carried by an older one", true, "[engine]\nbuilt_by = 0.1.39\ncarried_by = 0.1.38\n", mismatch("0.1.39")},
      {"an empty stamp is a text", true, "[engine]\nbuilt_by =\n", mismatch("")},
      {"no [engine] section", true, "[fs]\nmods = m\n", mismatch(std::nullopt)},
      {"no key at all", true, "", mismatch(std::nullopt)},
      {"no built game", false, "[engine]\nbuilt_by = 0.1.39\n", std::nullopt},
      {"no ravk.ini", true, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    Installed at(c.built, c.ravk_ini);
    EXPECT_EQ(check_built_by(), c.want) << c.what;
  }
}

TEST(StampCarriedBy, RewritesInLineFeedFormWithOneStamp) {
  // Carriage returns and a doubled carried_by go in together, so one rewrite has to settle both.
  Installed at(true, "[engine]\r\nbuilt_by = 0.1.39\r\ncarried_by = 0.1.40\r\ncarried_by = old\r\n[fs]\r\nmods = m\r\n");
  stamp_carried_by(at.engine, "0.1.40");
  EXPECT_EQ(qv::test::read_file_text(at.play / "ravk.ini"),
            "[engine]\nbuilt_by = 0.1.39\ncarried_by = 0.1.40\n[fs]\nmods = m\n");
  // The built_by stamp is still 0.1.39, so only the carried stamp makes this pass.
  EXPECT_FALSE(check_built_by());

  stamp_carried_by(at.engine, "0.1.41");
  EXPECT_EQ(qv::test::read_file_text(at.play / "ravk.ini"),
            "[engine]\nbuilt_by = 0.1.39\ncarried_by = 0.1.41\n[fs]\nmods = m\n");
}

TEST(StampCarriedBy, NothingWithoutABuiltGameOrAReadableFile) {
  // The carriage returns would be lost in any rewrite, so equal text shows that the file was not
  // touched.
  const std::string before = "[engine]\r\nbuilt_by = 0.1.39\r\n";
  {
    Installed at(false, before.c_str());
    stamp_carried_by(at.engine, "0.1.40");
    EXPECT_EQ(qv::test::read_file_text(at.play / "ravk.ini"), before);
  }
  {
    // These first bytes are not valid UTF-8, and such a file must stay byte for byte as it was.
    Installed at(true, "\xff\xfe not text\n");
    stamp_carried_by(at.engine, "0.1.40");
    EXPECT_EQ(qv::test::read_file_text(at.play / "ravk.ini"), "\xff\xfe not text\n");
  }
  // A missing ravk.ini is not created just to hold a stamp.
  Installed at(true, nullptr);
  stamp_carried_by(at.engine, "0.1.40");
  EXPECT_FALSE(fs::exists(at.play / "ravk.ini"));
}

TEST(EnginePredatesPackedReader, VersionPieces) {
  qv::test::TempDir play;
  // Pieces are compared as numbers against 0.1.20, so 0.1.19 is older and 0.2.0 is not. Blanks and
  // a leading plus are accepted. Skipping the oversized piece of 0.1.99999999999 leaves 0.1, which
  // is older.
  const std::pair<const char*, bool> cases[] = {
      {"0.1.19", true}, {"0.1.20", false},      {"0.2.0", false},      {"1.0", false},
      {"0.1", true},    {" 0 . 1 . 5 ", true}, {"rel0.1.19", false}, {"+0.+1.+21", false},
      {"0.1.99999999999", true},  // a piece past 32 bits is skipped
      {"", true},
  };
  for (const auto& [built_by, want] : cases) {
    qv::test::write_file(play / "ravk.ini", fmt::format("[engine]\nbuilt_by = {}\n", built_by));
    EXPECT_EQ(engine_predates_packed_reader(play.path()), want) << built_by;
  }
  // A missing stamp or file counts as an old engine, the same as an empty stamp.
  qv::test::write_file(play / "ravk.ini", "[fs]\nmods = m\n");
  EXPECT_TRUE(engine_predates_packed_reader(play.path())) << "no stamp";
  fs::remove(play / "ravk.ini");
  EXPECT_TRUE(engine_predates_packed_reader(play.path())) << "no file";
}

TEST(PendingPackedFiles, UntilTheOverlayFolderHoldsThem) {
  Installed at(true, nullptr);
  qv::test::NupEntryContents base;
  // The last value marks an entry as packed, and one packed entry beside a raw one is enough to
  // make the package pending.
  base.romfs = {{"Data/packed.bin", qv::test::bytes_of("packed data packed data"), true},
                {"Data/raw.txt", qv::test::bytes_of("raw"), false}};
  const fs::path nup = at.env.root() / "game.nup";
  qv::test::write_nup({base}).save(nup);
  qv::test::NupEntryContents raw_only;
  raw_only.romfs = {{"Data/raw.txt", qv::test::bytes_of("raw"), false}};
  const fs::path raw_nup = at.env.root() / "raw.nup";
  qv::test::write_nup({raw_only}).save(raw_nup);
  const fs::path overlay = at.env.root() / "overlay";

  // Rewrites the whole ravk.ini, so nothing carries over from the step before.
  auto ravk = [&](const fs::path& romfs, const std::optional<fs::path>& over) {
    std::string text = fmt::format("[fs]\nromfs = {}\n", romfs.string());
    if (over) text += fmt::format("romfs_overlay = {}\n", over->string());
    qv::test::write_file(at.play / "ravk.ini", text);
  };
  ravk(nup, std::nullopt);
  EXPECT_EQ(pending_packed_files(), PackedFilesPending{nup});
  ravk(nup, overlay);
  EXPECT_EQ(pending_packed_files(), PackedFilesPending{nup}) << "the overlay folder is not there yet";
  // The folder is empty, so its presence alone counts as written out.
  fs::create_directories(overlay);
  EXPECT_EQ(pending_packed_files(), std::nullopt) << "written out";
  fs::remove(overlay);
  EXPECT_EQ(pending_packed_files(), PackedFilesPending{nup}) << "the overlay deleted";

  ravk(raw_nup, std::nullopt);
  EXPECT_EQ(pending_packed_files(), std::nullopt) << "nothing packed";
  ravk(at.env.root() / "missing.nup", std::nullopt);
  EXPECT_EQ(pending_packed_files(), std::nullopt);
  // This path exists but is no package, and it gives nothing pending, just like the missing one
  // before it.
  ravk(at.play / "ravk.ini", std::nullopt);
  EXPECT_EQ(pending_packed_files(), std::nullopt) << "a file that is no package";
  qv::test::write_file(at.play / "ravk.ini", "[fs]\nmods = m\n");
  EXPECT_EQ(pending_packed_files(), std::nullopt) << "no fs.romfs";
  at.env.set_appdata(std::nullopt);
  EXPECT_EQ(pending_packed_files(), std::nullopt) << "no data folder";
}

}  // namespace
