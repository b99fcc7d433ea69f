// A rebuild with everything done: build_game on the stand-in engine whose
// environment, libraries and game are in place. Its own time must stay under
// 300 ms. Own time = the build's wall time minus what its children take: after
// each build the recorded children (the stand-ins, the prepare script in the
// real venv, the --version probes) are started again one by one with the same
// arguments, folder and environment, and their wall time is subtracted.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "qv-platform/process.h"
#include "tests/support/build_rig.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Starts every recorded child again as it was started; the wall time of all of them.
double replay(const tarnwick::test::BuildRig& rig, const std::vector<qv::test::StandInRun>& runs) {
  const auto start = Clock::now();
  for (const auto& r : runs) {
    qv::platform::ProcessOptions options;
    options.argv = r.argv;
    if (r.program == "prepare_exefs.py") options.argv.insert(options.argv.begin(), rig.interpreter().string());
    options.working_dir = r.cwd;
    for (const auto& [name, value] : r.env) options.env.push_back(qv::platform::EnvEdit::set(name, value));
    options.queue_lines = false;
    if (auto p = qv::platform::Process::start(std::move(options))) p->wait();
  }
  return seconds_since(start);
}

void BM_RebuildEverythingDone(benchmark::State& state) {
  tarnwick::test::BuildRig rig;
  rig.make_venv();
  if (auto first = rig.build(); !first) {
    state.SkipWithError(first.error().c_str());
    return;
  }
  double wall = 0, children = 0;
  for (auto _ : state) {
    rig.clear_runs();
    const auto start = Clock::now();
    auto built = rig.build();
    const double build_seconds = seconds_since(start);
    if (!built) {
      state.SkipWithError(built.error().c_str());
      return;
    }
    const auto runs = rig.runs();
    const double child_seconds = replay(rig, runs);
    wall += build_seconds;
    children += child_seconds;
    state.SetIterationTime(std::max(0.0, build_seconds - child_seconds));
    state.counters["children"] = static_cast<double>(runs.size());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["wall_ms"] = 1000 * wall / n;
  state.counters["children_ms"] = 1000 * children / n;
}
BENCHMARK(BM_RebuildEverythingDone)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
