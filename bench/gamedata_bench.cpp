// The folder check over a 1 GiB .nsp: a first detect (the unpack into the work
// folder) against the reader's own unpack, in this process and as the
// package_tool process, and a repeated detect that reuses the copy.
//
//   build/bench/gamedata_bench [--benchmark_filter=...]
// The package is made once in $TMPDIR (about 1 GiB, plus 2 GiB while it runs).

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "qv-core/files.h"
#include "qv-format/nsp.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/gamedata/prepare.h"

namespace {

namespace fs = std::filesystem;

struct Setup {
  fs::path root = fs::temp_directory_path() / "qv-gamedata-bench";
  fs::path package = root / "game.nsp";
  fs::path appdata = root / "appdata";
  fs::path tool = fs::path(QV_BINARY_DIR) / "bench" / "package_tool";

  Setup() {
    fs::create_directories(root);
    if (!fs::exists(package)) {
      const std::string make = fmt::format("'{}' make-nsp '{}' 1024", tool.string(), package.string());
      if (std::system(make.c_str()) != 0) std::abort();
    }
    setenv("APPDATA", appdata.c_str(), 1);  // the data folder of the detect runs
  }
};

const Setup& setup() {
  static const Setup s;
  return s;
}

tarnwick::GameDataReport detect() {
  tarnwick::Paths paths;
  paths.game_root = setup().package.string();
  return tarnwick::prepare_game_data(paths, tarnwick::UnpackControl{});
}

void clear(benchmark::State& state, const fs::path& folder) {
  state.PauseTiming();
  (void)qv::remove_tree(folder);
  state.ResumeTiming();
}

void BM_ReaderUnpack(benchmark::State& state) {
  const auto nsp = qv::format::NspPackage::open(setup().package);
  const fs::path out = setup().root / "reader";
  for (auto _ : state) {
    clear(state, out);
    if (!nsp->unpack(out, {})) state.SkipWithError("unpack failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(setup().package)));
}

void BM_PackageToolUnpack(benchmark::State& state) {
  const fs::path out = setup().root / "tool";
  const std::string cmd = fmt::format("'{}' unpack '{}' '{}'", setup().tool.string(), setup().package.string(), out.string());
  for (auto _ : state) {
    clear(state, out);
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("package_tool failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(setup().package)));
}

void BM_DetectFirstRun(benchmark::State& state) {
  for (auto _ : state) {
    clear(state, *tarnwick::data_dir() / "work");
    if (!detect().exefs) state.SkipWithError("no ExeFS");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(setup().package)));
}

void BM_DetectReuse(benchmark::State& state) {
  detect();  // the copy the runs reuse
  for (auto _ : state) benchmark::DoNotOptimize(detect());
}

BENCHMARK(BM_ReaderUnpack)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PackageToolUnpack)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DetectFirstRun)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DetectReuse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
