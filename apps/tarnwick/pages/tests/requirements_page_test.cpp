// The Requirements page through headless frames and the access tree: what
// each state shows, which buttons are enabled with which hover texts, the
// re-check off the UI thread, the installer a row starts, and the drawer.

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "qv-core/format.h"

#include "apps/tarnwick/pages/tests/page_host.h"
#include "apps/tarnwick/pages/tests/requirement_checks.h"
#include "tarnwick/gui/headless.h"
#include "tarnwick/pages/requirements_page.h"
#include "tarnwick/toolchain/install_tools.h"
#include "tarnwick/widgets/cards.h"
#include "qv-core/bytes.h"
#include "tarnwick/data/data_folder.h"
#include "tests/support/env_vars.h"
#include "tests/support/launcher_env.h"
#include "tests/support/stand_ins.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
using gui::Role;
namespace fs = std::filesystem;

std::string_view hint_of(RequirementKind kind) { return requirements()[size_t(kind)].install->text; }

struct PageFixture {
  LauncherEnv env;
  std::unique_ptr<gui::HeadlessHost> host;
  LauncherApp app;

  PageFixture() {
    auto h = gui::HeadlessHost::create(1440, 1400);
    EXPECT_TRUE(h) << h.error().text();
    host = std::move(*h);
    host->context().make_current();
    app.page = Page::Requirements;
    app.winget = true;
    set_installs_build_tools(true);  // the Windows page; OnASystemThatInstallsNothing is the other
    set_builds_game_here(true);
  }
  ~PageFixture() {
    set_dependency_checker({});
    set_installs_build_tools(std::nullopt);
    set_builds_game_here(std::nullopt);
  }

  // Stores `checks` as the latest finished check.
  void show(std::vector<DependencyCheck> checks) {
    set_dependency_checker([checks] { return checks; });
    run_dependency_check();
    frame();
  }
  void frame() {
    host->frame([&] { draw_page_area(app); });
  }
  const gui::AccessNode* node(Role role, std::string_view name) const { return host->context().tree().find(role, name); }
  // Clicks through the toolkit's mouse input, then draws the frame that shows it.
  void click(Role role, std::string_view name) {
    const gui::AccessNode* n = node(role, name);
    ASSERT_NE(n, nullptr) << name;
    ASSERT_TRUE(host->click(*n, [&] { draw_page_area(app); })) << name << " lies off the screen";
    frame();
  }
  // Clicks the node named `name` inside the requirement row `row`.
  void click_in_row(std::string_view row, std::string_view name) {
    const auto nodes = row_nodes(row);
    auto n = std::ranges::find_if(nodes, [&](const auto& x) { return x.name == name; });
    ASSERT_NE(n, nodes.end()) << row << " " << name;
    ASSERT_TRUE(host->click(*n, [&] { draw_page_area(app); })) << row << " " << name << " lies off the screen";
    frame();
  }
  void set_drawer(bool open) {
    const gui::AccessNode* bar = node(Role::Button, "All dependencies");
    ASSERT_NE(bar, nullptr);
    if (bar->selected != open) click(Role::Button, "All dependencies");
    ASSERT_EQ(node(Role::Button, "All dependencies")->selected, open);
  }
  // The nodes of the requirement row named `name`: from its name up to the
  // next row's name or the next caption.
  std::vector<gui::AccessNode> row_nodes(std::string_view name) const {
    auto starts_row = [](const gui::AccessNode& n) {
      if (n.role != Role::Label) return false;
      if (n.name == cmake_twin().name || n.name == qv::ascii_uppercase(n.name)) return true;
      return std::ranges::any_of(requirements(), [&](const Requirement& r) { return r.name == n.name; });
    };
    std::vector<gui::AccessNode> out;
    const auto& nodes = host->context().tree().nodes();
    auto it = std::ranges::find_if(nodes, [&](const auto& n) { return n.role == Role::Label && n.name == name; });
    if (it == nodes.end()) return out;
    out.push_back(*it);
    for (++it; it != nodes.end() && !starts_row(*it); ++it) out.push_back(*it);
    return out;
  }
};

TEST(RequirementsPage, ReadinessLinesKeepEachCommandOnceAndNoteTheRest) {
  set_installs_build_tools(true);  // Windows' rows, whose hints are winget and pip lines
  auto checks = checks_for(PageState::SharedCommand);
  check_of(checks, RequirementKind::sdk).status = DependencyStatus::missing();
  check_of(checks, RequirementKind::python).status = DependencyStatus::too_old("/usr/bin/python", "3.8.10");
  check_of(checks, RequirementKind::rude).status = DependencyStatus::missing();
  check_of(checks, RequirementKind::cc).status = DependencyStatus::missing();
  check_of(checks, RequirementKind::translator).status = DependencyStatus::missing();
  const ReadinessLines lines = readiness_lines(needed_problems(checks));
  EXPECT_EQ(lines.install, (std::vector<std::string>{std::string(hint_of(RequirementKind::cmake)),
                                                     std::string(hint_of(RequirementKind::python)),
                                                     "py -m pip install rude", "py -m pip install ziglang"}));
  EXPECT_EQ(lines.notes,
            (std::vector<std::string>{std::string(hint_of(RequirementKind::sdk)),
                                      "Shader translator: Turns the game's shaders into SPIR-V. The release zip "
                                      "carries it, published with its own .NET runtime."}));
  // Optional rows never count, whatever their status.
  auto optional_only = all_found_checks();
  check_of(optional_only, RequirementKind::nasm).status = DependencyStatus::missing();
  check_of(optional_only, RequirementKind::git).status = DependencyStatus::too_old("/usr/bin/git", "x");
  const ReadinessLines none = readiness_lines(needed_problems(optional_only));
  EXPECT_TRUE(none.install.empty());
  EXPECT_TRUE(none.notes.empty());
  set_installs_build_tools(std::nullopt);
}

// Until a check has finished: the header and the checking card only, kept
// repainting; the first stored check switches the page to its results.
TEST(RequirementsPage, ChecksOnceAndThenShowsTheResults) {
  forget_dependency_snapshot();  // another test of this process may have stored one
  PageFixture f;
  f.frame();
  f.frame();
  EXPECT_NE(f.node(Role::Heading, "Requirements"), nullptr);
  EXPECT_NE(f.node(Role::Label, "CHECKING THIS PC"), nullptr);
  EXPECT_NE(f.node(Role::Label, "Preparing the build-tool report\u2026"), nullptr);
  EXPECT_NE(f.node(Role::ProgressBar, "Progress"), nullptr);
  for (std::string_view row : {"Build tools", "Python environment", "Packaged helpers"})
    EXPECT_NE(f.node(Role::Row, row), nullptr) << row;
  EXPECT_EQ(f.node(Role::Label, "READINESS"), nullptr);
  EXPECT_EQ(f.node(Role::Button, "All dependencies"), nullptr);
  const auto deadline = f.host->context().repaint_deadline();
  ASSERT_TRUE(deadline);
  EXPECT_LE(*deadline - gui::Clock::now(), std::chrono::milliseconds(250));

  f.show(all_found_checks());
  EXPECT_EQ(f.node(Role::Label, "CHECKING THIS PC"), nullptr);
  EXPECT_NE(f.node(Role::Label, "READINESS"), nullptr);
}

// Each state through the tree: the Readiness heading, its install button
// with enabled state and hover text, the bullets, the Needs attention card
// and the drawer's hint.
TEST(RequirementsPage, StatesShowTheirCards) {
  set_installs_build_tools(true);  // the Windows rows' hints, as each fixture below draws them
  const std::string cmake_line(hint_of(RequirementKind::cmake));
  struct Case {
    PageState state;
    bool winget;
    std::string_view heading;
    std::string_view summary;
    bool install_shown, install_enabled;
    std::string install_hover;
    std::vector<std::string> bullets;
    bool attention;
    std::string_view drawer_hint;
  };
  const std::string no_winget =
      "winget is not available on this PC. Install App Installer from the Microsoft Store, then check again.";
  const std::string runs = "Runs these in a new window, one after another:\n";
  const Case cases[] = {
      {PageState::AllFound, true, "This PC can build the game",
       "Every dependency the current configuration needs was found.", false, false, "", {}, false, "everything found"},
      {PageState::NasmMissing, true, "This PC can build the game",
       "Every dependency the current configuration needs was found.", false, false, "", {}, false, "everything found"},
      {PageState::SdkMissing, true, "A few things are needed first",
       "Windows 10/11 SDK needs attention before it can run.", true, false, runs,
       {fmt::format("\u2022 {}", hint_of(RequirementKind::sdk))}, true, "detailed matrix"},
      {PageState::TranslatorMissing, true, "A few things are needed first",
       "Shader translator needs attention before it can run.", true, false, runs,
       {"\u2022 Shader translator: Turns the game's shaders into SPIR-V. The release zip carries it, published with "
        "its own .NET runtime."},
       true, "detailed matrix"},
      {PageState::SharedCommand, true, "A few things are needed first",
       "2 dependencies need attention: CMake, CMake (second copy).", true, true, runs + cmake_line, {}, true,
       "detailed matrix"},
      {PageState::SharedCommand, false, "A few things are needed first",
       "2 dependencies need attention: CMake, CMake (second copy).", true, false, no_winget, {}, true,
       "detailed matrix"},
  };
  for (const Case& c : cases) {
    PageFixture f;
    f.app.winget = c.winget;
    f.show(checks_for(c.state));
    const std::string at = fmt::format("state {} winget {}", int(c.state), c.winget);
    EXPECT_NE(f.node(Role::Label, c.heading), nullptr) << at;
    EXPECT_NE(f.node(Role::Label, c.summary), nullptr) << at;
    const gui::AccessNode* install = f.node(Role::Button, "Install what is missing");
    ASSERT_EQ(install != nullptr, c.install_shown) << at;
    if (install) {
      EXPECT_EQ(install->enabled, c.install_enabled) << at;
      EXPECT_EQ(install->hover, c.install_hover) << at;
    }
    std::vector<std::string> bullets;
    for (const auto& n : f.host->context().tree().nodes())
      if (n.role == Role::Label && n.name.starts_with("\u2022 ")) bullets.push_back(n.name);
    EXPECT_EQ(bullets, c.bullets) << at;
    EXPECT_EQ(f.node(Role::Label, "NEEDS ATTENTION") != nullptr, c.attention) << at;
    const gui::AccessNode* drawer = f.node(Role::Button, "All dependencies");
    ASSERT_NE(drawer, nullptr) << at;
    EXPECT_EQ(drawer->value, c.drawer_hint) << at;
    EXPECT_FALSE(drawer->selected) << at;
    const gui::AccessNode* again = f.node(Role::Button, "Check again");
    ASSERT_NE(again, nullptr) << at;
    EXPECT_TRUE(again->enabled);
    EXPECT_EQ(again->hover,
              "Runs every check again. Nothing needs a restart: the checks look where a fresh install lands.");
  }
}

// The rows: a manual hint is a label whose hover text is the hint, a missing
// translator has nothing on the right, and an optional tool shows only in
// the unfolded drawer, under its stage, with its Install button.
TEST(RequirementsPage, RowsAndTheDrawer) {
  {
    PageFixture f;
    f.show(checks_for(PageState::SdkMissing));
    const auto row = f.row_nodes("Windows 10/11 SDK");
    auto manual = std::ranges::find_if(row, [](const auto& n) { return n.name == "Manual step"; });
    ASSERT_NE(manual, row.end());
    EXPECT_EQ(manual->hover, hint_of(RequirementKind::sdk));
    EXPECT_NE(std::ranges::find_if(row, [](const auto& n) { return n.name == "Missing"; }), row.end());
    EXPECT_EQ(std::ranges::find_if(row, [](const auto& n) { return n.name == "Install"; }), row.end());
  }
  {
    PageFixture f;
    f.show(checks_for(PageState::TranslatorMissing));
    for (const auto& n : f.row_nodes("Shader translator"))
      EXPECT_TRUE(n.name != "Install" && n.name != "Manual step") << n.name;
  }
  {
    PageFixture f;
    f.show(checks_for(PageState::NasmMissing));
    EXPECT_EQ(f.node(Role::Label, "NASM"), nullptr);
    f.set_drawer(true);
    for (std::string_view caption : {"DECODE", "RECOMPILATION", "BUILD THE GAME", "SHADERS"})
      EXPECT_NE(f.node(Role::Label, caption), nullptr) << caption;
    const auto row = f.row_nodes("NASM");
    ASSERT_FALSE(row.empty());
    EXPECT_GT(row.front().rect.top, f.node(Role::Label, "BUILD THE GAME")->rect.top);
    EXPECT_LT(row.front().rect.top, f.node(Role::Label, "SHADERS")->rect.top);
    auto has = [&](std::string_view name) {
      return std::ranges::find_if(row, [&](const auto& n) { return n.name == name; }) != row.end();
    };
    EXPECT_TRUE(has("optional here"));
    EXPECT_TRUE(has("needs 2.14"));
    auto install = std::ranges::find_if(row, [](const auto& n) { return n.name == "Install"; });
    ASSERT_NE(install, row.end());
    EXPECT_TRUE(install->enabled);
    EXPECT_EQ(install->hover, fmt::format("Runs in a new window:\n{}", hint_of(RequirementKind::nasm)));
    EXPECT_EQ(f.node(Role::Card, fmt::format(".NET 10 SDK: {}", kSdkNotNeeded)) != nullptr, true);
  }
  {
    // Without the bundled translator the .NET SDK is needed: no warning card.
    PageFixture f;
    f.show(checks_for(PageState::TranslatorMissing));
    f.set_drawer(true);
    // The one card the page always shows is the update card's note on folders.
    for (const auto& n : f.host->context().tree().nodes())
      if (!n.name.starts_with("Keep these folders when moving")) {
        EXPECT_NE(n.role, Role::Card) << n.name;
      }
    EXPECT_NE(f.node(Role::Label, "UPDATES AND EXISTING BUILDS"), nullptr);
  }
}

// Folding the drawer, leaving the page and coming back keeps it as it was.
TEST(RequirementsPage, TheDrawerKeepsItsStateAcrossPages) {
  PageFixture f;
  f.show(all_found_checks());
  for (bool open : {true, false, true}) {
    f.set_drawer(open);
    f.app.page = Page::Overview;
    f.frame();
    EXPECT_EQ(f.node(Role::Button, "All dependencies"), nullptr);
    f.app.page = Page::Requirements;
    f.frame();
    ASSERT_NE(f.node(Role::Button, "All dependencies"), nullptr);
    EXPECT_EQ(f.node(Role::Button, "All dependencies")->selected, open);
  }
}

// The install buttons hand their lines to the installer: the script holds
// them and cmd (a recording stand-in on PATH) is started on it; a failure to
// start it is an Error toast.
TEST(RequirementsPage, InstallButtonsStartTheScript) {
#if defined(_WIN32)
  GTEST_SKIP() << "the script would run in a real console window";
#else
  struct Case {
    PageState state;
    std::string_view row;  // empty: "Install what is missing"
    bool drawer;
    std::vector<std::string> lines;
  };
  set_installs_build_tools(true);  // the Windows rows' hints, as each fixture below draws them
  const Case cases[] = {
      {PageState::SharedCommand, "", false, {std::string(hint_of(RequirementKind::cmake))}},
      {PageState::SharedCommand, "CMake (second copy)", true, {std::string(hint_of(RequirementKind::cmake))}},
      {PageState::NasmMissing, "NASM", true, {std::string(hint_of(RequirementKind::nasm))}},
  };
  for (const Case& c : cases) {
    PageFixture f;
    const fs::path bin = f.env.root() / "bin";
    qv::test::install_stand_in(bin, "cmd");
    qv::test::EnvVars vars;
    vars.set("PATH", bin.string());
    f.show(checks_for(c.state));
    if (c.drawer) f.set_drawer(true);
    if (c.row.empty()) f.click(Role::Button, "Install what is missing");
    else f.click_in_row(c.row, "Install");
    ASSERT_EQ(f.app.toasts.size(), 1u) << c.row;
    EXPECT_EQ(f.app.toasts[0].text, "Installing in a new window. Accept the Windows prompt, then press Check again.");
    EXPECT_EQ(f.app.toasts[0].tone, Tone::Success);
    const fs::path script = *data_dir() / "work" / "install-build-tools.cmd";
    EXPECT_EQ(qv::test::read_file_text(script), build_tools_script_text(c.lines)) << c.row;
    // The stand-in runs detached: wait for its record.
    std::vector<qv::test::StandInRun> runs;
    for (int i = 0; i < 2000 && runs.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      runs = qv::test::stand_in_runs(bin);
    }
    ASSERT_EQ(runs.size(), 1u) << c.row;
    EXPECT_EQ(runs[0].program, "cmd");
    ASSERT_FALSE(runs[0].argv.empty());
    EXPECT_EQ(runs[0].argv.back(), script.string());
  }
  // No cmd to start: the page says why, in an Error toast.
  PageFixture f;
  qv::test::EnvVars vars;
  vars.set("PATH", (f.env.root() / "empty").string());
  f.show(checks_for(PageState::SharedCommand));
  f.click(Role::Button, "Install what is missing");
  ASSERT_EQ(f.app.toasts.size(), 1u);
  EXPECT_TRUE(f.app.toasts[0].text.starts_with("starting the installer: ")) << f.app.toasts[0].text;
  EXPECT_EQ(f.app.toasts[0].tone, Tone::Error);
#endif
}

// Where the build gate refuses the game's build (Linux), ready is ready for
// what this system does: never that it can build the game.
TEST(RequirementsPage, ReadinessAsksTheBuildGate) {
  for (const bool builds_here : {true, false}) {
    PageFixture f;
    set_builds_game_here(builds_here);
    f.show(all_found_checks());
    const std::string_view heading = builds_here ? std::string_view("This PC can build the game") : kReadyHereText;
    EXPECT_NE(f.node(Role::Label, heading), nullptr) << builds_here;
    EXPECT_EQ(f.node(Role::Label, builds_here ? kReadyHereText : "This PC can build the game"), nullptr);
    EXPECT_NE(f.node(Role::Label, "Every dependency the current configuration needs was found."), nullptr);
  }
}

// Where nothing installs build tools (Linux), no install action can start:
// each is disabled and says what to do instead, and nothing is written.
TEST(RequirementsPage, OnASystemThatInstallsNothing) {
  PageFixture f;
  auto checks = checks_for(PageState::SharedCommand);  // rows with Windows' install lines
  set_installs_build_tools(false);
  f.show(std::move(checks));
  const gui::AccessNode* install = f.node(Role::Button, "Install what is missing");
  ASSERT_NE(install, nullptr);
  EXPECT_FALSE(install->enabled);
  EXPECT_EQ(install->hover,
            "Installing build tools needs Windows' package manager; on this system install CMake, CMake (second copy) "
            "with your package manager");
  f.set_drawer(true);
  const auto nodes = f.row_nodes("CMake (second copy)");
  auto row_install = std::ranges::find_if(nodes, [](const auto& n) { return n.name == "Install"; });
  ASSERT_NE(row_install, nodes.end());
  EXPECT_FALSE(row_install->enabled);
  EXPECT_EQ(row_install->hover,
            "Installing build tools needs Windows' package manager; on this system install CMake (second copy) with "
            "your package manager");
  EXPECT_TRUE(f.app.toasts.empty());
  EXPECT_FALSE(fs::exists(*data_dir() / "work" / "install-build-tools.cmd"));
}

// Without winget a winget line cannot run: "Install what is missing" and
// each winget row's Install are disabled, say why on the row, and a press
// starts nothing (the console it opened could only fail). A pip line needs
// no winget: the Python package's row still installs.
TEST(RequirementsPage, WithoutWingetOnlyWingetLinesWait) {
  PageFixture f;
  f.app.winget = false;
  auto checks = checks_for(PageState::SharedCommand);
  check_of(checks, RequirementKind::rude).status = DependencyStatus::missing();
  f.show(std::move(checks));
  const std::string no_winget(kNoWingetText);
  const gui::AccessNode* all = f.node(Role::Button, "Install what is missing");
  ASSERT_NE(all, nullptr);
  EXPECT_FALSE(all->enabled);
  f.set_drawer(true);
  for (std::string_view row : {std::string_view("CMake"), std::string_view("CMake (second copy)")}) {
    const auto nodes = f.row_nodes(row);
    auto install = std::ranges::find_if(nodes, [](const auto& n) { return n.name == "Install"; });
    ASSERT_NE(install, nodes.end()) << row;
    EXPECT_FALSE(install->enabled) << row;
    EXPECT_EQ(install->hover, no_winget) << row;
    EXPECT_NE(std::ranges::find_if(nodes, [&](const auto& n) { return n.role == Role::Label && n.name == no_winget; }),
              nodes.end())
        << row << ": the reason stands on the row";
    f.click_in_row(row, "Install");
  }
  EXPECT_TRUE(f.app.toasts.empty());
  EXPECT_FALSE(fs::exists(*data_dir() / "work" / "install-build-tools.cmd"));

  const std::string_view rude = requirements()[size_t(RequirementKind::rude)].name;
  const auto nodes = f.row_nodes(rude);
  auto install = std::ranges::find_if(nodes, [](const auto& n) { return n.name == "Install"; });
  ASSERT_NE(install, nodes.end());
  EXPECT_TRUE(install->enabled);
  EXPECT_EQ(install->hover, fmt::format("Runs in a new window:\n{}", hint_of(RequirementKind::rude)));
  EXPECT_EQ(std::ranges::find_if(nodes, [&](const auto& n) { return n.name == no_winget; }), nodes.end());
#if !defined(_WIN32)  // on Windows the script would run in a real console window
  const fs::path bin = f.env.root() / "bin";
  qv::test::install_stand_in(bin, "cmd");
  qv::test::EnvVars vars;
  vars.set("PATH", bin.string());
  f.click_in_row(rude, "Install");
  ASSERT_EQ(f.app.toasts.size(), 1u);
  EXPECT_EQ(f.app.toasts[0].tone, Tone::Success);
  const std::vector<std::string> lines{std::string(hint_of(RequirementKind::rude))};
  EXPECT_EQ(qv::test::read_file_text(*data_dir() / "work" / "install-build-tools.cmd"), build_tools_script_text(lines));
  for (int i = 0; i < 2000 && qv::test::stand_in_runs(bin).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(qv::test::stand_in_runs(bin).size(), 1u);
#endif
}

// "Check now" and "Check again" run the check on a thread of their own: the
// frame goes on while it runs, and the frame that sees it done shows the summary.
TEST(RequirementsPage, CheckButtonsRunTheCheckOffTheUiThread) {
  struct Case {
    std::string_view button;
    PageState before, after;
    Tone tone;
    std::string_view toast;
  };
  const Case cases[] = {
      {"Check now", PageState::AllFound, PageState::SdkMissing, Tone::Warning,
       "Windows 10/11 SDK needs attention before it can run."},
      {"Check again", PageState::SdkMissing, PageState::AllFound, Tone::Success,
       "Every dependency the current configuration needs was found."},
  };
  for (const Case& c : cases) {
    // A stored snapshot is never cleared: where the tests share one process
    // (the Windows run) an earlier test has already ended the checking card.
    if (c.button == "Check now" && dependency_snapshot()) continue;
    PageFixture f;
    if (c.button == "Check again") f.show(checks_for(c.before));
    else f.frame();
    std::atomic<bool> release{false};
    std::atomic<std::thread::id> ran_on{};
    const auto after = checks_for(c.after);
    set_dependency_checker([&, after] {
      ran_on = std::this_thread::get_id();
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return after;
    });
    f.click(Role::Button, c.button);
    // The check waits on us, so these frames were drawn while it ran.
    EXPECT_TRUE(f.app.toasts.empty()) << c.button;
    release = true;
    for (int i = 0; i < 5000 && f.app.toasts.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      f.frame();
    }
    EXPECT_NE(ran_on.load(), std::this_thread::get_id()) << c.button;
    ASSERT_EQ(f.app.toasts.size(), 1u) << c.button;
    EXPECT_EQ(f.app.toasts[0].text, c.toast);
    EXPECT_EQ(f.app.toasts[0].tone, c.tone);
    EXPECT_FALSE(f.app.dependency_recheck);
    f.frame();
    EXPECT_NE(f.node(Role::Label, "READINESS"), nullptr);
    set_dependency_checker({});
  }
}

}  // namespace
