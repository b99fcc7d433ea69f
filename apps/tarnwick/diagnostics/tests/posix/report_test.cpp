// The report bundle against outside readers: python3's zipfile and os.scandir,
// zipinfo, unzip -t and cmp; report.txt on a fixed clock read by python3's
// datetime; the size texts on sparse files; percent_encode against urllib.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "qv-core/version.h"
#include "qv-platform/environment.h"
#include "qv-platform/process.h"
#include "tarnwick/diagnostics/crash.h"
#include "tarnwick/diagnostics/report.h"
#include "tarnwick/tasks/task_log.h"
#include "tests/support/command_output.h"
#include "tests/support/launcher_env.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;
using qv::test::read_file_text;
using qv::test::write_file;
using tarnwick::test::LauncherEnv;
namespace fs = std::filesystem;

// Builds archives, bundles and report texts from made-up data folders and compares them with what
// outside programs read from them, or with fixed strings. BundleScene lays out a data folder,
// create_report turns it into a zip or a folder, and scripts run through python() print what they
// find there as text to compare. python() passes args as sys.argv[1] onward and returns standard
// output; a failed run marks the test failed but does not end it, so the comparison that follows
// still runs. Expected texts leave off print's final newline.
std::string python(std::string_view script, std::vector<std::string> args = {}) {
  qv::platform::ProcessOptions o;
  o.argv = {"python3", "-c", std::string(script)};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto done = qv::platform::run(std::move(o));
  EXPECT_TRUE(done && done->status.success()) << (done ? done->text(qv::platform::Stream::Stderr) : "");
  return done ? done->text(qv::platform::Stream::Stdout) : "";
}

// The same seed gives the same bytes on each run, so a failure can be repeated. Random content
// also makes a copy that is shifted by one byte differ under cmp, where a repeated letter would
// hide the shift.
std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(rng());
  return s;
}

// For shell command lines. The path itself must not contain a single quote, which would end the
// quoting early.
std::string quoted(const fs::path& p) { return fmt::format("'{}'", p.string()); }

// Every rule of the archive, read back by python3: names in the order of a
// depth-first os.scandir walk of the folder, modes, dates, Deflate, contents.
constexpr std::string_view kArchiveRules = R"(import os, sys, zipfile
folder, zpath, prefix = sys.argv[1:4]
want = []
def walk(d, rel):
    for e in os.scandir(d):
        name = rel + '/' + e.name
        if e.is_dir():
            want.append(name + '/')
            walk(e.path, name)
        else:
            want.append(name)
walk(folder, prefix)
z = zipfile.ZipFile(zpath)
bad = []
if z.namelist() != want: bad.append('order %r != %r' % (z.namelist(), want))
for i in z.infolist():
    d = i.filename.endswith('/')
    if i.external_attr >> 16 != (0o40755 if d else 0o100644): bad.append('mode %o %s' % (i.external_attr >> 16, i.filename))
    if i.create_system != 3: bad.append('system %d' % i.create_system)
    if i.date_time != (1980, 1, 1, 0, 0, 0): bad.append('date %r' % (i.date_time,))
    if not d:
        if i.compress_type != zipfile.ZIP_DEFLATED: bad.append('stored ' + i.filename)
        src = os.path.join(folder, i.filename[len(prefix) + 1:])
        if z.read(i) != open(src, 'rb').read(): bad.append('content ' + i.filename)
    elif i.file_size: bad.append('folder data ' + i.filename)
print('\n'.join(bad) or 'ok')
)";

TEST(ReportZip, ArchiveFollowsTheListingWithFixedModesAndDates) {
  QV_NEEDS_POSIX_TOOLS();
  qv::test::TempDir dir;
  const fs::path folder = dir / "tarnwick-report-7";
  write_file(folder / "report.txt", std::string("report\n"));
  // Random bytes hardly shrink, yet the entry must still be marked Deflate: the script reports a
  // stored file whatever its content.
  write_file(folder / "logs" / "b.log", random_bytes(300000, 1));
  write_file(folder / "logs" / "a.log", std::string(100000, 'a'));  // compresses
  write_file(folder / "crash" / "crash-1" / "summary.txt", std::string("x"));
  fs::create_directories(folder / "crash" / "crash-2");  // empty folders keep their entry
  write_file(folder / "game" / "deep" / "ravk.log", std::string("é ü\n"));
  // An empty file is held to the same rule as the others: listed in its place, marked Deflate, and
  // read back as zero bytes.
  write_file(folder / "zeta.txt", std::string());
  ::chmod((folder / "zeta.txt").c_str(), 0600);  // the entry's mode is fixed, not the file's

  const fs::path zip = dir / "tarnwick-report-7.zip";
  ASSERT_TRUE(write_report_zip(folder, zip, "tarnwick-report-7"));
  // The script lists the folder again with os.scandir, which follows the file system's own order
  // and not the alphabet. The folder must therefore stay unchanged between the zipping and this
  // check, or the two orders could differ.
  EXPECT_EQ(python(kArchiveRules, {folder.string(), zip.string(), "tarnwick-report-7"}), "ok");
  EXPECT_NE(qv::test::command_output("unzip -t " + quoted(zip)).find("No errors detected"), std::string::npos);
  const std::string info = qv::test::command_output("zipinfo -v " + quoted(zip));
  auto count = [&](std::string_view needle) {
    size_t n = 0;
    for (size_t at = info.find(needle); at != std::string::npos; at = info.find(needle, at + 1)) ++n;
    return n;
  };
  // The folders are logs, crash, crash-1, crash-2, game and game/deep. The top folder has no entry
  // of its own; it appears only as the prefix of the others.
  EXPECT_EQ(count("1980 Jan 1 00:00:00"), 12u) << info;  // 6 files and 6 folders
  EXPECT_EQ(count("Unix file attributes (100644 octal)"), 6u) << info;
  EXPECT_EQ(count("Unix file attributes (040755 octal)"), 6u) << info;
}

TEST(ReportZip, FailuresNameTheZip) {
  qv::test::TempDir dir;
  write_file(dir / "f" / "a.txt", std::string("a"));
  // A folder with something in it holds the zip's name, so a file can be put there neither by
  // opening the path nor by renaming onto it. The source folder is valid, which leaves the target
  // as the cause of the failure.
  fs::create_directories(dir / "taken.zip" / "inside");
  const auto blocked = write_report_zip(dir / "f", dir / "taken.zip", "f");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().text().find(fmt::format("{}: ", (dir / "taken.zip").string())) != std::string::npos)
      << blocked.error().text();
  // Here the source is what is missing, and the message still has to begin with the zip that was
  // being written.
  const auto missing = write_report_zip(dir / "none", dir / "n.zip", "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with(fmt::format("writing {}: ", (dir / "n.zip").string())))
      << missing.error().text();
}

TEST(ReportCopy, LongSourcesKeepTheMarkerAndTheirLastEightMiB) {
  QV_NEEDS_POSIX_TOOLS();
  qv::test::TempDir dir;
  // One byte over the limit, the smallest source that has to be cut. Without its first byte it is
  // exactly at the limit and must be copied whole, so the two files sit on either side of the
  // boundary.
  const std::string whole = random_bytes(kBundleCopyLimit + 1, 9);
  write_file(dir / "exact.log", std::string_view(whole).substr(1));
  write_file(dir / "long.log", whole);
  // The out folder does not exist yet, so the copy has to create it.
  copy_into_bundle(dir / "exact.log", dir / "out" / "exact.log");
  copy_into_bundle(dir / "long.log", dir / "out" / "long.log");
  copy_into_bundle(dir / "missing.log", dir / "out" / "missing.log");
  copy_into_bundle(dir / "out", dir / "out2" / "folder");  // a folder is no source

  EXPECT_EQ(std::system(("cmp -s " + quoted(dir / "exact.log") + " " + quoted(dir / "out" / "exact.log")).c_str()), 0);
  // The cut drops one byte and the marker adds 67, so this copy ends up 66 bytes longer than its
  // source.
  EXPECT_EQ(fs::file_size(dir / "out" / "long.log"), kBundleCopyLimit + kBundleCutMarker.size());
  // Pins the length that the cmp call below writes out as 67. If the marker's text changes, that
  // number has to change here and in both cmp calls that skip it.
  EXPECT_EQ(kBundleCutMarker.size(), 67u);
  EXPECT_TRUE(read_file_text(dir / "out" / "long.log").starts_with(kBundleCutMarker));
  // Skips the marker in the copy and the first byte of the source.
  EXPECT_EQ(std::system(("cmp -s -i 67:1 " + quoted(dir / "out" / "long.log") + " " + quoted(dir / "long.log")).c_str()),
            0);
  EXPECT_FALSE(fs::exists(dir / "out" / "missing.log"));
  // A refused source leaves nothing behind, not even the parent folder of the target.
  EXPECT_FALSE(fs::exists(dir / "out2"));
}

// A data folder with everything a bundle takes, and more than it takes.
struct BundleScene {
  // Must stay the first member: data is initialised from it, and members are built in the order
  // they are declared.
  LauncherEnv env;
  fs::path data = env.per_user();
  std::vector<std::string> newest_logs;  // the 12 a bundle takes
  // One byte over the copy limit, so the bundle must hold a cut copy that starts with the marker.
  std::string long_log = random_bytes(kBundleCopyLimit + 1, 5);

  BundleScene() {
    write_file(data / "config.json", std::string(R"({"theme": "frost"})"));
    // 20 logs whose write times python3 sets out of name order.
    std::vector<std::string> times = {(data / "logs").string()};
    // The names run from 00 to 19 with a leading zero, so the order of the names is also the order
    // of i. The write times must not follow it, or a bundle that picked by name could pass.
    for (int i = 0; i < 20; ++i) {
      const std::string name = fmt::format("task-{:02}.log", i);
      write_file(data / "logs" / name, fmt::format("log {}\n", i));
      // 7 and 20 share no factor, so the 20 values of i give each rank from 0 to 19 once: i = 0,
      // 1, 2, 3 gives 0, 7, 14, 1.
      const int rank = (i * 7) % 20;  // distinct ranks
      // One minute per rank keeps the times apart even where the file system stores them coarsely.
      // task-02.log has rank 14 and gets 1600000840.
      times.push_back(fmt::format("{}={}", name, 1600000000 + rank * 60));
      // Ranks 8 to 19 are the 12 newest of the 20. task-02.log with rank 14 is among them,
      // task-03.log with rank 1 is not.
      if (rank >= 8) newest_logs.push_back(name);
    }
    // It was written just now and so is newer than the stamped logs. If it counted as a log, it
    // would take one of the 12 places and push a real one out.
    fs::create_directories(data / "logs" / "a-folder.log");  // folders are no logs
    // Runs after the logs are written, because a later write would replace the time set here.
    python(R"(import os, sys
for pair in sys.argv[2:]:
    name, t = pair.split('=')
    os.utime(os.path.join(sys.argv[1], name), (int(t), int(t))))",
           times);
    write_file(data / "play" / "ravk.log", long_log);
    write_file(data / "play" / "ravk.ini", std::string("[engine]\n"));
    write_file(data / "play" / "ravk_fatal.txt", std::string("fatal\n"));
    write_file(data / "play" / "other.txt", std::string("not taken\n"));
    // Two more crash folders than a bundle takes, so crash-1700000000 and crash-1700000001 have to
    // stay out.
    for (int i = 0; i < 5; ++i) {
      const fs::path crash = data / "crashes" / fmt::format("crash-{}", 1700000000 + i);
      fs::create_directories(crash);
      // The empty folder still uses one of the three places, and the bundle shows it as a bare
      // folder entry.
      if (i == 4) continue;  // the newest is empty
      write_file(crash / "summary.txt", fmt::format("crash {}\n", i));
      write_file(crash / "nested" / "x.txt", std::string("sub-folders stay behind"));
    }
  }
};

// Prints five lines: the logs without their folder, the game entries, the crash entries, the files
// at the top level, and the members that contain the sentinel. The names are sorted in the first
// four, so the order inside the archive does not matter here. It then extracts ravk.log for cmp;
// if that member is missing, the extraction raises and the run counts as failed.
constexpr std::string_view kBundleMembers = R"(import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
p = sys.argv[2] + '/'
names = [n[len(p):] for n in z.namelist()]
print(' '.join(sorted(n[5:] for n in names if n.startswith('logs/') and n != 'logs/')))
print(' '.join(sorted(n for n in names if n.startswith('game/'))))
print(' '.join(sorted(n for n in names if n.startswith('crash/'))))
print(' '.join(sorted(n for n in names if n.count('/') == 0)))
sentinel = sys.argv[3].encode()
print('sentinel in [%s]' % ' '.join(n for n in z.namelist() if sentinel in z.read(n)))
z.extract(p + 'game/ravk.log', sys.argv[4])
)";

TEST(ReportBundle, TakesTheNewestLogsTheGameFilesAndThreeCrashReports) {
  QV_NEEDS_POSIX_TOOLS();
  BundleScene scene;
  // A secret in the launcher's environment must reach no member.
  qv::platform::set_env_text("QV_REPORT_SENTINEL", std::string("sentinel-5e1f0a"));
  Config config;
  ReportFacts facts;
  facts.config = &config;
  // The milliseconds since 1970 become the number in the report's name, so a fixed clock gives a
  // path known beforehand.
  const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  const auto made = create_report(facts, "the game froze", now);
  // Comes before the ASSERT, which leaves the test on failure and would keep the variable set for
  // the tests that run after it.
  qv::platform::set_env_text("QV_REPORT_SENTINEL", std::nullopt);
  ASSERT_TRUE(made) << made.error().text();
  const fs::path zip = scene.data / "reports" / "tarnwick-report-1700000000123.zip";
  EXPECT_EQ(*made, zip);
  EXPECT_FALSE(fs::exists(scene.data / "reports" / "tarnwick-report-1700000000123"));  // removed once zipped

  // Python prints the names sorted, so the expected list has to be in the same order.
  std::sort(scene.newest_logs.begin(), scene.newest_logs.end());
  const fs::path out = scene.env.root() / "unzipped";
  const std::string members =
      python(kBundleMembers, {zip.string(), "tarnwick-report-1700000000123", "sentinel-5e1f0a", out.string()});
  // Of the three crash reports, the two with content bring only summary.txt, without the nested
  // folder, and the newest brings only its own entry. The empty brackets at the end mean that no
  // member contains the sentinel.
  EXPECT_EQ(members, fmt::format("{}\n"
                                 "game/ game/ravk.ini game/ravk.log game/ravk_fatal.txt\n"
                                 "crash/ crash/crash-1700000002/ crash/crash-1700000002/summary.txt "
                                 "crash/crash-1700000003/ crash/crash-1700000003/summary.txt "
                                 "crash/crash-1700000004/\n"
                                 "config.json environment.txt report.txt\n"
                                 "sentinel in []",
                                 fmt::join(scene.newest_logs, " ")));
  const fs::path cut = out / "tarnwick-report-1700000000123" / "game" / "ravk.log";
  EXPECT_TRUE(read_file_text(cut).starts_with(kBundleCutMarker));
  EXPECT_EQ(std::system(("cmp -s -i 67:1 " + quoted(cut) + " " + quoted(scene.data / "play" / "ravk.log")).c_str()), 0);
}

// A linked log or play file could carry any file of the user's into a zip
// meant for a public issue, and a FIFO would block the copy for good: both
// are named in report.txt and left out.
TEST(ReportBundle, LinksAndSpecialFilesAreNamedNotCopied) {
  QV_NEEDS_POSIX_TOOLS();
  BundleScene scene;
  const fs::path secret = scene.env.root() / "private.txt";
  write_file(secret, std::string("sentinel-private-0c9d"));
  // The old file has to go first, since create_symlink fails on a path that exists.
  fs::remove(scene.data / "play" / "ravk.log");
  fs::create_symlink(secret, scene.data / "play" / "ravk.log");
  // The first log a bundle would take, task-02.log. The link that replaces it and the link's
  // target are both written now, later than the stamped times, so it stays among the 12 newest and
  // is turned down for being a link, not for its age.
  const std::string newest = scene.newest_logs.front();
  fs::remove(scene.data / "logs" / newest);
  fs::create_symlink(secret, scene.data / "logs" / newest);
  // With no writer at the other end, a plain blocking open of this FIFO for reading would not
  // return, so a copy that tried it would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((scene.data / "play" / "controls.ini").c_str(), 0600), 0);
  Config config;
  ReportFacts facts;
  facts.config = &config;
  const auto made = create_report(facts, "", std::chrono::system_clock::time_point(std::chrono::milliseconds(77)));
  ASSERT_TRUE(made) << made.error().text();
  // The first line lists the members that contain the private text. The split takes what follows
  // the heading, so a report without that section raises an IndexError and fails the run.
  const std::string found = python(R"(import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
print(' '.join(n for n in z.namelist() if b'sentinel-private' in z.read(n)))
print(z.read('tarnwick-report-77/report.txt').decode().split('== left out of the bundle ==')[1].strip()))",
                                   {made->string()});
  // The leading newline is the empty first line: no member holds the private text. The notes come
  // with the log first, then ravk.log before controls.ini, so this order is part of what is
  // checked.
  EXPECT_EQ(found, fmt::format("\n{} is a link; it is not included\n"
                               "{} is a link; it is not included\n"
                               "{} is not a regular file; it is not included",
                               (scene.data / "logs" / newest).string(), (scene.data / "play" / "ravk.log").string(),
                               (scene.data / "play" / "controls.ini").string()));
}

TEST(ReportBundle, WithoutAZipTheFolderComesBack) {
  BundleScene scene;
  const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(42));
  // A folder with content sits where the zip should go, so zipping fails after the report's folder
  // has been filled.
  fs::create_directories(scene.data / "reports" / "tarnwick-report-42.zip" / "mine");
  Config config;
  ReportFacts facts;
  facts.config = &config;
  const auto made = create_report(facts, "", now);
  // The failed zip is not an error for the caller: the result is the unzipped folder, which a
  // successful run would have removed.
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(*made, scene.data / "reports" / "tarnwick-report-42");
  EXPECT_TRUE(fs::is_regular_file(*made / "report.txt"));
  EXPECT_TRUE(fs::is_regular_file(*made / "environment.txt"));
  EXPECT_TRUE(fs::is_directory(scene.data / "reports" / "tarnwick-report-42.zip" / "mine"));  // left as it was
  EXPECT_EQ(report_location_text(*made), fmt::format("{} (folder; zip it before attaching)", made->string()));

  // Without the data folder there is no place even for the unzipped report, so this time the call
  // returns an error.
  scene.env.set_appdata(std::nullopt);
  const auto none = create_report(facts, "", now);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "APPDATA is not set");
}

TEST(ReportBundle, WithoutCrashReportsThereIsNoCrashFolder) {
  LauncherEnv env;
  // The data folder exists but is empty, so whatever the zip contains was made by create_report
  // itself.
  fs::create_directories(env.per_user());
  Config config;
  ReportFacts facts;
  facts.config = &config;
  const auto made = create_report(facts, "", std::chrono::system_clock::time_point(std::chrono::milliseconds(5)));
  ASSERT_TRUE(made) << made.error().text();
  const std::string names = python(R"(import sys, zipfile
print(' '.join(sorted(zipfile.ZipFile(sys.argv[1]).namelist()))))",
                                   {made->string()});
  // config.json is absent although facts.config is set, because the data folder has no such file
  // here. Groups with nothing to copy leave no logs, game or crash entry either.
  EXPECT_EQ(names, "tarnwick-report-5/environment.txt tarnwick-report-5/report.txt");
}

// ---------------------------------------------------------------- report.txt

TEST(ReportText, MatchesItsGoldenTextOnAFixedClock) {
  QV_NEEDS_POSIX_TOOLS();
  LauncherEnv env;
  const fs::path data = env.per_user();
  fs::create_directories(data);
  const int64_t at = 1700000000;
  // Works the date out apart from the C++ code. The script prints without a newline because the
  // text goes into the middle of a line.
  const std::string generated = python(R"(import datetime, sys
t = datetime.datetime.fromtimestamp(int(sys.argv[1]), datetime.timezone.utc)
print('day %d, %s UTC' % ((t.date() - datetime.date(1970, 1, 1)).days, t.strftime('%H:%M:%S')), end=''))",
                                       {std::to_string(at)});

  Config config;
  const std::vector<ActivityEntry> activity = {{"12:00:05 UTC", "Game started", Tone::Info},
                                               {"12:01:00 UTC", "Build error", Tone::Error}};
  // The worst of the three is a warning, which the golden text shows as the verdict Warn.
  const std::vector<GameCheck> checks = {{"Game file", "ravk.nsp", CheckStatus::Ok},
                                         {"Add-on content", "none", CheckStatus::Info},
                                         {"RomFS", "2 files missing", CheckStatus::Warning}};
  qv::boot::RunReport run;
  run.steps = 5000;
  run.thread_states = {"main: running", "audio: waiting"};
  run.host_log = {"svc OpenFile"};
  run.recent = {"call 0x7100001000"};
  qv::lift::LiftReport lift;
  lift.lifted_functions = 1234;
  lift.complete_functions = 1000;
  lift.decode_coverage = 0.987654;
  lift.blocks_lifted = 56789;
  // Filled by position. The 1234 here is the run's length and prints as "1234 ms", while the same
  // number in lifted_functions prints with a comma as "1,234".
  const ReportFacts facts{&config, activity, checks, &run, 1234, &lift};

  // The note loses the blanks at both ends but keeps its inner line break and the space before
  // "at".
  const std::string text = report_text(facts, "  it froze\n at the bridge \n", std::chrono::system_clock::from_time_t(at));
  // Values that change with the build or the machine, such as the version, the build id and the
  // paths, are filled in from the same sources the report uses. The layout and the figures are
  // literal: a decode_coverage of 0.987654 has to come out as 98.77%.
  const std::string head = fmt::format(
      "Tarnwick diagnostic report\n============================\n\n"
      "generated: {}\nversion: {} ({})\nplatform: linux x86_64\nprofile: {}\n"
      "data folder: {}\nportable: no\nlogs: {}\nrun folder: {}\n"
      "\n== what the player wrote ==\nit froze\n at the bridge\n"
      "\n== game ==\ngame data verdict: Warn\n  Ok Game file: ravk.nsp\n  Info Add-on content: none\n"
      "  Warn RomFS: 2 files missing\nlauncher ready to play: no\n"
      "\n== runtime (1234 ms) ==\n{}\nmain: running\naudio: waiting\nhost: svc OpenFile\nevent call 0x7100001000\n"
      "\n== recompiler ==\n1,234 functions (1,000 complete), 98.77% decode coverage, 56,789 blocks lifted\n"
      "\n== launcher activity ==\n12:00:05 UTC Game started\n12:01:00 UTC Build error\n"
      "\n== recent settings ==\n",
      generated, qv::kVersion, qv::build_id(), kBuildProfile, data.string(), (data / "logs").string(), (data / "play").string(),
      qv::boot::run_report_line(run));
  EXPECT_EQ(text, head + config_dump(config) + "\n");
  // Pins python's answer too: 1700000000 is 19675 days of 86400 seconds with 80000 left over,
  // which is 22:13:20.
  EXPECT_EQ(generated, "day 19675, 22:13:20 UTC");
}

TEST(ReportText, NotesVerdictsAndMissingSections) {
  LauncherEnv env;
  Config config;
  struct Case {
    std::string_view note;
    std::vector<GameCheck> checks;
    std::string_view has;
  };
  // A note of only blanks counts as no note. The verdict is the worst status in the list: no
  // checks or Ok with Info give Ok, and a Warning beside an Error gives Error.
  const Case cases[] = {
      {"", {}, "\n== what the player wrote ==\n(no note)\n\n\n== game ==\ngame data verdict: Ok\n"},
      {" \t\n ", {{"a", "b", CheckStatus::Ok}, {"c", "d", CheckStatus::Info}}, "(no note)\n\n\n== game ==\ngame data verdict: Ok\n"},
      {"x", {{"a", "b", CheckStatus::Warning}, {"c", "d", CheckStatus::Error}}, "\nx\n\n== game ==\ngame data verdict: Error\n"},
  };
  for (const Case& c : cases) {
    // No run, no run time and no lift report. The runtime section stays and says so in a sentence,
    // while the recompiler section is dropped altogether.
    const ReportFacts facts{&config, {}, c.checks, nullptr, 0, nullptr};
    const std::string text = report_text(facts, c.note, std::chrono::system_clock::time_point());
    EXPECT_NE(text.find(c.has), std::string::npos) << text;
    EXPECT_NE(text.find("generated: day 0, 00:00:00 UTC\n"), std::string::npos);
    EXPECT_NE(text.find("\n\n== runtime ==\nNo boot test this session.\n\n== launcher activity ==\n\n== recent"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("recompiler"), std::string::npos);
  }
  // Without APPDATA the data folder is shown as not set, and the run folder line, which would lie
  // below it, is left out.
  env.set_appdata(std::nullopt);
  ReportFacts bare_facts;
  bare_facts.config = &config;
  const std::string bare = report_text(bare_facts, "", std::chrono::system_clock::time_point());
  EXPECT_NE(bare.find("data folder: (not set)\n"), std::string::npos);
  EXPECT_EQ(bare.find("run folder"), std::string::npos);
}

// ---------------------------------------------------------------- texts for the page

TEST(ReportLocation, SizesAroundOneGiBOnSparseFiles) {
  qv::test::TempDir dir;
  struct Case {
    uint64_t size;
    std::string_view name, size_text;
  };
  // Sizes below 1 GiB are given in MB, so one byte less rounds up to 1024 MB and not 1.0 GB. The
  // last row needs the quotient in double: 1234803098 / 2^30 is 1.1500000004, but in single
  // precision it becomes 1.14999998 and would print as 1.1. big.ZIP shows that the ending may be
  // in capitals.
  const Case cases[] = {
      {0, "empty.zip", "0 MB"},
      {1073741823, "big.ZIP", "1024 MB"},
      {1073741824, "gib.zip", "1.0 GB"},
      {1342177280, "half.zip", "1.2 GB"},   // 1.25 GiB: an exact half rounds to the even neighbour
      {1879048192, "odd.zip", "1.8 GB"},    // 1.75 GiB
      {1234803098, "more.zip", "1.2 GB"},   // just over 1.15 GiB
  };
  for (const Case& c : cases) {
    const fs::path p = dir / c.name;
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Sets the length without writing the bytes, so files of over a gigabyte take almost no disk
    // space.
    ASSERT_EQ(::ftruncate(fd, off_t(c.size)), 0);
    ::close(fd);
    EXPECT_EQ(report_location_text(p), fmt::format("{} ({}), attach this file to the issue", p.string(), c.size_text));
  }
  EXPECT_EQ(report_size_text(1572864), "2 MB");  // 1.5 MiB: the half to even
  EXPECT_EQ(report_size_text(2621440), "2 MB");  // 2.5 MiB
  // A zip that is gone is reported with size 0 instead of an error.
  EXPECT_EQ(report_location_text(dir / "gone.zip"),
            fmt::format("{} (0 MB), attach this file to the issue", (dir / "gone.zip").string()));
  // A name that is nothing but ".zip" has no extension for std::filesystem, which takes a leading
  // dot as part of the stem. It is therefore described as a folder, as is r.zip.txt, whose last
  // extension is .txt.
  EXPECT_EQ(report_location_text(dir / ".zip"), fmt::format("{} (folder; zip it before attaching)", (dir / ".zip").string()));
  EXPECT_EQ(report_location_text(dir / "r.zip.txt"),
            fmt::format("{} (folder; zip it before attaching)", (dir / "r.zip.txt").string()));
}

TEST(PercentEncode, EqualsPythonQuoteWithNothingSafe) {
  QV_NEEDS_POSIX_TOOLS();
  std::string every_ascii;
  // Starts at 1 because a NUL would end the argument when the text is passed to python3.
  for (int c = 1; c < 128; ++c) every_ascii += char(c);
  const std::vector<std::string> texts = {"", "a b", "line\nnext\r\n", "é", "Crash on boot: 100% CPU & \"x\"?",
                                          "~-._AZaz09", "日本語 🔍", every_ascii};
  std::string ours;
  // A newline inside a text becomes %0A, so each text takes exactly one line, and the empty one an
  // empty line.
  for (const std::string& s : texts) ours += percent_encode(s) + "\n";
  const std::string want = python(
      "import sys, urllib.parse\nfor s in sys.argv[1:]: print(urllib.parse.quote(s, safe=''))", texts);
  // Puts back the final newline that python() leaves off, to match the one added after each text
  // above.
  EXPECT_EQ(ours, want + "\n");
  // A fixed case that does not depend on python3: é is the two UTF-8 bytes C3 and A9, and each is
  // encoded by itself.
  EXPECT_EQ(percent_encode("a b\né"), "a%20b%0A%C3%A9");
}

}  // namespace
