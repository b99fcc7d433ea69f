// The mod-site client against the loopback HTTPS server with real curl and
// bsdtar: the requests it makes, the records it reads back, the downloads it
// refuses, and the workers that hand results over in a SharedSlot.

#include "tarnwick/mods/mod_site.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qv-core/json_reader.h"
#include "qv-platform/process.h"
#include "tests/support/launcher_env.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using qv::test::write_file;

// Lists files and folders alike, relative to the folder and with forward slashes. The list is
// sorted because directory iteration has no fixed order, so two calls can be compared with ==. A
// missing folder gives an empty list, since the error goes into ec instead of being thrown.
std::vector<std::string> site_files_below(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().lexically_relative(folder).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

// Polls every 20 ms and moves the result out of the slot. There is no timeout, so a worker that
// leaves its slot empty hangs the test here instead of failing it.
template <typename T>
T wait_for(qv::SharedSlot<T>& slot) {
  for (;;) {
    if (auto v = slot.take()) return std::move(*v);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

class ModSiteTest : public ::testing::Test {
 protected:
  // The order matters: the served files exist before the server starts, and the details file is
  // finished afterwards because it must contain an address known only then. An ASSERT that fails
  // here keeps the test body from running, but TearDown still runs.
  void SetUp() override {
    // A real zip with a romfs folder, made by python3.
    const fs::path served = env_.root() / "served";
    write_file(served / "layout" / "romfs" / "Font" / "f.bin", "font");
    fs::create_directories(served / "files");
    // The arguments go to python3 as a list, so the script and the paths need no shell quoting.
    // The entry is stored as romfs/Font/f.bin, without the layout folder above it.
    auto made = qv::platform::run(
        {.argv = {"python3", "-c",
                  "import zipfile, sys, os\n"
                  "z = zipfile.ZipFile(sys.argv[2], 'w')\n"
                  "z.write(os.path.join(sys.argv[1], 'romfs/Font/f.bin'), 'romfs/Font/f.bin')\n"
                  "z.close()\n",
                  (served / "layout").string(), (served / "files" / "blue.zip").string()}});
    ASSERT_TRUE(made && made->status.success());
    zip_size_ = fs::file_size(served / "files" / "blue.zip");
    write_file(served / "files" / "junk.zip", "no archive");
    // The two records test the filtering: the Tool says it has no files and must be missing from
    // the page read back. _bIsComplete false is what makes the page report that more follows.
    write_file(served / "apiv11" / "Game" / "7" / "Subfeed",
               R"({"_aMetadata": {"_bIsComplete": false}, "_aRecords": [
                   {"_sModelName": "Mod", "_sName": "Blue", "_aSubmitter": {"_sName": "ann"}, "_idRow": 42,
                    "_nLikeCount": 3}, {"_sModelName": "Tool", "_sName": "Packer", "_bHasFiles": false}]})");
    // Doubled braces are literal braces to fmt. HOST is a placeholder that is replaced once the
    // server has an address, while the size is already the real one.
    write_file(served / "apiv11" / "Mod" / "42", fmt::format(R"({{"_sName": "Blue", "_aSubmitter": {{"_sName": "ann"}},
                   "_sVersion": "1.0", "_sProfileUrl": "https://example.invalid/mods/42",
                   "_aFiles": [{{"_sFile": "blue.zip", "_sDownloadUrl": "https://{}/files/blue.zip",
                   "_nFilesize": {}}}]}})",
                                                             "HOST", zip_size_));
    write_file(served / "apiv11" / "Mod" / "43", "<html>not json</html>");
    // curl reads .curlrc from HOME unless told not to. The header here is a marker: if it turns up
    // in a recorded request, the client has picked up the user's curl settings.
    write_file(env_.root() / "home" / ".curlrc", "-k\n-H \"Authorization: Bearer x\"\n");
    env_vars_.set("HOME", (env_.root() / "home").string());
    server_.emplace(served, env_.root() / "server");
    ASSERT_EQ(server_->problem(), "");
    // The details name the server's own address for the download.
    const fs::path details = served / "apiv11" / "Mod" / "42";
    std::ifstream in(details);
    std::string text{std::istreambuf_iterator<char>(in), {}};
    // Replaces the first HOST in the text, so the word must not appear earlier in the JSON. If it
    // were gone, find would give npos and replace would throw.
    text.replace(text.find("HOST"), 4, server_->host());
    write_file(details, text);
    site_ = ModSite{server_->host(), 7};
    // The worker functions take no site argument, so the site is also set process-wide. saved_
    // took the previous one when the fixture was constructed, which lets TearDown restore it even
    // after a SetUp that stopped early.
    set_mod_site(site_);
  }
  void TearDown() override { set_mod_site(saved_); }

  fs::path mods() const { return env_.per_user() / "play" / "mods"; }
  fs::path incoming() const { return env_.per_user() / "play" / "mods-incoming"; }
  // If the folder cannot be examined, is_empty returns false, so an error counts as something left
  // behind and not as a pass.
  bool no_staging_left() const {
    std::error_code ec;
    return !fs::exists(incoming()) || fs::is_empty(incoming(), ec);
  }

  // Members are destroyed in reverse order, so the server goes before the environment whose root
  // holds the files it serves.
  test::LauncherEnv env_;
  qv::test::EnvVars env_vars_;
  std::optional<test::LoopbackServer> server_;
  ModSite site_, saved_ = mod_site();
  uint64_t zip_size_ = 0;
};

// Each result is awaited before the next worker starts, which fixes the order of the three
// requests checked at the end. The details fetched in the second step are the input of the third.
TEST_F(ModSiteTest, FeedDetailsAndInstallThroughTheWorkers) {
  FeedSlot feed;
  mod_feed_thread(1, feed);
  auto page = wait_for(feed);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_TRUE(page->more);
  ASSERT_EQ(page->mods.size(), 1u);
  EXPECT_EQ(page->mods[0], (FeedMod{"Mod", "Blue", "ann", "", "", 42, 3}));

  DetailsSlot details_slot;
  mod_details_thread(42, details_slot);
  auto details = wait_for(details_slot);
  ASSERT_TRUE(details) << details.error().text();
  ASSERT_EQ(details->files.size(), 1u);
  EXPECT_EQ(details->files[0].size, zip_size_);

  InstallSlot install;
  download_mod_thread(*details, details->files[0], mods(), install);
  auto outcome = wait_for(install);
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(outcome->names, std::vector<std::string>{"Blue"});
  // The zip holds nothing but romfs/Font/f.bin, so tarnwick.json comes from the install itself.
  EXPECT_EQ(site_files_below(mods()),
            (std::vector<std::string>{"Blue", "Blue/romfs", "Blue/romfs/Font", "Blue/romfs/Font/f.bin",
                                      "Blue/tarnwick.json"}));
  const auto listed = list_installed_mods(mods());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].info, (Info{"Blue", "https://example.invalid/mods/42", "ann", "1.0", 42}));
  EXPECT_TRUE(no_staging_left());

  // The exact count also shows that no step asked twice or fetched anything extra.
  const auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/apiv11/Game/7/Subfeed?_nPage=1&_sSort=new");
  EXPECT_EQ(seen[1].path, "/apiv11/Mod/42?_csvProperties=_sName,_aFiles,_aSubmitter,_sVersion,_sProfileUrl");
  EXPECT_EQ(seen[2].path, "/files/blue.zip");
  for (const auto& r : seen) {
    EXPECT_EQ(r.header("User-Agent"), "Tarnwick") << r.path;
    EXPECT_FALSE(r.header("Authorization")) << r.path;
  }
}

TEST_F(ModSiteTest, RefusedRequestsAndDownloadsLeaveNothing) {
  // An installed mod gives the comparison something to lose: a refusal that cleared or changed the
  // mods folder would show up against this list.
  write_file(mods() / "Kept" / "romfs" / "k.bin", "k");
  const auto before = site_files_below(mods());

  auto not_json = fetch_mod_details(site_, 43);
  ASSERT_FALSE(not_json);
  // The expected text takes the parser's own message for the same input, so a change in the
  // parser's wording does not break this test.
  EXPECT_EQ(not_json.error().text(), fmt::format("GameBanana answered with something unexpected: {}",
                                                 qv::json::parse("<html>not json</html>").error().text()));
  auto missing = fetch_mod_details(site_, 44);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "the mod site answered with an error (HTTP 404)");
  const size_t asked = server_->requests().size();

  const ModDetails details{"Mod", "Blue", "ann", "1.0", "", 42, 0, {}};
  struct Case {
    const char* what;
    ModFile file;
    std::string error;  // "{}" stands for the staged archive's path
    bool requested;
  };
  const std::string host = server_->host();
  // The first three are refused on the address alone, before any request. The last two are fetched
  // and then refused: blue.zip because the listed size is one byte too high, junk.zip at
  // unpacking. Its listed size of 0 is not held against the 10 bytes that arrive.
  const Case cases[] = {
      {"another host", {"blue.zip", fmt::format("https://127.0.0.2:{}/files/blue.zip", server_->https_port()), "", 0},
       "that download is not on " + host, false},
      {"plain http", {"blue.zip", server_->http("/files/blue.zip"), "", 0}, "that download is not on " + host, false},
      {"a host that only begins like ours",
       {"blue.zip", fmt::format("https://{}.evil/files/blue.zip", host), "", 0}, "that download is not on " + host,
       false},
      {"a length unlike the site's",
       {"blue.zip", server_->https("/files/blue.zip"), "", zip_size_ + 1},
       fmt::format("the download has {} bytes, but GameBanana lists {} for blue.zip", zip_size_, zip_size_ + 1), true},
      {"no archive", {"junk.zip", server_->https("/files/junk.zip"), "", 0},
       "could not unpack {}: bsdtar: Error opening archive: Unrecognized archive format", true},
  };
  size_t expected_requests = asked;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = install_mod_download(site_, details, c.file, mods());
    ASSERT_FALSE(got);
    if (c.error.starts_with("could not unpack {}")) {
      // The staged archive's path holds the staging number.
      const std::string text = got.error().text();
      EXPECT_TRUE(text.starts_with("could not unpack " + incoming().string() + "/")) << text;
      EXPECT_TRUE(text.ends_with("/junk.zip: bsdtar: Error opening archive: Unrecognized archive format")) << text;
    } else {
      EXPECT_EQ(got.error().text(), c.error);
    }
    // The running total is compared exactly, so a refused address that was contacted anyway fails
    // as surely as a download that was not attempted.
    if (c.requested) ++expected_requests;
    EXPECT_EQ(server_->requests().size(), expected_requests);
    EXPECT_EQ(site_files_below(mods()), before);
    EXPECT_TRUE(no_staging_left());
  }
}

}  // namespace
}  // namespace tarnwick
