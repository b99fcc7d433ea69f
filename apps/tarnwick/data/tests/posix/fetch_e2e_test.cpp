// Real curl against the loopback HTTPS server, real bsdtar on archives made
// by python3 and 7zz. Every curl failure text is compared with what the same
// curl command prints when python3 runs it.

#include "tarnwick/data/fetch.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include "qv-core/utf8.h"
#include "qv-platform/process.h"
#include "tarnwick/mods/mod_install.h"
#include "tests/support/env_vars.h"
#include "tests/support/launcher_env.h"
#include "tests/support/loopback_server.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using qv::test::TempDir;
using qv::test::write_file;

// A file that cannot be opened reads as an empty string, so a missing file shows up in a test as a
// difference in content, not as an error of its own.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Looks at one level only. A folder that is missing or cannot be read gives an empty list, so a
// check for emptiness also passes when the folder was never made or is already gone.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  // Directory iteration has no fixed order; sorting lets a test compare the result with a literal
  // list.
  std::sort(out.begin(), out.end());
  return out;
}

// The stderr of curl run by python3 with the launcher's own arguments.
std::string reference_failure(const FetchRequest& request, const fs::path& scratch) {
  qv::platform::ProcessOptions o;
  // Under `python3 -c`, sys.argv[0] is "-c", so the slice from 1 is the whole curl command,
  // beginning with the word "curl". The script ignores curl's exit code and hands curl's stderr
  // back on its own stdout.
  o.argv = {"python3", "-c",
            "import subprocess, sys\n"
            "r = subprocess.run(sys.argv[1:], capture_output=True)\n"
            "sys.stdout.buffer.write(r.stderr)\n",
            "curl"};
  // Built by the same function that the FetchArguments test pins down, with `scratch` as the
  // output file, so the two runs differ only in who starts curl and where the body goes.
  for (auto& a : curl_arguments(request, scratch)) o.argv.push_back(a);
  auto done = qv::platform::run(std::move(o));
  // When python3 itself cannot be run, its error becomes the text, and the caller's comparison
  // then shows the reason.
  if (!done) return done.error().text();
  // curl ends its line with a newline, which is trimmed here; the prefix is the one the launcher's
  // failures carry.
  return "download failed: " + std::string(qv::trim_whitespace(done->text(qv::platform::Stream::Stdout)));
}

// One server for the suite: it makes its certificates once.
class FetchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Held by pointer so that it is built before the first test of the suite and destroyed after
    // the last, not at program exit.
    suite_ = new Suite;
    write_file(suite_->tmp / "served" / "hello.txt", "hello from the loopback server\n");
    // 262144 bytes: far over the 1000-byte cap some tests set, and the exact cap that
    // AnAnswerWithoutLengthIsCappedHere later expects to pass.
    write_file(suite_->tmp / "served" / "big.bin", std::string(256 * 1024, 'b'));
    // A .curlrc that would send a secret, a cookie and trust any certificate, were it read.
    write_file(suite_->tmp / "home" / ".curlrc",
               "-k\n-H \"Authorization: Bearer not-for-the-site\"\n--cookie \"session=also-not\"\n");
    // curl looks for its .curlrc by CURL_HOME as well as HOME. Both point at the planted one, so a
    // curl that read its configuration would be sure to find it.
    suite_->env.set("HOME", (suite_->tmp / "home").string());
    suite_->env.set("CURL_HOME", (suite_->tmp / "home").string());
    // Started last, once the folder it serves has its files.
    suite_->server.emplace(suite_->tmp / "served", suite_->tmp / "server");
  }
  static void TearDownTestSuite() {
    delete suite_;
    suite_ = nullptr;
  }
  // Runs before each test on a fresh fixture: tmp_ is new, while the server is shared. A failed
  // assertion here keeps the test body from running, so no test talks to a server that did not
  // start.
  void SetUp() override {
    server_ = &*suite_->server;
    ASSERT_EQ(server_->problem(), "");
    fs::create_directories(staging());
    // The server's list of requests grows over the whole suite; this count marks where the present
    // test's part begins.
    before_ = server_->requests().size();
  }
  fs::path staging() const { return tmp_ / "staging"; }
  FetchRequest request(std::string url) const {
    FetchRequest r;
    r.url = std::move(url);
    return r;
  }
  // The requests this test made.
  std::vector<test::SeenRequest> seen() const {
    // Works on a copy and drops the first before_ entries: with 4 requests from earlier tests and
    // 6 in the list, the last 2 are returned.
    auto all = server_->requests();
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(before_));
    return all;
  }

  // Members are destroyed in reverse order, so the server goes before the environment settings and
  // the folder it works in. It is optional because the files must be written before it can be
  // constructed.
  struct Suite {
    TempDir tmp;
    qv::test::EnvVars env;
    std::optional<test::LoopbackServer> server;
  };
  static inline Suite* suite_ = nullptr;
  TempDir tmp_;
  test::LoopbackServer* server_ = nullptr;
  size_t before_ = 0;
};

// curl names the milliseconds it waited; two runs never wait the same.
std::string without_millis(std::string text) {
  // Turns "after 1001 milliseconds" into "after N milliseconds"; a text without such a phrase
  // comes back unchanged. Both sides of a comparison must pass through here. The pattern is
  // static, so it is compiled once.
  static const std::regex millis("after [0-9]+ milliseconds");
  return std::regex_replace(text, millis, "after N milliseconds");
}

// Three fetches make four requests, since the redirected one reaches the server twice: at
// /redirect/hello.txt and then at /hello.txt. The checks by index below depend on that order.
TEST_F(FetchTest, AnswerArrivesWithOnlyTheLauncherHeaders) {
  auto direct = curl_fetch(request(server_->https("/hello.txt")), staging());
  ASSERT_TRUE(direct) << direct.error().text();
  EXPECT_EQ(*direct, "hello from the loopback server\n");
  auto redirected = curl_fetch(request(server_->https("/redirect/hello.txt")), staging());
  ASSERT_TRUE(redirected) << redirected.error().text();
  EXPECT_EQ(*redirected, *direct);

  FetchRequest feed = request(server_->https("/hello.txt?_nPage=1"));
  // Replaces the default agent for this request only; the first three requests must still show
  // "Tarnwick".
  feed.user_agent = "Tarnwick/0.1.40";
  feed.headers = {"Accept: application/json"};
  ASSERT_TRUE(curl_fetch(feed, staging()));

  // The local variable hides the method of the same name, hence `this->`.
  const auto seen = this->seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].path, "/hello.txt");
  EXPECT_EQ(seen[1].path, "/redirect/hello.txt");
  EXPECT_EQ(seen[2].path, "/hello.txt");
  EXPECT_EQ(seen[3].path, "/hello.txt?_nPage=1");
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(seen[i].header("User-Agent"), "Tarnwick") << i;
  EXPECT_EQ(seen[3].header("User-Agent"), "Tarnwick/0.1.40");
  EXPECT_EQ(seen[3].header("Accept"), "application/json");
  // The planted .curlrc would have added both of these headers, so their absence shows that it was
  // not read, on the redirected request as well.
  for (const auto& r : seen) {
    EXPECT_EQ(r.scheme, "https");
    EXPECT_FALSE(r.header("Authorization")) << r.path;
    EXPECT_FALSE(r.header("Cookie")) << r.path;
  }
  EXPECT_TRUE(names_in(staging()).empty());
}

TEST_F(FetchTest, FailuresGiveCurlsOwnLineAndLeaveNothing) {
  struct Case {
    const char* what;
    std::string url;
    // The defaults are the launcher's own limits, so a case spells out only the one it means to
    // hit.
    uint64_t cap = kAnswerCap;
    std::chrono::seconds limit = kFetchTimeLimit;
    bool untrusted = false;
  };
  // Each case goes through curl three times: curl_download, the reference run and curl_fetch. The
  // stalled one therefore costs about three seconds with its limit of one.
  const std::vector<Case> cases = {
      {"not found", server_->https("/missing.txt")},
      {"redirect to http", server_->https("/redirect-http/hello.txt")},
      {"plain http", server_->http("/hello.txt")},
      {"stall past the limit", server_->https("/stall/big.bin"), kAnswerCap, std::chrono::seconds(1)},
      {"body cut short", server_->https("/cut/big.bin")},
      {"length over the cap", server_->https("/big.bin"), 1000},
      {"certificate not trusted, .curlrc's -k ignored", server_->https("/hello.txt"), kAnswerCap, kFetchTimeLimit,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qv::test::EnvVars local;
    // A bundle that does not exist leaves curl with no authority to check the server's certificate
    // against. Had the -k in the .curlrc been read, the check would be off and the download would
    // not fail as the case demands.
    if (c.untrusted) local.set("CURL_CA_BUNDLE", (tmp_ / "no-such-bundle.pem").string());
    FetchRequest r = request(c.url);
    r.max_bytes = c.cap;
    r.max_time = c.limit;
    // Lies directly in the staging folder, so a partial file left behind by a failure would be
    // listed by names_in below.
    const fs::path file = staging() / "download.bin";
    auto got = curl_download(r, file);
    ASSERT_FALSE(got);
    // The reference run writes to tmp_, outside the staging folder, so anything it leaves cannot
    // upset the check for emptiness that follows.
    EXPECT_EQ(without_millis(got.error().text()), without_millis(reference_failure(r, tmp_ / "reference.bin")));
    EXPECT_TRUE(names_in(staging()).empty());
    // The same request through the call that returns the body as a string must fail in the same
    // words and clean up after itself too.
    auto answer = curl_fetch(r, staging());
    ASSERT_FALSE(answer);
    EXPECT_EQ(without_millis(answer.error().text()), without_millis(got.error().text()));
    EXPECT_TRUE(names_in(staging()).empty());
  }
  // Neither the refused redirect nor the http:// address reached the plain port.
  for (const auto& seen : seen()) EXPECT_EQ(seen.scheme, "https") << seen.path;
}

// The cap is inclusive. A body of 262144 bytes is refused at 1000 and accepted at 262144, so a
// count that stopped on reaching the cap, not on passing it, would fail the second half.
TEST_F(FetchTest, AnAnswerWithoutLengthIsCappedHere) {
  FetchRequest r = request(server_->https("/unsized/big.bin"));
  r.max_bytes = 1000;
  auto got = curl_fetch(r, staging());
  ASSERT_FALSE(got);
  // Written out in full, not taken from reference_failure: the launcher's own count of bytes has
  // to speak in the words curl uses for its failure 63.
  EXPECT_EQ(got.error().text(), "download failed: curl: (63) Maximum file size exceeded");
  EXPECT_TRUE(names_in(staging()).empty());
  r.max_bytes = 256 * 1024;  // exactly the body: not over
  auto whole = curl_fetch(r, staging());
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(whole->size(), 256u * 1024u);
}

// A body with no length that never ends: curl's own cap does not see it, so
// only our count of the bytes as they arrive stops it, at the cap and long
// before the time limit (the staged file, watched meanwhile, never passes it).
TEST_F(FetchTest, AnEndlessBodyIsStoppedAtTheCapAsItArrives) {
  // One pass for curl_download, which writes to a named file, and one for curl_fetch, which
  // returns the body; both must stop an endless body.
  for (const bool answer : {false, true}) {
    SCOPED_TRACE(answer ? "answer" : "download");
    FetchRequest r = request(server_->https("/endless/big.bin"));
    // 8388608 bytes, small enough to arrive long before the limit of 100 seconds, so it is the cap
    // and not the clock that ends the transfer.
    r.max_bytes = 8 << 20;
    r.max_time = std::chrono::seconds(100);
    const fs::path file = staging() / "download.bin";
    // Shared with the watching thread, hence atomic: this one tells it to stop, and `largest`
    // carries its finding back.
    std::atomic<bool> done{false};
    std::atomic<uint64_t> largest{0};
    std::thread watch([&] {
      while (!done) {
        uint64_t seen = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(staging(), ec)) seen = std::max<uint64_t>(seen, e.file_size(ec));
        largest = std::max<uint64_t>(largest, seen);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    const auto started = std::chrono::steady_clock::now();
    // The two calls return different types; only the failure matters here, so both are brought
    // down to a result without a value.
    qv::Result<void> got;
    if (answer) {
      auto fetched = curl_fetch(r, staging());
      if (!fetched) got = std::unexpected(std::move(fetched.error()));
    } else {
      got = curl_download(r, file);
    }
    const auto took = std::chrono::steady_clock::now() - started;
    // The flag has to be set before the join, or the join would wait for good. The join has to
    // come before the first ASSERT, which returns from the test: destroying a thread that is still
    // joinable ends the whole program.
    done = true;
    watch.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "download failed: curl: (63) Maximum file size exceeded");
    EXPECT_LE(largest.load(), r.max_bytes);
    EXPECT_LT(took, std::chrono::seconds(60));  // the time limit would have given "(28) Operation timed out"
    EXPECT_TRUE(names_in(staging()).empty());
  }
}

// The address is written to look like an option that loads a configuration file. As the word after
// --url it is taken as a value, so it cannot act as an option.
TEST(FetchArguments, DisableFirstHttpsOnlyUrlLast) {
  FetchRequest r;
  r.url = "-K/etc/passwd";
  r.max_bytes = 1234;
  r.max_time = std::chrono::seconds(7);
  r.headers = {"Accept: application/json"};
  // Order matters as well as content: curl heeds --disable only as its first argument. The "=" in
  // "=https" allows that scheme alone, once for the address and once for redirects. The comparison
  // is of whole vectors, so an added or moved argument fails it.
  const std::vector<std::string> want = {"--disable", "-sSfL",         "--max-time", "7",
                                         "-A",        "Tarnwick",      "--proto",    "=https",
                                         "--proto-redir", "=https",    "--max-filesize", "1234",
                                         "-H",        "Accept: application/json", "-o", "/out/file",
                                         "--url",     "-K/etc/passwd"};
  EXPECT_EQ(curl_arguments(r, "/out/file"), want);
}

// --- Unpacking ------------------------------------------------------------------

struct ArchiveCase {
  const char* what;
  const char* maker;  // python3 code writing the archive to `out`
  // Names both the archive and the staging folder of its case, so it must be unique in the table.
  const char* name;
  const char* expected;  // "{}" stands for the archive's path
};

// Two kinds of refusal are mixed here. Texts that begin "could not unpack {}" pass on what bsdtar
// said; those that begin "the archive holds" are the launcher's own and carry no archive path.
// Each text is used as a format string, so a literal brace in it would have to be doubled.
const ArchiveCase kRefused[] = {
    {"zip entry ../x",
     "import zipfile, sys\nz = zipfile.ZipFile(out, 'w'); z.writestr('../x', 'x'); z.close()", "dotdot.zip",
     "could not unpack {}: ../x: Path contains '..': Unknown error -1\n"
     "bsdtar: Error exit delayed from previous errors."},
    {"tar entry ../x",
     "import tarfile, sys, io\nt = tarfile.open(out, 'w'); i = tarfile.TarInfo('../x'); i.size = 2\n"
     "t.addfile(i, io.BytesIO(b'hi')); t.close()",
     "dotdot.tar",
     "could not unpack {}: ../x: Path contains '..': Unknown error -1\n"
     "bsdtar: Error exit delayed from previous errors."},
    {"link to /etc",
     "import tarfile, sys\nt = tarfile.open(out, 'w'); i = tarfile.TarInfo('mod/etc')\n"
     "i.type = tarfile.SYMTYPE; i.linkname = '/etc'; t.addfile(i); t.close()",
     "link.tar", "the archive holds a link: mod/etc"},
    {"file through a link",
     "import tarfile, sys, io, os\nt = tarfile.open(out, 'w'); i = tarfile.TarInfo('l')\n"
     "i.type = tarfile.SYMTYPE; i.linkname = os.environ['SENTINEL']; t.addfile(i)\n"
     "i = tarfile.TarInfo('l/planted'); i.size = 2; t.addfile(i, io.BytesIO(b'hi')); t.close()",
     "through.tar",
     "could not unpack {}: l/planted: Cannot extract through symlink l/planted: Success\n"
     "bsdtar: Error exit delayed from previous errors."},
    {"fifo",
     "import tarfile, sys\nt = tarfile.open(out, 'w'); i = tarfile.TarInfo('romfs/pipe')\n"
     "i.type = tarfile.FIFOTYPE; t.addfile(i); t.close()",
     "fifo.tar", "the archive holds a FIFO: romfs/pipe"},
    // Names Windows cannot make: the mods folder travels there.
    {"device name", "import tarfile, io\nt = tarfile.open(out, 'w'); i = tarfile.TarInfo('romfs/Aux.txt'); i.size = 1\n"
     "t.addfile(i, io.BytesIO(b'x')); t.close()",
     "aux.tar", "the archive holds a name Windows cannot use: romfs/Aux.txt"},
    {"stream name", "import tarfile, io\nt = tarfile.open(out, 'w'); i = tarfile.TarInfo('romfs/a:b'); i.size = 1\n"
     "t.addfile(i, io.BytesIO(b'x')); t.close()",
     "colon.tar", "the archive holds a name Windows cannot use: romfs/a:b"},
    {"control character", "import tarfile, io\nt = tarfile.open(out, 'w'); i = tarfile.TarInfo('romfs/x\\x01y')\n"
     "i.size = 1; t.addfile(i, io.BytesIO(b'x')); t.close()",
     "control.tar", "the archive holds a name Windows cannot use: romfs/x\x01y"},
    {"not an archive", "import sys\nopen(out, 'wb').write(b'this is no archive at all')", "junk.zip",
     "could not unpack {}: bsdtar: Error opening archive: Unrecognized archive format"},
};

TEST(TarUnpack, RefusesWhatEscapesOrLinks) {
  TempDir tmp;
  // Stands for a folder outside the staging that an archive tries to reach through a link; one
  // case's link points straight at it.
  const fs::path sentinel = tmp / "sentinel";
  write_file(sentinel / "keep.txt", "keep");
  qv::test::EnvVars env;
  // Has to be set before python3 runs: the maker of the "file through a link" case reads it from
  // the environment.
  env.set("SENTINEL", sentinel.string());
  std::string script = "import os, sys\n";
  // One python3 run makes all the archives. Each maker is preceded by a line that sets `out` to
  // its path, and the makers share one namespace, so they run in table order. The maker is an
  // argument of the format call, not part of its pattern, so braces in it are left alone.
  for (const auto& c : kRefused) script += fmt::format("out = os.path.join(sys.argv[1], '{}')\n{}\n", c.name, c.maker);
  auto made = qv::platform::run({.argv = {"python3", "-c", script, tmp.path().string()}});
  ASSERT_TRUE(made && made->status.success()) << (made ? made->text(qv::platform::Stream::Stderr) : "");
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.what);
    const fs::path archive = tmp / c.name;
    const fs::path staging = tmp / "staging" / c.name;
    auto got = tar_unpack(archive, staging / "unpacked");
    ASSERT_FALSE(got);
    // The pattern comes from the table and is known only at run time, hence fmt::runtime. A text
    // without "{}" simply ignores the archive path.
    EXPECT_EQ(got.error().text(), fmt::format(fmt::runtime(c.expected), archive.string()));
    // Had bsdtar followed the link, "planted" would be listed here beside keep.txt.
    EXPECT_EQ(names_in(sentinel), std::vector<std::string>{"keep.txt"});
    EXPECT_FALSE(fs::exists(tmp / "x"));
    EXPECT_FALSE(fs::exists(tmp / "staging" / "x"));
  }
}

TEST(TarUnpack, ReadsZipTarAnd7zAndStripsRoot) {
  TempDir tmp;
  // The one file that all three archives carry, so a single check of its content serves each
  // format.
  write_file(tmp / "src" / "romfs" / "Font" / "a.bin", "font");
  const char* zip_and_tar =
      "import zipfile, tarfile, sys, os\n"
      "src = sys.argv[1]\n"
      "z = zipfile.ZipFile(sys.argv[2], 'w'); z.write(os.path.join(src, 'romfs/Font/a.bin'), 'romfs/Font/a.bin')\n"
      "z.writestr('/abs.txt', 'abs'); z.close()\n"
      "t = tarfile.open(sys.argv[3], 'w:gz'); t.add(os.path.join(src, 'romfs'), 'romfs'); t.close()\n";
  auto made = qv::platform::run(
      {.argv = {"python3", "-c", zip_and_tar, (tmp / "src").string(), (tmp / "m.zip").string(), (tmp / "m.tar.gz").string()}});
  ASSERT_TRUE(made && made->status.success());
  // Run from inside src, so that the archive stores "romfs/..." and not the path of the temporary
  // folder.
  auto seven = qv::platform::run({.argv = {"7zz", "a", "-bso0", (tmp / "m.7z").string(), "romfs"},
                                  .working_dir = tmp / "src"});
  ASSERT_TRUE(seven && seven->status.success()) << (seven ? seven->text(qv::platform::Stream::Stderr) : "");
  for (const char* name : {"m.zip", "m.tar.gz", "m.7z"}) {
    SCOPED_TRACE(name);
    const fs::path out = tmp / "out" / name;
    auto got = tar_unpack(tmp / name, out);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(read_all(out / "romfs" / "Font" / "a.bin"), "font");
  }
  EXPECT_EQ(read_all(tmp / "out" / "m.zip" / "abs.txt"), "abs");  // the leading "/" was dropped
}

// A zip of 1 MB that unpacks to 1 GiB, and one of more entries than allowed:
// refused from the listing, before anything is written.
TEST(TarUnpack, ArchivesOverTheLimitsAreRefusedBeforeTheyAreWritten) {
  TempDir tmp;
  const char* bombs =
      "import zipfile, sys\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    info = zipfile.ZipInfo('romfs/zeros.bin'); info.compress_type = zipfile.ZIP_DEFLATED\n"
      "    with z.open(info, 'w', force_zip64=True) as f:\n"
      "        block = bytes(1 << 20)\n"
      "        for _ in range(1024): f.write(block)\n"
      "with zipfile.ZipFile(sys.argv[2], 'w') as z:\n"
      "    for i in range(1500): z.writestr(f'romfs/{i}.txt', 'x')\n";
  auto made = qv::platform::run(
      {.argv = {"python3", "-c", bombs, (tmp / "bomb.zip").string(), (tmp / "many.zip").string()}});
  ASSERT_TRUE(made && made->status.success()) << (made ? made->text(qv::platform::Stream::Stderr) : "");
  // Makes sure the archive really is small on disk; its 1 GiB exists only in what it unpacks to.
  ASSERT_LT(fs::file_size(tmp / "bomb.zip"), 4u << 20);
  // Each archive breaks one limit only: bomb.zip has a single entry of 1 GiB against 536870912
  // bytes, many.zip has 1500 entries of one byte each against 1000.
  const UnpackLimits limits{.max_bytes = 512u << 20, .max_entries = 1000};
  struct Case {
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {"bomb.zip", "the archive unpacks to more than 536870912 bytes"},
      {"many.zip", "the archive unpacks to more than 1000 files and folders"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = tmp / "out" / c.name;
    auto got = tar_unpack(tmp / c.name, out, "the archive holds a link: {}", {}, limits);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), fmt::format("could not unpack {}: {}", (tmp / c.name).string(), c.text));
    EXPECT_FALSE(fs::exists(out));  // not even the folder: nothing was written
  }
  // A zip of 5 MB declaring two members of 2.5 GiB, as the real bombs do, meets the default cap.
  const char* over_default =
      "import struct, sys, zlib\n"
      "MiB = 1 << 20\n"
      "out, central = bytearray(), bytearray()\n"
      "for i in range(2):\n"
      "    c = zlib.compressobj(9, zlib.DEFLATED, -15)\n"
      "    data = (c.compress(bytes(MiB)) + c.flush(zlib.Z_FULL_FLUSH)) * 2560 + c.flush(zlib.Z_FINISH)\n"
      "    name, size, at = ('romfs/zeros%d.bin' % i).encode(), 2560 * MiB, len(out)\n"
      "    out += struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 8, 0, 0, 0, len(data), size, len(name), 0) + name + data\n"
      "    central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, 8, 0, 0, 0, len(data), size, len(name),\n"
      "                           0, 0, 0, 0, 0, at) + name\n"
      "at = len(out)\n"
      "out += central + struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 2, 2, len(central), at, 0)\n"
      "open(sys.argv[1], 'wb').write(out)\n";
  // Each member is 2684354560 bytes, which is under the default cap of 4294967296 and fits the
  // 32-bit size field of a zip. Only their sum, 5368709120, is over. A sum kept in 32 bits would
  // wrap to 1073741824 and let the archive through.
  made = qv::platform::run({.argv = {"python3", "-c", over_default, (tmp / "bomb5g.zip").string()}});
  ASSERT_TRUE(made && made->status.success()) << (made ? made->text(qv::platform::Stream::Stderr) : "");
  ASSERT_LT(fs::file_size(tmp / "bomb5g.zip"), 8u << 20);
  // No limits are passed, so this is the one refusal here that tests the defaults.
  auto refused = tar_unpack(tmp / "bomb5g.zip", tmp / "out" / "bomb5g");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), fmt::format("could not unpack {}: the archive unpacks to more than 4294967296 bytes",
                                                (tmp / "bomb5g.zip").string()));
  EXPECT_FALSE(fs::exists(tmp / "out" / "bomb5g"));
  // Within the limits the same archive unpacks whole.
  auto whole = tar_unpack(tmp / "many.zip", tmp / "out" / "within", "the archive holds a link: {}", {},
                          UnpackLimits{.max_bytes = 1 << 20, .max_entries = 2000});
  ASSERT_TRUE(whole) << whole.error().text();
  // The last of the 1500 entries, numbered from 0, so the unpack did not stop early.
  EXPECT_EQ(read_all(tmp / "out" / "within" / "romfs" / "1499.txt"), "x");
}

// An install onto a disk that fills (a tmpfs of 4 MiB, mounted in a mount
// namespace of the test's own): one line with the count of files not
// written, where bsdtar gives one line per file.
TEST(TarUnpack, AFullDiskIsSaidInOneLineWithTheCount) {
  TempDir tmp;
  const char* many =
      "import zipfile, sys\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    for i in range(300): z.writestr(f'romfs/f{i}.bin', bytes(64 * 1024))\n";
  auto made = qv::platform::run({.argv = {"python3", "-c", many, (tmp / "many.zip").string()}});
  ASSERT_TRUE(made && made->status.success());
  const fs::path disk = tmp / "disk";
  fs::create_directories(disk);
  // Lies beside the small disk and not on it, so the child can still write its answer once that
  // disk is full.
  const fs::path said = tmp / "said.txt";
  const int code = qv::test::run_in_child({}, [&] {
    // The order counts: first a mount namespace of the child's own, then its mounts made private
    // so that nothing spreads back to the system, and only then the tmpfs. If any step fails, the
    // code 77 tells the parent to skip the test.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=4m") != 0)
      return 77;
    auto r = tar_unpack(tmp / "many.zip", disk / "unpacked");
    // A success here is the failure the parent looks for, told apart by its exit code from a child
    // that could not mount.
    if (r) return 1;
    write_file(said, r.error().text());
    return 0;
  });
  if (code == 77) GTEST_SKIP() << "no tmpfs could be mounted here (needs root in a mount namespace)";
  ASSERT_EQ(code, 0) << "the unpack onto a full disk succeeded";
  const std::string text = qv::test::read_file_text(said);
  const std::string head = fmt::format("could not unpack {}: ", (tmp / "many.zip").string());
  // Must be an ASSERT: the substr below throws when the text is shorter than the head.
  ASSERT_TRUE(text.starts_with(head)) << text;
  const std::string rest = text.substr(head.size());
  EXPECT_EQ(rest.find('\n'), std::string::npos) << text;
  ASSERT_TRUE(rest.ends_with(" files were not written: the disk is full")) << text;
  // stoi reads the leading digits and stops at the space, so "240 files were not written..." gives
  // 240.
  const int count = std::stoi(rest);
  // 4 MiB holds 64 blocks of 64 KiB, so at least 236 files must be missing; 200 leaves some slack.
  // The upper bound shows that at least one file was written before the disk filled.
  EXPECT_GT(count, 200);  // 4 MiB holds at most 64 of the 300 files
  EXPECT_LT(count, 300);
}

// A mod archive's install writes its total twice (the unpacked staging copy,
// then the unit built for the rename): with a stand-in for the free space one
// byte short of that, it is refused with both figures before the unpack
// writes anything; with exactly that much it installs.
TEST(ModInstallRoom, AnArchiveThatWillNotFitIsRefusedBeforeAByteIsWritten) {
  test::LauncherEnv env;
  TempDir tmp;
  const char* maker =
      "import zipfile, sys\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    z.writestr('romfs/Map/a.bin', bytes(300000))\n"
      "    z.writestr('romfs/Map/b.bin', b'b' * 1000)\n";
  auto made = qv::platform::run({.argv = {"python3", "-c", maker, (tmp / "Sample.zip").string()}});
  ASSERT_TRUE(made && made->status.success()) << (made ? made->text(qv::platform::Stream::Stderr) : "");
  const fs::path mods = env.per_user() / "play" / "mods", incoming = env.per_user() / "play" / "mods-incoming";
  // 300000 + 1000 bytes unpacked, counted twice: 602000.
  constexpr uint64_t kNeed = 2 * 301000;
  // The refused size comes first, so that the mods folder can still be checked for being empty;
  // the second pass then installs into it.
  for (const uint64_t free : {kNeed - 1, kNeed}) {
    SCOPED_TRACE(free);
    std::vector<fs::path> asked;
    std::vector<std::string> found_then;  // what the staging folder held when the room was asked about
    set_free_space_query([&](const fs::path& folder) -> qv::Result<uint64_t> {
      asked.push_back(folder);
      // Goes two levels down, giving entries such as "<staging folder>/.writer".
      for (const std::string& n : names_in(incoming))
        for (const std::string& inner : names_in(incoming / n)) found_then.push_back(n + "/" + inner);
      return free;
    });
    auto got = install_mod_from_path(tmp / "Sample.zip", mods, Info{});
    set_free_space_query({});
    // The room is asked about once per install, before the unpack, not again for the second copy.
    ASSERT_EQ(asked.size(), 1u);
    // The folder asked about is two levels below mods-incoming, inside the staging folder of this
    // install, so the answer is for the disk that takes the unpacked files.
    EXPECT_EQ(asked[0].parent_path().parent_path(), incoming) << asked[0];
    EXPECT_EQ(found_then.size(), 1u) << "only the staging folder's writer record: nothing unpacked yet";
    if (!found_then.empty()) {
      EXPECT_TRUE(found_then[0].ends_with("/.writer")) << found_then[0];
    }
    // Holds on both passes: a refusal removes its staging folder just as a finished install does.
    EXPECT_TRUE(names_in(incoming).empty());
    if (free < kNeed) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(),
                fmt::format("could not unpack {}: installing it needs 602000 bytes (301000 unpacked, staged and "
                            "installed), but the disk has 601999 bytes free",
                            (tmp / "Sample.zip").string()));
      EXPECT_TRUE(names_in(mods).empty());
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(names_in(mods), std::vector<std::string>{"Sample"});
      EXPECT_EQ(fs::file_size(mods / "Sample" / "romfs" / "Map" / "a.bin"), 300000u);
    }
  }
  // The system's own answer, for a folder not made yet too (its nearest parent's disk).
  auto real = free_space(tmp / "not" / "made");
  ASSERT_TRUE(real) << real.error().text();
  EXPECT_GT(*real, 0u);
}

TEST(PlainTree, FolderSourcesAreCheckedLikeArchives) {
  TempDir tmp;
  write_file(tmp / "mod" / "romfs" / "a.bin", "a");
  // The same tree passes before the link is added, so the refusal below can come only from the
  // link.
  EXPECT_TRUE(check_plain_tree(tmp / "mod", "the archive holds a link: {}"));
  fs::create_directory_symlink("/etc", tmp / "mod" / "romfs" / "etc");
  auto got = check_plain_tree(tmp / "mod", "the download holds a link: {}");
  ASSERT_FALSE(got);
  // The path is given relative to the folder checked, and the wording is the caller's own: "the
  // download" here, where the first call passed "the archive".
  EXPECT_EQ(got.error().text(), "the download holds a link: romfs/etc");
}

}  // namespace
}  // namespace tarnwick
