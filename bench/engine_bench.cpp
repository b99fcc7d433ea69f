// locate_engine and game_is_built run while the UI draws pages, and cache
// nothing: every call looks at the environment and the disk again. One call
// must stay well under 100 microseconds.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "tarnwick/data/engine_folder.h"
#include "tests/support/engine_stand_in.h"
#include "tests/support/launcher_env.h"

namespace {

namespace fs = std::filesystem;

// The launcher installed a few folders deep, as an unpacked download is.
struct Installed {
  tarnwick::test::LauncherEnv env;
  Installed(bool with_engine, bool built) {
    const fs::path deep = env.launcher() / "games" / "tools" / "tarnwick";
    fs::create_directories(deep);
    qv::platform::override_executable_path(deep / "tarnwick.exe");
    if (with_engine) tarnwick::test::make_stand_in_engine(deep / "engine" / "ravk-recomp", {.built = built});
    (void)tarnwick::locate_engine();  // engine.txt as the UI finds it: already written
  }
};

void BM_LocateEngineBuilt(benchmark::State& state) {
  Installed at(true, true);
  for (auto _ : state) benchmark::DoNotOptimize(tarnwick::locate_engine());
}
BENCHMARK(BM_LocateEngineBuilt)->Unit(benchmark::kMicrosecond);

// Every candidate is kept-tested and none has a built game: the longest walk with a result.
void BM_LocateEngineNotBuilt(benchmark::State& state) {
  Installed at(true, false);
  for (auto _ : state) benchmark::DoNotOptimize(tarnwick::locate_engine());
}
BENCHMARK(BM_LocateEngineNotBuilt)->Unit(benchmark::kMicrosecond);

void BM_LocateEngineMissing(benchmark::State& state) {
  Installed at(false, false);
  for (auto _ : state) benchmark::DoNotOptimize(tarnwick::locate_engine());
}
BENCHMARK(BM_LocateEngineMissing)->Unit(benchmark::kMicrosecond);

void BM_GameIsBuilt(benchmark::State& state) {
  Installed at(true, true);
  for (auto _ : state) benchmark::DoNotOptimize(tarnwick::game_is_built());
}
BENCHMARK(BM_GameIsBuilt)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
