// The Diagnostics page as a user meets it: drawn headless, driven through the
// access tree, checked in LauncherApp and on disk; the export read back by python3.

#include <algorithm>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qv-core/utf8.h"
#include "qv-core/version.h"
#include "qv-platform/process.h"
#include "tarnwick/diagnostics/crash.h"
#include "tarnwick/pages/diagnostics.h"
#include "tarnwick/saves/save_profiles.h"
#include "tarnwick/widgets/text.h"
#include "tarnwick/settings/settings_file.h"
#include "tarnwick/pages/tests/card_host.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;
using gui::Role;
using qv::test::read_file_text;
using qv::test::write_file;
namespace fs = std::filesystem;

// Fixture that draws only the Diagnostics page in a headless host, with the app's data folder set
// to the test environment's per-user folder, so whatever a test writes under data() is what the
// page lists. The constructor draws one frame, so the access tree can be queried at once. After
// changing app or the disk directly, draw another frame before looking at nodes, since they
// describe the last frame drawn.
struct DiagnosticsPage : test::CardHost {
  DiagnosticsPage() : CardHost([](LauncherApp& a, const Palette& p, WidgetServices&) { diagnostics_page(a, p); }) {
    // The folder has to exist before the first frame, which already runs the page against
    // data_dir.
    fs::create_directories(env.per_user());
    app.data_dir = env.per_user();
    frame();
  }
  fs::path data() const { return env.per_user(); }
  bool has(Role role, std::string_view name) const { return node(role, name) != nullptr; }
  size_t count(Role role, std::string_view name) const {
    return size_t(std::ranges::count_if(nodes(), [&](const gui::AccessNode& n) { return n.role == role && n.name == name; }));
  }
  // A missing node gives "absent" instead of a null dereference, so a wrong or vanished row fails
  // the comparison with readable text.
  std::string value(Role role, std::string_view name) const {
    const gui::AccessNode* n = node(role, name);
    return n ? n->value : "absent";
  }
  // Types through the real field rather than setting diagnostics_filter, so the path from keyboard
  // to list is covered. The click comes first because the typed text goes to the field that has
  // focus.
  void type_filter(std::string_view text) {
    click(Role::TextField, "Filter");
    host->type_text(text);
    frame();
    frame();
  }
  // Empty when there is no toast, as back() on an empty vector is undefined; a missing toast then
  // fails the caller's comparison instead of crashing the test.
  std::string last_toast() const { return app.toasts.empty() ? std::string() : app.toasts.back().text; }
};

// Runs a script through python3 -c and returns its stdout. The script is one argv element with no
// shell in between, so it needs no quoting, and args start at sys.argv[1]. A failed start or a
// non-zero exit is recorded as a test failure together with stderr, but the caller carries on,
// with "" if the process never ran.
std::string python(std::string_view script, std::vector<std::string> args = {}) {
  qv::platform::ProcessOptions o;
  o.argv = {"python3", "-c", std::string(script)};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto done = qv::platform::run(std::move(o));
  EXPECT_TRUE(done && done->status.success()) << (done ? done->text(qv::platform::Stream::Stderr) : "");
  return done ? done->text(qv::platform::Stream::Stdout) : "";
}

TEST(DiagnosticsPage, SnapshotRowsShowTheirTimeAndLabelNewestSixOnly) {
  QV_NEEDS_STAND_IN_TOOLS();
  DiagnosticsPage page;
  const std::string time = python(R"(import datetime
print(datetime.datetime.fromtimestamp(1700000000, datetime.timezone.utc).strftime('%H:%M UTC'), end=''))");
  // 1700000000 is 19675 whole days plus 80000 seconds, which is 22:13:20. Checking Python's answer
  // against the literal keeps the independent source honest before the page is compared with it.
  EXPECT_EQ(time, "22:13 UTC");
  // Seven folders, written out of order, for six places. The checks below need "manual" to rank
  // above 1500000000-oldest although its time reads 00:00, so a name without a stamp must not be
  // sorted as if it were from 1970.
  for (std::string_view name : {"1700000000-before-engine-settings", "manual", "1600000000-a", "1600000001-b",
                                "1600000002-c", "1600000003-d", "1500000000-oldest"})
    write_file(page.data() / "snapshots" / name / "config.json", std::string("{}"));
  page.frame();
  EXPECT_TRUE(page.has(Role::Label, "7, newest first, taken before the launcher changes a game setting."));
  EXPECT_EQ(page.count(Role::Button, "Restore"), 6u);
  EXPECT_TRUE(page.has(Role::Label, time));
  EXPECT_TRUE(page.has(Role::Label, "before engine settings"));
  EXPECT_TRUE(page.has(Role::Label, "00:00 UTC"));  // "manual" has no time stamp
  EXPECT_TRUE(page.has(Role::Label, "manual"));
  EXPECT_FALSE(page.has(Role::Label, "oldest"));  // the seventh is not shown

  struct Case {
    std::string_view name, time, label;
  };
  // Edge cases of the name format. "+90-x-y" takes a signed number, 90 seconds is 00:01, and the
  // dashes inside the label become spaces. "12ab-z" still gives the label after its first dash.
  // "86399" is 23:59:59 with the seconds dropped, and without a dash the whole name serves as the
  // label.
  for (const Case& c : {Case{"+90-x-y", "00:01 UTC", "x y"}, Case{"12ab-z", "00:00 UTC", "z"},
                        Case{"86399", "23:59 UTC", "86399"}}) {
    EXPECT_EQ(snapshot_time_text(c.name), c.time) << c.name;
    EXPECT_EQ(snapshot_label(c.name), c.label) << c.name;
  }
}

TEST(DiagnosticsPage, RestoreReplacesTheRunningSettingsAndSurvivesTheAutosave) {
  QV_NEEDS_STAND_IN_TOOLS();
  DiagnosticsPage page;
  // The running launcher holds Ember; the snapshot holds Frost.
  page.app.config.theme = Theme::Ember;
  ASSERT_TRUE(save_config(page.app.config, page.data()));
  // Memory, file and last saved text all agree at the start, so any later difference comes from
  // the restore and not from the setup.
  page.app.saved_config_text = config_to_json(page.app.config).value_or("");
  Config frost = page.app.config;
  frost.theme = Theme::Frost;
  // Kept as text so the restored file can be compared byte for byte, not just by its theme.
  const std::string snapshot_text = *config_to_json(frost);
  write_file(page.data() / "snapshots" / "1700000000-manual" / "config.json", snapshot_text);
  page.frame();
  page.click(Role::Button, "Restore");
  EXPECT_EQ(page.last_toast(), "Restored config.json");
  EXPECT_EQ(page.app.toasts.back().tone, Tone::Success);
  // The settings in memory must change along with the file: if Ember stayed here, a later autosave
  // could write it back over the restored Frost.
  EXPECT_EQ(page.app.config.theme, Theme::Frost);
  // The next autosave finds nothing changed and leaves the restored file as it is.
  settings_autosave(page.app, Clock::now() + std::chrono::hours(1));
  EXPECT_EQ(read_file_text(page.data() / "config.json"), snapshot_text);
  EXPECT_FALSE(fs::exists(page.data() / "play"));  // nothing else restored, no folder made

  // A snapshot with none of the three files.
  fs::remove_all(page.data() / "snapshots");
  // The folder is still listed with a Restore button; only pressing it reveals that there is
  // nothing in it to restore.
  write_file(page.data() / "snapshots" / "1700000001-logs" / "ravk.log", std::string("x"));
  page.frame();
  page.click(Role::Button, "Restore");
  EXPECT_EQ(page.last_toast(), "that snapshot holds no files the launcher writes");
  EXPECT_EQ(page.app.toasts.back().tone, Tone::Error);

  // A folder where play/ravk.ini goes: the copy fails and names the file; config.json is already back.
  fs::remove_all(page.data() / "snapshots");
  write_file(page.data() / "snapshots" / "1700000002-x" / "config.json", snapshot_text);
  write_file(page.data() / "snapshots" / "1700000002-x" / "ravk.ini", std::string("[engine]\n"));
  // The child folder makes play/ravk.ini a non-empty directory, which neither a file copy nor a
  // plain remove can replace.
  fs::create_directories(page.data() / "play" / "ravk.ini" / "in-the-way");
  page.frame();
  page.click(Role::Button, "Restore");
  // Only the prefix is fixed; the rest is the reason for the failure, whose wording depends on the
  // system.
  EXPECT_TRUE(page.last_toast().starts_with("restoring ravk.ini: ")) << page.last_toast();
}

TEST(DiagnosticsPage, FilterNarrowsTheListsNotTheTimes) {
  QV_NEEDS_STAND_IN_TOOLS();
  DiagnosticsPage page;
  page.app.activity = {{"12:00:05 UTC", "Build error", Tone::Error},
                       {"12:00:06 UTC", "Build finished", Tone::Success},
                       {"12:00:07 UTC", "\u00c9COLE ouverte", Tone::Info}};
  page.app.last_task_lines = {"compiling a.c", "ERROR: b.c failed"};
  page.click(Role::Button, "Activity log");
  EXPECT_EQ(page.app.diagnostics_tab, DiagnosticsTab::ActivityLog);
  EXPECT_TRUE(page.has(Role::Label, "Build finished"));
  // Upper-case "ERR" has to find both "Build error" in the activity and "ERROR: b.c failed" in the
  // task output, so one filter covers both lists regardless of case.
  page.type_filter("ERR");
  EXPECT_EQ(page.app.diagnostics_filter, "ERR");
  EXPECT_TRUE(page.has(Role::Label, "Build error"));
  EXPECT_FALSE(page.has(Role::Label, "Build finished"));
  EXPECT_TRUE(page.has(Role::Label, "ERROR: b.c failed"));
  EXPECT_FALSE(page.has(Role::Label, "compiling a.c"));
  // The time label goes with its row; a filtered entry must not leave its time behind.
  EXPECT_FALSE(page.has(Role::Label, "12:00:06 UTC"));
  // The time column is not searched; lower-casing is full Unicode on both sides.
  struct Case {
    std::string_view filter, entry;
    bool shown;
  };
  // "12:00" occurs in the time of all the entries but in none of their texts, so it must show
  // nothing. The other two differ from their entry only in case, one of them in a letter outside
  // ASCII.
  for (const Case& c : {Case{"12:00", "Build error", false}, Case{"\u00e9cole", "\u00c9COLE ouverte", true},
                        Case{"FINISHED", "Build finished", true}}) {
    DiagnosticsPage fresh;  // a field not being typed in takes the text as it is
    fresh.app.activity = page.app.activity;
    fresh.app.diagnostics_tab = DiagnosticsTab::ActivityLog;
    fresh.app.diagnostics_filter = c.filter;
    fresh.frame();
    EXPECT_EQ(fresh.has(Role::Label, c.entry), c.shown) << c.filter;
  }
  EXPECT_TRUE(matches_filter("anything", ""));
  // Under full Unicode mapping U+0130 lower-cases to two code points, i and a combining dot,
  // growing from two UTF-8 bytes to three. The match has to hold even when lower-casing changes
  // the length.
  EXPECT_TRUE(matches_filter("\u0130stanbul", qv::utf8_lower("\u0130")));
}

TEST(DiagnosticsPage, RunReportCards) {
  QV_NEEDS_STAND_IN_TOOLS();
  DiagnosticsPage page;
  // Each number is picked to show its formatting: thousands separators in the counts, 4096 as the
  // address 0x1000, and 2345 ms as seconds with two decimals. The host log and recent events are
  // filled too, so the cards have something in every list.
  qv::boot::RunReport run;
  run.phase = "main loop";
  run.phases = {"load", "init"};
  run.steps = 1234567;
  run.host_calls = 12345;
  run.host_implemented = 300;
  run.threads = 3;
  run.switches = 1500;
  run.thread_states = {"main: waiting then running", "audio: waiting", "loader: ready"};
  run.host_log = {"svc OpenFile"};
  run.import_calls = {{"_ZN2nn2fs5MountEv", 5, 0}, {"plain_import", 7, 0}};
  run.recent = {"call 0x7100001000"};
  run.hot = {{4096, 1234, 56789}};
  page.app.boot_report = run;
  page.app.last_run_ms = 2345;
  page.frame();
  EXPECT_EQ(page.value(Role::Row, "Host calls"), "12,345 (300 services available)");
  EXPECT_EQ(page.value(Role::Row, "Threads / switches"), "3 / 1,500");
  EXPECT_EQ(page.value(Role::Row, "Wall time"), "2.35s");
  EXPECT_EQ(page.value(Role::Row, "Instructions"), "1,234,567");
  EXPECT_EQ(page.value(Role::Row, "Completed phases"), "load \u2192 init");
  EXPECT_EQ(page.value(Role::Row, "0x1000"), "1,234 entries, 56,789 instructions");
  // Badges in order: "waiting" and "running" both gives running.
  std::vector<std::string> badges;
  // Collected in tree order and picked by name, so the page's other badges, such as the frame time
  // ones, stay out. The value after the slash is the badge's tone.
  for (const auto& n : page.nodes())
    if (n.role == Role::Badge && (n.name == "running" || n.name == "waiting" || n.name == "ready"))
      badges.push_back(n.name + "/" + n.value);
  EXPECT_EQ(badges, (std::vector<std::string>{"running/Info", "waiting/Plain", "ready/Warning"}));
  EXPECT_FALSE(page.has(Role::Label, "No boot test has run this session. Start the launcher with --boot-test to run one once the main module is decoded."));

  // An import found by its readable name only.
  const std::string readable = demangle_symbol("_ZN2nn2fs5MountEv");
  // Without this the check below could pass on the raw symbol. "nn::fs" does not occur in the
  // mangled name, so a hit must come from the demangled one.
  ASSERT_NE(readable, "_ZN2nn2fs5MountEv");
  page.app.diagnostics_filter = "nn::fs";
  page.frame();
  EXPECT_TRUE(page.has(Role::Label, readable));
  EXPECT_FALSE(page.has(Role::Label, "plain_import"));
  EXPECT_TRUE(page.has(Role::Row, "0x1000"));  // hottest functions are not filtered
}

TEST(DiagnosticsPage, PlaceholdersAndCrashReports) {
  QV_NEEDS_STAND_IN_TOOLS();
  DiagnosticsPage page;
  EXPECT_TRUE(page.has(Role::Label, "No boot test has run this session. Start the launcher with --boot-test to run one once the main module is decoded."));
  EXPECT_TRUE(page.has(Role::Label, "No crashes recorded."));
  EXPECT_FALSE(page.has(Role::Button, "Open folder"));
  EXPECT_TRUE(page.has(Role::Label, "No frames measured yet."));
  EXPECT_TRUE(page.has(Role::Label, "None yet."));

  page.click(Role::Button, "Save a report now");
  const auto reports = list_crash_reports();
  // Fatal, because reports[0] is read from here on.
  ASSERT_EQ(reports.size(), 1u);
  // Named by when it was saved; the folder keeps the stamp its readers sort by.
  const auto stamped = stamped_name(reports[0].filename().string());
  ASSERT_TRUE(stamped && reports[0].filename().string().starts_with("crash-")) << reports[0];
  EXPECT_EQ(page.last_toast(), fmt::format("Report of {} written to {}", stamped->when, path_display(reports[0])));
  EXPECT_TRUE(stamped->when.starts_with("20") && stamped->when.ends_with(" UTC")) << stamped->when;
  const std::string summary = read_file_text(reports[0] / "summary.txt");
  // Pins the layout as well as the words: the location line, a blank line, then the version
  // heading.
  EXPECT_NE(summary.find("location: saved on request\n\nTarnwick "), std::string::npos) << summary;
  EXPECT_NE(summary.find("== build tools =="), std::string::npos);
  // The card showed no folder button while there was nothing to open; this frame lets it pick up
  // the new report.
  page.frame();
  EXPECT_TRUE(page.has(Role::Button, "Open folder"));
  const auto* line = page.node(Role::Label, fmt::format("1 recorded; the newest is {}", reports[0].filename().string()));
  ASSERT_NE(line, nullptr);
  // The folder is named by a Unix stamp; hovering gives it as a date.
  EXPECT_TRUE(line->hover.starts_with("Saved 20") && line->hover.ends_with(" UTC")) << line->hover;

  page.click(Role::Button, "Recompilation");
  EXPECT_TRUE(page.has(Role::Label, "The pipeline has not run this session."));
  EXPECT_FALSE(page.has(Role::Card, "Lift report"));
}

TEST(DiagnosticsPage, FrameTimesBadges) {
  QV_NEEDS_STAND_IN_TOOLS();
  DiagnosticsPage page;
  // Before the first measured frame the card already stands at its full
  // height: what lies below it stays where it is when the figures come.
  ASSERT_TRUE(page.app.frame_times.empty());
  for (std::string_view badge : {"Frames  0", "Average  \u2014 fps  (\u2014 ms)", "1 % low  \u2014 fps",
                                 "0.1 % low  \u2014 fps", "Worst frame  \u2014 ms"})
    EXPECT_TRUE(page.has(Role::Badge, badge)) << badge;
  const gui::AccessNode* save = page.node(Role::Button, "Save a report now");
  ASSERT_NE(save, nullptr);
  // The position is copied out because the node is looked up again after the next frame.
  const float waiting_top = save->rect.top;
  // A single frame of 0.02 s is 20 ms, or 1 / 0.02 = 50 fps. With one sample the average, both
  // lows and the worst frame all come from it.
  page.app.frame_times = {0.02f};
  page.frame();
  EXPECT_FALSE(page.has(Role::Label, "No frames measured yet."));
  save = page.node(Role::Button, "Save a report now");
  ASSERT_NE(save, nullptr);
  EXPECT_EQ(save->rect.top, waiting_top);
  for (std::string_view badge : {"Frames  1", "Average  50.0 fps  (20.0 ms)", "1 % low  50 fps", "0.1 % low  50 fps",
                                 "Worst frame  20.0 ms"})
    EXPECT_TRUE(page.has(Role::Badge, badge)) << badge;
  EXPECT_EQ(page.value(Role::Image, "Frame time graph"), "1");
  page.click(Role::Switch, "Show the frame rate in the top bar");
  EXPECT_TRUE(page.app.config.hud.fps);
}

// ---------------------------------------------------------------- the export

constexpr std::string_view kReadBack = R"(import sys
b = open(sys.argv[1], 'rb').read()
t = b.decode('utf-8')
print('bom' if t.startswith('\ufeff') else 'no bom', 'cr' if '\r' in t else 'lf only')
)";

TEST(DiagnosticsExport, WritesTheWholeTextWhereTheDialogSays) {
  QV_NEEDS_STAND_IN_TOOLS();
  DiagnosticsPage page;
  const fs::path out = page.env.root() / "out" / "tarnwick-diagnostics.txt";
  fs::create_directories(out.parent_path());
  page.app.game_report.checks = {{"Game file", "ravk.nsp", CheckStatus::Ok}, {"RomFS", "2 missing", CheckStatus::Warning}};
  page.app.activity = {{"12:00:05 UTC", "Game started", Tone::Info}};
  qv::boot::RunReport run;
  run.thread_states = {"main: running"};
  run.host_log = {"svc OpenFile"};
  run.import_calls = {{"_ZN2nn2fs5MountEv", 5, 0}};
  run.recent = {"call 0x10"};
  page.app.boot_report = run;
  page.app.last_run_ms = 1234;
  page.app.diagnostics_filter = "nothing matches this";  // the export is never filtered

  page.stand_in("zenity", out.string() + "\n");
  page.click(Role::Button, "Export report\u2026");
  EXPECT_EQ(page.last_toast(), fmt::format("Diagnostics written to {}", out.string()));
  EXPECT_EQ(page.app.toasts.back().tone, Tone::Success);
  const auto runs = page.runs();
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs.back().argv[0], "zenity");
  EXPECT_NE(std::ranges::find(runs.back().argv, "--filename=tarnwick-diagnostics.txt"), runs.back().argv.end());

  const std::string text = read_file_text(out);
  // The script reads bytes and decodes them itself: Python's text mode would turn CR LF into LF
  // and hide it, and invalid UTF-8 makes the script fail.
  EXPECT_EQ(python(kReadBack, {out.string()}), "no bom lf only");
  // Compared as a prefix ending at the build tools heading, so the lines under it are left open.
  // Imports keep their raw symbol here, unlike on the page, and a Warning check is written as
  // "Warn".
  const std::string head = fmt::format(
      "Tarnwick {} ({})\n\n== game data ==\nOk Game file: ravk.nsp\nWarn RomFS: 2 missing\n"
      "\n== runtime (1234 ms) ==\n{}\nmain: running\nhost: svc OpenFile\nimport _ZN2nn2fs5MountEv x5\nevent call 0x10\n"
      "\n== activity ==\n12:00:05 UTC Game started\n\n== build tools ==\n",
      qv::kVersion, qv::build_id(), qv::boot::run_report_line(run));
  EXPECT_TRUE(text.starts_with(head)) << text;
  EXPECT_EQ(text.find("== lift =="), std::string::npos);

  // Again over the same path: replaced, not appended.
  page.app.activity.push_back({"12:00:09 UTC", "Second", Tone::Plain});
  page.click(Role::Button, "Export report\u2026");
  const std::string again = read_file_text(out);
  // The heading sits at position 0, so a search from 1 finds a second one only if the new report
  // was added after the old.
  EXPECT_EQ(again.find("Tarnwick ", 1), std::string::npos);
  EXPECT_NE(again.find("12:00:09 UTC Second\n"), std::string::npos);

  // Cancelled: nothing happens.
  const size_t toasts = page.app.toasts.size();
  // Exit status 1 with no output is how zenity reports a cancelled dialog.
  page.stand_in("zenity", "", 1);
  page.click(Role::Button, "Export report\u2026");
  EXPECT_EQ(page.app.toasts.size(), toasts);

  // A folder in the way.
  page.stand_in("zenity", out.parent_path().string() + "\n");
  page.click(Role::Button, "Export report\u2026");
  EXPECT_TRUE(page.last_toast().starts_with("Could not write the report: ")) << page.last_toast();
  EXPECT_EQ(page.app.toasts.back().tone, Tone::Error);
}

// Calls the text builder directly on a default app that has neither checks nor a run. The game
// data heading stays even with nothing under it, while the runtime section is left out entirely.
TEST(DiagnosticsExport, RightAfterStart) {
  test::CardHost host;
  LauncherApp app;
  app.activity = {{"09:00:00 UTC", "Launcher started", Tone::Plain}};
  const std::string text = diagnostics_export_text(app);
  EXPECT_TRUE(text.starts_with(fmt::format("Tarnwick {} ({})\n\n== game data ==\n\n== activity ==\n"
                                           "09:00:00 UTC Launcher started\n\n== build tools ==\n",
                                           qv::kVersion, qv::build_id())))
      << text;
  EXPECT_EQ(text.find("== runtime"), std::string::npos);
}

}  // namespace
