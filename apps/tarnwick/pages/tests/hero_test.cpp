// What the hero and system-check cards decide, from facts set directly; the
// mismatch line; the hook-site cache on an injected clock; the save owner id
// and the backup stamp of a loaded profile.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "apps/tarnwick/pages/tests/requirement_checks.h"
#include "tarnwick/gamedata/checks.h"
#include "tarnwick/gamedata/known_dump.h"
#include "tarnwick/app/app.h"
#include "tarnwick/pages/hero.h"
#include "tarnwick/toolchain/install_tools.h"
#include "tests/support/command_output.h"
#include "tests/support/launcher_env.h"
#include "tests/support/temp_dir.h"
#include "tarnwick/saves/tests/slot_fixture.h"
#include "qv-core/bytes.h"
#include "tarnwick/data/file_tree.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

ChecklistFacts facts(bool selected, bool built, bool building, bool booting) {
  ChecklistFacts f;
  f.game_data_selected = f.has_exefs = f.has_romfs = selected;
  f.built = built;
  f.engine_building = building;
  f.boot_running = booting;
  return f;
}

// The same with the first dependency check finished (its findings count through `missing`).
ChecklistFacts checked(ChecklistFacts f) {
  f.snapshot = all_found_checks();
  return f;
}
ChecklistFacts no_winget(ChecklistFacts f) {
  f.winget = false;
  return f;
}
ChecklistFacts detecting(ChecklistFacts f) {
  f.detect_running = true;
  return f;
}

TEST(HeroCard, TheSixStatesAndTheirPhrases) {
  struct Case {
    const char* name;
    ChecklistFacts facts;
    size_t missing;
    HeroState state;
    ToneText phrase;
  } const cases[] = {
      {"boot running", facts(true, true, false, true), 0, {"RUNNING", "THE GAME IS OPEN", {}, false},
       {"The game is running", Tone::Success}},
      // Building wins over a running boot test for the phrase, not for the button.
      {"building", facts(true, false, true, false), 0, {"BUILDING", "PLEASE WAIT", {}, false},
       {"Building the game from your dump", Tone::Info}},
      {"built", facts(true, true, false, false), 0,
       {"PLAY", "CONTINUE YOUR ADVENTURE", {ChecklistKind::Play, 0}, true}, {"Ready to launch", Tone::Success}},
      {"build", checked(facts(true, false, false, false)), 0,
       {"BUILD GAME", "ONE-TIME SETUP", start_task_action(TaskKind::Engine), true},
       {"One build step left", Tone::Warning}},
      {"one tool", checked(facts(true, false, false, false)), 1,
       {"INSTALL TOOLS", "ONE-TIME SETUP", {ChecklistKind::InstallTools, 0}, true},
       {"1 build tool missing", Tone::Warning}},
      {"three tools", checked(facts(true, false, false, false)), 3,
       {"INSTALL TOOLS", "ONE-TIME SETUP", {ChecklistKind::InstallTools, 0}, true},
       {"3 build tools missing", Tone::Warning}},
      // No winget: the installer could only fail, and the button says so before it is pressed.
      {"tools without winget", no_winget(checked(facts(true, false, false, false))), 2,
       {"INSTALL TOOLS", "ONE-TIME SETUP", {ChecklistKind::InstallTools, 0}, false, kNoWingetText},
       {"2 build tools missing", Tone::Warning}},
      {"built without winget", no_winget(facts(true, true, false, false)), 0,
       {"PLAY", "CONTINUE YOUR ADVENTURE", {ChecklistKind::Play, 0}, true}, {"Ready to launch", Tone::Success}},
      // While a fact of the choice is still being checked, the button waits instead of changing under the pointer.
      {"folder being read", detecting(checked(facts(false, false, false, false))), 0,
       {"CHECKING", "YOUR GAME FILES", {}, false, "Reading the game folder\u2026"},
       {"Choose your game data to begin", Tone::Plain}},
      {"folder read again", detecting(checked(facts(true, false, false, false))), 0,
       {"CHECKING", "YOUR GAME FILES", {}, false, "Reading the game folder\u2026"},
       {"One build step left", Tone::Warning}},
      {"tools not checked yet", facts(true, false, false, false), 0,
       {"CHECKING", "THE BUILD TOOLS", {}, false,
        "Looking for Visual Studio, LLVM, CMake and the other build tools\u2026"},
       {"One build step left", Tone::Warning}},
      {"built while the folder is read", detecting(facts(true, true, false, false)), 0,
       {"PLAY", "CONTINUE YOUR ADVENTURE", {ChecklistKind::Play, 0}, true}, {"Ready to launch", Tone::Success}},
      {"set up", facts(false, false, false, false), 2,
       {"SET UP", "CHOOSE YOUR GAME DATA", open_page_action(Page::GameSetup), true},
       {"Choose your game data to begin", Tone::Plain}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hero_state(c.facts, c.missing), c.state) << c.name;
    EXPECT_EQ(hero_phrase(c.facts, c.missing), c.phrase) << c.name;
  }
  // A system that does not build the game: no action that cannot work.
  ChecklistFacts elsewhere = facts(true, false, false, false);
  elsewhere.builds_here = false;
  for (size_t missing : {0, 2}) {
    EXPECT_EQ(hero_state(elsewhere, missing), (HeroState{"BUILD GAME", "ON WINDOWS", {}, false}));
    EXPECT_EQ(hero_phrase(elsewhere, missing),
              (ToneText{"The game is built on Windows; this system checks, decodes and boot-tests it", Tone::Plain}));
  }
  ChecklistFacts both = facts(true, true, true, true);
  EXPECT_EQ(hero_state(both, 0).word, "RUNNING");
  EXPECT_EQ(hero_phrase(both, 0).text, "Building the game from your dump");
  // A data folder that cannot be written is the status, whatever else holds; the button stays.
  both.data_folder_problem = "/home/p/.config/Tarnwick: Read-only file system";
  EXPECT_EQ(hero_phrase(both, 0),
            (ToneText{"The data folder cannot be written: /home/p/.config/Tarnwick: Read-only file system", Tone::Warning}));
  EXPECT_EQ(hero_state(both, 0).word, "RUNNING");

  EXPECT_EQ(hero_title(ChecklistFacts{}), "Brasswind: Harrowmere");
  ChecklistFacts titled;
  titled.title_name = "Another Title";
  EXPECT_EQ(hero_title(titled), "Another Title");
}

// The Validation card's ExeFS error (a main that is no module) is no game
// to build: GAME says so and the hero offers the setup, not a build.
TEST(HeroState, AnExefsErrorIsNoGameToBuild) {
  LauncherEnv env;
  LauncherApp app;
  app.game_report.exefs = env.root() / "exefs";
  app.game_report.romfs = env.root() / "romfs";
  app.game_report.checks = {{"ExeFS", "`main` is not a readable module: too short", CheckStatus::Error},
                            {"RomFS", "3 top-level entries, content index present", CheckStatus::Ok}};
  ChecklistFacts f = checklist_facts(app);
  EXPECT_TRUE(f.exefs_error);
  EXPECT_FALSE(f.game_data_selected);
  EXPECT_EQ(game_data_summary(f), (ToneText{"ExeFS error", Tone::Error}));
  EXPECT_EQ(hero_state(f, 0).word, "SET UP");
  EXPECT_EQ(system_check_blocks(f)[0].detail, (ToneText{"ExeFS error", Tone::Error}));

  app.game_report.checks[0].status = CheckStatus::Ok;
  f = checklist_facts(app);
  f.snapshot = all_found_checks();
  EXPECT_TRUE(f.game_data_selected);
  EXPECT_EQ(hero_state(f, 0).word, "BUILD GAME");
}

TEST(HeroCard, MismatchLine) {
  EXPECT_EQ(mismatch_text({std::string("0.1.38"), "0.1.40"}),
            "Built by 0.1.38; this launcher is 0.1.40. Rebuilding updates it once; saves and mods are untouched.");
  EXPECT_EQ(mismatch_text({std::nullopt, "0.1.40"}),
            "Built by an older release; this launcher is 0.1.40. Rebuilding updates it once; saves and mods are "
            "untouched.");
}

TEST(SystemCheckCard, Blocks) {
  struct Case {
    const char* name;
    ChecklistFacts facts;
    std::array<ToneText, 4> details;
  };
  ChecklistFacts nothing;
  ChecklistFacts no_needed = facts(true, false, true, false);
  no_needed.snapshot = std::vector<DependencyCheck>{};  // no needed check at all: 0 of 1
  ChecklistFacts one_missing = facts(true, true, false, false);
  one_missing.snapshot = all_found_checks();
  check_of(*one_missing.snapshot, RequirementKind::cmake).status = DependencyStatus::missing();
  ChecklistFacts all_ready = facts(true, false, false, false);
  all_ready.snapshot = all_found_checks();
  all_ready.decoded_complete = true;
  ChecklistFacts booted = all_ready;
  booted.boot_phase = "main loop";
  const size_t needed = size_t(std::ranges::count_if(all_found_checks(), [](const auto& c) { return c.needed; }));
  const std::string ready_all = fmt::format("{0}/{0} ready", needed);
  const std::string ready_but_one = fmt::format("{}/{} ready", needed - 1, needed);

  const Case cases[] = {
      {"nothing", nothing,
       {{{"Not selected", Tone::Warning}, {"Not built yet", Tone::Plain}, {"Checking\u2026", Tone::Plain},
         {"Waiting for setup", Tone::Plain}}}},
      {"no needed check", no_needed,
       {{{"0 entries", Tone::Warning}, {"Building\u2026", Tone::Info}, {"0/1 ready", Tone::Warning},
         {"Waiting for setup", Tone::Plain}}}},
      {"one missing", one_missing,
       {{{"0 entries", Tone::Warning}, {"Built and ready", Tone::Success}, {ready_but_one, Tone::Warning},
         {"Waiting for setup", Tone::Plain}}}},
      {"all ready", all_ready,
       {{{"0 entries", Tone::Warning}, {"Not built yet", Tone::Plain}, {ready_all, Tone::Success},
         {"Boot test available", Tone::Plain}}}},
      {"booted", booted,
       {{{"0 entries", Tone::Warning}, {"Not built yet", Tone::Plain}, {ready_all, Tone::Success},
         {"Boot test \u00b7 main loop", Tone::Success}}}},
  };
  for (const Case& c : cases) {
    const auto blocks = system_check_blocks(c.facts);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(blocks[i].detail, c.details[i]) << c.name << " " << blocks[i].word;
  }
  const auto blocks = system_check_blocks(nothing);
  const std::string_view words[] = {"GAME", "BUILD", "TOOLS", "RUNTIME"};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(blocks[i].word, words[i]);
}

TEST(HookSiteWarningCache, RecomputesAtMostOncePerTwoSeconds) {
  HookSiteWarningCache cache;
  int computed = 0;
  auto compute = [&]() -> std::optional<std::string> {
    ++computed;
    return computed == 1 ? std::optional<std::string>("first") : std::nullopt;
  };
  const auto t0 = std::chrono::steady_clock::time_point(100s);
  EXPECT_EQ(cache.get(t0, compute), "first");  // empty at start: computed
  for (auto at : {t0 + 1ms, t0 + 1s, t0 + 2s}) EXPECT_EQ(cache.get(at, compute), "first");
  EXPECT_EQ(cache.get(t0 - 5s, compute), "first");  // a clock that went back is no reason to recompute
  EXPECT_EQ(computed, 1);
  EXPECT_EQ(cache.get(t0 + 2s + 1ms, compute), std::nullopt);
  EXPECT_EQ(computed, 2);
  // Frames a sixtieth apart for ten seconds: five recomputations.
  for (int frame = 0; frame < 600; ++frame) cache.get(t0 + 2s + 1ms + frame * 16667us, compute);
  EXPECT_EQ(computed, 2 + 4);
  // Another data folder is looked at at once, its warning never the last folder's.
  const auto t1 = t0 + 2s + 1ms + 599 * 16667us;
  auto other = [&]() -> std::optional<std::string> {
    ++computed;
    return "other";
  };
  EXPECT_EQ(cache.get(t1, other, "/data/other"), "other");
  EXPECT_EQ(computed, 2 + 4 + 1);
}

// As the launcher draws, no frame waits for a look: the card has no warning
// until the first look ends, and keeps the last one while the next runs.
TEST(HookSiteWarningCache, FramesGetTheLastWarningWhileALookRuns) {
  std::mutex m;
  std::condition_variable cv;
  int started = 0, released = 0;
  auto compute = [&]() -> std::optional<std::string> {
    std::unique_lock lock(m);
    const int look = ++started;
    cv.notify_all();
    cv.wait(lock, [&] { return released >= look; });
    return fmt::format("look {}", look);
  };
  auto release_and_wait = [&](HookSiteWarningCache& cache, auto at, std::string_view want) {
    {
      std::lock_guard lock(m);
      ++released;
    }
    cv.notify_all();
    for (int i = 0; i < 5000 && cache.get(at, compute) != want; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(cache.get(at, compute), want);
  };
  qv::platform::set_background_values_awaited(false);
  struct Awaited {
    ~Awaited() { qv::platform::set_background_values_awaited(true); }
  } awaited;
  HookSiteWarningCache cache;
  const auto t0 = std::chrono::steady_clock::time_point(100s);
  EXPECT_EQ(cache.get(t0, compute), std::nullopt);
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return started == 1; });
  }
  EXPECT_EQ(cache.get(t0 + 1s, compute), std::nullopt) << "the first look still runs";
  release_and_wait(cache, t0 + 1s, "look 1");
  EXPECT_EQ(cache.get(t0 + 3s, compute), "look 1") << "a new look is asked for; the last warning stays";
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return started == 2; });
  }
  EXPECT_EQ(cache.get(t0 + 4s, compute), "look 1");
  release_and_wait(cache, t0 + 4s, "look 2");
  EXPECT_EQ(started, 2);
}

TEST(SaveProfile, OwnerIdFallsBackFromReportToTitleToTheGamesId) {
  GameDataReport report;
  // The placeholder manifest names no game: the supported game's fixed id, never 0.
  const uint64_t game = carries_tested_dump() ? *tested_program_id() : kSupportedProgramId;
  EXPECT_EQ(save_owner_id(report), game);
  report.control_nacp = "/nowhere/control.nacp";  // unreadable: still the game's
  EXPECT_EQ(save_owner_id(report), game);
  report.save_owner_id = 0x0100ABCD00001000;
  EXPECT_EQ(save_owner_id(report), 0x0100ABCD00001000u);
}

TEST(SaveProfile, StampIsWholeSecondsSince1970) {
  QV_NEEDS_POSIX_TOOLS();
  using std::chrono::system_clock;
  EXPECT_EQ(backup_stamp(system_clock::time_point(1700000000s + 999ms)), "1700000000");
  EXPECT_EQ(backup_stamp(system_clock::time_point(-5s)), "0");
  // Against python3's clock, within a second.
  const std::string python = qv::test::command_output("python3 -c 'import time; print(int(time.time()))'");
  ASSERT_FALSE(python.empty());
  const long long theirs = std::stoll(python);
  const long long ours = std::stoll(backup_stamp(system_clock::now()));
  EXPECT_LE(std::llabs(ours - theirs), 1);
}

// Continue's load, once confirmed, on a real save folder: an empty profile
// gives the game a fresh save slot, the save it replaces goes into the
// backups, and a profile with a slot is copied in; each says what it did.
TEST(SaveProfile, ContinueLoadsAFreshSlotOrTheProfileAndSaysWhereTheOldSaveWent) {
  qv::test::TempDir dir;
  LauncherApp app;
  app.data_dir = dir.path();
  app.game_report.save_owner_id = 0x0100ABCD00010000;
  const fs::path save = dir.path() / "save", account = save / "account" / std::string(kSaveUserId);
  qv::test::write_file(account / "000" / "Auto", slot_bytes(qv::Bytes(64, 1)));
  const qv::Bytes manual = slot_bytes(qv::Bytes(64, 2));
  qv::test::write_file(save / "profiles" / "Run A" / "000" / "Manual0", manual);
  qv::test::write_file(save / "profiles" / "Run B" / ".tarnwick-empty", std::string("Tarnwick empty profile\n"));
  const std::vector<SaveProfile> profiles = list_profiles(save);
  ASSERT_EQ(profiles.size(), 2u);
  const SaveProfile &run_a = profiles[0], &run_b = profiles[1];

  EXPECT_EQ(load_profile_confirm_body(run_a.name, run_a.path),
            "Run A replaces the current save. The current save, if there is one, is moved to the backups folder "
            "first.");
  EXPECT_EQ(load_profile_confirm_body(run_b.name, run_b.path),
            "Run B holds no save yet: the game gets a fresh save slot and creates it on its next play. The current "
            "save, if there is one, is moved to the backups folder first.");

  load_save_profile(app, run_b);
  ASSERT_EQ(app.toasts.size(), 1u);
  EXPECT_EQ(app.toasts[0].tone, Tone::Success) << app.toasts[0].text;
  EXPECT_TRUE(app.toasts[0].text.starts_with("Loaded Run B (0 files; the previous save is in ")) << app.toasts[0].text;
  EXPECT_TRUE(fs::is_directory(account));
  EXPECT_EQ(tree_file_stats(account).files, 0u);
  EXPECT_TRUE(fs::is_regular_file(save / "account" / (std::string(kSaveUserId) + ".meta")));
  std::vector<fs::path> backups;
  for (const auto& e : fs::directory_iterator(save / "backups")) backups.push_back(e.path());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(fs::is_regular_file(backups[0] / "000" / "Auto"));
  EXPECT_EQ(app.saves_view.loaded_profile, "Run B");

  load_save_profile(app, run_b);
  ASSERT_EQ(app.toasts.size(), 2u);
  EXPECT_EQ(app.toasts[1].text, "Run B is already the loaded profile");

  // The fresh slot held nothing: nothing more goes into the backups.
  load_save_profile(app, run_a);
  ASSERT_EQ(app.toasts.size(), 3u);
  EXPECT_EQ(app.toasts[2].text, "Loaded Run A (1 files)");
  EXPECT_EQ(app.toasts[2].tone, Tone::Success);
  EXPECT_EQ(qv::read_file(account / "000" / "Manual0").value_or(qv::Bytes{}), manual);
  EXPECT_EQ(app.saves_view.loaded_profile, "Run A");
}

}  // namespace
