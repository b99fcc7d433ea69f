// The application object through headless frames: start-up, task results,
// notices, the settings autosave, themes, shortcuts and the tour.

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "apps/tarnwick/pipeline/tests/pipeline_run.h"
#include "qv-core/bytes.h"
#include "qv-platform/dir_links.h"
#include "qv-platform/process.h"
#include "qv-platform/thread.h"
#include "tarnwick/diagnostics/update.h"
#include "tarnwick/diagnostics/update_temp.h"
#include "tarnwick/gui/headless.h"
#include "tarnwick/pages/failure_note.h"
#include "tarnwick/pages/hero.h"
#include "tarnwick/app/checklist.h"
#include "tarnwick/settings/settings_file.h"
#include "tarnwick/tasks/task_log.h"
#include "tarnwick/app/app.h"
#include "tarnwick/shell/page_frame.h"
#include "tarnwick/shell/theme.h"
#include "tarnwick/toolchain/deps.h"
#include "tarnwick/widgets/ui.h"
#include "tarnwick/shell/shell.h"
#include "tests/support/folder_links.h"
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

// Mod managers leave links in mod folders; two back to mods/ once made every
// walk of the listing double at each level, and no frame came for minutes.
TEST(StartUp, FirstFramesComeWithLinkLoopsInTheModsFolder) {
  if (!qv::test::folder_links_work()) GTEST_SKIP() << "this system makes no folder links";
  Shell s;
  const fs::path mods = s.data() / "play" / "mods";
  fs::create_directories(mods / "Loop" / "romfs" / "Data");
  fs::create_directories(mods / "Loop" / "exefs");
  std::ofstream(mods / "Loop" / "romfs" / "Data" / "a.bin") << "a";
  // Junctions on Windows, as mod managers make them there.
  for (const char* at : {"romfs/back", "romfs/Data/back", "exefs/back", "exefs/up"}) {
    auto made = qv::platform::create_dir_link(at == std::string_view("exefs/up") ? mods / "Loop" : mods,
                                              mods / "Loop" / at);
    ASSERT_TRUE(made) << made.error().text();
  }
  const auto started = std::chrono::steady_clock::now();
  LauncherApp& app = s.start();
  for (int i = 0; i < 3; ++i) s.frame();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(app.page, Page::Overview);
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

// A data folder the launcher cannot write (here a file stands where it
// goes, which stops root too): said at start as a warning and the Overview's
// status, with the folder and the reason.
TEST(StartUp, ADataFolderThatCannotBeWrittenIsSaid) {
  Shell s;
  fs::remove_all(s.data());
  std::ofstream(s.data()) << "not a folder";
  LauncherApp& app = s.start();
  ASSERT_TRUE(app.data_folder_problem);
  EXPECT_TRUE(app.data_folder_problem->starts_with(s.data().string() + ": ")) << *app.data_folder_problem;
  const std::string said = "The data folder cannot be written, so settings, saves and mods are not kept: " +
                           *app.data_folder_problem;
  auto warnings = s.toasts(Tone::Warning);
  EXPECT_TRUE(std::ranges::any_of(warnings, [&](const Toast* t) { return t->text == said; })) << said;
  EXPECT_EQ(hero_phrase(checklist_facts(app), 0).text, "The data folder cannot be written: " + *app.data_folder_problem);
  s.settle();
}

// update-failed.txt is read on a worker and collected by a frame: at most
// its head, never a FIFO, and the toast shows its first lines.
TEST(StartUp, UpdateFailureIsShownOnceAndDeleted) {
  struct Case {
    const char* what;
    std::string text;
    uint64_t grown_to;  // 0: as written; else made sparse to this size
    std::optional<std::string> toast;
  };
  const std::string line(400, 'w');
  const Case cases[] = {
      {"blank", "  \n", 0, std::nullopt},
      {"the script's line", "The update could not replace Tarnwick.exe\n", 0, "The update could not replace Tarnwick.exe"},
      {"six lines, one long", "one\r\ntwo\n" + line + "\nfour\nfive\nsix\n", 0,
       "one\ntwo\n" + std::string(300, 'w') + "\nfour"},
      {"1 GiB, sparse", "The update could not replace Tarnwick.exe.\nSee the log.\n", uint64_t{1} << 30,
       "The update could not replace Tarnwick.exe.\nSee the log."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Shell s;
    const fs::path note = s.data() / "update-failed.txt";
    std::ofstream(note, std::ios::binary) << c.text;
    if (c.grown_to) fs::resize_file(note, c.grown_to);
    LauncherApp& app = s.start();
    for (int i = 0; i < 20000 && app.update_failure_slot; ++i) {
      s.frame();
      std::this_thread::sleep_for(milliseconds(1));
    }
    EXPECT_FALSE(app.update_failure_slot) << "the note was never collected";
    EXPECT_FALSE(fs::exists(note));
    // The detect task, harvested by the same frames, fails here with a toast of its own.
    auto errors = s.toasts(Tone::Error);
    std::erase_if(errors, [](const Toast* t) { return t->text.starts_with("Checking game data: "); });
    ASSERT_EQ(errors.size(), size_t(c.toast ? 1 : 0));
    if (c.toast) {
      EXPECT_EQ(errors[0]->text, *c.toast);
    }
    s.settle();
  }
#ifndef _WIN32
  // A FIFO in its place blocks nothing: the start goes on, nothing is shown, and it is left alone.
  Shell s;
  const fs::path note = s.data() / "update-failed.txt";
  ASSERT_EQ(mkfifo(note.c_str(), 0600), 0);
  LauncherApp& app = s.start();
  for (int i = 0; i < 20000 && app.update_failure_slot; ++i) {
    s.frame();
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_FALSE(app.update_failure_slot);
  auto errors = s.toasts(Tone::Error);
  std::erase_if(errors, [](const Toast* t) { return t->text.starts_with("Checking game data: "); });
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(fs::is_fifo(note));
  s.settle();
#endif
}

TEST(StartUp, InterruptedWritesAreMendedAndToldOnce) {
  Shell s;
  // Left by killed writers (process id 0 names none): a save import still
  // copying, and a mod install whose switch had begun.
  const fs::path copying = s.data() / "save" / ".staging" / "1700000000000000000-0";
  fs::create_directories(copying / "tree" / "000");
  std::ofstream(copying / "tree" / "000" / "S") << "half";
  std::ofstream(copying / ".writer") << R"({"pid":0,"what":"save import"})";
  const fs::path switching = s.data() / "play" / "mods-incoming" / "1700000000000000001-0";
  fs::create_directories(switching / "units" / "0");
  std::ofstream(switching / "units" / "0" / "tarnwick.json") << "{}";
  std::ofstream(switching / ".writer") << R"({"pid":0,"what":"mod install"})";
  std::ofstream(switching / "switch.json") << R"({"renames":[{"from":"mods-incoming/1700000000000000001-0/units/0","to":"mods/Sample"}]})";
  s.start();
  // Removed by the start's sweep thread.
  for (int i = 0; i < 500 && (fs::exists(copying) || fs::exists(switching)); ++i)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_FALSE(fs::exists(copying));
  EXPECT_FALSE(fs::exists(switching));
  EXPECT_TRUE(fs::exists(s.data() / "play" / "mods" / "Sample" / "tarnwick.json"));
  std::vector<std::string> texts;
  for (const Toast* t : s.toasts(Tone::Info)) texts.push_back(t->text);
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      "Undid the save import that was interrupted; the files are as they were before it"),
            texts.end())
      << fmt::format("{}", texts);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Finished the mod install that was interrupted"), texts.end())
      << fmt::format("{}", texts);
  s.settle();
}

// The detached workers app_new starts belong to the application: each held at
// its start while the application goes finds itself told to stop once let
// go, does none of its work, and ends within a bound. (Under the address
// sanitizer this also shows none of them reaches the freed application.)
TEST(StartUp, ItsWorkersStopWhenTheApplicationGoes) {
  Shell s;
  using qv::platform::StopToken;
  // What each would remove: a killed save import's staging and a killed
  // writer's temporary below the data folder (process id 0 names none), old
  // task logs past the bound, the update's work folder; and the check's
  // failure line it would log.
  const fs::path staging = s.data() / "save" / ".staging" / "1700000000000000000-0";
  fs::create_directories(staging / "tree");
  std::ofstream(staging / ".writer") << R"({"pid":0,"what":"save import"})";
  const fs::path temporary = s.data() / "save" / "account" / "x.0-0-0000abcd.qvtmp";
  fs::create_directories(temporary.parent_path());
  std::ofstream(temporary) << "half";
  const fs::path logs = s.data() / "logs";
  fs::create_directories(logs);
  for (size_t i = 0; i < kKeptLogsPerKind + 5; ++i)
    std::ofstream(logs / fmt::format("engine-2026-01-01 00.00.{:02} ({}).log", i, i)) << "(Done) built\n";
  auto temp = update_temp_dir();
  ASSERT_TRUE(temp) << temp.error().text();
  fs::create_directories(*temp / kUpdateWorkName / "stage");

  struct Held {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, StopToken, std::less<>> tokens;
    bool release = false;
  };
  auto held = std::make_shared<Held>();
  const std::set<std::string, std::less<>> names = {"qv-log-prune", "qv-tmp-sweep", "qv-update-sweep", "update-check"};
  qv::platform::set_worker_start_hook([held, names](std::string_view name, const StopToken& stop) {
    if (!names.contains(name)) return;
    std::unique_lock lock(held->mutex);
    held->tokens.emplace(std::string(name), stop);
    held->changed.notify_all();
    held->changed.wait(lock, [&] { return held->release; });
  });
  s.start();
  {
    std::unique_lock lock(held->mutex);
    held->changed.wait_for(lock, std::chrono::seconds(10), [&] { return held->tokens.size() == names.size(); });
  }
  s.wait_for_tasks();
  s.app.reset();
  std::map<std::string, StopToken, std::less<>> tokens;
  {
    std::lock_guard lock(held->mutex);
    held->release = true;
    tokens = held->tokens;
  }
  held->changed.notify_all();
  qv::platform::set_worker_start_hook({});
  ASSERT_EQ(tokens.size(), names.size());
  for (const auto& [name, stop] : tokens) {
    EXPECT_TRUE(stop.stop_requested()) << name;
    EXPECT_TRUE(stop.wait_workers_done(std::chrono::seconds(5))) << name << " still runs";
  }
  EXPECT_TRUE(fs::exists(staging));
  EXPECT_TRUE(fs::exists(temporary));
  size_t kept = 0;
  for (const auto& e : fs::directory_iterator(logs)) kept += e.path().filename().string().starts_with("engine-");
  EXPECT_EQ(kept, kKeptLogsPerKind + 5);
  EXPECT_TRUE(fs::exists(*temp / kUpdateWorkName / "stage"));
  EXPECT_FALSE(read_file_text(update_log_path()).contains("release check")) << "the check ran after all";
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
  // Each failure wrote its activity line, the engine build's beside its action toast too.
  std::vector<std::string> lines;
  for (const auto& e : app.activity)
    if (e.text.find(" broke [log: ") != std::string::npos) lines.push_back(e.text);
  EXPECT_EQ(lines, texts);
  EXPECT_EQ(app.last_task_lines, std::vector<std::string>{"failed: repair broke"});
}

TEST(Frame, PipelineToastsByWhatTheRunMeasured) {
  qv::lift::LiftReport lift;
  lift.lifted_functions = 12;
  struct Case {
    std::optional<std::pair<size_t, size_t>> verification;
    bool lifted;
    std::string text;
    Tone tone;
  };
  const Case cases[] = {
      {std::pair<size_t, size_t>{12, 12}, true, "Pipeline finished: 12 functions, 12/12 verified", Tone::Success},
      {std::pair<size_t, size_t>{11, 12}, true, "Pipeline finished: 12 functions, 11/12 verified", Tone::Warning},
      {std::nullopt, true, "Pipeline finished: 12 functions (native build not verified)", Tone::Warning},
      {std::pair<size_t, size_t>{0, 0}, false, "Pipeline finished", Tone::Success},
      {std::pair<size_t, size_t>{1, 2}, false, "Pipeline finished", Tone::Warning},
      {std::nullopt, false, "Pipeline finished", Tone::Warning},
  };
  for (const Case& c : cases) {
    PipelineSummary run;
    run.verification = c.verification;
    if (c.lifted) run.lift_report = lift;
    EXPECT_EQ(pipeline_finished_toast(run), std::pair(c.text, c.tone)) << c.text;
  }
}

// One count of functions through a run: a function cut into three pieces at its branch
// targets is recovered, verified and toasted as one, with a real compiler.
TEST(Frame, APipelineRunCountsFunctionsOnceFromLiftToToast) {
  if (!qv::platform::run({.argv = {"gcc", "--version"}})) GTEST_SKIP() << "gcc is missing";
  const uint32_t words[] = {0xb4000060,    // cbz x0, 0xc
                            0x91000421,    // add x1, x1, #1
                            0xb5000041,    // cbnz x1, 0x10
                            0x91000842,    // 0xc: add x2, x2, #2
                            0x91000c63,    // 0x10: add x3, x3, #3
                            0xd65f03c0};   // ret
  qv::Bytes text(sizeof words);
  for (size_t i = 0; i < std::size(words); ++i) qv::store_le<uint32_t>(text.data() + 4 * i, words[i]);
  tarnwick::test::PipelineRun run;
  run.module(text, {}, {});
  run.job.find_compiler = [] { return CompilerCommand{"gcc"}; };
  auto s = run.run();
  ASSERT_FALSE(s->state.error) << *s->state.error;
  const auto texts = tarnwick::test::step_texts(*s);
  EXPECT_EQ(texts[3], "1 functions recovered, 1 complete");
  EXPECT_EQ(texts[7], "1 of 1 functions identical to the reference interpreter");
  const auto& summary = std::get<PipelineSummary>(*s->state.output);
  EXPECT_EQ(summary.lift_report->pieces, 3u);
  const std::pair<std::string, Tone> toast{"Pipeline finished: 1 functions, 1/1 verified", Tone::Success};
  EXPECT_EQ(pipeline_finished_toast(summary), toast);
  // The task's lines say it the same way, and how many compilers ran and why.
  const auto& lines = s->state.lines;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Done: 1 functions recovered, 1 complete"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Done: 1 of 1 functions identical to the reference interpreter"),
            lines.end());
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find(" compilers at once: ") != std::string::npos && l.find("up to 512 MiB for one compiler") != std::string::npos;
  })) << fmt::format("{}", fmt::join(lines, "\n"));
}

// A failure stays on the card that started the task (its text, step, time
// and log) until the kind runs again; a cancel is told as one; the pipeline's
// steps stay as the run left them; a built game and a finished run say so.
TEST(Frame, OutcomesStayOnTheCardsThatStartedThem) {
  Shell s;
  LauncherApp& app = s.start({"--page", "recompilation"});
  s.settle();
  app.toasts.clear();  // the start-up check's, whatever body it had
  app.game_report.exefs = s.env.root() / "exefs";
  app.game_report.romfs = s.env.root() / "romfs";
  set_task_body(TaskKind::Pipeline, [](const TaskHost&) -> TaskBody {
    return [](TaskCtx ctx) {
      set_task_step_str(*ctx.state, *ctx.log, 0, StepState::Done, "parsed");
      set_task_step_str(*ctx.state, *ctx.log, 3, StepState::Failed, "no function starts");
      finish_task(*ctx.state, *ctx.log, std::string("lift broke"));
    };
  });
  set_task_body(TaskKind::Engine, [](const TaskHost&) -> TaskBody {
    return [](TaskCtx ctx) {
      while (!ctx.cancel->load()) std::this_thread::sleep_for(milliseconds(1));
      finish_task(*ctx.state, *ctx.log, std::string("creating tools\\.venv needs a Python 3.9 or newer: cancelled"));
    };
  });
  start_app_task(app, TaskKind::Pipeline);
  start_app_task(app, TaskKind::Engine);
  for (auto& slot : app.tasks)
    if (slot.kind == TaskKind::Engine) slot.cancel->store(true);
  s.settle();

  const auto& lift = app.last_failure[size_t(TaskKind::Pipeline)];
  ASSERT_TRUE(lift);
  EXPECT_EQ(lift->text, "lift broke");
  EXPECT_EQ(lift->step, "Function recovery");
  EXPECT_FALSE(lift->cancelled);
  ASSERT_TRUE(lift->log);
  EXPECT_TRUE(lift->log->filename().string().starts_with("pipeline-"));
  ASSERT_EQ(app.last_pipeline_steps.size(), 9u);
  EXPECT_EQ(app.last_pipeline_steps[0].state, StepState::Done);
  EXPECT_EQ(app.last_pipeline_steps[3].state, StepState::Failed);
  EXPECT_EQ(app.last_pipeline_steps[8].state, StepState::Skipped);
  const auto& build = app.last_failure[size_t(TaskKind::Engine)];
  ASSERT_TRUE(build);
  EXPECT_TRUE(build->cancelled);
  ASSERT_EQ(s.toasts(Tone::Info).size(), 1u);
  EXPECT_EQ(s.toasts(Tone::Info)[0]->text, "Building the game: cancelled");
  EXPECT_EQ(s.toasts(Tone::Info)[0]->action, std::nullopt) << "a cancel offers no rebuild";
  ASSERT_EQ(s.toasts(Tone::Error).size(), 1u);
  EXPECT_TRUE(s.toasts(Tone::Error)[0]->text.starts_with("Recompilation pipeline: lift broke [log: "));

  // The page: the steps as they ended, the failure with its log button, and the Log card naming the pipeline's log.
  s.frame();
  s.frame();
  const gui::AccessTree& tree = s.host->context().tree();
  const gui::AccessNode* note = tree.find(gui::Role::Row, failure_heading(*lift));
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->value, "lift broke");
  EXPECT_TRUE(failure_heading(*lift).starts_with("Failed in Function recovery at "));
  EXPECT_NE(tree.find(gui::Role::Button, "Open the log"), nullptr);
  EXPECT_NE(tree.find(gui::Role::Label, fmt::format("Written to {}", lift->log->string())), nullptr);
  std::vector<std::string> glyphs;
  for (const auto& n : tree.nodes())
    if (n.role == gui::Role::Image && n.name == "Step glyph") glyphs.push_back(n.value);
  ASSERT_EQ(glyphs.size(), 9u);
  EXPECT_EQ(glyphs[3], std::string(step_state_text(StepState::Failed)));

  // The next runs clear the notes and say how they ended.
  set_task_body(TaskKind::Pipeline, [](const TaskHost&) -> TaskBody {
    return [](TaskCtx ctx) {
      PipelineSummary run;
      run.verification = std::pair<size_t, size_t>{7, 7};
      run.lift_report = qv::lift::LiftReport{};
      run.lift_report->lifted_functions = 7;
      finish_task(*ctx.state, *ctx.log, TaskOutput(std::move(run)));
    };
  });
  set_task_body(TaskKind::Engine, [](const TaskHost&) -> TaskBody {
    return [](TaskCtx ctx) { finish_task(*ctx.state, *ctx.log, TaskOutput(EngineBuildOutput{"/data/play"})); };
  });
  start_app_task(app, TaskKind::Pipeline);
  start_app_task(app, TaskKind::Engine);
  EXPECT_FALSE(app.last_failure[size_t(TaskKind::Pipeline)]);
  EXPECT_FALSE(app.last_failure[size_t(TaskKind::Engine)]);
  s.settle();
  ASSERT_EQ(s.toasts(Tone::Success).size(), 2u);
  EXPECT_EQ(s.toasts(Tone::Success)[0]->text, "Pipeline finished: 7 functions, 7/7 verified");
  EXPECT_EQ(s.toasts(Tone::Success)[1]->text, "The game is built and ready to play (/data/play)");
  set_task_body(TaskKind::Pipeline, {});
  set_task_body(TaskKind::Engine, {});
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
