// Play on a stand-in engine whose built game is the stand-in game: one row
// per failure line, then a real start whose record shows what the game got.

#include <gtest/gtest.h>

#include "qv-core/version.h"

#include <signal.h>

#include <thread>

#include "qv-core/digest.h"
#include "qv-platform/game_process.h"
#include "tarnwick/engine/engine_settings.h"
#include "tarnwick/engine/play.h"
#include "tarnwick/mods/patch_state.h"
#include "tarnwick/tasks/activity.h"
#include "tests/support/build_rig.h"
#include "tests/support/engine_stand_in.h"
#include "tests/support/env_vars.h"
#include "tests/support/launcher_env.h"
#include "tests/support/nup_writer.h"
#include "tests/support/stand_in_game.h"

// POSIX leaves this declaration to the program. It stands outside the namespaces so that it names
// the C library's variable; the start test compares the game's environment with it.
extern char** environ;

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using qv::test::read_file_text;
using qv::test::write_file;

// Both times are below the 5 seconds or so that settle() waits for the watchers.
constexpr WatchTiming kPlayFast{std::chrono::milliseconds(20), std::chrono::milliseconds(2000)};

// One message as the player would see it. The defaulted equality lets a test compare whole
// vectors, which also checks how many toasts came and in which order.
struct Toasted {
  std::string text;
  Tone tone;
  bool operator==(const Toasted&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Toasted.
void PrintTo(const Toasted& t, std::ostream* os) { *os << int(t.tone) << " " << t.text; }

// A launcher with its data folder, an engine beside it and the game built.
struct PlaySetup {
  // Members are initialised in the order they are declared, and engine, play and record take their
  // paths from env, so env must stay above them.
  test::LauncherEnv env;
  qv::test::EnvVars vars;
  fs::path engine = env.launcher() / "engine" / "ravk-recomp";
  fs::path play = env.per_user() / "play";
  fs::path record = env.root() / "record.txt";
  Config config;
  std::vector<TaskSlot> tasks;
  // play_game sets this through the PlayHost, and it has to outlast a single press, so it lives
  // here and not in host().
  bool play_after_repair = false;
  std::optional<fs::path> repair_package_path;
  std::vector<Toasted> toasts;
  std::vector<TaskKind> started;

  PlaySetup() {
    test::make_stand_in_engine(engine, {.stand_in_game = true});
    write_file(play / "ravk.ini", "[engine]\nbuilt_by = 0.1.40\n");
    vars.set("RAVK_STAND_IN_RECORD", record.string());
    vars.set("RAVK_STAND_IN_SCRIPT", (env.root() / "script.txt").string());
    write_file(env.root() / "script.txt", "exit 0\n");
  }
  // The callbacks capture this setup by pointer, so a host must not outlive it. Tasks that Play
  // asks for are only noted in `started`; none is run.
  PlayHost host() {
    return PlayHost{tasks,
                    config,
                    play_after_repair,
                    repair_package_path,
                    [this](std::string text, Tone tone) { toasts.push_back({std::move(text), tone}); },
                    [this](TaskKind kind) { started.push_back(kind); },
                    kPlayFast};
  }
  // Each press makes a new host, but tasks and toasts stay in the setup: toasts from several
  // presses add up unless a test clears them.
  void press() {
    auto h = host();
    play_game(h);
  }
  // Every watcher done and its game gone, so that nothing leaks into the next case.
  void settle() {
    // Polls for at most 1000 times 5 ms and then goes on without a failure, so a game that hangs
    // has to be stopped before this is called.
    for (int i = 0; i < 1000 && running_game_watchers.load() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Notices are taken until none is left, and only after the wait, so that those of watchers
    // that have just ended are caught too.
    while (take_game_notice()) {
    }
  }
};

// An unreadable file gives "none", which is no hex digest, so an empty result is never
// dereferenced.
std::string sha256_hex_of(const fs::path& p) {
  auto hex = qv::file_sha256_hex(p);
  return hex ? *hex : "none";
}

// Every row gets a new PlaySetup, spoils one thing and presses Play once. The exact vector
// comparison demands a single error toast, and the checks after it show that no game ran and no
// watcher was left.
TEST(Play, EachFailureLine) {
  enum Setup { kNoEngine, kNoData, kNoExe, kExeFolder, kNoIni, kPackedNoReader, kNotRunnable };
  struct Case {
    Setup setup;
    std::string text;  // {} is the built game's path
  };
  const Case cases[] = {
      {kNoEngine, "the engine was not found"},
      {kNoData, "APPDATA is not set"},
      {kNoExe, "the game is not built yet: run Build the game on Game Setup"},
      {kExeFolder, "the game is not built yet: run Build the game on Game Setup"},
      {kNoIni, "the game is not built yet: run Build the game on Game Setup"},
      {kPackedNoReader,
       "this game folder was built by Tarnwick 0.1.19 or older, whose engine cannot read a package that keeps some "
       "files packed. Press Build the game to rebuild it with this release."},
      {kNotRunnable, "starting {}: program {} is not an executable file"},
  };
  for (const auto& c : cases) {
    PlaySetup s;
    const fs::path exe = built_game_exe_path(s.engine);
    switch (c.setup) {
      case kNoEngine: fs::remove_all(s.engine); break;
      case kNoData:
        s.env.set_appdata(std::nullopt);
        // With the data folder unset, the engine is named by variable, so that this row fails on
        // APPDATA and not on a missing engine.
        s.vars.set("QV_ENGINE", s.engine.string());
        break;
      case kNoExe: fs::remove(exe); break;
      case kExeFolder:
        fs::remove(exe);
        // A folder at the program's path exists too, so a plain existence check would let this row
        // through.
        fs::create_directories(exe);
        break;
      case kNoIni: fs::remove(s.play / "ravk.ini"); break;
      case kPackedNoReader: {
        qv::test::NupEntryContents base;
        base.romfs = {{"data/a.bin", qv::Bytes(4096, 7), true}};
        qv::test::write_nup({base}).save(s.env.root() / "game.nup");
        // Written out already (so no repair first), but no built_by: an engine older than the reader.
        fs::create_directories(s.env.root() / "overlay");
        // This replaces the constructor's ini as a whole, so its built_by line goes as well.
        write_file(s.play / "ravk.ini", "[fs]\nromfs = " + (s.env.root() / "game.nup").string() +
                                            "\nromfs_overlay = " + (s.env.root() / "overlay").string() + "\n");
        break;
      }
      // The file is still there, so the checks for a built game pass and the failure only comes
      // from the start itself. That is why this row alone leaves lumbrel.dll behind.
      case kNotRunnable: fs::permissions(exe, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                                         fs::perm_options::remove);
        break;
    }
    s.press();
    // The path is passed twice for the one text with two placeholders; fmt ignores surplus
    // arguments in the other rows.
    const std::string want = fmt::format(fmt::runtime(c.text), exe.string(), exe.string());
    EXPECT_EQ(s.toasts, (std::vector<Toasted>{{want, Tone::Error}})) << int(c.setup);
    EXPECT_FALSE(fs::exists(s.record)) << int(c.setup) << ": nothing started";
    // Every check comes before the first write; a failed start keeps what was written.
    EXPECT_EQ(fs::exists(s.play / "lumbrel.dll"), c.setup == kNotRunnable) << int(c.setup);
    EXPECT_EQ(running_game_watchers.load(), 0u);
  }
}

TEST(Play, PackedPackagesPassWithAReader) {
  // Built by this release, the packed files written out (else Play repairs
  // first); with and without the engine's own reader flag.
  for (const char* reader : {"packed_nup = 1 \n[fs]\nromfs_overlay = {}\n", "[fs]\nromfs_overlay = {}\n"}) {
    PlaySetup s;
    qv::test::NupEntryContents base;
    base.romfs = {{"data/a.bin", qv::Bytes(4096, 7), true}};
    qv::test::write_nup({base}).save(s.env.root() / "game.nup");
    fs::create_directories(s.env.root() / "overlay");
    // The reader text follows straight after built_by, so in the first round packed_nup = 1 falls
    // under [engine]. Both texts end inside [fs], which is where the romfs line then belongs.
    write_file(s.play / "ravk.ini", fmt::format("[engine]\nbuilt_by = {}\n", qv::kVersion) +
                                        fmt::format(fmt::runtime(reader), (s.env.root() / "overlay").string()) +
                                        "romfs = " + (s.env.root() / "game.nup").string() + "\n");
    s.press();
    ASSERT_FALSE(s.toasts.empty());
    EXPECT_EQ(s.toasts.back(), (Toasted{"Starting Brasswind: Harrowmere", Tone::Success})) << reader;
    s.settle();
  }
}

TEST(Play, StartsTheGameWithItsEnvironmentInThePlayFolder) {
  for (bool re_shade : {false, true}) {
    PlaySetup s;
    s.config.graphics.re_shade = re_shade;
    // A stale runtime DLL that Play placed from an older engine is replaced.
    write_file(s.play / "lumbrel.dll", "an older runtime");
    // The recorded digest is what marks the old DLL as placed by Play. It is taken from the file,
    // so the file has to be written first.
    write_applied_keys({{std::string(kRuntimeDllDigestKey), sha256_hex_of(s.play / "lumbrel.dll")}});
    write_file(engine_path(s.engine, "runtime\\third_party\\lumbrel\\lumbrel.dll"), "this engine's runtime");
    s.press();
    ASSERT_EQ(s.toasts, (std::vector<Toasted>{{"Starting Brasswind: Harrowmere", Tone::Success}})) << re_shade;
    // The game writes the record itself, in its own process, so it may not exist yet when press()
    // returns.
    ASSERT_TRUE(qv::test::wait_for_file(s.record));
    const auto record = qv::test::read_game_record(s.record);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->args, std::vector<std::string>{built_game_exe_path(s.engine).string()}) << "no arguments";
    // The recorded folder has its links resolved, so the expected one is made canonical as well.
    EXPECT_EQ(fs::path(record->cwd), fs::canonical(s.play));

    std::map<std::string, std::string> want;
    // Read after PlaySetup has set its variables, so those are expected too. Each entry is split
    // at its first '=': "A=b=c" gives A the value "b=c". Since whole maps are compared, a variable
    // lost or added on the way to the game fails the test.
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      want[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
    }
    want["HRTM_LAUNCHER_DIR"] = s.engine.string();
    want["HRTM_DIAG_WATCHDOG_SECONDS"] = "30";
    want["HRTM_GFX_LOG_FPS"] = "1";
    // Both layer switches are expected only with ReShade off; with it on, neither may be added.
    if (!re_shade) want["DISABLE_VK_LAYER_reshade_1"] = want["DISABLE_VK_LAYER_reshade"] = "1";
    EXPECT_EQ(record->env, want) << "re_shade " << re_shade;

    // These digests were taken by the game as it ran, so a match shows that the files were
    // complete before it read them.
    for (const char* name : {"ravk.ini", "controls.ini", "lumbrel.dll"})
      EXPECT_EQ(record->sha256.at(name), sha256_hex_of(s.play / name)) << name;
    EXPECT_EQ(read_file_text(s.play / "lumbrel.dll"), "this engine's runtime");
    EXPECT_EQ(read_applied_keys().at(std::string(kRuntimeDllDigestKey)), sha256_hex_of(s.play / "lumbrel.dll"));
    s.settle();
  }
}

// Walks one copy through the rule: it is replaced only while its digest equals the recorded one.
// Any other differing copy is kept with a notice, and the game starts all the same.
TEST(Play, OnlyARuntimeDllPlayPlacedIsReplaced) {
  PlaySetup s;
  const fs::path source = engine_path(s.engine, "runtime\\third_party\\lumbrel\\lumbrel.dll");
  const fs::path copy = s.play / "lumbrel.dll";
  const std::string key(kRuntimeDllDigestKey);
  const Toasted started{"Starting Brasswind: Harrowmere", Tone::Success};
  const Toasted kept{"lumbrel.dll in the play folder is not the engine's and was not placed by Tarnwick, so it stays "
                     "as it is; delete it to have Play put the engine's there",
                     Tone::Info};
  // Settling after each press matters here: with the last game still running, the next press would
  // not start one.
  auto press = [&] {
    s.toasts.clear();
    s.press();
    s.settle();
  };
  write_file(source, "this engine's runtime");
  press();  // missing: placed and recorded
  EXPECT_EQ(s.toasts, std::vector<Toasted>{started});
  EXPECT_EQ(read_applied_keys().at(key), sha256_hex_of(source));

  write_file(copy, "the player's own build");
  press();
  EXPECT_EQ(s.toasts, (std::vector<Toasted>{kept, started}));
  EXPECT_EQ(read_file_text(copy), "the player's own build");
  EXPECT_EQ(read_applied_keys().at(key), sha256_hex_of(source)) << "the record still names what Play placed";

  // A new engine: the copy Play placed is brought up to date.
  write_file(copy, "this engine's runtime");
  press();
  write_file(source, "the next engine's runtime");
  press();
  EXPECT_EQ(s.toasts, std::vector<Toasted>{started});
  EXPECT_EQ(read_file_text(copy), "the next engine's runtime");
  EXPECT_EQ(read_applied_keys().at(key), sha256_hex_of(source));

  // Without the record (applied.json gone) a differing copy is the player's.
  fs::remove(s.env.per_user() / "applied.json");
  write_file(source, "a later engine's runtime");
  press();
  EXPECT_EQ(s.toasts, (std::vector<Toasted>{kept, started}));
  EXPECT_EQ(read_file_text(copy), "the next engine's runtime");
}

// Two copies of the launcher, each with its own data folder, share one
// engine folder and take turns building in it: the one whose game was
// replaced is told so, whatever its patches say.
TEST(Play, AnEngineFolderAnotherDataFolderBuiltLast) {
  test::BuildRig rig;
  rig.make_venv();
  qv::test::EnvVars vars;
  vars.set("QV_ENGINE", rig.engine.string());
  vars.set("RAVK_STAND_IN_SCRIPT", std::nullopt);  // the game ends at once
  fs::create_directories(built_game_exe_path(rig.engine).parent_path());
  fs::copy_file(test::stand_in_game_program(), built_game_exe_path(rig.engine));
  // The prepare script leaves main in the engine folder, as the engine's does.
  write_file(engine_path(rig.engine, "tools\\nso\\prepare_exefs.py"),
             "import shutil, sys\nshutil.copy(sys.argv[2] + '/main', 'game/dump/exefs/main')\n");
  // The module id is the build id that tells game versions apart; 0x5A and 0x6B stand for two of
  // them below.
  const auto main_with_id = [&](uint8_t id) {
    qv::test::NsoContents module;
    module.module_id[0] = id;
    module.text.bytes.assign(0x100, 0);
    qv::test::write_file(rig.dir / "exefs" / "main", qv::test::write_nso(module));
  };
  const fs::path first = rig.launcher.root() / "first", second = rig.launcher.root() / "second";
  const auto in_folder = [&](const fs::path& appdata) { rig.launcher.set_appdata(appdata); };
  const auto build = [&](uint8_t id) {
    main_with_id(id);
    auto built = rig.build();
    // ASSERT_TRUE returns from this lambda only, so after a failed build the test reports it and
    // carries on.
    ASSERT_TRUE(built) << built.error();
  };
  Config config;
  std::vector<TaskSlot> tasks;
  bool play_after_repair = false;
  std::optional<fs::path> repair_package_path;
  // Toasts are local to each press, so every expectation below covers that press alone. The wait
  // lets the game end before the next build or press.
  const auto press = [&] {
    std::vector<Toasted> toasts;
    PlayHost host{tasks,      config, play_after_repair, repair_package_path,
                  [&](std::string text, Tone tone) { toasts.push_back({std::move(text), tone}); },
                  [](TaskKind) {}, kPlayFast};
    play_game(host);
    for (int i = 0; i < 1000 && running_game_watchers.load() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return toasts;
  };
  const Toasted started{"Starting Brasswind: Harrowmere", Tone::Success};
  const auto built_for = [&](const fs::path& other) {
    return Toasted{fmt::format("the game in the engine folder {} was last built for another data folder that shares "
                               "it ({}): press Build the game to build it for this one, then Play again",
                               rig.engine.string(), (other / "Tarnwick").string()),
                   Tone::Error};
  };

  in_folder(first);
  build(0x5A);
  EXPECT_EQ(press(), std::vector<Toasted>{started});
  // The owner file has a 65-character lead before the data folder; the rest must be that path
  // exactly, with nothing after it.
  EXPECT_EQ(read_file_text(engine_build_owner_path(rig.engine)).substr(65), (first / "Tarnwick").string());
  in_folder(second);
  build(0x6B);  // another version of the game
  EXPECT_EQ(press(), std::vector<Toasted>{started});
  in_folder(first);
  // The second folder built 0x6B over the first one's 0x5A and its data folder still exists, so
  // the first is told who replaced its game.
  EXPECT_EQ(press(), std::vector<Toasted>{built_for(second)}) << "not that its patches changed";

  // The same main and patches: the game there is this folder's own.
  build(0x5A);
  in_folder(second);
  build(0x5A);
  in_folder(first);
  // The second folder built last here too, but from the same 0x5A, so being the last builder is
  // not enough for a refusal: the game must differ as well.
  EXPECT_EQ(press(), std::vector<Toasted>{started});

  // A data folder moved away is no other folder: its patch state decides.
  fs::rename(second, rig.launcher.root() / "moved");
  in_folder(rig.launcher.root() / "moved");
  // The owner file still names the path from before the rename, which no longer exists. The patch
  // state moved along with the folder and matches the 0x5A build, so the game starts.
  EXPECT_EQ(press(), std::vector<Toasted>{started});
  in_folder(first);
  build(0x6B);
  in_folder(rig.launcher.root() / "moved");
  EXPECT_EQ(press(), std::vector<Toasted>{built_for(first)});
  // The engine now holds the first folder's 0x6B build. While that folder existed, the answer
  // named it; once it is renamed, the same mismatch is reported as changed patches.
  fs::rename(first, rig.launcher.root() / "gone");
  EXPECT_EQ(press(), (std::vector<Toasted>{{"the active ExeFS patches have changed since the last build: press Build "
                                            "the game, then Play again",
                                            Tone::Error}}));
  while (take_game_notice()) {
  }
}

TEST(Play, TheRunningGameIsRaisedNotStartedAgain) {
  PlaySetup s;
  // Keeps the game alive across both presses; it ends only when the test stops it.
  write_file(s.env.root() / "script.txt", "hang\n");
  s.press();
  ASSERT_EQ(s.toasts.size(), 1u);
  ASSERT_TRUE(qv::test::wait_for_file(s.record));
  const auto pid = find_game_process();
  ASSERT_TRUE(pid);
  // With the first record gone, a second game would give itself away by writing a new one, which
  // the last line checks for.
  fs::remove(s.record);
  s.press();
  EXPECT_EQ(s.toasts.back(), (Toasted{"The game is already running", Tone::Info}));
  EXPECT_EQ(running_game_watchers.load(), 1u) << "no second watcher";
  ASSERT_TRUE(qv::platform::stop_game_process(*pid));
  s.settle();
  EXPECT_FALSE(fs::exists(s.record));
}

TEST(Play, WaitsForARepairThatRuns) {
  PlaySetup s;
  auto state = std::make_shared<SharedTaskState>();
  // The slot is a repair whose state is not finished, with no thread behind it, so the test alone
  // decides when it ends.
  s.tasks.push_back(TaskSlot{std::chrono::steady_clock::now(), state, std::make_shared<std::atomic<bool>>(false),
                             std::make_shared<std::atomic<uint64_t>>(0), false, TaskKind::Repair});
  for (int press = 0; press < 2; ++press) s.press();
  const Toasted wait{"Writing the files this package keeps packed: the game starts when that finishes", Tone::Info};
  EXPECT_EQ(s.toasts, (std::vector<Toasted>{wait, wait}));
  EXPECT_TRUE(s.play_after_repair);
  EXPECT_TRUE(s.started.empty()) << "no second repair";
  EXPECT_FALSE(fs::exists(s.record));
  {
    // Task state is shared between threads, so the flag is set under its mutex. The slot stays in
    // the list: Play must go by the flag and not by the slot being there.
    std::lock_guard lock(state->mutex);
    state->state.finished = true;
  }
  s.press();
  EXPECT_EQ(s.toasts.back(), (Toasted{"Starting Brasswind: Harrowmere", Tone::Success}));
  s.settle();
}

}  // namespace
}  // namespace tarnwick
