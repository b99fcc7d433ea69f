// Every page and overlay of the launcher drawn headless, in both interface
// modes and in the states that repeat widgets (several save profiles, mods,
// cheat files, feed rows with a file list open, both rebuild prompts, running
// tasks, toasts), with no two actionable widgets of one frame under one
// toolkit id: such a pair is a button the player clicks to no effect.

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "apps/tarnwick/pages/tests/requirement_checks.h"
#include "qv-core/bytes.h"
#include "tarnwick/cheats/enabled.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/gui/headless.h"
#include "tarnwick/gui/second_window.h"
#include "tarnwick/mods/hook_sites.h"
#include "tarnwick/mods/mods.h"
#include "tarnwick/pages/ingame.h"
#include "tarnwick/app/app.h"
#include "tarnwick/shell/game_window.h"
#include "tarnwick/toolchain/deps.h"
#include "tarnwick/widgets/buttons.h"
#include "tests/support/env_vars.h"
#include "tests/support/launcher_env.h"
#include "tests/support/nso_writer.h"
#include "tarnwick/saves/tests/slot_fixture.h"
#include "tarnwick/shell/shell.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;
using gui::Role;
using qv::test::write_file;

constexpr std::string_view kPatchesPrompt =
    "ExeFS patches changed since the last build: build the game again, or Play stays unavailable.";
constexpr std::string_view kSitesPrompt =
    "Code mods bring hook sites the built game does not have yet: build the game again, or their code will not run.";

std::string ips(uint32_t offset, std::string_view data) {
  std::string out = "PATCH";
  out += char(offset >> 16);
  out += char(offset >> 8);
  out += char(offset);
  out += char(data.size() >> 8);
  out += char(data.size());
  return out + std::string(data) + "EOF";
}

struct Sweep {
  test::LauncherEnv env;
  qv::test::EnvVars vars;
  std::unique_ptr<gui::HeadlessHost> host;
  std::optional<LauncherApp> app;
  std::string where;                // the state being drawn
  std::vector<std::string> found;   // every clash seen, with its state
  std::set<std::string> seen;
  std::function<void()> extra;      // drawn after the frame: a second window, a deliberate clash

  Sweep() {
    fs::create_directories(env.launcher() / "data");
    std::ofstream(env.launcher() / "portable.txt");
    auto made = gui::HeadlessHost::create(1440, 2600);
    EXPECT_TRUE(made) << made.error().text();
    host = std::move(*made);
    host->context().make_current();
    // Two tools missing: the Requirements page and the guide list them with their Install buttons.
    set_dependency_checker([] { return test::checks_for(test::PageState::SharedCommand); });
    engine_with_code_mod();
    app.emplace(app_new({"tarnwick"}));
    wait_for_tasks();
    app->toasts.clear();
    fill();
  }
  ~Sweep() {
    finish_tasks();
    set_dependency_checker({});
  }

  fs::path data() const { return env.launcher() / "data"; }
  fs::path mods() const { return data() / "play" / "mods"; }

  // An engine folder whose built game lacks a code mod's hook site, and an
  // ExeFS patch that would change main: both rebuild prompts of the Mods page.
  void engine_with_code_mod() {
    const fs::path engine = env.root() / "engine";
    qv::test::NsoContents c;
    c.text.bytes.assign(0x100, 0);
    c.text.memory_offset = 0x1000;
    for (size_t i = 0; i < 8; ++i) c.module_id[i] = uint8_t(0xA0 + i);
    qv::Bytes main = qv::test::write_nso(c);
    qv::store_le<uint32_t>(main.data() + 0x18, 0x4000);
    write_file(engine / "game" / "dump" / "exefs" / "main", main);
    write_file(base_sites_path(engine), "# base\ninline 0x7100001000\n");
    write_file(built_game_exe_path(engine).parent_path() / "ravk.sites", "# base\ninline 0x7100001000\n");
    vars.set("QV_ENGINE", engine.string());
    write_file(mods() / "Code" / "exefs" / "mod.dll", "dll");
    write_file(mods() / "Code" / "exefs" / "mod.sites", "@nsobid A0A1A2A3A4A5A6A7\ninline 0x7100002000\n");
    write_file(mods() / "Patch" / "exefs" / "A0A1A2A3A4A5A6A70000000000000000.ips",
               ips(0x100, "ab"));
    for (const char* name : {"Alpha", "Beta"}) write_file(mods() / name / "romfs" / "data" / "x.bin", name);
  }

  // The repeating states on disk and in the application object.
  void fill() {
    for (const char* name : {"Main", "Second", "Third"})
      write_file(data() / "save" / "profiles" / name / "000" / "Auto", test::slot_bytes(qv::Bytes(400, 1)));
    const fs::path cheats = *cheats_folder();
    write_file(cheats / "A.txt", "[code]\n04000000 00000014 00000004\n[other]\n04000000 00000018 00000008\n");
    write_file(cheats / "b.txt", "[code]\n04000000 00000020 00000002\n");
    ModsPageState& m = app->mods_view;
    m.feed = {{"Mod", "Blue", "ann", "1.0", "https://x/mods/42", 42, 7},
              {"Mod", "Red", "bo", "", "https://x/mods/43", 43, 0},
              {"Mod", "Green", "cy", "", "https://x/mods/44", 44, 0}};
    m.pending_files = ModDetails{"Mod", "Blue", "", "", "", 42, 0,
                                 {{"a.zip", "", "", 1234567}, {"b.zip", "", "first", 999}, {"c.zip", "", "", 0}}};
    for (int i = 0; i < 20; ++i) log_activity(*app, fmt::format("line {}", i), Tone::Plain);
  }

  // Two tasks with steps in every state, toasts with and without buttons, the activity panel pinned.
  void busy() {
    add_task(TaskKind::Decode);
    add_task(TaskKind::Engine);
    show_toast(*app, "Plain news", Tone::Info);
    show_action_toast(*app, "The build stopped", Tone::Error, ToastAction::BuildAgain);
    show_action_toast(*app, "It stopped again", Tone::Error, ToastAction::BuildAgain);
    show_action_toast(*app, "A release is out", Tone::Info, ToastAction::UpdateNow);
    app->activity_pinned = true;
  }

  void add_task(TaskKind kind) {
    TaskSlot slot;
    slot.kind = kind;
    slot.started = Clock::now();
    slot.state = std::make_shared<SharedTaskState>();
    slot.cancel = std::make_shared<std::atomic<bool>>(false);
    slot.progress = std::make_shared<std::atomic<uint64_t>>(0);
    for (StepState s : {StepState::Done, StepState::Active, StepState::Failed, StepState::Pending})
    {
      TaskStep step;
      step.detail = "detail";
      step.label = "step";
      step.state = s;
      slot.state->state.steps.push_back(std::move(step));
    }
    app->tasks.push_back(std::move(slot));
  }
  void wait_for_tasks() {
    for (auto& slot : app->tasks)
      for (int i = 0; i < 5000; ++i) {
        {
          std::lock_guard lock(slot.state->mutex);
          if (slot.state->state.finished) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
  }
  void finish_tasks() {
    for (auto& s : app->tasks) {
      std::lock_guard lock(s.state->mutex);
      s.state->state.finished = true;
    }
  }

  // Draws the state `name` for a few frames (the modals size themselves from
  // the frame before) and keeps what clashed.
  void draw(const std::string& name, int frames = 3) {
    where = name;
    SCOPED_TRACE(name);
    for (int i = 0; i < frames; ++i) {
      host->frame([&] {
        app_update(*app);
        if (extra) extra();
      });
      for (const gui::IdClash& c : host->context().tree().clashes()) {
        std::string d = gui::describe(c);
        if (seen.insert(d).second) found.push_back(fmt::format("{}: {}", name, d));
      }
    }
  }
  bool shows(Role role, std::string_view name) const { return host->context().tree().find(role, name) != nullptr; }

  // Every page in both modes, idle (the buttons a task disables are live)
  // and busy, then every overlay over the Overview.
  void all_states() {
    for (const char* load : {"idle", "busy"}) {
      if (std::string_view(load) == "busy") busy();
      for (InterfaceMode mode : {InterfaceMode::Standard, InterfaceMode::Advanced}) {
        app->config.interface_mode = mode;
        const std::string m = mode == InterfaceMode::Standard ? "standard" : "advanced";
        for (uint8_t page = 0; page < kPageCount; ++page) {
          app->page = Page(page);
          draw(fmt::format("{}, {}, {}", load, m, page_title(Page(page))));
        }
      }
    }
    app->page = Page::Overview;
    for (uint8_t kind = 0; kind <= uint8_t(OverviewPopup::SetupGuide); ++kind) {
      app->overview_popup = OverviewPopup(kind);
      draw(fmt::format("overview popup {}", kind));
    }
    app->overview_popup.reset();
    for (ConfirmAction a : {ConfirmAction::StopTask, ConfirmAction::ResetControls, ConfirmAction::ResetGraphics,
                            ConfirmAction::RestoreLowMemory}) {
      app->pending_confirm = PendingConfirm{a, TaskKind::Engine};
      draw(fmt::format("confirm {}", int(a)));
    }
    app->pending_confirm.reset();
    app->config.onboarding = {};
    app->config.onboarding.introduced = true;
    for (uint8_t step = 0; step < 4; ++step) {
      app->config.onboarding.step = step;
      draw(fmt::format("first-run guide step {}", step));
    }
    app->config.onboarding.dismissed = true;
    app->page = Page::Saves;
    app->saves_view.create_form = CreateProfileForm{};
    draw("create profile");
    app->saves_view.create_form.reset();
    app->saves_view.rename_form = RenameProfileForm{"Main", "Main", std::nullopt};
    draw("rename profile");
    app->saves_view.rename_form.reset();
    app->saves_view.delete_request = "Second";
    draw("delete profile");
    app->saves_view.delete_request.reset();
    // Manage saves: a row per slot, each with its Backup, Export and Remove.
    write_file(data() / "save" / "profiles" / "Main" / "000" / "Manual", test::slot_bytes(qv::Bytes(400, 2)));
    write_file(data() / "save" / "profiles" / "Main" / "001" / "Auto", test::slot_bytes(qv::Bytes(400, 3)));
    ManageSavesState manage;
    manage.profile = "Main";
    app->manage_saves = std::move(manage);
    draw("manage saves");
    app->manage_saves.reset();
    app->page = Page::Overview;
    for (uint8_t tab = 0; tab < kOverlayTabLabels.size(); ++tab) {
      app->overlay_tab = tab;
      extra = [this] {
        gui::show_second_window({"tarnwick-ingame-menu", "menu", 560, 680, true, {},
                                 [this](bool close) { ingame_menu_window(*app, close); }});
      };
      draw(fmt::format("in-game menu {}", kOverlayTabLabels[tab]));
    }
    extra = {};
    app->log_view.popped_out = true;
    draw("popped-out game log");
    app->log_view.popped_out = false;
    draw("the second windows closed");  // none is left open for the tests after
  }
};

TEST(IdSweep, NoTwoWidgetsOfAFrameShareAnId) {
  Sweep s;
  s.all_states();
  EXPECT_TRUE(s.found.empty()) << s.found.size() << " clashes:\n" << fmt::format("{}", fmt::join(s.found, "\n"));
}

TEST(IdSweep, TheRepeatingStatesAreOnScreen) {
  Sweep s;
  s.app->page = Page::Mods;
  s.draw("mods");
  EXPECT_TRUE(s.shows(Role::Label, kPatchesPrompt));
  EXPECT_TRUE(s.shows(Role::Label, kSitesPrompt));
  EXPECT_TRUE(s.shows(Role::Card, "Files of Blue"));
  s.app->page = Page::Cheats;
  s.draw("cheats");
  s.app->page = Page::Saves;
  s.draw("saves");
  std::string cards;
  int profiles = 0;
  for (const gui::AccessNode& n : s.host->context().tree().nodes())
    if (n.role == Role::Card) {
      cards += n.name + "; ";
      profiles += n.value == "centre" || n.value == "side";
    }
  EXPECT_GE(profiles, 3) << cards;  // two profiles and the card that creates one, at the least
}

TEST(IdSweep, ADeliberateClashFailsNamingBoth) {
  Sweep s;
  s.extra = [] {
    ImGui::Begin("##deliberate");
    action_button(palette_for(Theme::Velkin), "Open folder", true, false);
    action_button(palette_for(Theme::Velkin), "Open folder", true, false);
    ImGui::End();
  };
  EXPECT_NONFATAL_FAILURE(s.draw("deliberate", 1), "button \"Open folder\" at");
  ASSERT_EQ(s.found.size(), 1u);
  EXPECT_NE(s.found[0].find("and button \"Open folder\" at"), std::string::npos) << s.found[0];
}

}  // namespace
