// The settings change check runs every 0.4 s on the UI thread: one compact
// serialisation of the whole record and a byte comparison. A change saves
// config.json on that thread too, flushed to the disk, so the save must stay
// well under a frame's budget (10 ms).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "tarnwick/settings/settings_file.h"

namespace {

void BM_ConfigToJsonDefault(benchmark::State& state) {
  tarnwick::Config c = tarnwick::default_config();
  for (auto _ : state) {
    auto text = tarnwick::config_to_json(c);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ConfigToJsonDefault);

void BM_ConfigFileFormDefault(benchmark::State& state) {
  tarnwick::Config c = tarnwick::default_config();
  for (auto _ : state) {
    auto text = tarnwick::config_to_file_json(c);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ConfigFileFormDefault);

void BM_ConfigFromJsonDefault(benchmark::State& state) {
  std::string text = tarnwick::config_to_file_json(tarnwick::default_config()).value();
  for (auto _ : state) {
    auto c = tarnwick::config_from_json(text);
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ConfigFromJsonDefault);

// Into a folder beside the working one (the build folder: a real disk, as the
// data folder is, where /tmp may be memory).
void BM_ConfigSaveDefault(benchmark::State& state) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::current_path() / "settings_bench_data";
  tarnwick::Config c = tarnwick::default_config();
  for (auto _ : state) {
    if (auto r = tarnwick::save_config(c, dir); !r) {
      state.SkipWithError(r.error().text().c_str());
      break;
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_ConfigSaveDefault)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
