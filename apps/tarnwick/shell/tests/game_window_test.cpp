// The running-game step without a display: its texts and pieces, and the
// check's and the frame's state over a scripted game, hotkeys and pad.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "qv-core/bytes.h"
#include "tarnwick/engine/icon_stamp.h"
#include "tarnwick/engine/pad_settings.h"
#include "tarnwick/gui/fonts.h"
#include "tarnwick/gui/headless.h"
#include "tarnwick/shell/game_window.h"
#include "tests/support/env_vars.h"
#include "tests/support/launcher_env.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The halves decide the case: 0.5 gives 1 and 2.5 gives 3, where rounding to the nearest even
// number would give 0 and 2. Without a figure the title keeps its shape and shows two dashes.
TEST(GameWindowTitle, RoundsHalfAwayFromZero) {
  const std::pair<std::optional<float>, const char*> cases[] = {
      {std::nullopt, "Brasswind: Harrowmere (FPS: --)"}, {59.9f, "Brasswind: Harrowmere (FPS: 60)"},
      {60.4f, "Brasswind: Harrowmere (FPS: 60)"},        {0.5f, "Brasswind: Harrowmere (FPS: 1)"},
      {2.5f, "Brasswind: Harrowmere (FPS: 3)"},          {144.0f, "Brasswind: Harrowmere (FPS: 144)"},
  };
  for (const auto& [fps, title] : cases) EXPECT_EQ(game_window_title(fps), title);
}

// The parser looks for the last marker, matches its case exactly, and reads one number after it. A
// malformed number such as 1.2.3 gives nothing instead of 1.2, and an empty last marker does not
// fall back to the 72 before it.
TEST(GameWindowTitle, TheLastFpsFigureOfTheText) {
  const std::pair<std::string_view, std::optional<float>> cases[] = {
      {"gfx: fps 59.9\n", 59.9f},
      {"gfx: fps 30\nother\ngfx: fps 61.5 (vsync)\n", 61.5f},
      {"gfx: fps 72\ngfx: fps \n", std::nullopt},  // only the last one counts, and it has no number
      {"gfx: fps 1.2.3\n", std::nullopt},
      {"gfx: FPS 60\n", std::nullopt},
      {"no figure here", std::nullopt},
  };
  for (const auto& [text, fps] : cases) EXPECT_EQ(last_fps_in(text), fps) << text;
}

// The offset is both input and output: each call returns what lies between it and the end of the
// file, then moves it to the end. The steps below share one offset, so their order matters.
TEST(GameWindowTitle, LogGrowthFromTheOffsetAtMostTheLastMebibyte) {
  qv::test::TempDir dir;
  const fs::path log = dir / "ravk.log";
  qv::test::write_file(log, "start\n");
  uint64_t offset = 0;
  EXPECT_EQ(read_log_growth(log, offset), std::nullopt) << "offset 0 moves to the end";
  // "start" and its newline are 6 bytes; the 14 bytes of the next line bring the offset to 20.
  EXPECT_EQ(offset, 6u);
  qv::test::write_file(log, "start\ngfx: fps 59.9\n");
  EXPECT_EQ(read_log_growth(log, offset), "gfx: fps 59.9\n");
  EXPECT_EQ(offset, 20u);
  EXPECT_EQ(read_log_growth(log, offset), std::nullopt) << "nothing new";
  // The file now holds 4 bytes while the offset is 20, which can only mean that the log was
  // started anew. Its new text is skipped, and reading goes on from byte 4.
  qv::test::write_file(log, "new\n");
  EXPECT_EQ(read_log_growth(log, offset), std::nullopt) << "a shorter log restarts at its end";
  EXPECT_EQ(offset, 4u);
  // A burst larger than the limit: only its tail is read, invalid bytes replaced.
  std::string burst = "new\n" + std::string(3 << 20, 'x') + "\xff gfx: fps 75\n";
  // The burst begins with the same 4 bytes, so the file has grown past the offset and does not
  // count as restarted.
  qv::test::write_file(log, burst);
  const auto text = read_log_growth(log, offset);
  ASSERT_TRUE(text);
  // The limit applies to the bytes read. The single 0xff becomes the three-byte replacement
  // character, so the text may be 2 bytes longer than that.
  EXPECT_LE(text->size(), kTitleReadLimit + 2);
  EXPECT_TRUE(text->ends_with("\xef\xbf\xbd gfx: fps 75\n"));
  // The offset passes the skipped part too, so the bytes before the tail are not returned by a
  // later call.
  EXPECT_EQ(offset, burst.size());
  EXPECT_EQ(read_log_growth(dir / "missing.log", offset), std::nullopt);
}

// Blanks and tabs around the id are dropped, and what remains has to be ASCII digits only. An
// empty id, a sign or a letter makes the whole id unusable; no leading digits are salvaged from
// "12ab".
TEST(GameWindowPieces, PresenceClientIds) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"1234567890", "1234567890"}, {"  42\t", "42"}, {"", std::nullopt},
      {"12ab", std::nullopt},       {"-12", std::nullopt}, {"１２", std::nullopt},  // full-width digits
  };
  for (const auto& [id, usable] : cases) EXPECT_EQ(presence_client_id(id), usable) << id;
}

TEST(GameWindowPieces, CapturePictureSwapsChannelsAndRefusesBlack) {
  // The 7 is the fourth byte of the second pixel, its alpha. A test for any nonzero byte would
  // take this picture for a real one.
  const qv::platform::WindowPixels black{2, 1, {0, 0, 0, 0, 0, 0, 0, 7}};  // alpha does not count
  EXPECT_FALSE(capture_picture(black));
  EXPECT_FALSE(capture_picture({0, 0, {}}));
  EXPECT_FALSE(capture_picture({2, 2, {1, 2, 3, 4}})) << "fewer bytes than pixels";
  // One pixel that is not black is enough. Its bytes 10, 20, 30 come out as 30, 20, 10, and alpha
  // becomes 255 whatever the source held, so the 0 here does not make the picture transparent.
  const auto picture = capture_picture({2, 1, {0, 0, 0, 0, 10, 20, 30, 0}});
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->rgba, (std::vector<uint8_t>{0, 0, 0, 255, 30, 20, 10, 255}));
}

TEST(GameWindowPieces, DataIconHoldsTheEmbeddedBytes) {
  qv::test::TempDir dir;
  const qv::ByteSpan icon = launcher_icon();
  const std::string embedded(reinterpret_cast<const char*>(icon.data()), icon.size());
  // The passes share one folder. The null entry writes nothing beforehand, so the third pass meets
  // the correct icon left by the second. The list's type is spelled out because it cannot be
  // deduced from strings mixed with nullptr.
  for (const char* before : std::initializer_list<const char*>{"", "stale", nullptr}) {
    const fs::path data = dir / "data";
    if (before) qv::test::write_file(data / "icon.ico", before);
    auto written = ensure_data_icon(data);
    ASSERT_TRUE(written);
    EXPECT_EQ(qv::test::read_file_text(*written), embedded);
  }
  // The 32 and 16 pixel images the window gets.
  for (uint32_t size : {32u, 16u}) {
    const auto argb = qv::platform::ico_image_argb(icon, size);
    ASSERT_TRUE(argb) << size;
    EXPECT_EQ(argb->size(), size_t(size) * size);
    // Pixels are stored row by row with alpha in the top byte. For size 32 the index is 16 * 32 +
    // 16 = 528, the pixel at row 16, column 16.
    EXPECT_EQ((*argb)[size_t(size / 2) * size + size / 2] >> 24, 0xffu) << "the disc's middle is opaque";
    EXPECT_EQ((*argb)[0] >> 24, 0u) << "a corner is clear";
  }
  // A size the icon does not hold gives nothing; no other image is scaled to fit.
  EXPECT_FALSE(qv::platform::ico_image_argb(icon, 20));
  EXPECT_FALSE(qv::platform::ico_image_argb(icon.subspan(0, 100), 32)) << "an image past the end";
}

TEST(GameWindowPieces, CaptureFolderUnderTheUserFolder) {
  tarnwick::test::LauncherEnv env;
  qv::test::EnvVars vars;
  // Where HOME serves as a fallback, the missing folder expected next also depends on HOME giving
  // none at this point.
  vars.set("USERPROFILE", std::nullopt);
  EXPECT_EQ(capture_folder(), std::nullopt);
#ifndef _WIN32  // Windows has no HOME fallback
  vars.set("HOME", (env.root() / "home").string());
  EXPECT_EQ(capture_folder(), env.root() / "home" / "Pictures" / "Tarnwick");
#endif
  // HOME is still set here on systems that use it, so this also shows that USERPROFILE comes
  // first.
  vars.set("USERPROFILE", (env.root() / "profile").string());
  EXPECT_EQ(capture_folder(), env.root() / "profile" / "Pictures" / "Tarnwick");
}

// ---------------------------------------------------------------- the step over scripted seams

struct ScriptedGame {
  // What the seams report to the code under test: a test changes pid, f10 or pad between frames,
  // and the next look sees the new value.
  std::optional<uint32_t> pid;
  bool f10 = false;
  uint16_t pad = 0;
  std::vector<std::string> presence_starts;
  std::vector<PresenceStop> presence_flags;
  std::shared_ptr<std::atomic<int>> presence_ended = std::make_shared<std::atomic<int>>(0);
  Clock::time_point now = Clock::now();
  // Member initializers run before the constructor's body, so this copy holds the seams as they
  // were before the script replaces them.
  GameWindowSeams saved = game_window_seams();

  // The seams are global and most of these lambdas capture this object, so it must stay at its
  // address until the destructor puts the saved seams back.
  ScriptedGame() {
    GameWindowSeams& s = game_window_seams();
    s.find_game = [this] { return pid; };
    s.find_window = [](uint32_t) { return std::nullopt; };
    s.f10_held = [this] { return f10; };
    s.pad_buttons = [this] { return pad; };
    s.start_presence = [this](std::string id, uint32_t p, PresenceStop stop) {
      presence_starts.push_back(fmt::format("{} {}", id, p));
      // Keeping the flag lets a test see whether the worker was told to stop, even after the
      // launcher has let go of its thread.
      presence_flags.push_back(stop);
      // The worker gets its own reference to the counter and does not touch this object from its
      // thread.
      auto ended = presence_ended;
      // A recording worker: it polls its flag as the real one does.
      auto worker = qv::platform::JoinableThread::start("presence-rec", 1 << 20, [stop, ended] {
        while (!stop->load()) std::this_thread::sleep_for(milliseconds(5));
        // The count rises only after the flag was seen, so it tells a worker that ended from one
        // merely told to stop.
        ++*ended;
      });
      std::optional<qv::platform::JoinableThread> out;
      if (worker) out = std::move(*worker);
      return out;
    };
  }
  ~ScriptedGame() { game_window_seams() = saved; }
};

struct StepRig {
  tarnwick::test::LauncherEnv env;
  // Declared before the app, so it is destroyed after it: the scripted seams and clock outlive the
  // application that uses them.
  ScriptedGame game;
  std::unique_ptr<gui::HeadlessHost> host = gui::HeadlessHost::create(1440, 900).value();
  LauncherApp app;
  StepRig() {
    // The app's time comes from the script, so waits of 0.7 s pass without sleeping and the
    // timings are exact.
    app.now = [this] { return game.now; };
  }
  // One frame, `advance` later than the last.
  void frame(milliseconds advance = milliseconds(16)) {
    // The clock moves before the frame is drawn, so the frame already sees the new time.
    game.now += advance;
    host->frame([&] { watch_running_game(app, host->context()); });
  }
  size_t toasts_with(std::string_view text) const {
    return size_t(std::ranges::count_if(app.toasts, [&](const Toast& t) { return t.text == text; }));
  }
};

TEST(RunningGame, StartToastOnEachStartAndTheResetWhenGone) {
  StepRig rig;
  rig.frame();
  EXPECT_FALSE(rig.app.game_running);
  rig.game.pid = 4242;
  rig.frame(milliseconds(100));
  EXPECT_FALSE(rig.app.game_running) << "the check waits 0.7 s";
  // 800 ms after the first frame's check, so the next one is due and finds the process.
  rig.frame(milliseconds(700));
  EXPECT_TRUE(rig.app.game_running);
  EXPECT_EQ(rig.toasts_with(kGameStartedToast), 1u);
  EXPECT_FALSE(rig.app.game_window_styled) << "no window yet: styling waits";
  // Set by hand so that the reset further down has something to clear.
  rig.app.ingame_menu_open = rig.app.game_paused = true;
  rig.frame(milliseconds(800));
  EXPECT_EQ(rig.toasts_with(kGameStartedToast), 1u) << "once per start";
  rig.game.pid.reset();
  rig.frame(milliseconds(800));
  EXPECT_FALSE(rig.app.game_running);
  EXPECT_FALSE(rig.app.ingame_menu_open);
  EXPECT_FALSE(rig.app.game_paused);
  rig.game.pid = 4343;
  rig.frame(milliseconds(800));
  EXPECT_EQ(rig.toasts_with(kGameStartedToast), 2u) << "a new start is announced again";
}

TEST(RunningGame, F10AndTheChordToggleOnTheirEdgesOnly) {
  StepRig rig;
  rig.game.pid = 7;
  rig.frame(milliseconds(800));
  ASSERT_TRUE(rig.app.game_running);
  using namespace pad_bits;
  struct Step {
    bool f10;
    uint16_t pad;
    bool open_after;
  };
  const Step steps[] = {
      {true, 0, true},  {true, 0, true},  {true, 0, true},      // held over frames: once
      {false, 0, true}, {true, 0, false},                       // released and pressed again
      {false, kR, false}, {false, 0, false},                    // RB alone never
      {false, kMinus, false}, {false, kMinus | kR, true},       // Back, then RB
      {false, kMinus | kR, true}, {false, kMinus, true},        // held, then RB released
      {false, kMinus | kR, false},                              // RB again while Back is held
      {false, kMinus | kR | kPlus, false},                      // other buttons change nothing
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    rig.game.f10 = steps[i].f10;
    rig.game.pad = steps[i].pad;
    // The first three steps last four frames each, so F10 is held for 12 frames and must toggle
    // once. The frames are 16 ms apart, which shows that keys are read each frame and not only at
    // the 0.7 s check.
    for (int f = 0; f < (i < 3 ? 4 : 1); ++f) rig.frame();
    EXPECT_EQ(rig.app.ingame_menu_open, steps[i].open_after) << "step " << i;
  }
  // Not running: the keys are not looked at.
  rig.game.pid.reset();
  rig.frame(milliseconds(800));
  rig.game.f10 = true;
  rig.frame();
  rig.game.f10 = false;
  rig.frame();
  rig.game.f10 = true;
  rig.frame();
  EXPECT_FALSE(rig.app.ingame_menu_open);
}

TEST(RunningGame, PresenceOnlyForADigitsIdAndJoinedWhenTheGameGoes) {
  StepRig rig;
  rig.app.config.discord.enabled = true;
  rig.app.config.discord.client_id = "12ab";
  rig.game.pid = 99;
  rig.frame(milliseconds(800));
  rig.frame(milliseconds(800));
  EXPECT_TRUE(rig.game.presence_starts.empty()) << "letters start nothing, at any check";
  // The id is read again at each check while no worker runs, so a corrected one takes effect
  // during the same game. The blanks around it are trimmed before the worker gets it.
  rig.app.config.discord.client_id = " 555 ";
  rig.frame(milliseconds(800));
  rig.frame(milliseconds(800));
  EXPECT_EQ(rig.game.presence_starts, (std::vector<std::string>{"555 99"})) << "one worker while it runs";
  ASSERT_TRUE(rig.app.presence_thread);
  rig.game.pid.reset();
  rig.frame(milliseconds(800));
  EXPECT_TRUE(rig.game.presence_flags[0]->load());
  // The worker may sleep 5 ms before it sees the flag, so a count of 1 straight after the frame
  // needs the join.
  EXPECT_EQ(rig.game.presence_ended->load(), 1) << "joined before the check returned";
  EXPECT_FALSE(rig.app.presence_thread);
  rig.app.config.discord.enabled = false;
  rig.game.pid = 100;
  rig.frame(milliseconds(800));
  EXPECT_EQ(rig.game.presence_starts.size(), 1u) << "off: nothing";
}

TEST(RunningGame, PresenceSwitchedOffGoesAtOnceAndANewIdWaitsForTheNextRun) {
  StepRig rig;
  rig.app.config.discord.enabled = true;
  rig.app.config.discord.client_id = "555";
  rig.game.pid = 7;
  rig.frame(milliseconds(800));
  ASSERT_TRUE(rig.app.presence_thread);
  // The running worker keeps the id it was started with; changing the setting neither restarts it
  // nor adds a second one.
  rig.app.config.discord.client_id = "777";
  rig.frame(milliseconds(800));
  EXPECT_EQ(rig.game.presence_starts, (std::vector<std::string>{"555 7"})) << "a new id waits for the next run";
  rig.app.config.discord.enabled = false;
  rig.frame(milliseconds(800));
  EXPECT_TRUE(rig.game.presence_flags[0]->load()) << "switched off: stopped at this look";
  EXPECT_EQ(rig.game.presence_ended->load(), 1);
  EXPECT_FALSE(rig.app.presence_thread);
  // A check has to see the game gone before the next pid, so that 8 counts as a new run and picks
  // up the id 777.
  rig.game.pid.reset();
  rig.frame(milliseconds(800));
  rig.app.config.discord.enabled = true;
  rig.game.pid = 8;
  rig.frame(milliseconds(800));
  EXPECT_EQ(rig.game.presence_starts, (std::vector<std::string>{"555 7", "777 8"}));
  // Ends the last run so that its worker is stopped and joined; it would otherwise go on polling
  // its flag.
  rig.game.pid.reset();
  rig.frame(milliseconds(800));
}

TEST(RunningGame, ADueCaptureReopensTheMenuAndRestartPlaysLater) {
  StepRig rig;
  rig.game.pid = 5;
  rig.frame(milliseconds(800));
  // Due 350 ms from now: the frame at 100 ms leaves it pending and the one at 400 ms takes it.
  // Both fall between two 0.7 s checks, so due times are looked at on each frame.
  rig.app.game_capture_at = rig.game.now + milliseconds(350);
  rig.frame(milliseconds(100));
  EXPECT_TRUE(rig.app.game_capture_at);
  EXPECT_FALSE(rig.app.ingame_menu_open);
  rig.frame(milliseconds(300));
  EXPECT_FALSE(rig.app.game_capture_at);
  EXPECT_TRUE(rig.app.ingame_menu_open) << "the menu returns after the capture";
  EXPECT_EQ(rig.toasts_with(kCaptureFailedToast), 1u) << "no window to capture";

  rig.app.restart_play_at = rig.game.now + kRestartDelay;
  rig.frame(milliseconds(300));
  EXPECT_TRUE(rig.app.restart_play_at) << "not yet";
  // 601 ms in all since the restart was set, while 300 ms was too early. The toast below is Play's
  // own answer when it finds no engine, which makes the call visible here.
  rig.frame(milliseconds(301));
  EXPECT_FALSE(rig.app.restart_play_at);
  EXPECT_EQ(rig.toasts_with("the engine was not found"), 1u) << "Play ran once";
}

TEST(RunningGame, TheMenuBodyDrawsInlineWithoutNativeWindows) {
  StepRig rig;
  rig.game.pid = 5;
  rig.frame(milliseconds(800));
  rig.app.ingame_menu_open = true;
  rig.frame();
  rig.frame();
  const gui::AccessTree& tree = rig.host->context().tree();
  EXPECT_TRUE(tree.find(gui::Role::Button, "\u23F8 Pause"));
  EXPECT_TRUE(tree.find(gui::Role::Option, "Display"));
  // With no native window to hold the log, the flag must survive the frames; a missing window is
  // not taken for one the player closed.
  rig.app.log_view.popped_out = true;
  rig.frame();
  rig.frame();
  EXPECT_TRUE(rig.app.log_view.popped_out);
}

}  // namespace
