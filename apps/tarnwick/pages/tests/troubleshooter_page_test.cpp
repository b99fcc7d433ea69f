// The Troubleshooter page as a player meets it: drawn headless, driven
// through the access tree, the file manager and browser recording stand-ins;
// and the new-issue address read back by python3's own query parser.

#include <algorithm>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "qv-core/version.h"
#include "apps/tarnwick/pages/tests/card_host.h"
#include "qv-core/json.h"
#include "qv-platform/process.h"
#include "tarnwick/diagnostics/crash.h"
#include "tarnwick/diagnostics/project_links.h"
#include "tarnwick/diagnostics/report.h"
#include "tarnwick/pages/troubleshooter.h"
#include "tarnwick/toolchain/deps.h"
#include "tests/support/command_output.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
using gui::Role;
namespace fs = std::filesystem;

// Hosts the real troubleshooter_page() over a test launcher. Tests change app directly and then
// call frame(), because the access nodes they look up describe the last frame drawn.
struct TroubleHost : CardHost {
  TroubleHost() : CardHost([](LauncherApp& a, const Palette& p, WidgetServices&) { troubleshooter_page(a, p); }) {
    host->resize(1440, 3000);
    app.page = Page::Troubleshooter;
  }
  // A label that is not on the page gives false just as a disabled button does, so renaming a
  // button on the page means changing the label here too.
  bool enabled(std::string_view button) const {
    const gui::AccessNode* n = node(Role::Button, button);
    return n && n->enabled;
  }
  // Sets the two paths without creating the folders. The page's data_chosen asks only whether
  // exefs and romfs hold a value, so this is enough to count as chosen. The checks list stays as
  // it was.
  void choose_game_data() {
    app.game_report.exefs = env.root() / "exefs";
    app.game_report.romfs = env.root() / "romfs";
  }
};

// title and body as python3's parse_qs reads them out of the address, with len() of the title.
qv::json::Value python_reads(const std::string& url) {
  // The address travels as its own argument, sys.argv[1], and not inside the script text, so its
  // percent signs and quotes need no escaping. keep_blank_values keeps a parameter whose value is
  // empty, which parse_qs would otherwise drop.
  qv::platform::ProcessOptions o;
  o.argv = {"python3", "-c",
            "import sys, json, urllib.parse as u\n"
            "q = u.parse_qs(u.urlsplit(sys.argv[1]).query, keep_blank_values=True)\n"
            "print(json.dumps({'title': q['title'][0], 'body': q['body'][0], 'len': len(q['title'][0]),"
            " 'path': u.urlsplit(sys.argv[1]).path, 'host': u.urlsplit(sys.argv[1]).netloc}))",
            url};
  auto done = qv::platform::run(std::move(o));
  EXPECT_TRUE(done) << (done ? "" : done.error().text());
  std::string out;
  // json.dumps prints one line and writes the line breaks of the body as escapes, so joining the
  // output lines without a separator loses nothing.
  for (const auto& line : done->lines) out += line.text;
  auto doc = qv::json::parse(out);
  EXPECT_TRUE(doc) << out;
  // Output that is not JSON fails the expectation above and yields a default Value.
  return doc ? std::move(*doc) : qv::json::Value();
}

TEST(IssuePage, TitleAndBodyGoldenAndReadBackByPython) {
  const std::vector<GameCheck> warned = {{"ExeFS", "found", CheckStatus::Ok}, {"RomFS", "short", CheckStatus::Warning}};
  // The note covers the awkward cases at once: a first line that is blank once its \r is gone,
  // leading spaces, a Windows line break in the middle and trailing spaces. The title skips the
  // blank line but keeps the two leading spaces. The body trims both ends and leaves the inner
  // \r\n alone.
  const std::string note = " \r\n  Crash in menu\r\nthen it froze  \n";
  const std::string body = issue_body(note, fs::path("reports") / "r.zip", warned, true);
  EXPECT_EQ(issue_title(note), "[Bug]   Crash in menu") << "the first non-blank line, as written";
  // Of the path reports/r.zip just the file name reaches the body. "Warn" is the word for the
  // worse of the two checks, Ok and Warning.
  EXPECT_EQ(body,
            "### What happened\n\nCrash in menu\r\nthen it froze\n\n### Build\n\n"
            "- Tarnwick 0.1.40 (" + std::string(qv::build_id()) + ")\n- " + std::string(kBuildTarget) + " " + std::string(kBuildProfile) +
                "\n- Game data: Warn\n- Built game: yes\n"
            "- Diagnostic report: `r.zip` (created by Troubleshooter; attach the file to this issue)\n"
            "\n### What I tried\n\n- [ ] Read Troubleshooting\n- [ ] Rebuilt the game\n- [ ] Checked the toolchain\n");
  const std::string url = issue_page_url(note, fs::path("reports") / "r.zip", warned, true);
  // Three %20 follow the bracket: one from the "[Bug] " prefix and two from the note's own leading
  // spaces.
  EXPECT_TRUE(url.starts_with(project_repository() + "/issues/new?title=%5BBug%5D%20%20%20Crash%20in%20menu&body="));
  QV_NEEDS_POSIX_TOOLS();  // python3 reads the address back
  const auto back = python_reads(url);
  EXPECT_EQ(back.find("title")->str(), issue_title(note));
  EXPECT_EQ(back.find("body")->str(), body);
  const std::string repository = project_repository();
  EXPECT_EQ(back.find("host")->str(), address_host(repository));
  // Without its scheme the repository address starts with the host, so cutting off the host's
  // length leaves the path that python reports, with its leading slash.
  EXPECT_EQ(back.find("path")->str(),
            std::string(address_without_scheme(repository).substr(address_host(repository).size())) + "/issues/new");

  // The title's limit of 90 counts characters, not bytes, and leaves out the six of "[Bug] ". So
  // 120 letters give 96, 90 two-byte letters pass uncut at 96, and 95 four-byte emoji are cut to
  // 90 without splitting one. A blank note gives the fixed title, 6 + 14 = 20.
  struct Case {
    std::string note;
    uint64_t length;  // python's len() of the title: Unicode scalars
    std::string ends;
  } cases[] = {
      {std::string(120, 'a'), 6 + 90, std::string(90, 'a')},
      {[] { std::string s; for (int i = 0; i < 90; ++i) s += "\u00e9"; return s; }(), 6 + 90, "\u00e9"},
      {[] { std::string s; for (int i = 0; i < 95; ++i) s += "\U0001F600"; return s; }(), 6 + 90, "\U0001F600"},
      {"   \n\t\n", 20, "Tarnwick issue"},
  };
  for (const Case& c : cases) {
    const auto read = python_reads(issue_page_url(c.note, std::nullopt, {}, false));
    EXPECT_EQ(read.find("len")->as_uint(), c.length) << c.note;
    EXPECT_TRUE(read.find("title")->str().ends_with(c.ends));
    // Without a report the body falls back to a general name, and an empty list of checks counts
    // as Ok.
    EXPECT_NE(read.find("body")->str().find("- Game data: Ok\n- Built game: no\n- Diagnostic report: `tarnwick-report`"),
              std::string::npos);
  }
  // A note of spaces and line breaks counts as empty, so the body gets the prompt instead.
  EXPECT_NE(issue_body("  \n ", std::nullopt, {}, false).find("<!-- describe what you saw, and what you expected -->"),
            std::string::npos);
}

// With no checks recorded the worst status is Ok, which is why an empty launcher reads as game
// files found. troubleshooter_facts() works from the app it is given and reads the disk anew, so
// the changed checks show without drawing another frame.
TEST(Troubleshooter, FactsOfAnEmptyLauncher) {
  TroubleHost h;
  h.frame();
  const TroubleshooterFacts f = troubleshooter_facts(h.app);
  EXPECT_EQ(f.game_files.text, "The game files needed for a build were found.");
  EXPECT_EQ(f.game_files.tone, Tone::Success);
  EXPECT_EQ(f.game_build.text, "No game build was found yet.");
  EXPECT_EQ(f.newest_log.text, "No task logs have been written yet.");
  EXPECT_EQ(f.save_folder.text, fmt::format("Save folder: {}", (*data_dir() / "save").string()));
  h.app.game_report.checks = {{"ExeFS", "missing", CheckStatus::Error}};
  EXPECT_EQ(troubleshooter_facts(h.app).game_files.text, "ExeFS: missing");
  EXPECT_EQ(troubleshooter_facts(h.app).game_files.tone, Tone::Error);
  EXPECT_EQ(worst_check_status({}), CheckStatus::Ok);
  // The run folder's files, where the game really writes them.
  EXPECT_TRUE(h.node(Role::Badge, "Freeze report: play/ravk_freeze.txt"));
  // Both badges are fixed text and appear whether or not the files exist.
  EXPECT_TRUE(h.node(Role::Badge, "Game log: play/ravk.log"));
}

// The build-tools fact from the dependency snapshot, set through the checker seam.
TEST(Troubleshooter, BuildToolsFactNamesTheMissingToolsInListOrder) {
  TroubleHost h;
  const auto rows = requirements();
  auto all_found = [&] {
    std::vector<DependencyCheck> checks;
    // Each check is built with the address of its row, so r must be a reference into rows. A copy
    // would leave a pointer to a loop variable that is gone.
    for (const Requirement& r : rows) checks.push_back({DependencyStatus::found(std::nullopt, "1.0"), &r, true});
    return checks;
  };
  // The snapshot belongs to the process, not to h, so an earlier test or a finished check may
  // already have filled it. The waiting text can be tested only while it is empty.
  if (!dependency_snapshot()) {  // the first check of the process has not ended
    EXPECT_EQ(troubleshooter_facts(h.app).build_tools.text, "Still checking the build tools on this PC.");
    EXPECT_EQ(troubleshooter_facts(h.app).build_tools.tone, Tone::Plain);
  }
  // Each case starts from a list where everything is found and edits entries by position, so the
  // list must have at least ten requirements. The expected names are read from rows by the same
  // positions, which keeps the case right when a tool is renamed.
  struct Case {
    std::function<void(std::vector<DependencyCheck>&)> change;
    std::string text;
    Tone tone;
  } cases[] = {
      {[](auto&) {}, "Everything needed to build is installed.", Tone::Success},
      {[](auto& c) {
         // Two rows marked as not needed here give the count of 2 in the text, and the tone stays
         // Success.
         c[3].status = DependencyStatus::not_needed("not here");
         c[5].status = DependencyStatus::not_needed("not here");
       },
       "Everything needed is installed; 2 optional item(s) are not needed here.", Tone::Success},
      // Three needed ones, and a missing one nothing needs, which stays out.
      {[](auto& c) {
         // The edits are made in the order 6, 1, 9 while the text expects 1, 6, 9, so this proves
         // list order. Row 4 is missing too, but its needed flag is off and it must not be named.
         c[6].status = DependencyStatus::missing();
         c[1].status = DependencyStatus::too_old(std::nullopt, "0.1");
         c[9].status = DependencyStatus::missing();
         c[4].status = DependencyStatus::missing();
         c[4].needed = false;
       },
       fmt::format("Missing or too old: {}, {}, {}. Open Requirements for the one-line installs.", rows[1].name,
                   rows[6].name, rows[9].name),
       Tone::Error},
  };
  for (const Case& c : cases) {
    auto checks = all_found();
    c.change(checks);
    // The checker holds its own copy of the list, so it stays valid after this turn of the loop
    // ends. The check has to run before the facts are read, because they come from the snapshot
    // and not from the checker.
    set_dependency_checker([checks] { return checks; });
    (void)run_dependency_check();
    h.frame();
    const PageFact fact = troubleshooter_facts(h.app).build_tools;
    EXPECT_EQ(fact.text, c.text);
    EXPECT_EQ(fact.tone, c.tone) << c.text;
    // The comparison is for the whole name, so the text must reach the access tree as one node and
    // uncut.
    EXPECT_TRUE(std::ranges::any_of(h.nodes(), [&](const gui::AccessNode& n) { return n.name == c.text; }))
        << "shown on the page: " << c.text;
  }
  set_dependency_checker({});
}

// "Create report bundle" over a test data folder: the zip lands under
// reports/ and the Success toast is its location text.
TEST(Troubleshooter, CreateReportBundleAnnouncesTheZip) {
  // The note, a task log and a settings file are put in place first, so the bundle is made from a
  // data folder that has something in it.
  TroubleHost h;
  const fs::path data = *data_dir();
  fs::create_directories(data / "logs");
  qv::test::write_file(data / "logs" / "task-1.log", "built\n");
  qv::test::write_file(data / "config.json", "{}\n");
  h.app.report_note = "Crash in menu";
  h.frame();
  // No report exists yet, so there is no path to copy. The same button is looked at again after
  // the click.
  EXPECT_FALSE(h.enabled("Copy the report path"));
  h.click(Role::Button, "Create report bundle");
  ASSERT_TRUE(h.app.last_report_path);
  const fs::path zip = *h.app.last_report_path;
  EXPECT_EQ(zip.parent_path(), data / "reports");
  EXPECT_TRUE(zip.filename().string().starts_with("tarnwick-report-"));
  EXPECT_EQ(zip.extension(), ".zip");
  EXPECT_TRUE(fs::is_regular_file(zip));
  // The zip's stem is its name without ".zip", which is the name of the folder the bundle was
  // gathered in. Only the zip may remain.
  EXPECT_FALSE(fs::exists(zip.parent_path() / zip.stem())) << "the folder goes once zipped";
  // Exactly one toast: the bundle announces itself once and raises no error beside it.
  ASSERT_EQ(h.app.toasts.size(), 1u);
  EXPECT_EQ(h.app.toasts[0].text, report_location_text(zip));
  EXPECT_TRUE(h.app.toasts[0].text.ends_with(" MB), attach this file to the issue")) << h.app.toasts[0].text;
  EXPECT_EQ(h.app.toasts[0].tone, Tone::Success);
  // The page looks for a report after it has handled the bundle button, so this button is enabled
  // from the very frame that made the zip.
  EXPECT_TRUE(h.enabled("Copy the report path"));
}

// Walks the button through its conditions in order: no game data, data chosen, a build running,
// the build finished. Last comes a click whose repair cannot start.
TEST(Troubleshooter, RepairFollowsGameDataAndTheEngineTask) {
  TroubleHost h;
  h.frame();
  EXPECT_FALSE(h.enabled("Repair the game build")) << "no game data chosen";
  h.choose_game_data();
  h.frame();
  // Where the game is not built here the button waits for good, saying why.
  EXPECT_EQ(h.enabled("Repair the game build"), kBuildsGameHere);
  // Where the game cannot be built the button stays disabled, so the test checks the reason given
  // on hover and stops. The steps below need a button that can be clicked.
  if (const auto refusal = engine_build_refusal()) {
    EXPECT_EQ(h.node(Role::Button, "Repair the game build")->hover, *refusal);
    return;
  }
  // An engine task that has not finished is enough to hold the button back, though the game data
  // is still chosen.
  auto engine = h.add_task(TaskKind::Engine, false);
  h.frame();
  EXPECT_FALSE(h.enabled("Repair the game build")) << "a build runs";
  {
    // The task's state is guarded by its mutex. The block ends the lock before the next frame,
    // where the page looks at the same task.
    std::lock_guard lock(engine->mutex);
    engine->state.finished = true;
  }
  h.frame();
  EXPECT_TRUE(h.enabled("Repair the game build"));
  // No engine folder here: the refusal is the toast.
  h.click(Role::Button, "Repair the game build");
  // Only the start of the text is compared, since the rest is the error's own wording.
  EXPECT_TRUE(std::ranges::any_of(h.app.toasts, [](const Toast& t) {
    return t.tone == Tone::Error && t.text.starts_with("Could not start the repair: ");
  }));
}

// Three clicks must give three separate starts of xdg-open, each with a single argument.
TEST(Troubleshooter, FoldersOpenAsOneArgumentAndLinksOnlyTheRepository) {
  QV_NEEDS_STAND_IN_TOOLS();
  TroubleHost h;
  h.stand_in("xdg-open");
  h.frame();
  const fs::path data = *data_dir();
  h.click(Role::Button, "Open the game log");
  h.click(Role::Button, "Open the issue tracker");
  h.click(Role::Button, "Open Troubleshooting");
  const auto runs = h.wait_for_runs(3);
  ASSERT_EQ(runs.size(), 3u);
  // Each start is detached: the records may arrive in any order.
  std::vector<std::vector<std::string>> argvs;
  // Only the arguments are compared. Sorting them makes the result independent of arrival order,
  // so the expected list must be in sorted order as well: the folder's path starts with "/", which
  // sorts before "https", and "/blob" comes before "/issues".
  for (const auto& run : runs) argvs.push_back(run.argv);
  std::ranges::sort(argvs);
  const std::vector<std::vector<std::string>> expected = {
      {"xdg-open", (data / "play").string()},  // the folder, not the log
      {"xdg-open", project_repository() + "/blob/main/docs/TROUBLESHOOTING.md"},
      {"xdg-open", project_repository() + "/issues"},
  };
  EXPECT_EQ(argvs, expected);
  // The log button raises a warning toast when there is no run folder, so an empty list also shows
  // that the folder was found.
  EXPECT_TRUE(h.app.toasts.empty());
}

TEST(Troubleshooter, ReportLineAndItsFolder) {
  QV_NEEDS_STAND_IN_TOOLS();
  qv::test::TempDir reports;
  const fs::path folder = reports.path() / "tarnwick-report-5";
  // The extension is in capitals to show that the comparison ignores case.
  const fs::path zip = reports.path() / "tarnwick-report-6.ZIP";
  fs::create_directories(folder);
  qv::test::write_file(zip, "zip");
  EXPECT_EQ(report_dot_tone(zip), Tone::Success);
  // A report left as a folder has no dot in its name and gets the Warning tone.
  EXPECT_EQ(report_dot_tone(folder), Tone::Warning);
  EXPECT_EQ(report_dot_tone(reports.path() / ".zip"), Tone::Warning) << "a dot and the extension alone has none";
  // A report that is a folder is opened itself, while for a zip the folder around it is opened.
  struct Case {
    fs::path report;
    fs::path opened;
    std::string tone;
  } cases[] = {{folder, folder, "Warning"}, {zip, reports.path(), "Success"}};
  for (const Case& c : cases) {
    // A new host for each report starts with no recorded runs, no toasts and no report path.
    TroubleHost h;
    h.stand_in("xdg-open");
    h.frame();
    EXPECT_FALSE(h.enabled("Open the report folder"));
    EXPECT_FALSE(h.enabled("Copy the report path"));
    // Set by hand in place of making a bundle: the two buttons depend on nothing but this path.
    h.app.last_report_path = c.report;
    h.frame();
    h.click(Role::Button, "Open the report folder");
    const auto runs = h.wait_for_runs(1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].argv, (std::vector<std::string>{"xdg-open", c.opened.string()}));
    h.click(Role::Button, "Copy the report path");
    EXPECT_EQ(h.app.toasts.back().text, "Report path copied; attach the file to the issue");
  }
}

TEST(Troubleshooter, IssueButtonNeedsANoteAndMakesTheReportFirst) {
  QV_NEEDS_STAND_IN_TOOLS();
  TroubleHost h;
  h.stand_in("xdg-open");
  // Blank characters of several kinds: the button looks at the trimmed note, so none of them
  // counts as a description.
  h.app.report_note = "  \n\t \n";
  h.frame();
  EXPECT_FALSE(h.enabled("Open a GitHub issue")) << "spaces and line breaks only";
  // Typed into the note box as a player would.
  h.app.report_note.clear();
  h.frame();
  // The request is only stored here. The next frame's note box takes it and asks ImGui for the
  // focus, which ImGui grants a frame later, so two frames must pass before typing reaches the
  // box.
  ASSERT_TRUE(h.host->context().tree().request_for(*h.node(Role::TextField, "Report note")));
  h.frame();
  h.frame();
  h.host->type_text("Crash in menu");
  h.frame();
  h.frame();
  EXPECT_EQ(h.app.report_note, "Crash in menu");
  EXPECT_TRUE(h.enabled("Open a GitHub issue"));
  h.click(Role::Button, "Open a GitHub issue");
#if __has_include("tarnwick/diagnostics/report.h")
  // No bundle was made beforehand, so this path can only come from the issue button itself.
  ASSERT_TRUE(h.app.last_report_path);
  EXPECT_TRUE(fs::exists(*h.app.last_report_path));
  EXPECT_TRUE(h.app.toasts.empty()) << "made silently";
  const auto runs = h.wait_for_runs(1);
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0].argv.size(), 2u);
  // The address must name the bundle just made. The empty checks and the false match a launcher
  // with no game data and no build.
  EXPECT_EQ(runs[0].argv[1], issue_page_url("Crash in menu", h.app.last_report_path, {}, false));
  EXPECT_TRUE(runs[0].argv[1].starts_with("https://"));
#else
  // The bundle is not in this build: the failure is the toast and no page opens.
  EXPECT_FALSE(h.app.last_report_path);
  // Exactly one toast, the error, since the failed report also keeps the issue page from opening.
  ASSERT_EQ(h.app.toasts.size(), 1u);
  EXPECT_TRUE(h.app.toasts[0].text.starts_with("Could not create the report: "));
  EXPECT_TRUE(h.runs().empty());
#endif
}

}  // namespace
