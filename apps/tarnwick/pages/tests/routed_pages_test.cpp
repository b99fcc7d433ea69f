// The pages the router draws itself, through headless frames and the access
// tree: which cards each state shows and in which order, the router's acts
// after a card, the drawers' open flags, and the route of every page.

#include <algorithm>
#include <array>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "apps/tarnwick/pages/tests/card_host.h"
#include "apps/tarnwick/pages/tests/page_host.h"
#include "qv-core/format.h"
#include "tarnwick/gui/headless.h"
#include "tarnwick/pages/audio.h"
#include "tarnwick/pages/page_bodies.h"
#include "tarnwick/pages/placeholder.h"
#include "tarnwick/shell/page_frame.h"
#include "tests/support/command_output.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
using gui::Role;
namespace fs = std::filesystem;

// Serves as a lookup key as well as text: the audio test finds the warning's node by this exact
// name, so any change of wording on the page has to be made here too.
constexpr std::string_view kAudioWarning =
    "The game opens its audio renderer and runs on its 5 ms audio clock, but voices are not mixed to your speakers "
    "yet. Master volume is written to the engine's controls.ini before every start; the three buses wait for "
    "mixing.";

// Members are destroyed in reverse order, so the application goes first, then the host it was
// drawn in, and the environment last. Keep this order when adding a field.
struct Fixture {
  LauncherEnv env;
  std::unique_ptr<gui::HeadlessHost> host;
  LauncherApp app;

  // The new host's context becomes the current one, so a second Fixture built inside a test takes
  // over from the first.
  explicit Fixture(Page page) {
    auto h = gui::HeadlessHost::create(1440, 2400);
    EXPECT_TRUE(h) << h.error().text();
    host = std::move(*h);
    host->context().make_current();
    app.page = page;
  }
  // This body runs before any member is destroyed, so the tasks still find the application whole.
  // The wait has no time limit: it ends only once every slot's state reads finished.
  ~Fixture() {
    // Tasks a page started end before the application goes.
    for (const TaskSlot& t : app.tasks)
      for (;;) {
        {
          // The lock lives only in the inner block, so it is released before the sleep and the
          // task can take the mutex to record its end. The break leaves the endless loop and moves
          // on to the next slot.
          std::lock_guard lock(t.state->mutex);
          if (t.state->state.finished) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
  }
  // Draws the page area alone, without the overlays that RoutedPage adds, so toasts and the like
  // are not part of what these tests look at.
  void frame() {
    host->frame([&] { draw_page_area(app); });
  }
  size_t activity_count(std::string_view text) const {
    return size_t(std::ranges::count_if(app.activity, [&](const auto& e) { return e.text == text; }));
  }
  const std::vector<gui::AccessNode>& nodes() const { return host->context().tree().nodes(); }
  // Searches the tree as the latest frame left it, so a frame must be drawn first. The tests look
  // a node up again after drawing instead of holding on to the pointer.
  const gui::AccessNode* node(Role role, std::string_view name) const { return host->context().tree().find(role, name); }
  // The cards (and the title grid) of the page among `headings`, in tree order.
  std::vector<std::string> cards(const std::set<std::string, std::less<>>& headings) const {
    std::vector<std::string> out;
    // Nodes outside the given headings are passed over, so a card missing from the set goes
    // unnoticed. A heading drawn twice is listed twice, which lets the comparisons catch doubles
    // as well as a wrong order.
    for (const gui::AccessNode& n : nodes())
      if ((n.role == Role::Card || n.role == Role::Row) && headings.contains(n.name)) out.push_back(n.name);
    return out;
  }
  // Clicks through the toolkit's mouse input, then draws the frame that shows it.
  void click(Role role, std::string_view name) {
    const gui::AccessNode* n = node(role, name);
    // A fatal check here returns from click() alone; the calling test carries on with its next
    // line.
    ASSERT_NE(n, nullptr) << name;
    ASSERT_TRUE(host->click(*n, [&] { draw_page_area(app); })) << name << " lies off the screen";
    frame();
  }
};

// ---------------------------------------------------------------- Game Setup

const std::set<std::string, std::less<>> kSetupCards = {
    "Game data",        "Game folder check",  "Validation",    "Title and decoded module",
    "Executable modules", "Profile and region", "Engine folder", "Updating Tarnwick",
    "Save data",        "Runtime"};

TEST(GameSetupPage, CardsFollowTheReportsParts) {
  struct Case {
    std::string_view name;
    void (*fill)(GameDataReport&);
    std::vector<std::string> cards;
  };
  // Seven cards stand in every row. The package adds "Game folder check", the title adds "Title
  // and decoded module" and the ExeFS listing adds "Executable modules", each at its own place in
  // the order.
  const std::vector<Case> cases = {
      {"none of the three parts", [](GameDataReport&) {},
       {"Game data", "Validation", "Profile and region", "Engine folder", "Updating Tarnwick", "Save data",
        "Runtime"}},
      {"a package read in place",
       [](GameDataReport& r) {
         // Both fields name the same file here, while the next case sets romfs alone and expects
         // no check card. Together they show that the card follows the package and not romfs.
         r.nup_package = "/games/game.nup";
         r.romfs = "/games/game.nup";
       },
       {"Game data", "Game folder check", "Validation", "Profile and region", "Engine folder", "Updating Tarnwick",
        "Save data", "Runtime"}},
      // An unpacked RomFS folder has nothing packed to write out.
      {"an unpacked RomFS folder", [](GameDataReport& r) { r.romfs = "/games/romfs"; },
       {"Game data", "Validation", "Profile and region", "Engine folder", "Updating Tarnwick", "Save data",
        "Runtime"}},
      {"an ExeFS listing and a title",
       [](GameDataReport& r) {
         // The listing holds no entries, yet its card is expected: being set is enough.
         r.exefs_dir = qv::format::ExefsDir{"/games/exefs", {}, false};
         r.title = GameTitle{"Harrowmere", "1.0.2"};
       },
       {"Game data", "Validation", "Title and decoded module", "Executable modules", "Profile and region",
        "Engine folder", "Updating Tarnwick", "Save data", "Runtime"}},
      {"a title alone", [](GameDataReport& r) { r.title = GameTitle{"Harrowmere", "1.0.2"}; },
       {"Game data", "Validation", "Title and decoded module", "Profile and region", "Engine folder",
        "Updating Tarnwick", "Save data", "Runtime"}},
  };
  Fixture f(Page::GameSetup);
  for (const Case& c : cases) {
    // One fixture serves all cases, so the report is emptied first; otherwise the package of the
    // second case would still bring its card in the third.
    f.app.game_report = {};
    c.fill(f.app.game_report);
    f.frame();
    EXPECT_EQ(f.cards(kSetupCards), c.cards) << c.name;
    EXPECT_NE(f.node(Role::Heading, "Game Setup"), nullptr) << c.name;
  }
}

// The router starts the check in the very frame the card asks for it, once.
TEST(GameSetupPage, DetectStartsOnceInTheFrameOfTheRequest) {
  // Declared before the fixture so that it is destroyed after it: the fixture's destructor waits
  // for the started task, and the recorder must outlive that task.
  RecordingBodies bodies{TaskKind::Detect};
  Fixture f(Page::GameSetup);
  f.frame();
  const gui::AccessNode* again = f.node(Role::Button, "Detect again");
  ASSERT_NE(again, nullptr);
  // The request goes through the access tree because click() draws frames of its own, which would
  // hide whether the single frame below is enough to start the task.
  ASSERT_TRUE(f.host->context().tree().request_for(*again));
  f.frame();
  EXPECT_EQ(bodies.taken(), std::vector<TaskKind>{TaskKind::Detect});
  ASSERT_EQ(f.app.tasks.size(), 1u);
  EXPECT_EQ(f.app.tasks.front().kind, TaskKind::Detect);
  // Five further frames would each start another task if the request were not used up by the
  // first.
  for (int i = 0; i < 5; ++i) f.frame();
  EXPECT_EQ(bodies.taken().size(), 1u) << "one request, one start";
}

// A drawer's flag lives in the toolkit's memory: kept while the window lives,
// whatever page is shown in between, and gone with a new window.
TEST(GameSetupPage, DrawerStaysOpenAcrossPagesUntilARestart) {
  Fixture f(Page::GameSetup);
  f.frame();
  ASSERT_NE(f.node(Role::Button, "Updating Tarnwick"), nullptr);
  EXPECT_FALSE(f.node(Role::Button, "Updating Tarnwick")->selected);
  EXPECT_EQ(f.node(Role::Button, "Updating Tarnwick")->value, "what to keep, and why nothing is rebuilt");
  f.click(Role::Button, "Updating Tarnwick");
  EXPECT_TRUE(f.node(Role::Button, "Updating Tarnwick")->selected);

  // Leaves for two other pages and comes back. Each page gets two frames, so the flag has to
  // survive frames in which its drawer is not drawn at all.
  for (Page other : {Page::Audio, Page::Overview, Page::GameSetup}) {
    f.app.page = other;
    f.frame();
    f.frame();
  }
  ASSERT_NE(f.node(Role::Button, "Updating Tarnwick"), nullptr);
  EXPECT_TRUE(f.node(Role::Button, "Updating Tarnwick")->selected);

  // The first fixture is still alive here, so a closed drawer shows that the flag belongs to one
  // host's context and is not shared across the process.
  Fixture restarted(Page::GameSetup);
  restarted.frame();
  EXPECT_FALSE(restarted.node(Role::Button, "Updating Tarnwick")->selected);
}

// ---------------------------------------------------------------- Recompilation

TEST(RecompilationPage, LastRunAndLogCardsOnlyWithTheirRecords) {
  const std::set<std::string, std::less<>> headings = {"Pipeline", "Last run", "Log"};
  Fixture f(Page::Recompilation);
  f.frame();
  EXPECT_EQ(f.cards(headings), std::vector<std::string>{"Pipeline"});
  f.app.last_pipeline_lines = {"step 1 of 9", "done"};
  f.app.last_task_log = f.env.root() / "logs" / "pipeline.log";
  f.frame();
  EXPECT_EQ(f.cards(headings), (std::vector<std::string>{"Pipeline", "Log"}));
  // Only the lines are cleared; the log path set above stays. The "Log" card still goes, so it
  // depends on the lines and not on the path.
  f.app.last_pipeline_lines.clear();
  f.app.pipeline_report = PipelineSummary{};
  f.frame();
  EXPECT_EQ(f.cards(headings), (std::vector<std::string>{"Pipeline", "Last run"}));
  f.app.last_pipeline_lines = {"done"};
  f.frame();
  EXPECT_EQ(f.cards(headings), (std::vector<std::string>{"Pipeline", "Last run", "Log"}));
}

// ---------------------------------------------------------------- Graphics

TEST(GraphicsPage, PresetSetsItsFieldsKeepsTheRestAndLogsOneLinePerPress) {
  Fixture f(Page::Graphics);
  Graphics& g = f.app.config.graphics;
  // The frame limit, sharpening, vsync and shader precompile start at values unlike the preset's,
  // so a field the preset forgets shows up. Resolution, display mode, scene scale and frame
  // generation are ones it must leave alone.
  g.resolution = "2560 \u00d7 1440";
  g.display_mode = "Exclusive fullscreen";
  g.scene_scale = 50;
  g.frame_gen = "FSR 3 Frame Generation";
  g.vsync = false;
  g.shader_precompile = false;
  g.frame_limit = 144;
  g.sharpening = "High";
  // Copied before the press, then changed in just the six fields the preset sets. Comparing the
  // whole struct therefore also catches a change to any other field it compares, such as a
  // scene_scale that no longer reads 50.
  Graphics want = g;
  want.render_scale = 0.75f;
  want.upscaling = "FSR 1.0";
  want.sharpening = "Default";
  want.frame_limit = 60;
  want.vsync = true;
  want.shader_precompile = true;
  f.frame();
  // The second press finds the settings already in place and must still log its line, so the count
  // follows the number of presses and not the number of changes.
  for (size_t press = 1; press <= 2; ++press) {
    f.click(Role::Button, "Performance");
    EXPECT_EQ(g, want);
    EXPECT_EQ(f.activity_count("Performance graphics preset applied"), press);
  }
  EXPECT_EQ(f.app.activity.size(), 2u);
}

TEST(GraphicsPage, ShowAdvancedSwitchesTheRoute) {
  // The route table is shared by the whole process, so a copy is kept and put back at the end. The
  // replacement below refers to a local variable and must not stay in the table after this test.
  const PageRoutes saved = page_routes();
  bool advanced_drawn = false;
  page_routes()[kAdvancedGraphicsRoute].draw = [&](LauncherApp&, const Palette&) { advanced_drawn = true; };
  Fixture f(Page::Graphics);
  f.frame();
  EXPECT_FALSE(advanced_drawn);
  EXPECT_NE(f.node(Role::Heading, "Graphics"), nullptr) << "the Standard view's header";
  f.click(Role::Button, "Show advanced graphics");
  EXPECT_EQ(f.app.config.interface_mode, InterfaceMode::Advanced);
  // click() ends with a frame of its own, so the switched route has been drawn by now without
  // another call.
  EXPECT_TRUE(advanced_drawn);
  page_routes() = saved;
}

// ---------------------------------------------------------------- Audio

TEST(AudioPage, LauncherVolumeIsComparedAsPlayWritesIt) {
  struct Case {
    float master;
    std::string_view text;
  };
  // The level is held between 0 and 1 before it is written with two decimals: 1.3 gives "1.00",
  // the same as 1.0, and -0.25 gives "0.00".
  for (const Case& c : {Case{1.3f, "1.00"}, Case{1.0f, "1.00"}, Case{0.85f, "0.85"}, Case{0.4f, "0.40"},
                        Case{0.0f, "0.00"}, Case{-0.25f, "0.00"}})
    EXPECT_EQ(launcher_volume_text(c.master), c.text) << c.master;
  // The percentage shows a decimal only when there is one to show: 0.8 reads 80 %, while 0.854
  // reads 85.4 %.
  for (auto [volume, text] : {std::pair{1.0f, "Master 100 %"}, std::pair{0.8f, "Master 80 %"},
                              std::pair{0.854f, "Master 85.4 %"}, std::pair{0.555f, "Master 55.5 %"},
                              std::pair{0.0f, "Master 0 %"}})
    EXPECT_EQ(engine_master_text(volume), text) << volume;
}

TEST(AudioPage, WithoutEngineFilesOnlyTheWarningOutputAndMix) {
  // The last heading is not expected on the page. It is in the set so that cards() reports it if
  // it does appear.
  const std::set<std::string, std::less<>> headings = {std::string(kAudioWarning), "Output", "Mix",
                                                       "What the game will start with"};
  Fixture f(Page::Audio);
  f.frame();
  // The process-wide read-back keeps a result for one second, so an earlier
  // test's files may still show for that long; this test's own (none) follow.
  for (int i = 0; i < 150 && f.cards(headings).size() > 3; ++i) {
    // 150 rounds of 10 ms make at least 1.5 s, which outlasts the one second a result is kept. The
    // loop stops early once no more than three cards are left.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    f.frame();
  }
  EXPECT_EQ(f.cards(headings), (std::vector<std::string>{std::string(kAudioWarning), "Output", "Mix"}));
  EXPECT_NE(f.node(Role::Heading, "Audio"), nullptr);
}

// The engine's files as another program writes them: python3's configparser.
void routed_write_engine_files(const fs::path& play, std::string_view controls_volume) {
  fs::create_directories(play);
  // With -c, argv[0] is the option itself, so the folder is argv[1] and the volume argv[2]. The
  // doubled braces come out of fmt as the single ones Python needs.
  const std::string out = qv::test::command_output(fmt::format(
      "python3 -c \"import configparser,sys\n"
      "c=configparser.ConfigParser(); c['audio']={{'volume': sys.argv[2]}}; c['display']={{'vsync': 'true'}}\n"
      "c.write(open(sys.argv[1]+'/controls.ini','w'))\n"
      "r=configparser.ConfigParser(); r['ravk']={{'output': 'window'}}; r.write(open(sys.argv[1]+'/ravk.ini','w'))\n"
      "print('ok')\" '{}' '{}'",
      play.string(), controls_volume));
  // The script prints this after both writes, so the exact text shows that it ran to its end.
  ASSERT_EQ(out, "ok\n");
}

TEST(AudioPage, DrawerComparesTheMasterAsPlayWritesItAndShowsTheEnginesVolume) {
  QV_NEEDS_POSIX_TOOLS();
  Fixture f(Page::Audio);
  const fs::path play = f.env.per_user() / "play";
  f.app.config.audio.master = 1.3f;  // an edited config.json: Play writes it as 1.00
  struct Case {
    std::string_view file_volume;
    std::string_view subheading, line;
  };
  // The page's 1.3 counts as "1.00". A file with 1.00 therefore matches, and one with 0.85 waits
  // for the next start. The subheading gives the file's volume, 85 %, and not the page's.
  const Case cases[] = {
      {"1.00", "Master 100 %", "The game's files match this page."},
      {"0.85", "Master 85 %", "Waiting for the game's next start: master volume."},
  };
  // The drawer's flag stays with the host through both cases, so the drawer is opened once only.
  bool opened = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_volume);
    routed_write_engine_files(play, c.file_volume);
    // A new cache for each case reads the file just written; a shared one could still hand back
    // the previous case's volume.
    EngineSettingsCache cache;
    const std::shared_ptr<const EngineSettings> engine = cache.read();
    ASSERT_TRUE(engine);
    // Calls the sections directly in a window of their own, past the router, so that the engine
    // settings read above are the ones compared.
    auto draw = [&] {
      f.host->frame([&] {
        ImGui::Begin("audio");
        audio_sections(f.app, palette_for(f.app.config.theme), engine.get());
        ImGui::End();
      });
    };
    draw();
    const gui::AccessNode* drawer = f.node(Role::Button, "What the game will start with");
    ASSERT_NE(drawer, nullptr);
    EXPECT_EQ(drawer->value, c.subheading);
    if (!opened) {
      ASSERT_TRUE(f.host->context().tree().request_for(*drawer));
      draw();
      opened = true;
    }
    // The lines inside the drawer are looked up only after this further frame, which follows the
    // one that took the request.
    draw();
    EXPECT_NE(f.node(Role::Label, c.line), nullptr) << c.line;
  }
}

// ---------------------------------------------------------------- Game Log

TEST(GameLogPage, NoticeWhilePoppedOutElseTheLogView) {
  Fixture f(Page::GameLog);
  for (bool popped : {false, true}) {
    f.app.log_view.popped_out = popped;
    f.frame();
    EXPECT_NE(f.node(Role::Heading, "Game Log"), nullptr);
    EXPECT_NE(f.node(Role::Card, ""), nullptr) << "the card has no heading";
    // One button stands for each view: "Bring it back" for the notice and "Copy shown" for the
    // log. Checking both in both states shows that the views never appear together here.
    const bool notice = f.node(Role::Button, "Bring it back");
    const bool view = f.node(Role::Button, "Copy shown");
    EXPECT_EQ(notice, popped);
    EXPECT_EQ(view, !popped);
  }
}

// ---------------------------------------------------------------- routes

TEST(PageRouter, EveryPageReachesItsRoute) {
  struct Case {
    Page page;
    InterfaceMode mode;
    size_t route;
    bool header;  // drawn by the router
  };
  constexpr auto S = InterfaceMode::Standard, A = InterfaceMode::Advanced;
  // Graphics is the one page listed in both modes, since its route changes with the mode. Audio is
  // listed in Advanced and still reaches its plain route, 7.
  const std::vector<Case> cases = {
      {Page::Overview, S, 0, false},        {Page::GameSetup, S, 1, true},    {Page::Saves, S, 2, false},
      {Page::Mods, S, 3, false},            {Page::Cheats, S, 4, false},      {Page::Recompilation, S, 5, true},
      {Page::Graphics, S, 6, true},         {Page::Graphics, A, kAdvancedGraphicsRoute, false},
      {Page::Audio, A, 7, true},            {Page::Controls, S, 8, false},    {Page::Appearance, S, 9, false},
      {Page::Diagnostics, S, 10, false},    {Page::Troubleshooter, S, 11, false}, {Page::GameLog, S, 12, true},
      {Page::About, S, 13, false},          {Page::Requirements, S, 14, true},
  };
  const PageRoutes saved = page_routes();
  std::vector<size_t> reached;
  // Each replacement notes its own index and draws nothing, so a heading found later can only come
  // from the router. The index is captured by value because the loop variable changes; the list is
  // captured by reference and must outlive the replaced routes.
  for (size_t i = 0; i < page_routes().size(); ++i)
    page_routes()[i].draw = [&reached, i](LauncherApp&, const Palette&) { reached.push_back(i); };
  Fixture f(Page::Overview);
  for (const Case& c : cases) {
    f.app.page = c.page;
    f.app.config.interface_mode = c.mode;
    reached.clear();
    f.frame();
    // Comparing the whole list requires one route drawn once: a second route, or the same one
    // twice in a frame, fails too.
    EXPECT_EQ(reached, std::vector<size_t>{c.route}) << page_title(c.page);
    EXPECT_EQ(page_routes()[c.route].header, c.header) << page_title(c.page);
    EXPECT_EQ(f.node(Role::Heading, page_title(c.page)) != nullptr, c.header) << page_title(c.page);
  }
  page_routes() = saved;
}

// A page whose owner is not in this build says so and shows nothing else.
TEST(PageRouter, PlaceholderPageDrawsOnlyItsHeaderAndNote) {
  Fixture f(Page::Controls);
  for (Page page : {Page::Controls, Page::About}) {
    // Draws the placeholder itself in a bare window, so the result does not depend on which bodies
    // the route table holds.
    f.host->frame([&] {
      ImGui::Begin("placeholder");
      not_available_page(palette_for(f.app.config.theme), page);
      ImGui::End();
    });
    const std::string title(page_title(page));
    const std::string note = fmt::format("The {} page is not available in this build yet.", title);
    // These are the only texts a heading or label may carry. Together with the failure for any
    // role other than card, heading or label, this keeps extra content from slipping in.
    const std::set<std::string, std::less<>> texts = {title, page_header_subtitle(page), qv::ascii_uppercase(title),
                                                      note};
    int cards = 0;
    for (const gui::AccessNode& n : f.nodes()) {
      if (n.role == Role::Card) {
        EXPECT_EQ(n.name, title);
        ++cards;
      } else if (n.role == Role::Heading || n.role == Role::Label) {
        EXPECT_TRUE(texts.contains(n.name)) << n.name;
      } else {
        ADD_FAILURE() << title << " draws a " << role_name(n.role) << " " << n.name;
      }
    }
    EXPECT_EQ(cards, 1) << title;
    EXPECT_NE(f.node(Role::Label, note), nullptr) << title;
    // About is the exception: its placeholder has the card and the note but no heading with the
    // title.
    EXPECT_EQ(f.node(Role::Heading, title) != nullptr, page != Page::About) << title;
  }
}

}  // namespace
