// curl and tar as the one fetch layer starts them: found in the system
// folder below SystemRoot (System32's curl.exe and tar.exe), here recording
// stand-ins under a test SystemRoot whose path holds blanks, "&" and
// non-ASCII letters; every argument reaches the program intact, for the mod
// site's download, the unpacking and the launcher's release check.

#include <algorithm>

#include <gtest/gtest.h>

#include "qv-platform/program_names.h"
#include "tarnwick/data/fetch.h"
#include "tarnwick/diagnostics/release_check.h"
#include "tarnwick/diagnostics/update_temp.h"
#include "tests/support/env_vars.h"
#include "tests/support/launcher_env.h"
#include "tests/support/stand_ins.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;

// Paths as the process layer takes them: UTF-8 on every system.
std::string utf8(const fs::path& p) {
  const std::u8string text = p.u8string();
  return std::string(text.begin(), text.end());
}

struct TestSystemRoot {
  test::LauncherEnv env;  // the release check's private folder lives below it
  qv::test::TempDir dir;
  qv::test::EnvVars vars;
  fs::path root = dir.path() / fs::path(u8"Sys Root & \u00fcml\u00e4ut");
  fs::path system32 = root / "System32";
  TestSystemRoot() {
    // Named as System32 holds them, ".exe" included, on every system.
#ifdef _WIN32
    qv::test::install_stand_in(system32, "curl");
    qv::test::install_stand_in(system32, "tar");
#else
    qv::test::install_stand_in(system32, "curl.exe");
    qv::test::install_stand_in(system32, "tar.exe");
#endif
    vars.set("SystemRoot", utf8(root));
  }
  std::vector<qv::test::StandInRun> runs() const { return qv::test::stand_in_runs(system32); }
};

std::vector<std::string> with_program(const fs::path& program, std::vector<std::string> args) {
  args.insert(args.begin(), utf8(program));
  return args;
}

TEST(FetchTools, SystemRootsCurlAndTarGetEveryArgumentIntact) {
  TestSystemRoot sys;
  const fs::path curl = sys.system32 / "curl.exe", tar = sys.system32 / "tar.exe";
  ASSERT_EQ(qv::platform::system32_tool_path("curl.exe"), curl);
  ASSERT_EQ(qv::platform::system32_tool_path("tar.exe"), tar);

  const fs::path out = sys.dir.path() / fs::path(u8"out & in \u00e9t\u00e9") / "mod file.zip";
  fs::create_directories(out.parent_path());
  FetchRequest request;
  request.url = "https://127.0.0.1:9/files/a b&c/\u00fc.zip?x=1&y=2";
  request.headers = {"Accept: */*"};
  ASSERT_TRUE(curl_download(request, out));
  const fs::path unpacked = out.parent_path() / "un packed";
  ASSERT_TRUE(tar_unpack(out, unpacked));

  // curl writes to its standard output, which the launcher counts and stores;
  // tar lists the archive (its sizes held against the limits) before it unpacks.
  auto runs = sys.runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].program, "curl");
  EXPECT_EQ(runs[0].argv, with_program(curl, curl_arguments(request, "-")));
  EXPECT_TRUE(fs::is_regular_file(out));
  EXPECT_EQ(runs[1].program, "tar");
  EXPECT_EQ(runs[1].argv, with_program(tar, {"-tv", "--numeric-owner", "-f", utf8(out)}));
  EXPECT_EQ(runs[2].program, "tar");
  EXPECT_EQ(runs[2].argv, with_program(tar, {"-xf", utf8(out), "-C", utf8(unpacked)}));

  // The release check through the same layer: its answer staged in a file of its own.
  const ReleaseFeed feed{"https://127.0.0.1:9", std::chrono::seconds(5)};
  (void)check_latest_release(feed);
  runs = sys.runs();
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[3].argv, with_program(curl, release_check_arguments(feed, "-")));
  const auto staging = update_temp_dir();
  ASSERT_TRUE(staging);
  for (const auto& e : fs::directory_iterator(*staging))
    EXPECT_FALSE(e.path().filename().string().starts_with("answer-")) << "the staged answer is gone afterwards";
}

TEST(TransferWords, CurlsLinesInThePlayersWords) {
  struct Case {
    std::string_view line;
    std::optional<std::string> words;
  };
  const Case cases[] = {
      {"curl: (6) Could not resolve host: api.github.com", "could not reach the release feed (no network?)"},
      {"curl: (7) Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server",
       "could not reach the release feed (no network?)"},
      {"curl: (5) Could not resolve proxy: proxy.invalid", "could not reach the release feed (no network?)"},
      {"curl: (28) Operation timed out after 1001 milliseconds with 0 bytes received",
       "the release feed did not answer in time"},
      {"curl: (22) The requested URL returned error: 503", "the release feed answered with an error (HTTP 503)"},
      {"curl: (60) SSL certificate problem: unable to get local issuer certificate",
       "could not make a secure connection to the release feed"},
      {"curl: (1) Protocol \"http\" not supported", "the release feed sent the request on to an address that is not https"},
      {"curl: (63) Maximum file size exceeded", std::nullopt},  // not a failure to reach: curl's own line stays
      {"tar: something else", std::nullopt},
      {"curl: (x) not a code", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(transfer_failure_words(c.line, "the release feed"), c.words) << c.line;
}

}  // namespace

