// The engine settings files on the paths that run often or over big folders:
// graphics_ini_keys with its DLL search runs once a second from the read-back
// and on every Graphics page frame that asks (target under 150 us); an
// unchanged write_engine_ini runs at every Play (under 300 us); adopt_upscalers
// walks a large Downloads folder synchronously in a click (10,000 files in
// 300 folders under 1 s).
#include <benchmark/benchmark.h>

#include <filesystem>

#include <fmt/format.h>

#include "qv-platform/environment.h"
#include "tarnwick/engine/engine_settings.h"
#include "tarnwick/engine/upscalers.h"
#include "tests/support/engine_stand_in.h"
#include "tests/support/env_vars.h"
#include "tests/support/launcher_env.h"

namespace {

namespace fs = std::filesystem;
using qv::test::write_file;

// A launcher with a data folder, a built engine and a play folder holding the
// Streamline and XeSS sets, as a player's PC has them.
struct Installed {
  tarnwick::test::LauncherEnv env;
  qv::test::EnvVars vars;
  fs::path play = env.per_user() / "play";
  Installed() {
    const fs::path engine = env.root() / "engine";
    tarnwick::test::make_stand_in_engine(engine, {.built = true});
    vars.set("QV_ENGINE", engine.string());
    for (const char* f : {"sl.interposer.dll", "sl.common.dll", "sl.dlss.dll", "nvngx_dlss.dll"})
      write_file(play / "upscalers" / "streamline" / f, "dll");
    write_file(play / "upscalers" / "xess" / "libxess.dll", "dll");
    write_file(play / "ravk.ini", "[engine]\nbuilt_by = 0.1.40\n");
  }
};

void BM_GraphicsIniKeys(benchmark::State& state) {
  Installed at;
  tarnwick::Graphics g;
  g.resolution = "1920 \u00d7 1080";
  g.upscaling = "DLSS";
  for (auto _ : state) benchmark::DoNotOptimize(tarnwick::graphics_ini_keys(g, 0.8f));
}
BENCHMARK(BM_GraphicsIniKeys)->Unit(benchmark::kMicrosecond);

// The second Play: both files already hold every key, nothing is written.
void BM_WriteEngineIniUnchanged(benchmark::State& state) {
  Installed at;
  tarnwick::Graphics g;
  g.resolution = "1920 \u00d7 1080";
  tarnwick::AppliedKeys applied;
  if (!tarnwick::write_engine_ini(at.play, g, 0.8f, applied)) state.SkipWithError("first write failed");
  for (auto _ : state) {
    auto r = tarnwick::write_engine_ini(at.play, g, 0.8f, applied);
    if (!r || *r) state.SkipWithError("the unchanged write wrote");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_WriteEngineIniUnchanged)->Unit(benchmark::kMicrosecond);

// A Downloads folder of 300 folders holding 10,000 files, none of them a
// vendor DLL: every file is looked for in both passes and never found. A third
// of the folders carry a hint word, so the deep pass walks them.
void BM_AdoptUpscalersLargeDownloads(benchmark::State& state) {
  Installed at;
  const fs::path home = at.env.root() / "home";
  at.vars.set("HOME", home.string());
  const fs::path downloads = home / "Downloads";
  const char* names[] = {"photos", "nvidia-driver", "music", "amd-tools", "work", "sdk-bundle"};
  size_t files = 0;
  for (int f = 0; f < 300; ++f) {
    fs::path folder = downloads / fmt::format("{}-{:03}", names[f % 6], f);
    if (f % 3 == 0) folder /= "inner";  // some one level deeper
    const int count = f < 100 ? 34 : 33;
    for (int i = 0; i < count; ++i, ++files) write_file(folder / fmt::format("file-{:02}.bin", i), "x");
  }
  state.counters["files"] = static_cast<double>(files);
  for (auto _ : state) {
    auto r = tarnwick::adopt_upscalers();
    if (!r) state.SkipWithError("adoption failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_AdoptUpscalersLargeDownloads)->Unit(benchmark::kMillisecond)->Iterations(5);

// The two halves of BM_GraphicsIniKeys: the search roots (data folder,
// locate_engine, the launcher's folder) and the DLL search over them.
void BM_UpscalerRoots(benchmark::State& state) {
  Installed at;
  for (auto _ : state) benchmark::DoNotOptimize(tarnwick::upscaler_roots());
}
BENCHMARK(BM_UpscalerRoots)->Unit(benchmark::kMicrosecond);

void BM_FindUpscalerDlls(benchmark::State& state) {
  Installed at;
  for (auto _ : state) benchmark::DoNotOptimize(tarnwick::find_upscaler_dlls());
}
BENCHMARK(BM_FindUpscalerDlls)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
