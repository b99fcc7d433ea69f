// Task reporting as the launcher does it: notes from a task thread into a log
// file on disk while the UI thread polls the task once a frame.
#include <atomic>
#include <filesystem>
#include <thread>

#include <benchmark/benchmark.h>

#include "qv-platform/process.h"
#include "tarnwick/tasks/runner.h"
#include "tarnwick/tasks/tasks.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;

// Notes per second from one thread, the log on disk, a UI thread polling beside it.
void BM_TaskNoteWithPollingUi(benchmark::State& state) {
  const fs::path path = fs::temp_directory_path() / "qv-tasks-bench.log";
  auto log = std::make_shared<TaskLog>();
  log->file = std::fopen(path.string().c_str(), "wb");
  auto s = std::make_shared<SharedTaskState>();
  std::atomic<bool> stop{false};
  std::thread ui([&] {
    std::vector<FinishedTask> finished;
    while (!stop.load(std::memory_order_relaxed)) {
      (void)poll_task_slot(finished, s, TaskKind::Engine);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  const std::string text = "compiling shard 17 of 64: module_text_0017.c";
  for (auto _ : state) {
    task_note_str(*s, *log, text);
    std::lock_guard lock(s->mutex);  // the UI moves lines out when a task ends; keep memory flat here
    if (s->state.lines.size() > 100000) s->state.lines.clear();
  }
  stop = true;
  ui.join();
  state.SetItemsProcessed(state.iterations());
  log.reset();
  fs::remove(path);
}
BENCHMARK(BM_TaskNoteWithPollingUi)->UseRealTime();

// The UI side: one poll of a running task when nothing changed.
void BM_PollUnchangedTask(benchmark::State& state) {
  auto s = std::make_shared<SharedTaskState>();
  std::vector<FinishedTask> finished;
  for (auto _ : state) benchmark::DoNotOptimize(poll_task_slot(finished, s, TaskKind::Engine));
}
BENCHMARK(BM_PollUnchangedTask);

// A child printing 1,000,000 lines of 80 bytes through run_task_command into
// the task and its log; compare with BM_CatToDevNull, the pipe alone.
constexpr const char* kPrintLines =
    "yes 0123456789012345678901234567890123456789012345678901234567890123456789012345678 | head -n 1000000";

void BM_CommandLinesIntoTask(benchmark::State& state) {
  const fs::path path = fs::temp_directory_path() / "qv-runner-bench.log";
  for (auto _ : state) {
    TaskCtx ctx{std::make_shared<SharedTaskState>(), std::make_shared<std::atomic<bool>>(false),
                std::make_shared<TaskLog>(), std::make_shared<std::atomic<uint64_t>>(0)};
    if (state.range(0)) ctx.log->file = std::fopen(path.string().c_str(), "wb");
    auto failure = run_task_command(ctx, fs::temp_directory_path(), "sh", {"-c", kPrintLines}, {});
    if (failure) state.SkipWithError(failure->c_str());
  }
  state.SetItemsProcessed(state.iterations() * 1000000);
  fs::remove(path);
}
// Argument 1: with the task log on disk (the real case); 0: without, to see the log's share.
BENCHMARK(BM_CommandLinesIntoTask)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CatToDevNull(benchmark::State& state) {
  for (auto _ : state) {
    auto done = qv::platform::run({.argv = {"sh", "-c", std::string(kPrintLines) + " | cat > /dev/null"}});
    benchmark::DoNotOptimize(done);
  }
  state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_CatToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
