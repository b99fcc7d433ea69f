// The JSON tree's cost: the parse of a typical config.json (the launcher reads
// it at every start) and of a long array of small values, the shape whose
// per-value cost decides how much memory an oversized file can take.
#include <benchmark/benchmark.h>

#include <string>

#include "qv-core/json_reader.h"
#include "tarnwick/settings/settings_file.h"

namespace {

void BM_ParseConfigDefault(benchmark::State& state) {
  const std::string text = tarnwick::config_to_file_json(tarnwick::default_config()).value();
  for (auto _ : state) {
    auto v = qv::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseConfigDefault);

void BM_ParseZeroArray(benchmark::State& state) {
  std::string text = "[";
  for (int64_t i = 0; i < state.range(0); ++i) text += i ? ",0" : "0";
  text += "]";
  for (auto _ : state) {
    auto v = qv::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseZeroArray)->Arg(500000)->Unit(benchmark::kMillisecond);

void BM_ParseStringArray(benchmark::State& state) {
  std::string text = "[";
  for (int64_t i = 0; i < state.range(0); ++i) text += i ? ",\"name\"" : "\"name\"";
  text += "]";
  for (auto _ : state) {
    auto v = qv::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseStringArray)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
