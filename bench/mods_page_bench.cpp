// The Mods page: one headless frame over a full mods folder (30 mods, 10
// patch files of 1 MiB, 3 code mods, a 64 MiB main), in CPU time of the
// drawing thread, with the patch set cached and with a patch file touched
// every frame; 20 code mods with site files against a built game, still and
// with a site file rewritten every frame; and a 256 MiB download from the loopback HTTPS server through
// the launcher against curl -o run alone.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>
#include <imgui.h>

#include "apps/tarnwick/pages/tests/code_mods_fixture.h"
#include "bench/page_bench.h"
#include "bench/thread_cpu.h"
#include "qv-platform/background_value.h"
#include "qv-platform/process.h"
#include "tarnwick/data/fetch.h"
#include "tarnwick/gui/headless.h"
#include "tarnwick/pages/mods.h"
#include "tests/support/env_vars.h"
#include "tests/support/launcher_env.h"
#include "tests/support/loopback_server.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;
using qv::bench::thread_cpu_seconds;
using qv::test::write_file;

// An IPS patch of about 1 MiB: 16 records of 65535 bytes from `base` on.
std::string ips_patch(uint32_t base) {
  std::string out = "PATCH";
  for (uint32_t r = 0; r < 16; ++r) {
    const uint32_t at = base + r * 65536;
    out += {char(at >> 16), char(at >> 8), char(at), char(0xFF), char(0xFF)};
    out += std::string(65535, char('a' + r));
  }
  return out + "EOF";
}

fs::path fill_mods(const test::LauncherEnv& env, int files_per_mod) {
  const fs::path mods = env.per_user() / "play" / "mods";
  for (int m = 0; m < 30; ++m) {
    const fs::path mod = mods / fmt::format("Mod {:02}", m);
    for (int f = 0; f < files_per_mod; ++f) write_file(mod / "romfs" / fmt::format("Data/f{:04}.bin", f), "x");
    if (m < 10) write_file(mod / "exefs" / "main.ips", ips_patch(0x100 + uint32_t(m) * 0x110000 % 0xE00000));
    if (m >= 27) {
      write_file(mod / "exefs" / "mod.dll", "dll");
      write_file(mod / "exefs" / "mod.sites", "@nsobid 0123456789ABCDEF0123456789ABCDEF\ninline 0x7100002000\n");
    }
  }
  return mods;
}

void BM_ModsPageFrame(benchmark::State& state) {
  const int files_per_mod = int(state.range(0));
  const bool cached = state.range(1) != 0;
  const bool built = state.range(2) != 0;  // a built game whose hook-site list the code mods are checked against
  test::LauncherEnv env;
  const fs::path mods = fill_mods(env, files_per_mod);
  const fs::path engine = env.root() / "engine";
  fs::create_directories(engine / "game-build");
  {
    const fs::path main = engine / "game" / "dump" / "exefs" / "main";
    fs::create_directories(main.parent_path());
    std::ofstream(main, std::ios::binary).put('\0');
    fs::resize_file(main, 64u << 20);
    if (built) {
      // The module ID the code mods' sites name, at the header's 0x40, and a text range holding their address.
      std::fstream head(main, std::ios::binary | std::ios::in | std::ios::out);
      const uint32_t text_offset = 0x1000, text_size = 0x4000;
      head.seekp(0x14).write(reinterpret_cast<const char*>(&text_offset), 4);
      head.write(reinterpret_cast<const char*>(&text_size), 4);
      const unsigned char id[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                    0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
      head.seekp(0x40).write(reinterpret_cast<const char*>(id), 16);
      write_file(engine / "recomp" / "games" / "ravk" / "main.sites", "# base\ninline 0x7100001000\n");
      write_file(engine / "game-build" / "ravk" / "build" / "release" / "ravk.sites", "# base\ninline 0x7100001000\n");
    }
  }
  qv::test::EnvVars vars;
  vars.set("QV_ENGINE", engine.string());
  auto host = qv::bench::open_window(state, 1440, 1400);
  if (!host) return;
  LauncherApp app;
  app.data_dir = env.per_user();
  const Palette p = palette_for(app.config.theme);
  auto draw = [&] {
    qv::bench::full_window("##mods", [&] {
      mods_page(app, p);
    });
  };
  for (int i = 0; i < 3; ++i) host->frame(draw);
  const fs::path touched = mods / "Mod 00" / "exefs" / "main.ips";
  auto when = fs::last_write_time(touched);
  // As the launcher draws: the listing and the patch set come from workers,
  // and a frame never waits for them.
  qv::platform::set_background_values_awaited(false);
  for (auto _ : state) {
    if (!cached) {
      when += std::chrono::seconds(1);
      fs::last_write_time(touched, when);
    }
    const double before = thread_cpu_seconds();
    host->frame(draw);
    state.SetIterationTime(thread_cpu_seconds() - before);
  }
  qv::platform::set_background_values_awaited(true);
}
BENCHMARK(BM_ModsPageFrame)
    ->Args({200, 1, 0})
    ->Args({200, 0, 0})
    ->Args({2000, 1, 0})
    ->Args({200, 1, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// 20 code mods, each with a DLL and three site files of 100 sites, against a
// built game that lacks them: the hook-site facts (the problem line, the
// rebuild prompt, each row's code-mod part) read every site file. Arg 1: one
// site file rewritten before every frame, so the facts are worked out anew.
void BM_ModsPageCodeModsFrame(benchmark::State& state) {
  const bool rewritten = state.range(0) != 0;
  test::LauncherEnv env;
  const fs::path mods = env.per_user() / "play" / "mods";
  for (int m = 0; m < 20; ++m) test::write_code_mod(mods, fmt::format("Code {:02}", m), 3, 100);
  const fs::path engine = env.root() / "engine";
  test::write_built_main_and_lists(engine);
  qv::test::EnvVars vars;
  vars.set("QV_ENGINE", engine.string());
  auto host = qv::bench::open_window(state, 1440, 1400);
  if (!host) return;
  LauncherApp app;
  app.data_dir = env.per_user();
  const Palette p = palette_for(app.config.theme);
  auto draw = [&] { qv::bench::full_window("##mods", [&] { mods_page(app, p); }); };
  for (int i = 0; i < 3; ++i) host->frame(draw);
  const fs::path touched = mods / "Code 00" / "exefs" / "part0.sites";
  qv::platform::set_background_values_awaited(false);
  double worst = 0;
  uint64_t n = 0;
  for (auto _ : state) {
    if (rewritten) write_file(touched, test::code_mod_sites(100 + n++ % 2));
    const double before = thread_cpu_seconds();
    host->frame(draw);
    const double took = thread_cpu_seconds() - before;
    worst = std::max(worst, took);
    state.SetIterationTime(took);
  }
  qv::platform::set_background_values_awaited(true);
  state.counters["worst_frame_ms"] = worst * 1e3;
}
BENCHMARK(BM_ModsPageCodeModsFrame)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Wall time of the launcher's download, and of curl -o alone (Arg 1), for the
// same 256 MiB file; the peak RSS growth of this process is a counter.
void BM_Download256MiB(benchmark::State& state) {
  const bool alone = state.range(0) != 0;
  qv::test::TempDir tmp;
  {
    const fs::path big = tmp / "served" / "big.bin";
    fs::create_directories(big.parent_path());
    std::ofstream(big, std::ios::binary).put('z');
    fs::resize_file(big, 256u << 20);
  }
  test::LoopbackServer server(tmp / "served", tmp / "server");
  if (!server.problem().empty()) {
    state.SkipWithError(server.problem().c_str());
    return;
  }
  FetchRequest r;
  r.url = server.https("/big.bin");
  r.max_bytes = 256u << 20;
  const fs::path out = tmp / "out.bin";
  const long rss_before = peak_rss_kib();
  for (auto _ : state) {
    if (alone) {
      auto done = qv::platform::run({.argv = {"curl", "-sSf", "-o", out.string(), r.url}});
      if (!done || !done->status.success()) state.SkipWithError("curl failed");
    } else if (auto got = curl_download(r, out); !got) {
      state.SkipWithError(got.error().text().c_str());
    }
  }
  state.counters["peak_rss_growth_MiB"] = double(peak_rss_kib() - rss_before) / 1024.0;
}
BENCHMARK(BM_Download256MiB)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
