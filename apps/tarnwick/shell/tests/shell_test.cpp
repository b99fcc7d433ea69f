// The application object through headless frames: start-up, task results,
// notices, the settings autosave, themes, shortcuts and the tour.

#include <cstring>
#include <thread>

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "tarnwick/gui/headless.h"
#include "tarnwick/settings/settings_file.h"
#include "tarnwick/app/app.h"
#include "tarnwick/shell/page_frame.h"
#include "tarnwick/shell/theme.h"
#include "tarnwick/toolchain/deps.h"
#include "tarnwick/widgets/ui.h"
#include "tarnwick/shell/shell.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
using tarnwick::test::LauncherEnv;
using qv::test::read_file_text;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A portable launcher in a temporary folder with a headless screen.
struct Shell {
  LauncherEnv env;
  std::unique_ptr<gui::HeadlessHost> host;
  std::optional<LauncherApp> app;

  Shell() {
    fs::create_directories(data());
    std::ofstream(env.launcher() / "portable.txt");
    auto h = gui::HeadlessHost::create(1440, 900);
    EXPECT_TRUE(h) << h.error().text();
    host = std::move(*h);
    host->context().make_current();
    // The start-up re-check answers at once instead of probing this PC.
    set_dependency_checker([] { return std::vector<DependencyCheck>{}; });
  }
  ~Shell() {
    // Leave no task of ours running into the next test's bodies.
    if (app) wait_for_tasks();
  }
  fs::path data() const { return env.launcher() / "data"; }
  LauncherApp& start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), "tarnwick");
    app.emplace(app_new(args));
    return *app;
  }
  void frame() {
    host->frame([&] { app_update(*app); });
  }
  void wait_for_tasks() {
    for (auto& slot : app->tasks)
      for (;;) {
        {
          std::lock_guard lock(slot.state->mutex);
          if (slot.state->state.finished) break;
        }
        std::this_thread::sleep_for(milliseconds(1));
      }
  }
  // Frames until every task has been harvested.
  void settle() {
    wait_for_tasks();
    frame();
  }
  std::vector<const Toast*> toasts(Tone tone) const {
    std::vector<const Toast*> out;
    for (const auto& t : app->toasts)
      if (t.tone == tone) out.push_back(&t);
    return out;
  }
};

TEST(Activity, TimesAreUtcTimeOfDay) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "00:00:00 UTC"},      {-1, "00:00:00 UTC"},           {86399, "23:59:59 UTC"},
      {86400, "00:00:00 UTC"},  {86400 * 365 + 25509, "07:05:09 UTC"},
  };
  for (auto [secs, text] : cases) EXPECT_EQ(activity_time_of(secs), text) << secs;
}

TEST(Activity, KeepsTheNewest200) {
  std::vector<ActivityEntry> list;
  for (int i = 0; i < 201; ++i) append_activity(list, fmt::format("line {}", i), Tone::Info);
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(list.front().text, "line 1");
  EXPECT_EQ(list.back().text, "line 200");
  EXPECT_EQ(list.back().time.size(), 12u);
  EXPECT_EQ(list.back().time.substr(8), " UTC");
  // The crash report keeps the last 40 bare texts.
  auto recent = recent_activity();
  ASSERT_EQ(recent.size(), kRecentActivityLimit);
  EXPECT_EQ(recent.back(), "line 200");
}

TEST(Messages, ToastsAndNotices) {
  Shell s;
  LauncherApp& app = s.start();
  s.settle();
  app.activity.clear();
  app.toasts.clear();

  show_toast(app, "", Tone::Warning);  // an empty text is shown like any other
  show_action_toast(app, "Tarnwick 0.2.0 is available", Tone::Info, ToastAction::UpdateNow);
  ASSERT_EQ(app.activity.size(), 1u);
  ASSERT_EQ(app.toasts.size(), 2u);
  EXPECT_GT(app.toasts[0].expires_at, Clock::now() + std::chrono::milliseconds(4900));
  EXPECT_LE(app.toasts[0].expires_at, Clock::now() + kToastLife);
  EXPECT_GT(app.toasts[1].expires_at, Clock::now() + std::chrono::seconds(59));

  std::thread poster([] {
    post_game_notice("a", true);
    post_game_notice("b", false);
    post_game_notice("c", true);
  });
  poster.join();
  s.frame();
  std::vector<std::pair<std::string, Tone>> seen;
  for (auto& e : app.activity) seen.emplace_back(e.text, e.tone);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, Tone>>{
                      {"", Tone::Warning}, {"a", Tone::Success}, {"b", Tone::Error}, {"c", Tone::Success}}));

  // Expired toasts leave the list in the next frame.
  for (auto& t : app.toasts) t.expires_at = Clock::now();
  s.frame();
  EXPECT_TRUE(app.toasts.empty());
}

TEST(StartUp, SettingsFileCases) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no config.json
    InterfaceMode mode;
    bool bad;
  };
  const Case cases[] = {
      {"none", std::nullopt, InterfaceMode::Standard, false},
      {"older file without the key", R"({"theme": "ember"})", InterfaceMode::Advanced, false},
      {"names standard", R"({"interface_mode": "standard"})", InterfaceMode::Standard, false},
      {"syntax error", R"({"theme": )", InterfaceMode::Standard, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell s;
    if (c.file) std::ofstream(s.data() / "config.json") << *c.file;
    LauncherApp& app = s.start();
    EXPECT_EQ(app.config.interface_mode, c.mode);
    EXPECT_TRUE(app.config.onboarding.introduced);
    EXPECT_EQ(fs::exists(s.data() / "config.json.bad"), c.bad);
    auto warnings = s.toasts(Tone::Warning);
    if (c.bad) {
      EXPECT_FALSE(fs::exists(s.data() / "config.json"));
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_TRUE(warnings[0]->text.starts_with("config.json could not be read (")) << warnings[0]->text;
      EXPECT_TRUE(warnings[0]->text.ends_with("); it was kept as config.json.bad")) << warnings[0]->text;
      EXPECT_EQ(app.config.theme, Theme::Velkin);
    } else {
      EXPECT_TRUE(warnings.empty());
    }
    ASSERT_FALSE(app.activity.empty());
    EXPECT_EQ(app.activity.back().text, "Launcher started");
    s.settle();
  }
}

TEST(StartUp, UpdateFailureIsShownOnceAndDeleted) {
  for (auto [text, toasts] : {std::pair{"  \n", 0}, std::pair{"The update could not replace Tarnwick.exe\n", 1}}) {
    Shell s;
    std::ofstream(s.data() / "update-failed.txt") << text;
    s.start();
    EXPECT_FALSE(fs::exists(s.data() / "update-failed.txt"));
    auto errors = s.toasts(Tone::Error);
    ASSERT_EQ(errors.size(), size_t(toasts));
    if (toasts) {
      EXPECT_EQ(errors[0]->text, "The update could not replace Tarnwick.exe");
    }
    s.settle();
  }
}

TEST(StartUp, WindowSwitches) {
  struct Case {
    std::vector<std::string> args;
    Page page;
    InterfaceMode mode;
    bool screenshot;
  };
  const Case cases[] = {
      {{"--page", "game-setup"}, Page::GameSetup, InterfaceMode::Standard, false},
      {{"--page", "GAME-log"}, Page::GameLog, InterfaceMode::Advanced, false},
      {{"--page", "diagnostics"}, Page::Diagnostics, InterfaceMode::Advanced, false},
      {{"--page", "nowhere"}, Page::Overview, InterfaceMode::Standard, false},
      {{"--page"}, Page::Overview, InterfaceMode::Standard, false},
      {{"--screenshot", "a.png", "--screenshot"}, Page::Overview, InterfaceMode::Standard, false},
      {{"--screenshot", "--page", "audio"}, Page::Audio, InterfaceMode::Standard, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    Shell s;
    LauncherApp& app = s.start(c.args);
    EXPECT_EQ(app.page, c.page);
    EXPECT_EQ(app.config.interface_mode, c.mode);
    EXPECT_EQ(app.screenshot.has_value(), c.screenshot);
    s.settle();
  }
}

// Task bodies of the test: the kind fails with a text of its own.
struct FailingBodies {
  explicit FailingBodies(std::initializer_list<TaskKind> kinds) : kinds_(kinds) {
    for (TaskKind k : kinds_)
      set_task_body(k, [k](const TaskHost&) -> TaskBody {
        return [k](TaskCtx ctx) { finish_task(*ctx.state, *ctx.log, fmt::format("{} broke", task_log_name(k))); };
      });
  }
  ~FailingBodies() {
    for (TaskKind k : kinds_) set_task_body(k, {});
  }
  std::vector<TaskKind> kinds_;
};

TEST(Frame, FailedTasksBecomeToasts) {
  FailingBodies bodies{TaskKind::Detect, TaskKind::Engine, TaskKind::Repair};
  Shell s;
  LauncherApp& app = s.start();
  s.settle();
  app.play_after_repair = true;
  app.game_report.exefs = s.env.root() / "exefs";  // what the two kinds need to start
  app.game_report.romfs = s.env.root() / "romfs";
  start_app_task(app, TaskKind::Engine);
  start_app_task(app, TaskKind::Repair);
  s.settle();
  EXPECT_TRUE(app.tasks.empty());
  EXPECT_FALSE(app.play_after_repair);
  ASSERT_TRUE(app.last_task_log);

  // Detect and Repair: plain Error toasts with their logs; Engine: the 60 s rebuild toast.
  std::vector<std::string> texts;
  for (const auto& t : app.toasts) texts.push_back(t.text);
  ASSERT_EQ(app.toasts.size(), 3u);
  EXPECT_TRUE(texts[0].starts_with("Checking game data: detect broke [log: ")) << texts[0];
  const Toast& engine = app.toasts[1];
  EXPECT_TRUE(engine.text.starts_with("Building the game: engine broke [log: ")) << engine.text;
  EXPECT_TRUE(engine.text.ends_with(".log]")) << engine.text;
  EXPECT_EQ(engine.action, ToastAction::BuildAgain);
  EXPECT_EQ(engine.tone, Tone::Error);
  EXPECT_GT(engine.expires_at, Clock::now() + std::chrono::seconds(59));
  EXPECT_TRUE(texts[2].starts_with("Checking the game folder: repair broke [log: ")) << texts[2];
  EXPECT_EQ(app.toasts[2].action, std::nullopt);
  // The action toast wrote no activity line; the other two did.
  size_t lines = 0;
  for (const auto& e : app.activity) lines += e.text.find(" broke [log: ") != std::string::npos;
  EXPECT_EQ(lines, 2u);
  EXPECT_EQ(app.last_task_lines, std::vector<std::string>{"failed: repair broke"});
}

TEST(Frame, SettingsAreSavedWithinTheAutosaveInterval) {
  FailingBodies bodies{TaskKind::Detect};
  Shell s;
  LauncherApp& app = s.start();
  s.settle();
  const fs::path file = s.data() / "config.json";
  ASSERT_FALSE(fs::exists(file));  // start-up writes nothing

  // A theme change: saved once 0.4 s have passed, and no new detect run.
  app.config.theme = Theme::Frost;
  settings_autosave(app, app.last_autosave_check + milliseconds(399));
  EXPECT_FALSE(fs::exists(file));
  settings_autosave(app, app.last_autosave_check + milliseconds(400));
  ASSERT_TRUE(fs::exists(file));
  EXPECT_NE(read_file_text(file).find("\"theme\": \"frost\""), std::string::npos);
  EXPECT_TRUE(app.tasks.empty());

  // A game path change saves and starts detect again.
  app.config.paths.game_root = "/games/harrowmere.nsp";
  settings_autosave(app, app.last_autosave_check + milliseconds(400));
  EXPECT_NE(read_file_text(file).find("harrowmere.nsp"), std::string::npos);
  ASSERT_EQ(app.tasks.size(), 1u);
  EXPECT_EQ(app.tasks[0].kind, TaskKind::Detect);
  s.settle();

  // No temporary left beside the file.
  for (const auto& e : fs::directory_iterator(s.data()))
    EXPECT_FALSE(e.path().filename().string().starts_with("config.json.tmp")) << e.path();

  // A save that fails is shown once, not every 0.4 s.
  fs::remove(file);
  fs::create_directories(file);  // a folder where the file goes
  app.toasts.clear();
  app.config.theme = Theme::Ember;
  settings_autosave(app, app.last_autosave_check + milliseconds(400));
  settings_autosave(app, app.last_autosave_check + milliseconds(400));
  ASSERT_EQ(app.toasts.size(), 1u);
  EXPECT_TRUE(app.toasts[0].text.starts_with("Settings could not be saved: ")) << app.toasts[0].text;
}

TEST(Frame, UnattendedModesSaveNothing) {
  FailingBodies bodies{TaskKind::Detect};
  for (auto mode : {"--tour", "--screenshot"}) {
    SCOPED_TRACE(mode);
    Shell s;
    const std::string before = R"({"theme": "ember", "interface_mode": "standard"})";
    std::ofstream(s.data() / "config.json") << before;
    LauncherApp& app = s.start({mode, "shot.png"});
    s.settle();
    app.config.theme = Theme::Arcade;
    settings_autosave(app, app.last_autosave_check + std::chrono::seconds(1));
    app_on_exit(app);
    EXPECT_EQ(read_file_text(s.data() / "config.json"), before);
  }
}

TEST(Frame, TourWalksPagesAndThemesThenCloses) {
  FailingBodies bodies{TaskKind::Detect};
  Shell s;
  LauncherApp& app = s.start({"--tour"});
  EXPECT_EQ(app.config.interface_mode, InterfaceMode::Advanced);
  const auto t0 = *app.tour_started;
  struct Step {
    float at;
    Page page;
    Theme theme;
    bool closing;
  };
  const Step steps[] = {
      {0.0f, Page::Overview, Theme::Velkin, false},  {3.6f, Page::Saves, Theme::Velkin, false},
      {17.6f, Page::GameLog, Theme::Velkin, false},  {22.1f, Page::Appearance, Theme::Arcade, false},
      {23.6f, Page::Appearance, Theme::Bw, false},   {28.9f, Page::About, Theme::Velkin, false},
      {29.0f, Page::About, Theme::Velkin, true},
  };
  for (const auto& st : steps) {
    advance_tour(app, t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<float>(st.at)));
    EXPECT_EQ(app.page, st.page) << st.at;
    EXPECT_EQ(app.config.theme, st.theme) << st.at;
    EXPECT_EQ(app.close_requested, st.closing) << st.at;
  }
  EXPECT_EQ(app.tour_stage, 13);

  // One late frame performs every stage in order.
  Shell late;
  LauncherApp& b = late.start({"--tour"});
  advance_tour(b, *b.tour_started + std::chrono::seconds(40));
  EXPECT_EQ(b.tour_stage, 13);
  EXPECT_EQ(b.page, Page::About);
  EXPECT_TRUE(b.close_requested);
}

TEST(Frame, ScreenshotModeClearsToastsThenAsksForThePicture) {
  FailingBodies bodies{TaskKind::Detect};
  Shell s;
  LauncherApp& app = s.start({"--screenshot", (s.env.root() / "shot.png").string()});
  s.settle();
  ASSERT_FALSE(app.toasts.empty());
  for (int i = 0; i < 88; ++i) s.frame();  // the 89th frame of the run
  EXPECT_TRUE(app.toasts.empty());
  EXPECT_FALSE(app.capture_requested);
  s.frame();
  EXPECT_TRUE(app.capture_requested);

  gui::Image img{2, 1, std::vector<uint8_t>(8, 255)};
  app_deliver_screenshot(app, img);
  EXPECT_TRUE(app.close_requested);
  EXPECT_TRUE(fs::exists(s.env.root() / "shot.png"));
  EXPECT_EQ(app.exit_code, 0);
}

TEST(Frame, AScreenshotThatCannotBeMadeEndsTheProcessWithCodeOne) {
  Shell s;
  const fs::path shot = s.env.root() / "shot.png";
  struct Case {
    const char* what;
    fs::path target;
    qv::Result<gui::Image> picture;
  };
  const Case cases[] = {
      {"unwritable path", s.env.root() / "missing-folder" / "shot.png", gui::Image{2, 1, std::vector<uint8_t>(8, 255)}},
      {"short pixel buffer", shot, gui::Image{2, 2, std::vector<uint8_t>(8, 255)}},
      {"capture failure", shot, qv::fail("the window could not be read back")},
  };
  for (const auto& c : cases) {
    LauncherApp& app = s.start({"--screenshot", c.target.string()});
    app_deliver_screenshot(app, c.picture);
    EXPECT_TRUE(app.close_requested) << c.what;
    EXPECT_EQ(app.exit_code, 1) << c.what;
    EXPECT_FALSE(fs::exists(c.target)) << c.what;
  }
}

bool same_style(const ImGuiStyle& a, const ImGuiStyle& b) {
  return std::memcmp(a.Colors, b.Colors, sizeof a.Colors) == 0 && a.FrameRounding == b.FrameRounding &&
         a.WindowRounding == b.WindowRounding && a.ItemSpacing.x == b.ItemSpacing.x &&
         a.FramePadding.y == b.FramePadding.y;
}

TEST(Themes, ChangingTheThemeRestylesTheNextFrame) {
  FailingBodies bodies{TaskKind::Detect};
  Shell s;
  LauncherApp& app = s.start();
  s.settle();
  EXPECT_TRUE(same_style(ImGui::GetStyle(), themed_style(Theme::Velkin)));
  app.config.theme = Theme::Arcade;
  s.frame();
  app.config.theme = Theme::Frost;
  s.frame();
  EXPECT_EQ(app.applied_theme, Theme::Frost);
  EXPECT_TRUE(same_style(ImGui::GetStyle(), themed_style(Theme::Frost)));
  for (int t = 0; t < kThemeCount; ++t)
    for (int u = 0; u < kThemeCount; ++u)
      EXPECT_EQ(same_style(themed_style(Theme(t)), themed_style(Theme(u))), t == u) << t << " " << u;

  // Velkin: a hovered button is the accent at 40/255, a pressed one's border the link colour.
  const ImGuiStyle v = themed_style(Theme::Velkin);
  auto bytes = [](const ImVec4& c) { return ImGui::ColorConvertFloat4ToU32(c); };
  EXPECT_EQ(bytes(v.Colors[ImGuiCol_ButtonHovered]), ui::im(with_alpha(rgb(0x3F80FF), 40)));
  EXPECT_EQ(bytes(v.Colors[ImGuiCol_SeparatorActive]), ui::im(rgb(0x79A8FF)));
  EXPECT_EQ(bytes(v.Colors[ImGuiCol_Border]), IM_COL32(255, 255, 255, 35));
  EXPECT_EQ(v.FrameRounding, 10);
  EXPECT_EQ(v.WindowRounding, 16);
  EXPECT_EQ(v.FramePadding.y * 2 + 14, 34);
}

TEST(Frame, PageShortcuts) {
  FailingBodies bodies{TaskKind::Detect};
  Shell s;
  LauncherApp& app = s.start();
  s.settle();
  auto press = [&](int key, int mods) {
    s.host->context().push_key({key, mods, false});
    s.frame();
  };
  press('3', gui::kModControl);
  EXPECT_EQ(app.page, Page::Saves);
  press('6', gui::kModControl);  // Recompilation is an advanced page
  EXPECT_EQ(app.page, Page::Saves);
  press('9', 0);
  EXPECT_EQ(app.page, Page::Saves);
  app.binding_capture = 0;
  press('2', gui::kModControl);
  EXPECT_EQ(app.page, Page::Saves);
  app.binding_capture.reset();
  app.config.interface_mode = InterfaceMode::Advanced;
  s.host->context().push_key({'8', gui::kModControl, false});
  press('6', gui::kModControl);  // the later key of the frame wins
  EXPECT_EQ(app.page, Page::Recompilation);
}

TEST(PageFrame, ColumnAndEveryPageDraws) {
  const std::tuple<float, float, float, float> cases[] = {
      {300, 288, 6, 320}, {1132, 1120, 6, 1120}, {1500, 1120, 190, 1120}, {1133, 1120, 6.5f, 1120}};
  for (auto [avail, width, gap, max] : cases) {
    auto c = page_column(avail);
    EXPECT_EQ(c.width, width) << avail;
    EXPECT_EQ(c.gap, gap) << avail;
    EXPECT_EQ(c.max_width, max) << avail;
  }

  FailingBodies bodies{TaskKind::Detect};
  Shell s;
  LauncherApp& app = s.start();
  s.settle();
  for (int t = 0; t < kThemeCount; ++t)
    for (int p = 0; p < kPageCount; ++p) {
      app.config.theme = Theme(t);
      app.page = Page(p);
      s.frame();
      const auto& tree = s.host->context().tree();
      // Pages with a header name themselves in it; every page says it is not here yet.
      if (app.page != Page::Overview && app.page != Page::About) {
        EXPECT_NE(tree.find(gui::Role::Heading, page_title(app.page)), nullptr) << p;
      }
      EXPECT_EQ(app.drawn_page, app.page);
    }
}

// "--boot-test" waits silently until the game data is complete, starts the
// boot task once, and the finished run is kept and shown.
TEST(Frame, BootTestStartsOnceTheGameDataIsComplete) {
  FailingBodies bodies{TaskKind::Detect};
  Shell s;
  LauncherApp& app = s.start({"--boot-test"});
  std::atomic<int> boots{0};
  set_task_body(TaskKind::Boot, [&boots](const TaskHost&) -> TaskBody {
    return [&boots](TaskCtx ctx) {
      ++boots;
      BootOutput out;
      out.report.stop = qv::boot::stops::Cancelled{};
      out.elapsed_ms = 42;
      finish_task(*ctx.state, *ctx.log, TaskOutput(std::move(out)));
    };
  });
  s.settle();
  EXPECT_TRUE(app.boot_test_requested);

  // Decoded, with a RomFS, but rodata's file is short of its declared size.
  app.game_report.decoded = s.env.root() / "decoded";
  app.game_report.romfs = s.env.root() / "romfs";
  app.game_report.segment_checks = {{100, 100, "text"}, {16, 20, "rodata"}, {8, 8, "data"}};
  for (int i = 0; i < 3; ++i) s.frame();
  EXPECT_TRUE(app.tasks.empty());
  EXPECT_TRUE(app.boot_test_requested);
  const size_t toasts_before = app.toasts.size();

  app.game_report.segment_checks[1].actual_size = 20;
  s.frame();
  ASSERT_EQ(app.tasks.size(), 1u);
  EXPECT_EQ(app.tasks[0].kind, TaskKind::Boot);
  EXPECT_FALSE(app.boot_test_requested);
  s.settle();
  for (int i = 0; i < 3; ++i) s.frame();
  EXPECT_EQ(boots.load(), 1);
  ASSERT_TRUE(app.boot_report);
  EXPECT_EQ(app.boot_report->stop, qv::boot::Stop(qv::boot::stops::Cancelled{}));
  EXPECT_EQ(app.last_run_ms, 42u);
  ASSERT_EQ(app.toasts.size(), toasts_before + 1);
  EXPECT_EQ(app.toasts.back().text, "Runtime stopped: cancelled by the user");
  EXPECT_EQ(app.toasts.back().tone, Tone::Info);
  set_task_body(TaskKind::Boot, {});
}

}  // namespace
