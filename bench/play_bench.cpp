// Play's costs: an up-to-date Play on the stand-in engine (checks, settings
// files, the start of the stand-in game and its watcher), the game's lookup
// among 300 other processes, and a watcher's share of a core while the log
// grows by 50 MB/s.

#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "qv-platform/game_process.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/engine/game_watch.h"
#include "tarnwick/engine/play.h"
#include "tarnwick/tasks/activity.h"
#include "tests/support/engine_stand_in.h"
#include "tests/support/env_vars.h"
#include "tests/support/launcher_env.h"
#include "tests/support/stand_in_game.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;

void drain_notices() {
  while (take_game_notice()) {
  }
}

void BM_PlayUpToDate(benchmark::State& state) {
  test::LauncherEnv env;
  qv::test::EnvVars vars;
  const fs::path engine = env.launcher() / "engine" / "ravk-recomp";
  test::make_stand_in_engine(engine, {.stand_in_game = true});
  qv::test::write_file(env.per_user() / "play" / "ravk.ini", "[engine]\nbuilt_by = 0.1.40\n");
  vars.set("RAVK_STAND_IN_RECORD", (env.root() / "record.txt").string());
  Config config;
  std::vector<TaskSlot> tasks;
  bool after_repair = false;
  std::optional<fs::path> package;
  size_t started = 0;
  PlayHost host{tasks,   config,
                after_repair, package,
                [&](std::string, Tone tone) { started += tone == Tone::Success; },
                [](TaskKind) {}};
  play_game(host);  // the first Play writes what the later ones find up to date
  for (auto _ : state) {
    play_game(host);
    state.PauseTiming();
    while (running_game_watchers.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.ResumeTiming();
  }
  drain_notices();
  state.counters["started"] = double(started);
}
BENCHMARK(BM_PlayUpToDate)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_FindGameProcessAmong300(benchmark::State& state) {
  qv::test::TempDir dir;
  const fs::path other = qv::test::install_stand_in_game(dir / "other", "sleeper");
  std::vector<qv::platform::Process> crowd;
  for (int i = 0; i < 300; ++i) crowd.push_back(std::move(*qv::test::start_stand_in_game(other, dir.path(), "hang\n")));
  // The game last, so that the walk passes every other process first.
  const fs::path game = qv::test::install_stand_in_game(dir / "game", "ravk.exe");
  auto child = qv::test::start_stand_in_game(game, dir.path(), "hang\n");
  for (auto _ : state) benchmark::DoNotOptimize(qv::platform::find_game_process(dir / "game"));
  state.counters["found"] = qv::platform::find_game_process(dir / "game") == std::optional(uint32_t(child->pid()));
}
BENCHMARK(BM_FindGameProcessAmong300)->Unit(benchmark::kMillisecond);

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The watcher runs on the benchmark's thread for 5 s of real polls while a
// writer appends 50 MB/s; the counter is its CPU time over the wall time.
void BM_WatcherOverA50MBpsLog(benchmark::State& state) {
  qv::test::TempDir dir;
  const fs::path exe = qv::test::install_stand_in_game(dir / "game", "ravk.exe");
  const fs::path log = dir / "ravk.log";
  for (auto _ : state) {
    auto child = qv::test::start_stand_in_game(exe, dir.path(), "hang\n");
    const int64_t pid = child->pid();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      std::ofstream out(log, std::ios::binary | std::ios::app);
      std::string chunk(1023, 'x');
      chunk += '\n';
      std::string mib;
      for (int i = 0; i < 1024; ++i) mib += chunk;
      auto next = std::chrono::steady_clock::now();
      while (!stop) {
        for (int i = 0; i < 5; ++i) out.write(mib.data(), std::streamsize(mib.size()));  // 5 MiB a tenth
        out.flush();
        next += std::chrono::milliseconds(100);
        std::this_thread::sleep_until(next);
      }
    });
    const double cpu0 = thread_cpu_seconds();
    const auto wall0 = std::chrono::steady_clock::now();
    running_game_watchers.fetch_add(1);
    child->release();
    // The watcher's own thread would reap the game after its notice: stop the game first.
    std::thread killer([pid] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5200));
      qv::platform::stop_game_process(uint32_t(pid));
    });
    run_game_thread({std::move(*child), log, 0, {std::chrono::milliseconds(500), std::chrono::milliseconds(5000)}});
    const double cpu = thread_cpu_seconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    stop = true;
    writer.join();
    killer.join();
    std::error_code ec;
    state.counters["log_MB"] = double(fs::file_size(log, ec)) / 1e6;
    state.counters["core_share_pct"] = 100.0 * cpu / wall;
    fs::remove(log, ec);
  }
  drain_notices();
}
BENCHMARK(BM_WatcherOverA50MBpsLog)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
