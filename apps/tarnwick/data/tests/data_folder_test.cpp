/*
 * Checks where the launcher keeps its data, how it switches to and from a portable folder, and how
 * it finds an engine, using real files in a scratch tree. Each test builds a LauncherEnv, plants
 * files, environment variables or an executable path, then calls the function under test and
 * compares both its answer and what is left on disk. The functions look at this state anew on each
 * call, so a test can change one variable or file midway and ask again. Setup has to come before
 * the call it is meant to influence. The environment, the working folder and the executable path
 * belong to the whole process, so these tests must not run side by side in one process.
 */
#include <filesystem>
#include <mutex>
#include <thread>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include "tarnwick/data/data_folder.h"
#include "tarnwick/data/file_tree.h"
#include "tarnwick/data/tree_copy.h"
#include "tarnwick/data/engine_folder.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
using tarnwick::test::LauncherEnv;
using qv::test::read_file_text;
using qv::test::write_file;
namespace fs = std::filesystem;

// The marker must match by its whole name: letter case is ignored, but portable.txt.bak and
// portable.tx leave the launcher per-user.
TEST(DataDir, PortableMarkerInAnyCaseAndAnyKind) {
  struct Case {
    const char* entry;
    bool folder;
    bool portable;
  };
  const Case cases[] = {
      {"portable.txt", false, true},
      {"PORTABLE.TXT", false, true},
      {"portable.txt", true, true},  // the kind of entry does not matter
      {"portable.txt.bak", false, false},
      {"portable.tx", false, false},
  };
  for (const auto& c : cases) {
    // A new environment for each case, since a marker left by an earlier one would make the later
    // cases portable as well.
    LauncherEnv env;
    if (c.folder)
      fs::create_directories(env.launcher() / c.entry);
    else
      write_file(env.launcher() / c.entry, "");
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(portable_data_dir(env.launcher()).has_value(), c.portable);
    // The portable folder is the answer even before it exists.
    EXPECT_EQ(data_dir(), c.portable ? env.launcher() / "data" : env.per_user());
  }
}

TEST(DataDir, PerUserNeedsAUsableAppdata) {
  LauncherEnv env;
  EXPECT_EQ(data_dir(), env.per_user());
  EXPECT_EQ(save_root(), env.per_user() / "save");
  EXPECT_EQ(work_dir(), env.per_user() / "work");
  // An empty APPDATA counts as unset. On Linux the search then goes on to XDG_CONFIG_HOME and
  // HOME, so this expectation also needs those two to give nothing here.
  qv::platform::set_env_text("APPDATA", "");
  EXPECT_EQ(data_dir(), std::nullopt);
  EXPECT_EQ(save_root(), std::nullopt);
#if !defined(_WIN32)
  // The bytes FF FE are not valid UTF-8: a variable that is set but cannot be read as text gives
  // no folder, rather than a garbled one.
  qv::platform::set_env_text("APPDATA", std::string("/tmp/\xff\xfe"));
  EXPECT_EQ(data_dir(), std::nullopt);
#endif
  env.set_appdata(std::nullopt);
  EXPECT_EQ(data_dir(), std::nullopt);
  EXPECT_FALSE(fs::exists(env.per_user()));  // asking creates nothing
}

#if !defined(_WIN32)
// The order is a non-empty APPDATA, then an absolute XDG_CONFIG_HOME, then .config below an
// absolute HOME. With XDG_CONFIG_HOME "relative" and HOME "/h" the answer is /h/.config/Tarnwick;
// with only HOME "home" there is none.
TEST(DataDir, OnLinuxTheSettingsFolderStandsInForAppdata) {
  LauncherEnv env;
  struct Case {
    std::optional<std::string> appdata, xdg, home;
    std::optional<fs::path> per_user;
  };
  const Case cases[] = {
      {"/a", "/x", "/h", fs::path("/a/Tarnwick")},  // APPDATA wins when set
      {std::nullopt, "/x", "/h", fs::path("/x/Tarnwick")},
      {"", "/x", "/h", fs::path("/x/Tarnwick")},
      {std::nullopt, "relative", "/h", fs::path("/h/.config/Tarnwick")},
      {std::nullopt, "", "/h", fs::path("/h/.config/Tarnwick")},
      {std::nullopt, std::nullopt, "home", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // All three variables are set or cleared on every pass, so nothing carries over from the case
    // before even though the environment is shared.
    qv::platform::set_env_text("APPDATA", c.appdata);
    qv::platform::set_env_text("XDG_CONFIG_HOME", c.xdg);
    qv::platform::set_env_text("HOME", c.home);
    EXPECT_EQ(per_user_dir(), c.per_user) << c.appdata.value_or("-") << " " << c.xdg.value_or("-");
    // Without a portable marker beside the launcher, the data folder is the per-user folder,
    // including when there is none.
    EXPECT_EQ(data_dir(), c.per_user);
  }
}
#endif

TEST(PortableMode, OnCopiesWhatThePortableFolderLacksOnce) {
  LauncherEnv env;
  write_file(env.per_user() / "save" / "slot1" / "a.bin", "one");
  write_file(env.per_user() / "save" / "b.bin", "two");
  write_file(env.per_user() / "config.json", "{}");
  write_file(env.per_user() / "play" / "mods" / "m" / "mod.json", "mod");
  write_file(env.per_user() / "logs" / "x.log", "not copied");

  // On success the result holds the save folder that was filled, or nothing when no saves were
  // copied, as the second call below shows.
  auto first = set_portable_mode(env.launcher(), true);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, env.launcher() / "data" / "save");
  const fs::path data = env.launcher() / "data";
  EXPECT_EQ(read_file_text(data / "save" / "slot1" / "a.bin"), "one");
  EXPECT_EQ(read_file_text(data / "config.json"), "{}");
  EXPECT_EQ(read_file_text(data / "play" / "mods" / "m" / "mod.json"), "mod");
  EXPECT_FALSE(fs::exists(data / "logs"));
  EXPECT_TRUE(fs::is_regular_file(env.launcher() / "portable.txt"));
  // The marker is empty; its presence alone switches the mode, which is why data_dir() changes its
  // answer right after.
  EXPECT_EQ(fs::file_size(env.launcher() / "portable.txt"), 0u);
  EXPECT_EQ(data_dir(), data);

  // The second time every destination exists: nothing is copied over it.
  write_file(env.per_user() / "save" / "b.bin", "changed");
  auto second = set_portable_mode(env.launcher(), true);
  ASSERT_TRUE(second);
  // Success without a path: the save folder already existed. The changed b.bin must not reach the
  // portable copy, or switching on again would overwrite newer portable saves.
  EXPECT_EQ(*second, std::nullopt);
  EXPECT_EQ(read_file_text(data / "save" / "b.bin"), "two");
  EXPECT_EQ(read_file_text(env.per_user() / "save" / "b.bin"), "changed");  // per-user stays as it was

  ASSERT_TRUE(set_portable_mode(env.launcher(), false));
  EXPECT_FALSE(fs::exists(env.launcher() / "portable.txt"));
  EXPECT_TRUE(fs::exists(data / "save"));  // the portable folder stays
  EXPECT_TRUE(set_portable_mode(env.launcher(), false));  // already off
  EXPECT_EQ(data_dir(), env.per_user());
}

TEST(PortableMode, ReportsTheFolderItCannotCreate) {
  LauncherEnv env;
  // A regular file holding the name "data" makes creating the folder fail on every system, without
  // relying on permissions.
  write_file(env.launcher() / "data", "a file where the folder goes");
  auto r = set_portable_mode(env.launcher(), true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("creating " + (env.launcher() / "data").string() + ": "))
      << r.error().text();
  // The marker may only appear once the folder is usable. Written earlier, it would make
  // data_dir() answer with a path that is a file.
  EXPECT_FALSE(fs::exists(env.launcher() / "portable.txt"));
}

TEST(FirstStart, PortableOnlyWhenThePerUserFolderIsPlainlyAbsent) {
  {
    LauncherEnv env;  // a PC where the launcher never ran
    first_start_portable_default();
    EXPECT_TRUE(fs::is_directory(env.launcher() / "data"));
    EXPECT_TRUE(fs::is_regular_file(env.launcher() / "portable.txt"));
  }
  {
    LauncherEnv env;  // it ran here before: stays per-user
    // An empty per-user folder is enough to count as an earlier run; no settings or saves need to
    // be in it.
    fs::create_directories(env.per_user());
    first_start_portable_default();
    EXPECT_FALSE(fs::exists(env.launcher() / "portable.txt"));
  }
  {
    LauncherEnv env;  // no APPDATA: nothing happens
    env.set_appdata(std::nullopt);
    first_start_portable_default();
    EXPECT_FALSE(fs::exists(env.launcher() / "portable.txt"));
  }
#if !defined(_WIN32)
  {
    LauncherEnv env;  // the per-user folder cannot be queried: not taken as absent
    // Linux file systems commonly limit a name to 255 bytes, so looking up 300 fails with an error
    // other than "not found". Treating that error as absence would turn portable mode on for
    // someone who may have per-user data.
    env.set_appdata(env.root() / std::string(300, 'x'));  // a name too long to look up
    first_start_portable_default();
    EXPECT_FALSE(fs::exists(env.launcher() / "portable.txt"));
  }
#endif
}

// The copy merges into the destination: files of the same name are replaced, files only the
// destination has are kept, and empty folders are created too.
TEST(CopyDirTree, CopiesEveryFileAndReportsFailures) {
  LauncherEnv env;
  const fs::path src = env.root() / "src", dst = env.root() / "dst";
  write_file(src / "a", "1");
  write_file(src / "sub" / "deeper" / "b", "2");
  fs::create_directories(src / "empty");
  write_file(dst / "a", "old");
  write_file(dst / "keep", "k");
  auto n = copy_dir_tree(src, dst);
  ASSERT_TRUE(n) << n.error().text();
  // Only files are counted: "a" and "sub/deeper/b" make 2, while the folders sub, deeper and empty
  // add nothing.
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(read_file_text(dst / "a"), "1");
  EXPECT_EQ(read_file_text(dst / "sub" / "deeper" / "b"), "2");
  EXPECT_EQ(read_file_text(dst / "keep"), "k");
  EXPECT_TRUE(fs::is_directory(dst / "empty"));

  auto missing = copy_dir_tree(env.root() / "nope", dst);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("reading " + (env.root() / "nope").string() + ": "));
  write_file(env.root() / "blocker", "");
  // A path below a regular file can never become a folder, so this fails on the destination side
  // and the text starts with "creating" instead of "reading".
  auto blocked = copy_dir_tree(src, env.root() / "blocker" / "x");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().text().starts_with("creating "));
}

// --- Engine folder --------------------------------------------------------

void make_engine(const fs::path& engine, bool built) {
  // The game-build folder is what makes a folder count as an engine at all; the executable added
  // below is what makes it count as built.
  fs::create_directories(engine / "game-build");
  if (built) write_file(built_game_exe_path(engine), "exe");
}

TEST(LocateEngine, CandidatesInOrderAndABuiltGameWins) {
  LauncherEnv env;
  EXPECT_EQ(locate_engine(), std::nullopt);
  const fs::path beside = env.launcher() / "engine" / "ravk-recomp";
  const fs::path elsewhere = env.root() / "other-engine";

  // QV_ENGINE without game-build is skipped.
  fs::create_directories(elsewhere);
  make_engine(beside, false);
  qv::platform::set_env_text("QV_ENGINE", elsewhere.string());
  // The skipped QV_ENGINE folder does exist, so it is the missing game-build that rules it out.
  // The choice is also written to engine.txt.
  EXPECT_EQ(locate_engine(), beside);
  EXPECT_EQ(read_file_text(env.per_user() / "engine.txt"), beside.string());

  // A valid QV_ENGINE comes first ...
  make_engine(elsewhere, false);
  // engine.txt still names the folder beside the launcher from the call before, so this also shows
  // that QV_ENGINE goes ahead of the remembered folder.
  EXPECT_EQ(locate_engine(), elsewhere);
  EXPECT_EQ(read_file_text(env.per_user() / "engine.txt"), elsewhere.string());
  // ... unless a later candidate has a built game.
  make_engine(beside, true);
  EXPECT_EQ(locate_engine(), beside);

  // engine.txt naming the chosen folder with blanks around it is left as it is.
  write_file(env.per_user() / "engine.txt", "  " + beside.string() + "\r\n");
  EXPECT_EQ(locate_engine(), beside);
  // A rewrite stores the bare path, so the surviving blanks and line break prove that the file was
  // not touched.
  EXPECT_EQ(read_file_text(env.per_user() / "engine.txt"), "  " + beside.string() + "\r\n");
}

#if !defined(_WIN32)
// engine.txt is ours, but anyone may put something else in its place: none of
// these may block the start or fill memory; each reads as naming nothing.
TEST(LocateEngine, AnEngineFileThatIsNotASmallFileNamesNothing) {
  struct Case {
    const char* what;
    void (*plant)(const fs::path& file);
  };
  const Case cases[] = {
      {"a FIFO with no writer", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
      {"a link to an endless device", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }},
      {"a file of 1 GiB", [](const fs::path& f) {
         write_file(f, "");
         fs::resize_file(f, uint64_t(1) << 30);  // sparse: nothing is written
       }},
  };
  for (const auto& c : cases) {
    LauncherEnv env;
    const fs::path beside = env.launcher() / "engine" / "ravk-recomp";
    make_engine(beside, false);
    // Neither mkfifo nor create_symlink makes parent folders, so the per-user folder has to exist
    // before anything is planted in it.
    fs::create_directories(env.per_user());
    c.plant(env.per_user() / "engine.txt");
    // The call has to return at all, and the search has to go on to the next candidate instead of
    // failing because of the bad file.
    EXPECT_EQ(locate_engine(), beside) << c.what;
  }
}
#endif

// Whoever can write above the working folder could plant an engine with a
// built game there, and Play would run it: only the executable's ancestors count.
TEST(LocateEngine, NotFoundFromAnAncestorOfTheWorkingFolder) {
  LauncherEnv env;
  // Moves the executable out of the repository's tree, so that the working folder is the only
  // thing connecting this run to the planted engine.
  qv::platform::override_executable_path(env.root() / "elsewhere" / "bin" / "tarnwick.exe");
  const fs::path repo = env.root() / "repo";
  make_engine(repo / "engine" / "ravk-recomp", true);
  fs::create_directories(repo / "a" / "b");
  fs::current_path(repo / "a" / "b");
  EXPECT_EQ(locate_engine(), std::nullopt);
  // A search that finds nothing must not leave a remembered choice behind.
  EXPECT_FALSE(fs::exists(env.per_user() / "engine.txt"));

  // The executable two levels below the repository still finds it.
  qv::platform::override_executable_path(repo / "a" / "b" / "tarnwick.exe");
  // The search climbs from the executable's folder through b and a to repo, where
  // engine/ravk-recomp exists. The working folder is unchanged, so the executable's path alone
  // makes the difference.
  EXPECT_EQ(locate_engine(), repo / "engine" / "ravk-recomp");
}

TEST(GameIsBuilt, NeedsTheGameAndItsSettings) {
  LauncherEnv env;
  const fs::path engine = env.launcher() / "engine" / "ravk-recomp";
  make_engine(engine, true);
  // The executable is there, but play/ravk.ini is not, and both are required.
  EXPECT_FALSE(game_is_built());
  write_file(env.per_user() / "play" / "ravk.ini", "");
  EXPECT_TRUE(game_is_built());
  EXPECT_EQ(controls_ini_path(), env.per_user() / "play" / "controls.ini");
  EXPECT_EQ(game_log_path(), env.per_user() / "play" / "ravk.log");
  env.set_appdata(std::nullopt);
  // The engine beside the launcher is still found without APPDATA, but there is no play folder to
  // hold ravk.ini, so the game does not count as built.
  EXPECT_FALSE(game_is_built());
  EXPECT_EQ(play_dir(), std::nullopt);
}

// A folder matches only when it holds all the names itself: "c" has x.dll alone and is never an
// answer.
TEST(FindFolderWithFiles, DepthOrderAndLinks) {
  LauncherEnv env;
  const fs::path root = env.root() / "tree";
  write_file(root / "b" / "x.dll", "");
  write_file(root / "b" / "y.dll", "");
  write_file(root / "a" / "deep" / "x.dll", "");
  write_file(root / "a" / "deep" / "y.dll", "");
  write_file(root / "c" / "x.dll", "");
  const std::vector<std::string> names = {"x.dll", "y.dll"};
  // Depth 0 looks at the root only, and the root holds neither file.
  EXPECT_EQ(find_folder_with_files(root, names, 0), std::nullopt);
  EXPECT_EQ(find_folder_with_files(root, names, 1), root / "b");
  // The search finishes one subfolder before it starts the next, so with depth 2 the deeper a/deep
  // comes ahead of the shallower b.
  EXPECT_EQ(find_folder_with_files(root, names, 2), root / "a" / "deep");  // "a" sorts first
#if !defined(_WIN32)
  const fs::path linked = env.root() / "linked";
  write_file(linked / "held" / "x.dll", "");
  write_file(linked / "held" / "y.dll", "");
  fs::create_directories(env.root() / "only-link");
  fs::create_directory_symlink(linked / "held", env.root() / "only-link" / "held");
  // The match would sit at depth 1, well within the limit of 3, so only the refusal to follow
  // folder links explains the empty answer.
  EXPECT_EQ(find_folder_with_files(env.root() / "only-link", names, 3), std::nullopt);
#endif
}

}  // namespace
