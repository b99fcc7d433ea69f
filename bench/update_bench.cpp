// The self-update: one frame of the About page's Updates card and of the
// Overview's update card in CPU time of the drawing thread; and a 200 MiB
// release from a loopback HTTPS feed installed, beside curl -o, sha256sum,
// bsdtar -xf and cp -r run alone in the same run.

#include <benchmark/benchmark.h>

#include <chrono>

#include <imgui.h>

#include <fmt/format.h>

#include "bench/page_bench.h"
#include "bench/thread_cpu.h"
#include "qv-core/digest.h"
#include "qv-platform/environment.h"
#include "qv-platform/process.h"
#include "tarnwick/diagnostics/update.h"
#include "tarnwick/diagnostics/update_temp.h"
#include "tarnwick/gui/headless.h"
#include "tarnwick/pages/updates_card.h"
#include "tarnwick/shell/page_frame.h"
#include "tests/support/launcher_env.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;
using qv::bench::thread_cpu_seconds;

// Eighty bullet lines of notes give the card a long text to lay out. The digest is 64 hex digits,
// the length of a SHA-256, and the frame benchmarks only draw this release; the install benchmark
// fills in its own.
ReleaseInfo long_release() {
  std::string notes;
  for (int i = 0; i < 80; ++i) notes += fmt::format("- Change {}: the launcher does a thing better than before.\n", i);
  return {"v0.1.41", notes, "https://h/r",
          ReleaseAsset{"T-windows-x64.zip", "https://127.0.0.1:9/T-windows-x64.zip", std::string(64, 'a')},
          Version{0, 1, 41}};
}

// Draws one of the two cards in a full-window page, chosen by `overview`, and lets time_frames do
// the measuring. `env` is declared before `app`, so the launcher environment is in place when the
// app is constructed and is torn down only after it.
void frames(benchmark::State& state, bool overview) {
  tarnwick::test::LauncherEnv env;
  auto host = qv::bench::open_window(state);
  if (!host) return;
  LauncherApp app;
  // The state is assigned directly, so no update check has to run first. Argument 0 draws an
  // available release with its long notes, argument 1 a default-constructed installation in
  // progress.
  if (state.range(0) == 0) app.update_state = UpdateAvailable{long_release()};
  else app.update_state = UpdateInstalling{};
  const Palette p = palette_for(app.config.theme);
  auto draw = [&] {
    qv::bench::full_window("##page", [&] {
      if (overview) overview_update_cards(app, p);
      else updates_card(app, p);
    });
  };
  qv::bench::time_frames(state, *host, draw, 10);
}
void BM_UpdatesCardFrame(benchmark::State& state) { frames(state, false); }
void BM_OverviewUpdateCardFrame(benchmark::State& state) { frames(state, true); }
// With UseManualTime the reported figure is whatever is passed to SetIterationTime, not the wall
// time of the loop, so it has to come from time_frames.
BENCHMARK(BM_UpdatesCardFrame)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OverviewUpdateCardFrame)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// --- the 200 MiB install

std::string python3() { return qv::platform::find_program("python3").value().string(); }

// A program that could not be started and one that ended with a failure status both give false.
// Arguments go in as a list, so the multi-line Python script travels as one argument without shell
// quoting.
bool run_ok(std::vector<std::string> argv) {
  qv::platform::ProcessOptions o;
  o.argv = std::move(argv);
  auto done = qv::platform::run(o);
  return done && done->status.success();
}

// A loopback HTTPS server and the release archive it serves. `server` is declared after `dir`, so
// destruction would end with the directory. Port 0 means that the feed is not running.
struct Feed {
  qv::test::TempDir dir;
  std::optional<qv::platform::Process> server;
  int port = 0;
  fs::path zip;

  // Builds the archive, starts the server over its directory and learns the port from the server's
  // first line, in that order; url() is meaningful only after this returned true.
  bool start() {
    fs::create_directories(dir / "served");
    zip = dir / "served" / "Tarnwick-0.1.41-windows-x64.zip";
    // 200 MiB that does not compress, stored: unpacking costs what copying does.
    const std::string script = R"(
import os, sys, zipfile
z = zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED)
def add(name, data, mode=0o644):
    i = zipfile.ZipInfo("outer/Tarnwick-0.1.41/" + name)
    i.external_attr = (0o100000 | mode) << 16
    z.writestr(i, data)
add("tarnwick.exe", "#!/bin/sh\n", 0o755)
add("docs/PACKAGE.md", "package")
for n in range(50):
    add("engine/ravk-recomp/src/blob%02d.bin" % n, os.urandom(4 << 20))
z.close()
)";
    // After `-c`, sys.argv[1] in the script is the zip path. The script writes 50 blobs of 4 << 20
    // = 4,194,304 random bytes, 209,715,200 in all, which is the 200 MiB, plus two tiny files.
    if (!run_ok({python3(), "-c", script, zip.string()})) return false;
    qv::platform::ProcessOptions o;
    o.argv = {python3(), std::string(QV_SOURCE_DIR) + "/apps/tarnwick/diagnostics/tests/posix/release_feed.py",
              "--root", (dir / "served").string(), "--certs", (dir / "certs").string()};
    o.env = {qv::platform::EnvEdit::set("QV_SUPPORT_DIR", std::string(QV_SOURCE_DIR) + "/tests/support")};
    auto started = qv::platform::Process::start(std::move(o));
    if (!started) return false;
    server.emplace(std::move(*started));
    // The first line doubles as the ready signal: no line within 60 seconds, or a first line on
    // stderr, counts as a failed start.
    auto line = server->next_line(std::chrono::seconds(60));
    if (!line || line->stream != qv::platform::Stream::Stdout) return false;
    // The port follows a six-character prefix, so the digits must begin at index 6.
    port = std::stoi(line->text.substr(6));
    // The curl tool takes its trusted authorities from this variable, and the feed's certificate
    // is issued from its own directory, not by a public authority.
    qv::platform::set_env_text("CURL_CA_BUNDLE", (dir / "certs" / "ca.pem").string());
    return true;
  }
  std::string url() const { return fmt::format("https://127.0.0.1:{}/files/{}", port, zip.filename().string()); }
};

Feed& feed() {
  // Built on the first call and shared by both install benchmarks, so the archive is generated
  // once and both measure the same bytes. A failed start is remembered as port 0 and not tried
  // again.
  static Feed* f = [] {
    auto* made = new Feed;
    if (!made->start()) made->port = 0;
    return made;
  }();
  return *f;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void BM_Install200MiB(benchmark::State& state) {
  Feed& f = feed();
  if (!f.port) {
    state.SkipWithError("the loopback feed did not start");
    return;
  }
  // Hashed once before the loop, so this extra pass over the archive stays out of the timings.
  const std::string digest = qv::file_sha256_hex(f.zip).value_or("");
  for (auto _ : state) {
    // Every iteration gets a fresh launcher folder with an old executable in it, so no run starts
    // from what the previous one installed.
    tarnwick::test::LauncherEnv env;
    qv::test::write_file(env.launcher() / "tarnwick.exe", "old");
    UpdateJob job;
    job.release = {"v0.1.41", "", "", ReleaseAsset{f.zip.filename().string(), f.url(), digest}, Version{0, 1, 41}};
    job.tag = "v0.1.41";
    job.temp = update_temp_dir().value();
    job.launcher = env.launcher() / "tarnwick.exe";
    job.pid = 1;
    job.log = env.root() / "update.log";
    // Both waits are zero seconds, so they add nothing to the measured time.
    job.waits = {std::chrono::seconds(0), std::chrono::seconds(0)};
    const auto start = std::chrono::steady_clock::now();
    auto done = install_update(job);
    state.SetIterationTime(seconds_since(start));
    if (!done) state.SkipWithError(done.error().c_str());
  }
}
BENCHMARK(BM_Install200MiB)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The baseline for BM_Install200MiB: the same archive from the same feed, downloaded, hashed,
// unpacked and copied by separate tools one after another. A failure stops the tools after it, and
// the iteration is then reported as an error.
void BM_ToolsAlone200MiB(benchmark::State& state) {
  Feed& f = feed();
  if (!f.port) {
    state.SkipWithError("the loopback feed did not start");
    return;
  }
  for (auto _ : state) {
    qv::test::TempDir work;
    const std::string zip = (work / "r.zip").string();
    const auto start = std::chrono::steady_clock::now();
    bool ok = run_ok({"curl", "-sSfL", "-o", zip, f.url()}) && run_ok({"sha256sum", zip});
    // bsdtar's -C changes into an existing directory and does not create it.
    fs::create_directories(work / "unpacked");
    // Only the engine folder is copied; it holds all 50 blobs, so the copy still moves the full
    // 200 MiB. The path repeats the folder names that the script in Feed::start writes, and the
    // two must change together.
    ok = ok && run_ok({"bsdtar", "-xf", zip, "-C", (work / "unpacked").string()}) &&
         run_ok({"cp", "-r", (work / "unpacked" / "outer" / "Tarnwick-0.1.41" / "engine").string(),
                 (work / "engine").string()});
    state.SetIterationTime(seconds_since(start));
    if (!ok) state.SkipWithError("a tool failed");
  }
}
BENCHMARK(BM_ToolsAlone200MiB)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
