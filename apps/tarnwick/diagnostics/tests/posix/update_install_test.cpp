// The self-update against a loopback HTTPS release feed with real curl and
// bsdtar, the zip made by python3's zipfile, and the swap script run by sh.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qv-core/digest.h"
#include "qv-core/files.h"
#include "qv-platform/environment.h"
#include "qv-platform/process.h"
#include "tarnwick/diagnostics/update.h"
#include "tarnwick/diagnostics/update_temp.h"
#include "tarnwick/data/engine_folder.h"
#include "tests/support/launcher_env.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
namespace fs = std::filesystem;

// An unreadable file gives the word "unreadable" in place of a digest, so comparing it with a real
// 64-digit digest fails the check and does not end the test.
std::string sha(const fs::path& p) { return qv::file_sha256_hex(p).value_or("unreadable"); }

// Every file under `root` by relative path, with its digest.
std::map<std::string, std::string> tree_digests(const fs::path& root) {
  std::map<std::string, std::string> out;
  (void)qv::walk_tree(root, [&](const qv::WalkEntry& e) {
    // Folders and links are not recorded, so two trees that differ just by an empty folder compare
    // equal. Keys use forward slashes, as in "data/play/ravk.ini", and the rollback test erases
    // that entry by this spelling.
    if (e.type == fs::file_type::regular) out[e.relative.generic_string()] = sha(e.path);
    return true;
  });
  return out;
}

bool wait_for_file(const fs::path& p) {
  // Waits up to 600 times 50 ms, which is 30 seconds. The check after the loop decides the result,
  // so a file that appears during the last sleep still counts.
  for (int i = 0; i < 600 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return fs::exists(p);
}

std::string python3() { return qv::platform::find_program("python3").value().string(); }

// The server, its certificates and the served folder are static and shared by the suite, while
// env_ gives each test a launcher folder of its own. A file served by one test is therefore still
// there for the next, and make_zip writes its zip under the same name each time.
class UpdateFeed : public ::testing::Test {
 protected:
  // One server and one set of certificates for the whole suite.
  static void SetUpTestSuite() {
    // This must be set before served() is called, because served() reads the path through this
    // pointer.
    suite_dir_ = new qv::test::TempDir;
    fs::create_directories(served());
    qv::platform::ProcessOptions o;
    o.argv = {python3(), std::string(QV_SOURCE_DIR) + "/apps/tarnwick/diagnostics/tests/posix/release_feed.py", "--root",
              served().string(), "--certs", (suite_dir_->path() / "certs").string()};
    o.env = {qv::platform::EnvEdit::set("QV_SUPPORT_DIR", std::string(QV_SOURCE_DIR) + "/tests/support")};
    auto started = qv::platform::Process::start(std::move(o));
    ASSERT_TRUE(started) << started.error().text();
    // Until this assignment server_ stays null, so a failed start above is seen by the null check
    // in SetUp.
    server_ = new qv::platform::Process(std::move(*started));
    auto line = server_->next_line(std::chrono::seconds(60));
    ASSERT_TRUE(line && line->stream == qv::platform::Stream::Stdout) << (line ? line->text : "no line");
    // The port follows the first six characters of the server's first output line. The server is
    // asked for it because each run may get a different one, and base() and job_for() build their
    // addresses from it.
    port_ = std::stoi(line->text.substr(6));
  }
  static void TearDownTestSuite() {
    // The server is deleted before the folder, since it serves files out of that folder. Deleting
    // a null pointer does nothing, so this also works when the start failed.
    delete server_;  // stops the server's whole tree
    server_ = nullptr;
    delete suite_dir_;
    suite_dir_ = nullptr;
  }
  static fs::path served() { return suite_dir_->path() / "served"; }

  void SetUp() override {
    // A fatal failure here keeps the test body from running against a server that is not there.
    ASSERT_NE(server_, nullptr);
    served_ = served();
    // A .curlrc that would add a header and turn checks off: the feed answers 400 if it is read.
    fs::create_directories(env_.root() / "home");
    qv::test::write_file(env_.root() / "home" / ".curlrc", "header = \"X-Extra: 1\"\ninsecure\n");
    // Environment variables belong to the whole process, so the old values are saved here and put
    // back in TearDown. Otherwise later tests would run with a HOME and a certificate file in
    // folders that have been deleted.
    saved_home_ = qv::platform::env_text("HOME");
    qv::platform::set_env_text("HOME", (env_.root() / "home").string());
    saved_bundle_ = qv::platform::env_text("CURL_CA_BUNDLE");
    // curl takes its trusted certificates from this variable, so the loopback server can be
    // verified with certificate checks left on.
    qv::platform::set_env_text("CURL_CA_BUNDLE", (suite_dir_->path() / "certs" / "ca.pem").string());
  }
  void TearDown() override {
    qv::platform::set_env_text("CURL_CA_BUNDLE", saved_bundle_);
    qv::platform::set_env_text("HOME", saved_home_);
  }

  // The last part of the address selects the server's behaviour: the tests ask for "ok", "404",
  // "stall" and so on.
  std::string base(std::string_view which) const { return fmt::format("https://127.0.0.1:{}/{}", port_, which); }

  // What curl itself prints for the same request, run by python3.
  std::string curl_stderr(const ReleaseFeed& feed) {
    // Gives a reference text for the error tests. The arguments come from release_check_arguments,
    // the same feed is asked, and strip() drops the line end so that the text can be compared as a
    // single string.
    std::string script = "import subprocess,sys;r=subprocess.run(['curl']+sys.argv[1:],capture_output=True);"
                         "sys.stdout.write(r.stderr.decode().strip())";
    qv::platform::ProcessOptions o;
    o.argv = {python3(), "-c", script};
    // Arguments placed after the -c script land in sys.argv, so options meant for curl are not
    // taken by python3 itself.
    for (auto& a : release_check_arguments(feed, env_.root() / "python-answer")) o.argv.push_back(a);
    return qv::platform::run(o).value().text(qv::platform::Stream::Stdout);
  }

  // The release zip: the release folder two deep, the stub as tarnwick.exe in lower case.
  fs::path make_zip(const std::string& extra_python = {}, bool with_exe = true) {
    // The lower-case "windows-x64.zip" ending is the form that the release check picks in
    // CheckAnswersAsTheFeedDoes.
    const fs::path zip = served_ / "Tarnwick-0.1.41-windows-x64.zip";
    // fmt fills three places: True or False for the executable, the marker path, and extra Python
    // run just before the zip is closed. Literal braces must be doubled, so "{{}}" reaches Python
    // as "{}". The upper 16 bits of external_attr hold the Unix mode: 0o100000 means a regular
    // file, and 0o755 makes the stub executable so that it can run after the swap.
    const std::string script = fmt::format(R"(
import zipfile, sys
z = zipfile.ZipFile(sys.argv[1], "w")
def add(name, text, mode=0o644):
    i = zipfile.ZipInfo("outer/Tarnwick-0.1.41/" + name)
    i.external_attr = (0o100000 | mode) << 16
    z.writestr(i, text)
if {}:
    add("tarnwick.exe", "#!/bin/sh\necho ran > '{}'\n", 0o755)
add("docs/PACKAGE.md", "package")
add("README.md", "new readme")
add("portable.txt", "")
add("data/config.json", "{{}}")
for kept in ["game-build/ravk/build", "work", "tools/.venv", "tools/bin", "tools/textures/third_party",
             "tools/shaders/third_party", "tools/shaders/build"]:
    add("engine/ravk-recomp/" + kept + "/f.txt", "release " + kept)
add("engine/ravk-recomp/tools/binaries/x.txt", "binaries")
add("engine/ravk-recomp/src/main.c", "new source")
{}
z.close()
)", with_exe ? "True" : "False", marker().string(), extra_python);
    qv::platform::ProcessOptions o;
    o.argv = {python3(), "-c", script, zip.string()};
    auto done = qv::platform::run(o);
    // EXPECT is used because GoogleTest's ASSERT macros return without a value and cannot stand in
    // a function that returns a path.
    EXPECT_TRUE(done && done->status.success()) << (done ? done->text(qv::platform::Stream::Stderr) : "");
    return zip;
  }

  // The stub in the zip creates this file when it runs, and the old launcher's script does not, so
  // its presence shows that the new launcher was started.
  fs::path marker() const { return env_.root() / "stub-ran"; }
  fs::path launcher() const { return env_.launcher() / "tarnwick.exe"; }
  fs::path engine() const { return env_.launcher() / "engine" / "ravk-recomp"; }

  // The installed launcher: an old executable, a portable data folder with a
  // built game's ravk.ini, and files of its own in every kept engine folder.
  void install_launcher() {
    qv::test::write_file(launcher(), "#!/bin/sh\necho old > /dev/null\n");
    fs::permissions(launcher(), fs::perms::owner_all);
    qv::test::write_file(env_.launcher() / "portable.txt", "");
    // The file starts without a carried_by line, so finding one later shows that the install or
    // the rollback stamped it.
    qv::test::write_file(env_.launcher() / "data" / "play" / "ravk.ini", "[engine]\nbuilt_by = 0.1.40\n");
    qv::test::write_file(built_game_exe_path(engine()), "game");
    // The zip puts "release ..." in files of the same name, so "mine" surviving an install shows
    // that the folder was kept.
    for (std::string_view kept : KEPT_ENGINE_FOLDERS)
      qv::test::write_file(engine() / std::string(kept) / "f.txt", "mine");
    qv::test::write_file(engine() / "src" / "main.c", "old source");
  }

  // The zip must be complete before this call, because its digest is taken here. A test that wants
  // a mismatch changes the job or the zip afterwards.
  UpdateJob job_for(const fs::path& zip) {
    UpdateJob job;
    job.release = ReleaseInfo{"v0.1.41", "", "", ReleaseAsset{zip.filename().string(),
                                                              fmt::format("https://127.0.0.1:{}/files/{}", port_,
                                                                          zip.filename().string()),
                                                              sha(zip)},
                              Version{0, 1, 41}};
    job.tag = "v0.1.41";
    job.temp = update_temp_dir().value();
    job.launcher = launcher();
    // The number ends up in the script names, tarnwick-update-4242.cmd and
    // tarnwick-update-4242.sh, which the install test looks for.
    job.pid = 4242;
    job.log = env_.launcher() / "data" / "logs" / "update.log";
    // This may add an empty logs folder after a test took its "before" digests. tree_digests
    // records regular files alone, so the comparison still holds.
    fs::create_directories(job.log.parent_path());
    job.failure_note = env_.launcher() / "data" / "update-failed.txt";
    // The first wait of two seconds gives the install test time to look at the staged file before
    // the script moves it.
    job.waits = {std::chrono::seconds(2), std::chrono::seconds(0)};
    return job;
  }

  static inline qv::test::TempDir* suite_dir_ = nullptr;
  static inline qv::platform::Process* server_ = nullptr;
  static inline int port_ = 0;
  LauncherEnv env_;
  fs::path served_;
  // An optional keeps a variable that was not set apart from one that was set to empty text.
  std::optional<std::string> saved_bundle_, saved_home_;
};

// curl's timing words differ by a millisecond from run to run.
std::string without_times(std::string text) {
  // Replaces the digits behind each "after " with N, so "after 1001 milliseconds" becomes "after N
  // milliseconds". Moving on by six, the length of "after ", also keeps the search from finding
  // the same place again. Where no digit follows, an N is inserted, which does no harm because
  // both compared texts pass through here.
  for (size_t at = 0; (at = text.find("after ", at)) != std::string::npos;) {
    at += 6;
    size_t end = at;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    text.replace(at, end - at, "N");
  }
  return text;
}

TEST_F(UpdateFeed, CheckAnswersAsTheFeedDoes) {
  // The two assets differ in the case of one letter, and the later one is expected, so the name
  // match must respect case and not take the first zip it meets. The expected digest is the bare
  // 64 digits without "sha256:", and the tag "v0.1.41" must parse to 0, 1, 41.
  qv::test::write_file(served_ / "release.json", R"({"tag_name":"v0.1.41","html_url":"https://h/r","body":"B",
    "assets":[{"name":"T-Windows-x64.zip","browser_download_url":"https://x/W.zip","digest":"sha256:)" +
                                                 std::string(64, 'a') + R"("},
              {"name":"T-windows-x64.zip","browser_download_url":"https://x/w.zip","digest":"sha256:)" +
                                                 std::string(64, 'b') + R"("}]})");
  auto ok = check_latest_release({base("ok"), std::chrono::seconds(20)});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (ReleaseInfo{"v0.1.41", "B", "https://h/r",
                              ReleaseAsset{"T-windows-x64.zip", "https://x/w.zip", std::string(64, 'b')},
                              Version{0, 1, 41}}));

  EXPECT_EQ(check_latest_release({base("404"), std::chrono::seconds(20)}).error(),
            "no release was found for this repository");
  auto not_json = check_latest_release({base("notjson"), std::chrono::seconds(20)});
  EXPECT_TRUE(not_json.error().starts_with("GitHub answered with something unexpected: ")) << not_json.error();
  // These three in the player's words; curl's own line is kept for the log.
  struct Failure {
    const char* which;
    // The stalled request gets one second so that the timeout comes quickly; the others get 20 so
    // that a slow machine does not turn their answer into a timeout.
    int secs;
    std::string words;
  };
  const Failure failures[] = {
      {"500", 20, "the release feed answered with an error (HTTP 500)"},
      {"redirect", 20, "the release feed sent the request on to an address that is not https"},
      {"stall", 1, "the release feed did not answer in time"},
  };
  for (const Failure& f : failures) {
    const ReleaseFeed feed{base(f.which), std::chrono::seconds(f.secs)};
    const std::string curl = curl_stderr(feed);
    // An empty reference would reduce the comparison below to its fixed prefix, so it stops the
    // test first.
    ASSERT_FALSE(curl.empty()) << f.which;
    std::string technical;
    EXPECT_EQ(check_latest_release(feed, &technical).error(), f.words) << f.which << ": " << curl;
    // The player's words and the technical text are checked apart: the first must be the fixed
    // sentence, the second curl's own line behind a prefix. The times are masked because these are
    // two separate curl runs.
    EXPECT_EQ(without_times(technical), without_times("GitHub answered: " + curl)) << f.which;
  }
}

// install_update returns while the swap script is still waiting, so the test has two halves. The
// first looks at the staged file, the backup and the copied sources; the second waits for the
// script to swap, start the launcher and clean up.
TEST_F(UpdateFeed, InstallStagesBacksUpKeepsAndSwaps) {
  install_launcher();
  // Taken before the install, since the launcher's path holds a different file once the script has
  // run.
  const std::string old_launcher = sha(launcher());
  const auto kept_before = tree_digests(engine() / "work");
  const fs::path zip = make_zip();
  UpdateJob job = job_for(zip);
  const fs::path staged = env_.launcher() / "tarnwick.exe.new";
  auto done = install_update(job);
  ASSERT_TRUE(done) << done.error();
  // Checked before the script's first wait is over.
  struct stat staged_st {};
  // The inode number must be read now, while the file still has its staged name, for the
  // comparison after the swap.
  ASSERT_EQ(stat(staged.c_str(), &staged_st), 0);
  const fs::path unpacked = job.temp / "tarnwick-update" / "unpacked" / "outer" / "Tarnwick-0.1.41";
  EXPECT_EQ(sha(staged), sha(unpacked / "tarnwick.exe"));
  EXPECT_EQ(sha(env_.launcher() / "tarnwick.exe.old"), old_launcher);

  for (std::string_view kept : KEPT_ENGINE_FOLDERS)
    EXPECT_EQ(qv::test::read_file_text(engine() / std::string(kept) / "f.txt"), "mine") << kept;
  EXPECT_EQ(tree_digests(engine() / "work"), kept_before);
  // tools/binaries is not a kept folder although its name begins like the kept tools/bin. Matching
  // by bare text prefix would skip it, so its arrival shows that whole path parts are compared.
  EXPECT_EQ(qv::test::read_file_text(engine() / "tools" / "binaries" / "x.txt"), "binaries");
  EXPECT_EQ(qv::test::read_file_text(engine() / "src" / "main.c"), "new source");
  EXPECT_EQ(qv::test::read_file_text(env_.launcher() / "README.md"), "new readme");
  EXPECT_TRUE(fs::exists(env_.launcher() / "docs" / "PACKAGE.md"));
  EXPECT_FALSE(fs::exists(env_.launcher() / "data" / "config.json")) << "data/ is not copied";
  EXPECT_NE(qv::test::read_file_text(env_.launcher() / "data" / "play" / "ravk.ini").find("carried_by = 0.1.41"),
            std::string::npos);

  const fs::path cmd = job.temp / "tarnwick-update-4242.cmd";
  // The command script is written here too, although sh runs the swap, so its text can be checked
  // against update_cmd_script with the same four paths.
  const std::string want_cmd = update_cmd_script({staged, launcher(), job.log, job.failure_note}).value();
  EXPECT_EQ(qv::test::read_file_text(cmd), want_cmd);

  // The script moves the staged file over the launcher and starts it.
  ASSERT_TRUE(wait_for_file(marker())) << "the new launcher did not run";
  struct stat now {};
  ASSERT_EQ(stat(launcher().c_str(), &now), 0);
  // An equal inode number shows that the staged file itself was renamed into place and not copied
  // over the old one.
  EXPECT_EQ(now.st_ino, staged_st.st_ino);
  EXPECT_FALSE(fs::exists(staged));
  const fs::path sh = job.temp / "tarnwick-update-4242.sh";
  // The stub can write its marker before the script has deleted itself and the .cmd file, so up to
  // 100 times 50 ms, or 5 seconds, is allowed for that.
  for (int i = 0; i < 100 && (fs::exists(cmd) || fs::exists(sh)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(cmd));
  EXPECT_FALSE(fs::exists(sh));
  EXPECT_FALSE(fs::exists(*job.failure_note));
}

TEST_F(UpdateFeed, EveryFailureLeavesTheInstallAsItWas) {
  install_launcher();
  // This lies in the served folder and not under the launcher, so it does not enter the digests
  // taken next.
  qv::test::write_file(served_ / "plain.zip", "not a zip at all");
  const auto launcher_before = tree_digests(env_.launcher());
  struct Case {
    std::string name;
    std::function<void(UpdateJob&)> change;
    std::string extra_python;
    std::string error;  // a prefix
    bool with_exe = true;
  };
  // Each row breaks one stage, from choosing the asset to searching the unpacked files, and leaves
  // the earlier stages working. In the "link" row, 0o120777 marks the entry as a symbolic link
  // whose target is the entry's content, and the error names the entry and not the target.
  // with_exe comes last in Case so that the other rows can leave it out.
  const Case cases[] = {
      {"no asset", [](UpdateJob& j) { j.release.asset.reset(); }, "", "that release has no Windows download"},
      {"http", [](UpdateJob& j) { j.release.asset->url.replace(0, 5, "http"); }, "", "the download address is not https"},
      {"digest", [](UpdateJob& j) { j.release.asset->sha256 = std::string(64, '0'); }, "",
       "the download does not match its published digest"},
      {"missing", [&](UpdateJob& j) { j.release.asset->url += ".gone"; }, "", "the download failed: curl: (22)"},
      {"unpack",
       [&](UpdateJob& j) {
         j.release.asset->url = fmt::format("https://127.0.0.1:{}/files/plain.zip", port_);
         // The digest is the file's real one, so the digest check passes and unpacking is the step
         // that fails.
         j.release.asset->sha256 = sha(served_ / "plain.zip");
       },
       "", "the download could not be unpacked: "},
      {"link", nullptr,
       "i = zipfile.ZipInfo('outer/Tarnwick-0.1.41/engine/ravk-recomp/up')\n"
       "i.external_attr = (0o120777) << 16\nz.writestr(i, '/etc')\n",
       "the download holds a link: outer/Tarnwick-0.1.41/engine/ravk-recomp/up"},
      {"no exe", nullptr, "", "the download has no Tarnwick.exe in it", false},
  };
  for (const Case& c : cases) {
    // The zip is built anew for each case, because an extra entry or a missing executable must not
    // carry over to the next one.
    const fs::path zip = make_zip(c.extra_python, c.with_exe);
    UpdateJob job = job_for(zip);
    // Rows that break the zip and not the job have a null function here, and calling an empty
    // std::function would throw.
    if (c.change) c.change(job);
    auto done = install_update(job);
    ASSERT_FALSE(done) << c.name;
    EXPECT_TRUE(done.error().starts_with(c.error)) << c.name << ": " << done.error();
    // The launcher is not reinstalled between cases, so this comparison also makes sure that each
    // case starts from an untouched install.
    EXPECT_EQ(tree_digests(env_.launcher()), launcher_before) << c.name;
  }
}

TEST_F(UpdateFeed, AFailedCopyPutsEveryFileBack) {
  install_launcher();
  // The release's README.md meets a folder of that name beside the launcher:
  // the files copied before it must be put back.
  fs::create_directories(env_.launcher() / "docs");
  // The release brings a different text for this file, so the final digests would show it if the
  // copy were not undone.
  qv::test::write_file(env_.launcher() / "docs" / "PACKAGE.md", "old package");
  fs::create_directories(env_.launcher() / "README.md");
  // The file inside makes the README.md folder visible to tree_digests, which does not record
  // empty folders.
  qv::test::write_file(env_.launcher() / "README.md" / "keep", "k");
  const auto before = tree_digests(env_.launcher());
  UpdateJob job = job_for(make_zip());
  auto done = install_update(job);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("copying ")) << done.error();
  EXPECT_EQ(tree_digests(env_.launcher()), before);
  EXPECT_FALSE(fs::exists(env_.launcher() / "tarnwick.exe.new"));
  EXPECT_FALSE(fs::exists(env_.launcher() / "tarnwick.exe.old")) << "the backup is kept only by a finished install";
  EXPECT_FALSE(fs::exists(env_.launcher() / "tarnwick-update-rollback"));
}

TEST_F(UpdateFeed, TheNextStartFinishesOnlyTheRecordedDownload) {
  install_launcher();
  UpdateJob job = job_for(make_zip());
  job.failure_note.reset();
  // With another target for the swap, the script leaves the launcher under env_ alone while the
  // rest of the test works on it.
  job.launcher = env_.root() / "elsewhere" / "tarnwick.exe";  // the script swaps a copy of no interest
  qv::test::write_file(*job.launcher, "x");
  ASSERT_TRUE(install_update(job));
  // The release the record names, as the new launcher (0.1.41) finds it after the swap.
  const fs::path renamed = job.temp / "tarnwick-update" / "unpacked" / "Tarnwick-0.1.41";
  fs::rename(job.temp / "tarnwick-update" / "unpacked" / "outer" / "Tarnwick-0.1.41", renamed);
  // The last value is the version of the launcher that is running. It must equal the recorded
  // release for the update to be finished, as the "0.1.40" call below shows.
  const PendingUpdatePlaces places{job.temp, env_.launcher(), engine(), "0.1.41"};

  // While the executable is still in the unpacked release, the call reports a finished update with
  // no files copied, and a second call gives the same answer.
  EXPECT_TRUE(std::holds_alternative<UpdateFinished>(finish_pending_update(places)));
  EXPECT_EQ(std::get<UpdateFinished>(finish_pending_update(places)).files, 0u) << "Tarnwick.exe still there";

  fs::remove(renamed / "tarnwick.exe");
  // Removing an installed source makes the copy visible: the file can come back just from the
  // unpacked release.
  fs::remove(engine() / "src" / "main.c");
  auto finished = finish_pending_update(places);
  ASSERT_TRUE(std::holds_alternative<UpdateFinished>(finished));
  EXPECT_GT(std::get<UpdateFinished>(finished).files, 3u);
  EXPECT_EQ(qv::test::read_file_text(engine() / "src" / "main.c"), "new source");
  EXPECT_NE(qv::test::read_file_text(env_.launcher() / "data" / "play" / "ravk.ini").find("carried_by = 0.1.41"),
            std::string::npos);
  // The old launcher (still 0.1.40) finds nothing of its own version to finish.
  EXPECT_TRUE(std::holds_alternative<UpdateNone>(
      finish_pending_update({job.temp, env_.launcher(), engine(), "0.1.40"})));

  // A download changed since it was checked is nobody's to install.
  fs::remove(engine() / "src" / "main.c");
  // The unpacked files are unchanged, but the zip no longer has the digest it was checked with.
  // That alone must stop the install, so main.c stays missing.
  qv::test::write_file(job.temp / "tarnwick-update" / "Tarnwick-0.1.41-windows-x64.zip", "changed");
  EXPECT_TRUE(std::holds_alternative<UpdateNone>(finish_pending_update(places)));
  EXPECT_FALSE(fs::exists(engine() / "src" / "main.c"));

  // With true as the third argument the download folder is kept; the later call with false removes
  // it.
  remove_update_leftovers(job.temp, env_.launcher(), true);
  EXPECT_TRUE(fs::exists(job.temp / "tarnwick-update"));
  // A script whose launcher has ended (a child of ours, ended and reaped) and that no shell reads.
  int64_t ended = 0;
  {
    auto child = qv::platform::Process::start({.argv = {"true"}});
    ASSERT_TRUE(child);
    // The process id is used after wait(), when the process has ended, so that the script name
    // built from it points to a launcher that no longer runs.
    ended = child->pid();
    child->wait();
  }
  const fs::path script = job.temp / fmt::format("tarnwick-update-{}.cmd", ended);
  qv::test::write_file(script, "");
  // This rollback folder has no journal.json and may be removed. The next test shows that one with
  // an unresolved journal has to stay.
  fs::create_directories(env_.launcher() / "tarnwick-update-rollback");
  remove_update_leftovers(job.temp, env_.launcher(), false);
  EXPECT_FALSE(fs::exists(job.temp / "tarnwick-update"));
  EXPECT_FALSE(fs::exists(script));
  EXPECT_FALSE(fs::exists(env_.launcher() / "tarnwick-update-rollback"));
}

TEST_F(UpdateFeed, AStartOfTheOldLauncherRollsAnInstallBackWhole) {
  // The install went through but the swap never happened (a kill before the
  // script ran): the old launcher starts again and must get its own files back.
  install_launcher();
  const auto before = tree_digests(env_.launcher());
  const fs::path release = env_.root() / "release" / "Tarnwick-0.1.41";
  qv::test::write_file(release / "README.md", "new readme");
  qv::test::write_file(release / "docs" / "PACKAGE.md", "package");
  qv::test::write_file(release / "engine" / "ravk-recomp" / "src" / "main.c", "new source");
  // The old install has no such file, so undoing the update must delete it as well as restore the
  // overwritten ones.
  qv::test::write_file(release / "engine" / "ravk-recomp" / "src" / "new.c", "added");
  qv::test::write_file(release / "engine" / "ravk-recomp" / "work" / "f.txt", "release");
  // The journal records the change to 0.1.41 and is committed once the sources are copied, which
  // leaves journal.json beside the launcher for a later start to read.
  ReleaseSwitch journal(env_.launcher(), engine(), "0.1.41");
  ASSERT_TRUE(install_engine_sources(release, env_.launcher(), engine(), journal));
  ASSERT_TRUE(journal.commit());
  EXPECT_EQ(qv::test::read_file_text(engine() / "src" / "main.c"), "new source");
  EXPECT_EQ(qv::test::read_file_text(engine() / "work" / "f.txt"), "mine");
  ASSERT_TRUE(fs::exists(env_.launcher() / "tarnwick-update-rollback" / "journal.json"));
  // No download is put here, so the rollback has to work from the journal alone.
  const fs::path temp = env_.root() / "temp";
  const PendingUpdatePlaces places{temp, env_.launcher(), engine(), "0.1.40"};

  // The cleanup runs before the rollback on purpose: deleting the journal at this point would lose
  // the old files.
  remove_update_leftovers(temp, env_.launcher(), false);
  EXPECT_TRUE(fs::exists(env_.launcher() / "tarnwick-update-rollback" / "journal.json"))
      << "the way back stays while the journal is unresolved";
  const UpdateResult result = finish_pending_update(places);
  ASSERT_TRUE(std::holds_alternative<UpdateRolledBack>(result));
  EXPECT_EQ(std::get<UpdateRolledBack>(result).version, "0.1.41");
  auto after = tree_digests(env_.launcher());
  // The stamp in this file changes to 0.1.40, so it is left out on both sides and checked
  // separately below.
  after.erase("data/play/ravk.ini");  // restamped for the version running
  auto want = before;
  want.erase("data/play/ravk.ini");
  EXPECT_EQ(after, want);
  EXPECT_NE(qv::test::read_file_text(env_.launcher() / "data" / "play" / "ravk.ini").find("carried_by = 0.1.40"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(env_.launcher() / "tarnwick-update-rollback"));
  EXPECT_FALSE(fs::exists(engine() / ".tarnwick-update-rollback"));
  // Once rolled back, a second call finds nothing to do, which shows that the journal was used up.
  EXPECT_TRUE(std::holds_alternative<UpdateNone>(finish_pending_update(places)));
}

// What an update killed before its script ran leaves beside the launcher and
// in the temporary folder goes at the next start; while an update script
// still runs, the new launcher it is to move into place stays.
TEST(UpdateLeftovers, AKilledUpdateLeavesNothingAfterTheNextStartButARunningScriptKeepsItsFiles) {
  qv::test::TempDir dir;
  const fs::path launcher = dir / "launcher", temp = dir / "temp";
  int64_t ended = 0;
  {
    auto child = qv::platform::Process::start({.argv = {"true"}});
    ASSERT_TRUE(child);
    ended = child->pid();
    child->wait();
  }
  // Lays out what a killed update leaves: a staged launcher, a half-made backup and a half-written
  // script under a temporary name. It is called again before the second part because the first
  // cleanup removes them.
  const auto lay_out = [&] {
    qv::test::write_file(launcher / "tarnwick", "running");
    qv::test::write_file(launcher / "tarnwick.new", "new");
    qv::test::write_file(launcher / "tarnwick.old.tarnwick-new", "backup");
    qv::test::write_file(temp / fmt::format("tarnwick-update-{}.sh.tmp.{}-1-0123abcd.qvtmp", ended, ended), "half");
  };
  const auto names = [](const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    // The order of directory_iterator is unspecified, so the names are sorted before they are
    // compared with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  };
  lay_out();
  remove_update_leftovers(temp, launcher, false, {}, "tarnwick");
  EXPECT_EQ(names(launcher), std::vector<std::string>{"tarnwick"});
  EXPECT_EQ(names(temp), std::vector<std::string>());

  // A script a shell runs (waiting before its move) keeps the copies and itself.
  lay_out();
  // The name carries the id of an ended process, so the shell that has the script open is what
  // must keep it from being removed.
  const fs::path script = temp / fmt::format("tarnwick-update-{}.sh", ended);
  qv::test::write_file(script, "sleep 600\n");
  auto shell = qv::platform::Process::start({.argv = {"/bin/sh", script.string()}});
  ASSERT_TRUE(shell);
  // The shell needs a moment to open its script, and a cleanup before that would take the script
  // for a leftover. The loop allows 500 times 10 ms, or 5 seconds.
  for (int i = 0; i < 500 && qv::platform::processes_within(script).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(qv::platform::processes_within(script).empty()) << "the shell does not hold its script open";
  remove_update_leftovers(temp, launcher, false, {}, "tarnwick");
  EXPECT_EQ(names(launcher), (std::vector<std::string>{"tarnwick", "tarnwick.new", "tarnwick.old.tarnwick-new"}));
  // The half-written temporary script goes even now, since no shell reads it; the running script
  // is what remains.
  EXPECT_EQ(names(temp), std::vector<std::string>{script.filename().string()});
  // Killed with its shell, the script is a leftover like the rest.
  shell->stop();
  shell->wait();
  shell = qv::platform::Process::start({.argv = {"true"}});  // the stopped shell is reaped
  remove_update_leftovers(temp, launcher, false, {}, "tarnwick");
  EXPECT_EQ(names(launcher), std::vector<std::string>{"tarnwick"});
  EXPECT_EQ(names(temp), std::vector<std::string>());
}

}  // namespace
