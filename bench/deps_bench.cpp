// The dependency snapshot as the window reads it every frame, and one full
// dependency check on this machine. Count the check's processes with
//   strace -f -qq -e trace=execve build/bench/deps_bench --benchmark_filter=FullCheck 2>&1 | grep -c 'execve('
#include <benchmark/benchmark.h>

#include "tarnwick/toolchain/deps.h"

namespace {

using namespace tarnwick;

// A snapshot as a finished check leaves it: fifteen rows with paths and texts.
void fill_snapshot() {
  set_dependency_checker([] {
    std::vector<DependencyCheck> checks;
    for (const auto& row : requirements())
      checks.push_back({DependencyStatus::found(std::filesystem::path("C:/Program Files") / row.id / "bin" / row.id,
                                                "3.29.2 (a typical version text)"),
                        &row, row.level == RequirementLevel::Required});
    return checks;
  });
  (void)run_dependency_check();
  set_dependency_checker({});
}

void BM_DependencySnapshot(benchmark::State& state) {
  fill_snapshot();
  for (auto _ : state) {
    auto copy = dependency_snapshot();
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_DependencySnapshot)->Unit(benchmark::kMicrosecond);

void BM_MissingBuildDependencies(benchmark::State& state) {
  fill_snapshot();
  for (auto _ : state) benchmark::DoNotOptimize(missing_build_dependencies());
}
BENCHMARK(BM_MissingBuildDependencies)->Unit(benchmark::kMicrosecond);

void BM_FullCheck(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(check_dependencies());
}
BENCHMARK(BM_FullCheck)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
