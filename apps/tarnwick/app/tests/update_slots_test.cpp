// The self-update as the application object and the pages drive it: the
// slots' transitions, the install's refusals, the toasts' action and the
// Updates card in every state, drawn headless and pressed through the access tree.

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qv-platform/environment.h"
#include "tarnwick/diagnostics/update_temp.h"
#include "tarnwick/gui/headless.h"
#include "tarnwick/pages/updates_card.h"
#include "tarnwick/app/app.h"
#include "tarnwick/shell/overlays.h"
#include "tarnwick/app/sections.h"
#include "tarnwick/app/update_slots.h"
#include "tarnwick/widgets/ui.h"
#include "tarnwick/shell/page_frame.h"
#include "tests/support/command_output.h"
#include "tests/support/launcher_env.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;
using tarnwick::test::LauncherEnv;
namespace fs = std::filesystem;
using gui::Role;

// The address is a local port where nothing listens, so an install started here fails at the
// download without reaching a network. The 64 letters only fill the checksum's place, as no test
// gets as far as comparing it.
const ReleaseAsset kZip{"Tarnwick-0.1.41-windows-x64.zip", "https://127.0.0.1:9/Tarnwick-0.1.41-windows-x64.zip",
                        std::string(64, 'a')};

ReleaseInfo release(std::string tag, bool asset = true, std::string page = "https://h/r", std::string notes = "N") {
  // The tag is copied, not moved, into the first member, because parse_version still reads it for
  // the last one. A tag such as "nightly" leaves the version empty.
  return {tag, std::move(notes), std::move(page), asset ? std::optional(kZip) : std::nullopt, parse_version(tag)};
}

// One launcher for one test: its own directories, a window without a screen and the application
// object. Tests set the state on app, draw a frame, then read or press what the frame left in the
// access tree.
struct Host {
  // Declared first, so it is set up before the app is constructed and torn down after it is gone.
  LauncherEnv env;
  std::unique_ptr<gui::HeadlessHost> host;
  LauncherApp app;

  Host() {
    fs::create_directories(env.launcher() / "data");
    qv::test::write_file(env.launcher() / "portable.txt", "");
    auto made = gui::HeadlessHost::create(1440, 900);
    EXPECT_TRUE(made) << made.error().text();
    host = std::move(*made);
    // poll_update_slots asks for the current GuiContext, so one must be current before a test
    // polls.
    host->context().make_current();
    app.data_dir = env.launcher() / "data";
    app.updates_in_place = true;  // the Windows launcher's road; the tests of other systems' set it back
  }
  // Draws one frame with the Updates card alone in a window as large as the display. Call it again
  // after changing the state, as the tree holds what was last drawn.
  void about() {
    host->frame([&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
      ImGui::Begin("##about", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
      updates_card(app, palette_for(app.config.theme));
      ImGui::End();
    });
  }
  void overlays() {
    host->frame([&] { draw_overlays(app); });
  }
  // Reads the tree of the last drawn frame, so a draw has to come first. Gives null when no node
  // has that role and name.
  const gui::AccessNode* find(Role role, std::string_view name) { return host->context().tree().find(role, name); }
  // A press takes two steps: the request is left on the node, and the widget answers it when it is
  // drawn again. So `draw` must be the function that draws this widget. False means it was not
  // there to press.
  bool press(Role role, std::string_view name, void (Host::*draw)()) {
    const gui::AccessNode* n = find(role, name);
    if (!n) return false;
    EXPECT_TRUE(host->context().tree().request_for(*n)) << name;
    (this->*draw)();
    return true;
  }
  // A task with no thread behind it. Its state starts unfinished and stays so until the test sets
  // the flag, which makes it a running task for as long as the test needs.
  TaskSlot running(TaskKind kind) {
    TaskSlot slot;
    slot.kind = kind;
    slot.state = std::make_shared<SharedTaskState>();
    slot.cancel = std::make_shared<std::atomic<bool>>(false);
    slot.progress = std::make_shared<std::atomic<uint64_t>>(0);
    return slot;
  }
  // Polls until the install's slot is collected.
  void collect_install() {
    // Waits at most about 30 seconds (1200 times 25 ms) and reports nothing on running out, so the
    // caller has to check the state afterwards. The poll runs inside a frame because it may ask
    // for a repaint.
    for (int i = 0; i < 1200 && app.update_install_slot; ++i) {
      host->frame([&] { poll_update_slots(app); });
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
};

TEST(UpdateSlots, TheCheckResultSetsTheStateAndTheToast) {
  struct Case {
    std::string name;
    ReleaseCheckOutcome outcome;
    std::string skipped;
    UpdateState want;
    // Empty when the outcome must stay silent, as for an up-to-date launcher, a skipped release or
    // a failed check.
    std::optional<std::string> toast;
    std::optional<ToastAction> action;
  };
  // This build is 0.1.40, so v0.1.39 and v0.1.40 are not offered, while "0.2" is, even without the
  // v. Skipping compares the tag's text and not the version: "0.1.41" does not skip "v0.1.41".
  const Case cases[] = {
      {"same", release("v0.1.40"), "", UpdateUpToDate{"v0.1.40"}, {}, {}},
      {"older", release("v0.1.39"), "", UpdateUpToDate{"v0.1.39"}, {}, {}},
      {"no digits", release("nightly"), "", UpdateUpToDate{"nightly"}, {}, {}},
      {"newer", release("v0.1.41"), "", UpdateAvailable{release("v0.1.41")}, "Tarnwick v0.1.41 is available",
       ToastAction::UpdateNow},
      {"minor", release("0.2"), "", UpdateAvailable{release("0.2")}, "Tarnwick 0.2 is available", ToastAction::UpdateNow},
      {"skipped", release("v0.1.41"), "v0.1.41", UpdateIdle{}, {}, {}},
      {"skipped without v", release("v0.1.41"), "0.1.41", UpdateAvailable{release("v0.1.41")},
       "Tarnwick v0.1.41 is available", ToastAction::UpdateNow},
      {"no asset", release("v0.1.41", false), "", UpdateAvailable{release("v0.1.41", false)},
       "Tarnwick v0.1.41 is available from its release page", std::nullopt},
      {"failed", std::unexpected(std::string("no release was found for this repository")), "",
       UpdateCheckFailed{"no release was found for this repository"}, {}, {}},
  };
  for (const Case& c : cases) {
    Host h;
    h.app.config.updates.skipped = c.skipped;
    h.app.update_state = UpdateChecking{};
    qv::SharedSlot<ReleaseCheckOutcome> slot;
    // The app's copy shares its content with `slot`, so what the test sets below arrives in the
    // app as if a worker had sent it.
    h.app.release_check_slot = slot;
    // An empty slot must change nothing: the state stays UpdateChecking and the slot is kept for
    // the next frame.
    h.host->frame([&] { EXPECT_FALSE(poll_update_slots(h.app)); });
    EXPECT_EQ(h.app.update_state, UpdateState(UpdateChecking{})) << c.name << ": nothing in the slot yet";
    EXPECT_TRUE(h.app.release_check_slot) << c.name;
    slot.set(c.outcome);
    // Still false, since a finished check, whatever it found, does not close the launcher.
    h.host->frame([&] { EXPECT_FALSE(poll_update_slots(h.app)); });
    EXPECT_EQ(h.app.update_state, c.want) << c.name;
    EXPECT_FALSE(h.app.release_check_slot) << c.name;
    ASSERT_EQ(h.app.toasts.size(), c.toast ? 1u : 0u) << c.name;
    if (c.toast) {
      EXPECT_EQ(h.app.toasts[0].text, *c.toast);
      EXPECT_EQ(h.app.toasts[0].tone, Tone::Info);
      EXPECT_EQ(h.app.toasts[0].action, c.action) << c.name;
    }
  }
}

// Plays both endings of an install through the slot, without a thread or a download. A failure
// keeps the launcher open with the reason; a success asks it to close.
TEST(UpdateSlots, InstallOutcomeAndRestart) {
  Host h;
  h.app.update_state = UpdateInstalling{};
  qv::SharedSlot<UpdateOutcome> failed;
  h.app.update_install_slot = failed;
  failed.set(std::unexpected(std::string("the download address is not https")));
  h.host->frame([&] { EXPECT_FALSE(poll_update_slots(h.app)); });
  EXPECT_EQ(h.app.update_state, UpdateState(UpdateInstallFailed{"the download address is not https"}));
  ASSERT_EQ(h.app.toasts.size(), 1u);
  EXPECT_EQ(h.app.toasts[0].text, "The update failed: the download address is not https");
  EXPECT_EQ(h.app.toasts[0].tone, Tone::Error);

  // The failure above left UpdateInstallFailed, so the installing state is put back by hand before
  // the second ending.
  h.app.update_state = UpdateInstalling{};
  qv::SharedSlot<UpdateOutcome> done;
  h.app.update_install_slot = done;
  done.set(UpdateOutcome{});
  h.host->frame([&] { EXPECT_TRUE(poll_update_slots(h.app)); });
  EXPECT_TRUE(h.app.update_installed);
  EXPECT_TRUE(h.app.close_requested);
  EXPECT_EQ(h.app.toasts.back().text, "Installing the new version: the launcher restarts");
  EXPECT_EQ(h.app.toasts.back().tone, Tone::Success);
  // Success leaves the state at UpdateInstalling on purpose of the last frames: it keeps the
  // buttons off and makes the check below refuse.
  EXPECT_EQ(h.app.update_state, UpdateState(UpdateInstalling{}));
  // A check does nothing while installing.
  start_update_check(h.app);
  EXPECT_FALSE(h.app.release_check_slot);
}

TEST(UpdateSlots, AnInstallWaitsForRunningTasksAndOneToastPressStartsOne) {
  Host h;
  h.app.update_state = UpdateAvailable{release("v0.1.41")};
  h.app.tasks.push_back(h.running(TaskKind::Engine));
  start_update_install(h.app);
  EXPECT_EQ(h.app.toasts.back().text, "Finish the current build or task before updating");
  EXPECT_EQ(h.app.toasts.back().tone, Tone::Warning);
  // The refusal leaves the offer standing, so the same install can be started once the task is
  // done.
  EXPECT_TRUE(std::holds_alternative<UpdateAvailable>(h.app.update_state));
  EXPECT_FALSE(h.app.update_install_slot);

  // Only the detect task running: the toasts' button starts the install once.
  h.app.tasks.clear();
  // Detect is the one kind that does not hold up an install, so this slot stays unfinished while
  // the install starts.
  h.app.tasks.push_back(h.running(TaskKind::Detect));
  h.app.toasts.clear();
  // The same offer twice with another action between them: one press must take away both offers
  // and leave the build's toast, or a second press could ask for the install again.
  show_action_toast(h.app, "Tarnwick v0.1.41 is available", Tone::Info, ToastAction::UpdateNow);
  show_action_toast(h.app, "Building the game: failed", Tone::Error, ToastAction::BuildAgain);
  show_action_toast(h.app, "Tarnwick v0.1.41 is available", Tone::Info, ToastAction::UpdateNow);
  h.overlays();
  ASSERT_TRUE(h.press(Role::Button, "Update now", &Host::overlays));
  EXPECT_TRUE(std::holds_alternative<UpdateInstalling>(h.app.update_state));
  ASSERT_TRUE(h.app.update_install_slot);
  std::vector<std::string> left;
  for (const Toast& t : h.app.toasts) left.push_back(t.text);
  EXPECT_EQ(left, (std::vector<std::string>{"Building the game: failed", "Downloading Tarnwick v0.1.41\u2026"}));
  // A start refused while installing.
  start_app_task(h.app, TaskKind::Engine);
  EXPECT_EQ(h.app.toasts.back().text, "The launcher is installing an update; it restarts when that finishes");
  // Nothing listens at the asset's address: the install fails and says so.
  {
    // No thread will ever finish this slot, so the test does it, under the mutex that readers of
    // the state take.
    std::lock_guard lock(h.app.tasks[0].state->mutex);
    h.app.tasks[0].state->state.finished = true;
  }
  h.collect_install();
  const auto* failed = std::get_if<UpdateInstallFailed>(&h.app.update_state);
  ASSERT_NE(failed, nullptr);
#ifdef _WIN32  // no curl.exe where the tests run under wine
  EXPECT_FALSE(failed->error.empty());
#else
  // Exit code 7 is curl's "failed to connect", which shows that the install got as far as the
  // download and stopped there.
  EXPECT_TRUE(failed->error.starts_with("the download failed: curl: (7)")) << failed->error;
#endif
}

// The toast's 420-point span placed by the area's alignment: an area narrower
// than the span grows around it, a wider one keeps its width and the text wraps there.
TEST(ToastContent, TheSpanFollowsTheAreasAlignment) {
  struct Case {
    float area;  // the area's width, from x = 300
    ui::Align align;
    float left, right;  // the content's edges
  };
  // An area of 300 starts at 300 and ends at 600. Left keeps 300 and ends at 720; Center puts 210
  // on each side of 450, so 240 to 660; Right ends at 600 and starts at 180. At 600 wide the
  // content fills the area, so the alignment makes no difference.
  const Case cases[] = {
      {300, ui::Align::Left, 300, 720},   {300, ui::Align::Center, 240, 660}, {300, ui::Align::Right, 180, 600},
      {600, ui::Align::Left, 300, 900},   {600, ui::Align::Center, 300, 900}, {600, ui::Align::Right, 300, 900},
      {420, ui::Align::Right, 300, 720},
  };
  std::string words;
  for (int i = 0; i < 200; ++i) words += "w ";  // words of one letter wrap close to the edge
  for (const Case& c : cases) {
    Host h;
    Toast t{words, Clock::now(), ToastAction::UpdateNow, Tone::Info};
    std::optional<ToastAction> clicked;
    // Kept as a lambda because it is drawn twice: once to find the button and once more to let it
    // answer the press.
    auto draw = [&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
      ImGui::Begin("##area", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
      ImGui::SetCursorScreenPos(ImVec2(300, 40));
      {
        // The column sits in a block of its own, so it is closed before ImGui::End ends the window
        // it belongs to.
        ui::Column column(c.area);
        toast_content(t, palette_for(h.app.config.theme), clicked, c.align);
      }
      ImGui::End();
    };
    h.host->frame(draw);
    const gui::AccessNode* label = h.find(Role::Label, words);
    const gui::AccessNode* button = h.find(Role::Button, "Update now");
    ASSERT_NE(label, nullptr);
    ASSERT_NE(button, nullptr);
    const std::string name = fmt::format("{} wide, align {}", c.area, int(c.align));
    EXPECT_FLOAT_EQ(label->rect.left, c.left) << name;
    EXPECT_FLOAT_EQ(button->rect.left, c.left) << name;
    EXPECT_LE(label->rect.right, c.right + 0.5f) << name;
    // Wrapped text rarely ends exactly at the edge. With one-letter words the longest line must
    // come within 20 points of it, which tells a full-width wrap from one made too narrow.
    EXPECT_GT(label->rect.right, c.right - 20) << name;
    // Pressing the button writes the slot, and nothing else happens here.
    ASSERT_TRUE(h.host->context().tree().request_for(*button));
    h.host->frame(draw);
    EXPECT_EQ(clicked, ToastAction::UpdateNow) << name;
  }
}

TEST(UpdatesCard, EveryStateShowsItsRow) {
  struct Case {
    UpdateState state;
    std::string_view label;  // the status row's label, or the Idle text's start
    bool check_enabled;
  };
  const Case cases[] = {
      {UpdateIdle{}, "The launcher checks GitHub for a newer release", true},
      {UpdateChecking{}, "Checking GitHub\u2026", false},
      {UpdateAvailable{release("v0.1.41")}, "v0.1.41 is available", true},
      {UpdateUpToDate{"v0.1.40"}, "You are on the newest release", true},
      {UpdateCheckFailed{"no release was found for this repository"}, "The update check failed", true},
      {UpdateInstallFailed{"the download address is not https"}, "The update did not finish", true},
      {UpdateInstalling{}, "Downloading the new version\u2026", false},
  };
  for (const Case& c : cases) {
    Host h;
    h.app.update_state = c.state;
    h.about();
    const gui::AccessNode* check = h.find(Role::Button, "Check for updates");
    ASSERT_NE(check, nullptr);
    // The button is off in exactly the two busy states, checking and installing; a failed check or
    // install leaves it on for another try.
    EXPECT_EQ(check->enabled, c.check_enabled) << c.label;
    bool seen = false;
    // Compares only the start of each name, because the Idle case gives just the beginning of its
    // text.
    for (const gui::AccessNode& n : h.host->context().tree().nodes())
      if (n.name.starts_with(c.label)) seen = true;
    EXPECT_TRUE(seen) << c.label;
    EXPECT_NE(h.find(Role::Label, "0.1.40"), nullptr) << "This build";
    EXPECT_EQ(h.find(Role::Button, "Restore the previous launcher"), nullptr) << "no .old beside the launcher";
  }
}

TEST(UpdatesCard, AvailableOffersTheInstallAndTheSkip) {
  Host h;
  // A release without a download, page or notes, so each part of the card that depends on one of
  // them has to show its fallback.
  h.app.update_state = UpdateAvailable{release("v0.1.41", false, "", "")};
  h.about();
  const gui::AccessNode* install = h.find(Role::Button, "Download and install");
  ASSERT_NE(install, nullptr);
  // The button is drawn but disabled, with the reason beside it, rather than left out.
  EXPECT_FALSE(install->enabled);
  EXPECT_NE(h.find(Role::Label, "That release has no Windows download; use the release page."), nullptr);
  EXPECT_EQ(h.find(Role::Link, "Release notes"), nullptr);
  EXPECT_NE(h.find(Role::Link, "All releases"), nullptr);

  h.app.update_state = UpdateAvailable{release("v0.1.41")};
  h.about();
  EXPECT_TRUE(h.find(Role::Button, "Download and install")->enabled);
  EXPECT_NE(h.find(Role::Link, "Release notes"), nullptr);
  EXPECT_EQ(h.find(Role::Label, "That release has no Windows download; use the release page."), nullptr);
  ASSERT_TRUE(h.press(Role::Button, "Skip this version", &Host::about));
  EXPECT_EQ(h.app.config.updates.skipped, "v0.1.41");
  EXPECT_EQ(h.app.update_state, UpdateState(UpdateIdle{}));
  EXPECT_EQ(h.app.toasts.back().text, "Skipped v0.1.41; undo it above");
  // The press changed the state after the card had begun its frame, so another frame is needed to
  // see the skipped row.
  h.about();
  EXPECT_NE(h.find(Role::Label, "v0.1.41 is skipped."), nullptr);
  ASSERT_TRUE(h.press(Role::Button, "Stop skipping it", &Host::about));
  EXPECT_EQ(h.app.config.updates.skipped, "");
  // Taking the skip back starts a new check at once, since skipping had dropped the release and
  // left nothing to offer.
  EXPECT_TRUE(std::holds_alternative<UpdateChecking>(h.app.update_state));
  h.about();
  EXPECT_FALSE(h.find(Role::Button, "Stop skipping it"));
  EXPECT_FALSE(h.find(Role::Button, "Check for updates")->enabled);
  // The check asks a port where nothing listens.
  for (int i = 0; i < 1200 && h.app.release_check_slot; ++i) {
    h.host->frame([&] { poll_update_slots(h.app); });
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(std::holds_alternative<UpdateCheckFailed>(h.app.update_state));
}

TEST(UpdatesCard, AReleaseWithoutItsChecksumIsNotOffered) {
  Host h;
  ReleaseInfo bare = release("v0.1.41", false);
  // Set together with an empty asset, which alone would give the "no Windows download" text. The
  // checksum reason must win, and only one of the two may be shown.
  bare.undigested = true;
  h.app.update_state = UpdateAvailable{bare};
  h.about();
  ASSERT_NE(h.find(Role::Button, "Download and install"), nullptr);
  EXPECT_FALSE(h.find(Role::Button, "Download and install")->enabled);
  EXPECT_NE(h.find(Role::Label, "This release publishes no checksum for its download, so it is not installed in "
                                "place; use the release page."),
            nullptr);
  EXPECT_EQ(h.find(Role::Label, "That release has no Windows download; use the release page."), nullptr);
}

// A launcher that does not replace itself (every system but Windows): the
// release page in every place an install would be, and no install at all.
TEST(UpdateSlots, ALauncherThatDoesNotUpdateInPlaceOffersTheReleasePage) {
  Host h;
  h.app.updates_in_place = false;
  h.app.update_state = UpdateChecking{};
  qv::SharedSlot<ReleaseCheckOutcome> slot;
  h.app.release_check_slot = slot;
  // This release does carry a download, so the missing install can only come from updates_in_place
  // being false.
  slot.set(release("v0.1.41"));
  h.host->frame([&] { poll_update_slots(h.app); });
  EXPECT_EQ(h.app.update_state, UpdateState(UpdateAvailable{release("v0.1.41")}));
  ASSERT_EQ(h.app.toasts.size(), 1u);
  EXPECT_EQ(h.app.toasts[0].text, "Tarnwick v0.1.41 is available from its release page");
  EXPECT_EQ(h.app.toasts[0].action, std::nullopt);

  const std::string_view why =
      "Tarnwick replaces itself only on Windows; on this system, get the new version from the release page.";
  h.about();
  EXPECT_EQ(h.find(Role::Button, "Download and install"), nullptr);
  const gui::AccessNode* page = h.find(Role::Button, "Open the release page");
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(page->enabled);
  EXPECT_NE(h.find(Role::Label, why), nullptr);
  EXPECT_NE(h.find(Role::Button, "Skip this version"), nullptr);

  // A press that still reaches the install (an action toast from before) is refused with the reason.
  start_update_install(h.app);
  EXPECT_EQ(h.app.update_state, UpdateState(UpdateAvailable{release("v0.1.41")}));
  EXPECT_FALSE(h.app.update_install_slot);
  EXPECT_EQ(h.app.toasts.back().text, why);
  EXPECT_EQ(h.app.toasts.back().tone, Tone::Warning);
}

TEST(UpdatesCard, NotesAreaHeight) {
  // A height of 1000 gives 220, or 22 percent. The same share would be 176 for 800 and 440 for
  // 2000, so these two values check the floor of 180 and the ceiling of 420.
  EXPECT_EQ(release_notes_height(800), 180.0f);
  EXPECT_EQ(release_notes_height(1000), 220.0f);
  EXPECT_EQ(release_notes_height(2000), 420.0f);
}

TEST(UpdatesCard, RestoreThePreviousLauncher) {
  QV_NEEDS_POSIX_TOOLS();  // the previous launcher here is a shell script
  Host h;
  // Nothing lies beside the launcher yet, so this must fail with a message and leave
  // update_installed unset, or the next poll would close the launcher.
  restore_previous_launcher(h.app);
  EXPECT_EQ(h.app.toasts.back().text, "there is no previous version to go back to");
  EXPECT_FALSE(h.app.update_installed);

  const fs::path launcher = h.env.launcher() / "tarnwick.exe";
  const fs::path marker = h.env.root() / "previous-ran";
  qv::test::write_file(launcher, "current");
  // The old launcher is a script that leaves a marker file when it runs, so the test can see that
  // it was started and not merely copied.
  qv::test::write_file(h.env.launcher() / "tarnwick.exe.old", fmt::format("#!/bin/sh\necho ran > '{}'\n", marker.string()));
  fs::permissions(h.env.launcher() / "tarnwick.exe.old", fs::perms::owner_all);
  h.about();
  const gui::AccessNode* restore = h.find(Role::Button, "Restore the previous launcher");
  ASSERT_NE(restore, nullptr);
  EXPECT_TRUE(restore->enabled);
  ASSERT_TRUE(h.press(Role::Button, "Restore the previous launcher", &Host::about));
  EXPECT_TRUE(h.app.update_installed);
  // The script puts the copy in place and starts it.
  for (int i = 0; i < 600 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_TRUE(fs::exists(marker));
  // The launcher held "current" before; the script's first nine characters show that the old
  // version now stands in its place.
  EXPECT_EQ(qv::test::read_file_text(launcher).substr(0, 9), "#!/bin/sh");
}

}  // namespace
