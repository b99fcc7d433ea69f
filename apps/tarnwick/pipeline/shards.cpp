/*
 * Divides the lifted functions into shards of similar size, decides how many compilers may run at
 * once, and runs them. plan_shards works from instruction counts and keeps the functions in order,
 * while shard_workers weighs processors against free memory. compile_shards is a single-threaded
 * loop that fills free slots from a queue, polls the running jobs, and sleeps between passes. It
 * returns counts when the queue has been worked through, and an error on a cancel, a compiler that
 * does not start, or too many rejections.
 */
#include "tarnwick/pipeline/shards.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <thread>

#include "qv-platform/system.h"
#include "tarnwick/toolchain/tool_run.h"

namespace tarnwick {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(50);
// The progress text is refreshed at most this often: a shard can take minutes.
constexpr auto kProgressInterval = std::chrono::seconds(1);

// The path travels with the job so that a rejection can name its shard, whatever order the
// compilers finish in.
struct RunningShard {
  CompilerJob job;
  fs::path shard;
};

void stop_all(std::vector<RunningShard>& running) {
  for (auto& r : running) r.job.stop();
  running.clear();
}

// The first line of `--version`; never fails the build, and honours the cancel flag.
std::string compiler_version(const TaskCtx& ctx, const CompilerCommand& compiler) {
  auto job = CompilerJob::start(compiler, {"--version"});
  if (!job) return fmt::format("could not run {}: {}", compiler.front(), job.error().text());
  const auto deadline = Clock::now() + kCompilerProbeLimit;
  while (!job->poll()) {
    // A cancel merely ends the wait here; compile_shards reads the same flag at the top of its
    // loop and returns the error. The time limit keeps a compiler that hangs on this question from
    // blocking the build.
    if ((ctx.cancel && ctx.cancel->load()) || Clock::now() >= deadline) {
      job->stop();
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return job->first_output_line().value_or("");
}

}  // namespace

uint64_t function_size(const qv::lift::ScannedFunction& function) {
  uint64_t size = 0;
  for (const auto& block : function.blocks) size += block.instructions.size();
  return size;
}

// The shards are contiguous, in order, and together cover each function once, which lets the
// caller release functions shard by shard. A processor count of 0 means unknown.
std::vector<Shard> plan_shards(std::span<const qv::lift::ScannedFunction> functions, unsigned processors) {
  std::vector<Shard> shards;
  if (functions.empty()) return shards;
  uint64_t total = 0;
  for (const auto& f : functions) total += function_size(f);
  // Enough shards to keep every processor busy to the end, and enough that no
  // shard outgrows what one compiler may take of memory.
  const uint64_t by_processors = processors ? uint64_t{4} * processors : 16;
  // Division rounded up: if the cap were 100, a total of 250 would give (250 + 99) / 100 = 3
  // shards.
  const uint64_t by_memory = (total + kShardInstructionCap - 1) / kShardInstructionCap;
  const uint64_t wanted = std::max(by_processors, by_memory);
  // With 8 processors, 32 shards are wanted unless the cap asks for more, so 64000 instructions
  // give a target of 2000. The lower bound matters for tiny inputs, where 10 / 16 is 0 and a
  // target of 0 would close a shard after a function without instructions.
  const uint64_t target = std::max<uint64_t>(total / wanted, 1);
  uint64_t sum = 0;
  size_t first = 0;
  for (size_t i = 0; i < functions.size(); ++i) {
    sum += function_size(functions[i]);
    // A function is not split, so a shard may pass the target by part of its last function. With a
    // target of 100, sizes 60, 50, 30, 90, 20 give the shards 60+50 and 30+90, and the 20 is left
    // for the tail.
    if (sum >= target) {
      shards.push_back({first, i + 1 - first});
      first = i + 1;
      sum = 0;
    }
  }
  if (first < functions.size()) shards.push_back({first, functions.size() - first});
  return shards;
}

std::vector<Shard> plan_shards(std::span<const qv::lift::ScannedFunction> functions) {
  return plan_shards(functions, qv::platform::processor_count());
}

size_t shard_workers(unsigned processors, std::optional<uint64_t> available_bytes) {
  size_t workers = processors ? std::min<size_t>(processors, kMaxShardWorkers) : 4;
  // Three quarters of the available memory is shared out. At 16 GiB that is 12 GiB, which would
  // fit 6 jobs if kShardJobBytes were 2 GiB. Dividing before multiplying keeps the product from
  // overflowing.
  if (available_bytes) workers = std::min<size_t>(workers, *available_bytes / 4 * 3 / kShardJobBytes);
  // Too little memory for even one job gives 0 above, but the build must still go forward, one
  // shard at a time.
  return std::max<size_t>(workers, 1);
}

std::string shard_workers_text(unsigned processors, std::optional<uint64_t> available_bytes) {
  const size_t workers = shard_workers(processors, available_bytes);
  const std::string shown_processors = processors ? fmt::format("{} processors", processors) : "processors not known";
  // The bound is the cap plus one function, because plan_shards closes a shard after the function
  // that reaches the target.
  const std::string bound = fmt::format("shards of at most {} instructions, up to {} MiB for one compiler",
                                        kShardInstructionCap + kMaxFunctionInstructions, kShardJobBytes >> 20);
  if (!available_bytes)
    return fmt::format("{} compilers at once: {}, available memory not known ({})", workers, shown_processors, bound);
  return fmt::format("{} compilers at once: {}, and {:.1f} GiB of memory available fits {} ({})", workers,
                     shown_processors, static_cast<double>(*available_bytes) / (1 << 30),
                     *available_bytes / 4 * 3 / kShardJobBytes, bound);
}

// The count and the text come from the same two readings, so the log shows the figures that the
// decision was based on. If memory cannot be read, the processors alone decide.
ShardWorkers system_shard_workers() {
  std::optional<uint64_t> available;
  if (auto memory = qv::platform::physical_memory()) available = memory->available_bytes;
  const unsigned processors = qv::platform::processor_count();
  return {shard_workers(processors, available), shard_workers_text(processors, available)};
}

qv::Result<ShardBuildResult> compile_shards(const TaskCtx& ctx, const CompilerCommand& compiler,
                                            const fs::path& c_folder, const std::vector<fs::path>& shards,
                                            size_t workers) {
  SharedTaskState& state = *ctx.state;
  TaskLog& log = *ctx.log;
  const std::string shown = command_text(compiler);
  const std::string version = compiler_version(ctx, compiler);
  task_note(state, log, fmt::format("compiler: {}", shown));
  task_note(state, log, fmt::format("version: {}", version));

  ShardBuildResult result;
  // With 0 workers nothing would start while the queue stayed full, and the loop below would not
  // end.
  result.workers = std::max<size_t>(workers, 1);
  const size_t total = shards.size();
  std::deque<fs::path> queue(shards.begin(), shards.end());
  std::vector<RunningShard> running;
  Clock::time_point shown_at{};

  for (;;) {
    if (ctx.cancel && ctx.cancel->load()) {
      stop_all(running);
      return std::unexpected(qv::Error::cancelled(std::string(kCancelledText)));
    }
    while (running.size() < result.workers && !queue.empty()) {
      fs::path shard = std::move(queue.front());
      queue.pop_front();
      fs::path object = shard;
      object.replace_extension(".o");
      std::vector<std::string> args;
      add_shard_flags(args);
      args.insert(args.end(), {path_text(c_folder), path_text(shard), "-o", path_text(object)});
      auto job = CompilerJob::start(compiler, args);
      if (!job) {
        // Jobs already running are stopped before an early return, here as on a cancel, so that no
        // compiler goes on writing objects after the build has been given up.
        stop_all(running);
        return qv::fail("starting the C compiler ({}): {}", shown, job.error().text());
      }
      running.push_back({std::move(*job), std::move(shard)});
    }
    // Tested after the slots are filled, so an empty list of shards leaves at once with both
    // counts at 0.
    if (queue.empty() && running.empty()) break;

    std::vector<RunningShard> still;
    still.reserve(running.size());
    for (size_t k = 0; k < running.size(); ++k) {
      auto status = running[k].job.poll();
      if (!status) {
        still.push_back(std::move(running[k]));
        continue;
      }
      if (status->success()) {
        ++result.compiled;
      } else {
        ++result.rejected;
        const CompilerErrors errors = running[k].job.errors();
        const std::string reason = rejection_reason(errors);
        // The first rejection to be noticed is kept, which need not be the lowest shard number.
        if (!result.first_reason)
          result.first_reason = fmt::format("{}: {}", path_text(running[k].shard.filename()), reason);
        // Needs three rejections and more than half of the whole build: 10 shards stop at the
        // sixth, 4 at the third, and 2 cannot stop early. A few bad shards therefore do not hide
        // the result of the others.
        if (result.rejected >= 3 && 2 * result.rejected > total) {
          task_note(state, log,
                    fmt::format("{} of {} shards already rejected; stopping with the first reason", result.rejected,
                                total));
          // The jobs after k have not been looked at in this pass, so they are moved over too;
          // otherwise stop_all would miss them.
          for (size_t rest = k + 1; rest < running.size(); ++rest) still.push_back(std::move(running[rest]));
          stop_all(still);
          return qv::fail("the compiler rejected {} of {} shards before finishing, so the cause is systemic ({})",
                          result.rejected, total, *result.first_reason);
        }
        task_note(state, log, fmt::format("{}: {}", path_text(running[k].shard), reason));
        for (size_t i = 1; i < errors.lines.size(); ++i) task_log_write(log, fmt::format("  {}", errors.lines[i]));
      }
      task_note(state, log, fmt::format("compiled {} of {} shards", result.compiled + result.rejected, total));
    }
    running = std::move(still);

    if (const auto now = Clock::now(); now - shown_at >= kProgressInterval) {
      shown_at = now;
      set_task_current(state, fmt::format("compiled {} of {} shards, {} running", result.compiled + result.rejected,
                                          total, running.size()));
    }
    std::this_thread::sleep_for(kPollInterval);
  }

  if (result.rejected > 0)
    task_note(state, log, fmt::format("{} of {} shards failed with `{}`", result.rejected, total, shown));
  // Rejections below the threshold are not an error at this level; the caller reads
  // result.rejected and decides.
  return result;
}

// Memory is measured once, before the first compiler starts, and the worker count then stays fixed
// for the whole build.
qv::Result<ShardBuildResult> compile_shards(const TaskCtx& ctx, const CompilerCommand& compiler,
                                            const fs::path& c_folder, const std::vector<fs::path>& shards) {
  const ShardWorkers workers = system_shard_workers();
  task_note(*ctx.state, *ctx.log, workers.text);
  return compile_shards(ctx, compiler, c_folder, shards, workers.count);
}

}  // namespace tarnwick
