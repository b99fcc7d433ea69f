// The carried tools fetched for real: curl from a loopback HTTPS server,
// bsdtar unpacking archives that python3 made, hard links into tools/bin.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "qv-core/digest.h"
#include "qv-core/files.h"
#include "qv-core/version.h"
#include "tarnwick/toolchain/tests/posix/loopback_fetch.h"
#include "tests/support/child_process.h"

namespace {

using namespace tarnwick;
using tarnwick::test::LoopbackFetch;
using qv::test::read_file_text;
using qv::test::write_file;
namespace fs = std::filesystem;

using CarriedFetch = LoopbackFetch;

// Keeps the texts and drops the fractions, for tests that compare a whole run's messages in order.
std::vector<std::string> messages(const std::vector<tarnwick::test::Step>& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) out.push_back(s.message);
  return out;
}

// Returns the first step with exactly this text, or nullptr. The pointer leads into the given
// vector, so it must not be used once that vector has been refilled by another fetch.
const tarnwick::test::Step* find_step(const std::vector<tarnwick::test::Step>& steps, std::string_view message) {
  for (const auto& s : steps)
    if (s.message == message) return &s;
  return nullptr;
}

// Runs the whole path for four archives of different layout, from download through unpacking to
// linking into tools/bin, then runs it again to show that the markers alone make it skip every
// row.
TEST_F(CarriedFetch, CarriesEveryShapeOfArchiveThenSkipsThemAll) {
  // The /slow/ address makes the server pace this archive, which gives the progress checks below
  // several messages to look at.
  row("clang", "clang-cl.exe", "llvm.tar.xz", "/slow/llvm.tar.xz");
  row("cmake", "cmake.exe", "cmake.zip");
  row("ninja", "ninja.exe", "ninja.zip");
  row("python", "python.exe", "python.zip");
  auto r = fetch();
  ASSERT_TRUE(r) << r.error().text();

  // LLVM: bin's contents, and its lib, include and share siblings; CMake has
  // share but no lib or include, and its doc folder stays behind.
  for (const char* file : {"bin/clang-cl.exe", "bin/lld-link.exe", "bin/cmake.exe", "bin/ctest.exe", "bin/ninja.exe",
                           "bin/python.exe", "bin/python312.dll", "bin/python312.zip",
                           "lib/clang/23/lib/windows/clang_rt.builtins-x86_64.lib", "include/llvm-c/Core.h",
                           "share/man/man1/clang.1", "share/cmake-3.31/Modules/Find.cmake"})
    EXPECT_TRUE(fs::is_regular_file(tools() / file)) << file;
  EXPECT_EQ(names_in(tools()), (std::vector<std::string>{"bin", "download", "include", "lib", "share", "unpack"}));
  // The unpack folder itself stays but is emptied after each row, while the archives in download
  // are kept so that a later run can reuse them.
  EXPECT_EQ(names_in(tools() / "unpack"), std::vector<std::string>{});
  EXPECT_EQ(names_in(tools() / "download"),
            (std::vector<std::string>{"cmake.zip", "llvm.tar.xz", "ninja.zip", "python.zip"}));
  for (const auto& row : rows_)
    EXPECT_EQ(read_file_text(tools() / "bin" / (".carried-" + row.id)), row.sha256 + "\n") << row.id;

  // Per row: unpacking at base + 0.225, carried at base + 0.25.
  for (size_t i = 0; i < rows_.size(); ++i) {
    // Each row owns a quarter of the bar. For the third row, i = 2, the base is 0.5, unpacking is
    // reported at 0.725 and the finished tool at 0.75.
    const float base = 0.25f * static_cast<float>(i);
    const auto* unpacking = find_step(steps_, fmt::format("unpacking {} into tools/bin", rows_[i].archive));
    const auto* carried = find_step(steps_, fmt::format("{} {} is carried", rows_[i].name, rows_[i].version));
    // Both pointers are read right below, so a missing message has to end the test here.
    ASSERT_TRUE(unpacking && carried) << rows_[i].id;
    EXPECT_EQ(unpacking->fraction, base + 0.225f);
    EXPECT_EQ(carried->fraction, base + 0.25f);
  }
  // The paced LLVM download shows its size growing, capped below the row's share.
  const std::string total = fmt::format(" of {} MB", (rows_[0].size + 500000) / 1000000);
  // The total is rounded to the nearest megabyte: 1,499,999 bytes read as 1 MB and 1,500,000 as 2
  // MB.
  int downloading = 0;
  float last = 0;
  for (const auto& s : steps_) {
    // The dash belongs to the prefix, so just the messages that carry a size are counted.
    if (!s.message.starts_with("downloading llvm.tar.xz \u2014 ")) continue;
    ++downloading;
    EXPECT_TRUE(s.message.ends_with(total)) << s.message;
    EXPECT_GE(s.fraction, last);
    // The cap is 0.2475, so that a download whose size has been reached does not yet look like a
    // finished row.
    EXPECT_LE(s.fraction, 0.25f * 0.99f);
    last = s.fraction;
  }
  // One message could not show growth, hence at least two.
  EXPECT_GE(downloading, 2);

  // Every download named the launcher and its version.
  const auto seen = requests();
  // One request for each row, which also rules out retries and probing requests before the
  // download.
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& line : seen) EXPECT_TRUE(line.ends_with(fmt::format(" Tarnwick/{}", qv::kVersion))) << line;

  // A second run finds everything carried: four messages, no process, no request.
  fs::remove_all(tools() / "unpack");
  // The unpack folder was removed just before this run, so its absence at the end shows that
  // nothing was unpacked again.
  ASSERT_TRUE(fetch());
  EXPECT_EQ(messages(steps_), (std::vector<std::string>{"Tool clang 1.0 is already carried", "Tool cmake 1.1 is already carried",
                                                        "Tool ninja 1.2 is already carried", "Tool python 1.3 is already carried"}));
  // A skipped row jumps straight to the end of its share: 0.25, 0.5, 0.75 and 1.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(steps_[i].fraction, 0.25f * static_cast<float>(i + 1));
  EXPECT_EQ(requests().size(), 4u);
  EXPECT_FALSE(fs::exists(tools() / "unpack"));
}

// Covers the three things a run consults before downloading: the marker in bin, the kept archive
// and the archive's digest.
TEST_F(CarriedFetch, AGoodArchiveIsReusedAndABadOneFetchedAgain) {
  row("ninja", "ninja.exe", "ninja.zip");
  row("python", "python.exe", "python.zip");
  ASSERT_TRUE(fetch());
  ASSERT_EQ(requests().size(), 2u);

  // The executable is there but the marker is gone: unpacked again from the kept archive.
  fs::remove(tools() / "bin" / ".carried-ninja");
  ASSERT_TRUE(fetch());
  const auto* reused = find_step(steps_, "ninja.zip is already downloaded");
  ASSERT_TRUE(reused);
  // Half of the row's share. The share is 0.25 in this run of two rows as well, so it does not
  // grow when there are fewer of them.
  EXPECT_EQ(reused->fraction, 0.125f);
  EXPECT_EQ(requests().size(), 2u);
  EXPECT_EQ(read_file_text(tools() / "bin" / ".carried-ninja"), rows_[0].sha256 + "\n");

  // A damaged archive and a foreign marker: deleted, downloaded again.
  write_file(tools() / "download" / "python.zip", "damaged");
  // This marker has the length of a digest but the wrong contents, so its presence alone must not
  // count as carried.
  write_file(tools() / "bin" / ".carried-python", std::string(64, 'f'));
  ASSERT_TRUE(fetch());
  EXPECT_EQ(find_step(steps_, "python.zip is already downloaded"), nullptr);
  // One more than before: python is fetched again, while ninja is still carried and sends nothing.
  ASSERT_EQ(requests().size(), 3u);
  EXPECT_TRUE(requests().back().starts_with("https GET /python.zip ")) << requests().back();
  EXPECT_EQ(*qv::file_sha256_hex(tools() / "download" / "python.zip"), rows_[1].sha256);
}

// Each case must fail with its exact text and leave neither an archive nor a partial file, an
// unpacked tree or an executable behind.
TEST_F(CarriedFetch, RefusedDownloadsLeaveTheFoldersEmpty) {
  struct Case {
    const char* what;
    std::function<void(tarnwick::test::OwnedRow&)> change;
    std::string error;  // {archive} stands in the texts
    size_t requests;    // to the https server
  };
  const std::string wrong(64, '0');
  const Case cases[] = {
      {"wrong digest", [&](auto& r) { r.sha256 = wrong; },
       "ninja.zip did not match its hash: expected " + wrong + ", got {digest}. The download was damaged or replaced; try again.", 1},
      {"plain http", [&](auto& r) { r.url = fmt::format("http://127.0.0.1:{}/ninja.zip", http_port_); },
       "the download address is not https", 0},
      {"not on the server", [&](auto& r) { r.url = fmt::format("https://127.0.0.1:{}/gone.zip", https_port_); },
       "downloading ninja.zip failed: curl: (22) The requested URL returned error: 404", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the tools folder, and the next line the server's log, so that the leftovers and
    // request counts checked below belong to this case alone.
    fs::remove_all(tools());
    fs::remove(log_path());
    rows_.clear();
    // A reference to the stored row, because c.change must alter the one that fetch() will read.
    auto& r = row("ninja", "ninja.exe", "ninja.zip");
    // Copied before the change, since one case overwrites the row's digest while the error still
    // has to name the digest of the bytes received.
    const std::string digest = r.sha256;
    c.change(r);
    auto result = fetch();
    ASSERT_FALSE(result);
    std::string expected = c.error;
    if (auto at = expected.find("{digest}"); at != std::string::npos) expected.replace(at, 8, digest);
    EXPECT_EQ(result.error().text(), expected);
    EXPECT_EQ(names_in(tools() / "download"), std::vector<std::string>{});
    EXPECT_EQ(names_in(tools() / "unpack"), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(tools() / "bin" / "ninja.exe"));
    size_t https = 0, http = 0;
    for (const auto& line : requests()) (line.starts_with("https ") ? https : http)++;
    // A wrong digest costs one request because it can only be noticed once the bytes are here; a
    // plain http address costs none.
    EXPECT_EQ(https, c.requests);
    EXPECT_EQ(http, 0u);  // a plain address is refused before anything is sent
  }
}

// The failing row stands second of four, so one run shows both sides: what was finished before it
// stays, and what follows is not started.
TEST_F(CarriedFetch, AFailingRowEndsTheRunAndKeepsWhatCameBefore) {
  row("ninja", "ninja.exe", "ninja.zip");
  row("gone", "gone.exe", "gone.zip");
  // Never compared with anything, because the server answers 404 before there are bytes to hash.
  rows_.back().sha256 = std::string(64, 'a');
  row("python", "python.exe", "python.zip");
  row("cmake", "cmake.exe", "cmake.zip");
  auto r = fetch();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "downloading gone.zip failed: curl: (22) The requested URL returned error: 404");
  EXPECT_TRUE(tool_is_carried(rows_[0].view()));
  for (size_t i = 1; i < 4; ++i) EXPECT_FALSE(tool_is_carried(rows_[i].view())) << rows_[i].id;
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 2u);  // the rows after the failure were never tried
  EXPECT_TRUE(seen[1].starts_with("https GET /gone.zip "));
  // The archive fetched before the failure is kept, and the failed one leaves nothing beside it.
  EXPECT_EQ(names_in(tools() / "download"), std::vector<std::string>{"ninja.zip"});
}

// With no size to divide by, the share of bytes received cannot be worked out, so the bar has to
// stand still while messages keep coming.
TEST_F(CarriedFetch, ASizeOfZeroKeepsTheFractionAtTheRowsBase) {
  row("ninja", "ninja.exe", "ninja.zip");
  // Placed second so that its base is 0.25; as the first row it could not show whether the
  // fraction stays at the base or falls to zero.
  row("clang", "clang-cl.exe", "llvm.tar.xz", "/slow/llvm.tar.xz").size = 0;
  ASSERT_TRUE(fetch());
  int downloading = 0;
  for (const auto& s : steps_) {
    if (!s.message.starts_with("downloading llvm.tar.xz \u2014 ")) continue;
    ++downloading;
    EXPECT_EQ(s.fraction, 0.25f);
    EXPECT_TRUE(s.message.ends_with(" of 0 MB")) << s.message;
  }
  EXPECT_GE(downloading, 2);
}

// Takes the unpack step through its failures as well: an executable too deep in the tree, and a
// file that is no archive at all. Both must leave the unpack folder empty.
TEST_F(CarriedFetch, UnpackFindsTheExecutableFiveLevelsDownNotSix) {
  row("five", "cmake.exe", "deep5.zip");
  ASSERT_TRUE(fetch());
  EXPECT_TRUE(fs::is_regular_file(tools() / "bin" / "cmake.exe"));
  EXPECT_FALSE(fs::exists(tools() / "share"));  // "e" is no bin folder: nothing else comes along

  rows_.clear();
  row("six", "cmake.exe", "deep6.zip");
  auto r = fetch();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "deep6.zip holds no cmake.exe");
  EXPECT_EQ(names_in(tools() / "unpack"), std::vector<std::string>{});
  // Without a marker the tool does not count as carried, so a later run would try it again.
  EXPECT_FALSE(fs::exists(tools() / "bin" / ".carried-six"));

  // A file that is the published one but no archive: tar's own words, and no half tree.
  const std::string junk = "no archive at all";
  write_file(served_ / "junk.zip", junk);
  rows_.clear();
  // The junk file is given its own true digest, so it passes the hash check and the failure comes
  // from tar.
  row("junk", "junk.exe", "junk.zip").sha256 =
      qv::sha256_hex({reinterpret_cast<const uint8_t*>(junk.data()), junk.size()});
  r = fetch();
  ASSERT_FALSE(r);
  const std::string prefix = "junk.zip could not be unpacked: ";
  // What tar says is not pinned, only that something follows the prefix, because the wording
  // belongs to the installed tar.
  EXPECT_TRUE(r.error().text().starts_with(prefix) && r.error().text().size() > prefix.size()) << r.error().text();
  EXPECT_EQ(names_in(tools() / "unpack"), std::vector<std::string>{});
}

// The server stalls in both cases, so curl would not finish by itself and has to be stopped,
// either by the flag or by the limit.
TEST_F(CarriedFetch, CancelAndTheTimeLimitStopCurl) {
  struct Case {
    const char* what;
    bool cancel;
    std::string error;
  };
  const Case cases[] = {
      {"cancelled", true, "cancelled by the user"},
      {"too slow", false, "downloading llvm.tar.xz failed: curl was stopped after 2 seconds without finishing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rows_.clear();
    row("clang", "clang-cl.exe", "llvm.tar.xz", "/stall/llvm.tar.xz");
    std::atomic<bool> cancel{false};
    // The cancelled case gets 600 seconds so that the time limit cannot be what ends it; the other
    // gets 2 seconds and nobody sets its flag.
    ToolFetch options{.cancel = &cancel, .curl_limit = std::chrono::seconds(c.cancel ? 600 : 2)};
    views_.clear();
    views_.push_back(rows_[0].view());
    options.rows = views_;
    bool saw_bytes = false;
    // The flag is raised from inside the progress callback once a download message has arrived, so
    // the cancel falls while curl is running. This test calls download_tools itself because it
    // needs its own options and callback.
    auto r = download_tools(options, [&](float, std::string_view m) {
      if (m.starts_with("downloading ")) saw_bytes = true;
      if (c.cancel && saw_bytes) cancel = true;
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    // The caller can tell a user's cancel from a failure by this flag without comparing texts;
    // running into the limit counts as a failure.
    EXPECT_EQ(r.error().is_cancelled(), c.cancel);
    EXPECT_TRUE(saw_bytes);  // curl was stopped mid-download, not before it began
    EXPECT_EQ(names_in(tools() / "download"), std::vector<std::string>{});
  }
}

// The bytes are written by this process, so a full disk is reported as ours,
// not as curl's "failure writing output", and leaves no partial file.
TEST_F(CarriedFetch, AFullDiskFailsTheDownloadWithOurOwnText) {
  row("clang", "clang-cl.exe", "llvm.tar.xz");
  const fs::path partial = tools() / "download" / "llvm.tar.xz.partial";
  // The file size limit of 1,048,576 bytes applies to a whole process, so it is set in a child and
  // leaves the other tests alone. The archive has to be larger than that for the write to fail.
  const int code = qv::test::run_in_child({.file_size = 1 << 20}, [&] {
    auto r = fetch();
    const std::string expected = "writing " + partial.string() + ": ";
    if (r || !r.error().text().starts_with(expected)) {
      // The child answers through its exit code: 1 for a wrong result or text, 2 for a file left
      // behind. The text it got goes to standard error, as the parent sees nothing but the code.
      std::fprintf(stderr, "got: %s\n", r ? "success" : r.error().text().c_str());
      return 1;
    }
    return names_in(tools() / "download").empty() ? 0 : 2;
  });
  EXPECT_EQ(code, 0);
}

// strace, attached to this very process, sees the carried files arrive in
// tools/bin as hard links of the unpacked ones.
TEST_F(CarriedFetch, StraceSeesHardLinksForCarriedFiles) {
  row("python", "python.exe", "python.zip");
  const fs::path trace = env_.root() / "strace.log";
  qv::platform::ProcessOptions o;
  // Restricts the trace to the two hard link calls and follows threads and child processes, so the
  // log stays short and no link is missed.
  o.argv = {"strace", "-f", "-qq", "-e", "trace=link,linkat", "-o", trace.string(), "-p", std::to_string(::getpid())};
  auto tracer = qv::platform::Process::start(std::move(o));
  ASSERT_TRUE(tracer) << tracer.error().text();
  // Attached once the kernel names a tracer for us.
  bool attached = false;
  // Waits at most 600 times 50 milliseconds, 30 seconds. Fetching before strace is attached would
  // leave links out of the log.
  for (int i = 0; i < 600 && !attached; ++i) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("TracerPid:")) attached = std::stol(line.substr(10)) != 0;
    if (!attached) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(attached);
  auto r = fetch();
  ::kill(static_cast<pid_t>(tracer->pid()), SIGINT);  // strace detaches and writes out its log
  // Waiting for strace to exit makes sure the log is complete before it is read. The fetch result
  // is checked only after this, so a failed fetch does not leave the tracer attached.
  tracer->wait();
  ASSERT_TRUE(r) << r.error().text();
  const std::string log = read_file_text(trace);
  // Each file must show a successful link call from its unpacked path to its place in bin; a copy
  // would leave no such line.
  for (const char* file : {"python.exe", "python312.dll", "python312.zip"}) {
    const std::string from = (tools() / "unpack" / "python" / file).string();
    const std::string to = (tools() / "bin" / file).string();
    EXPECT_NE(log.find(fmt::format("link(\"{}\", \"{}\") = 0", from, to)), std::string::npos) << file << "\n" << log;
  }
}

}  // namespace
