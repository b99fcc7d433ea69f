// The settings change check runs every 0.4 s on the UI thread: one compact
// serialisation of the whole record and a byte comparison.
#include <benchmark/benchmark.h>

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

}  // namespace

BENCHMARK_MAIN();
