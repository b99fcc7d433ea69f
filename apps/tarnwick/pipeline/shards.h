#pragma once
// The lifted module's shards: how the scanned functions are cut into shards of
// about equal instruction count, and the parallel build of every shard into an
// object, with compiler processes started and polled from the calling thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qv-core/error.h"
#include "qv-lift/scan.h"
#include "tarnwick/toolchain/compiler.h"
#include "tarnwick/tasks/tasks.h"

namespace tarnwick {

// --- Planning -------------------------------------------------------------------

// A run of consecutive scanned functions.
struct Shard {
  size_t first = 0;
  size_t count = 0;
  bool operator==(const Shard&) const = default;
};

// The lifter's per-function limit: no function is larger.
inline constexpr uint64_t kMaxFunctionInstructions = 4096;
// The largest closing target of a shard: a shard holds less than this plus one
// function. One compiler at -O0 on a lifted shard (bench/shard_compile_bench,
// one core): gcc 12 peaks at 324 MiB for 16,000 instructions, 557 MiB for
// 32,000 and 1,310 MiB for 64,000, growing faster than the shard; clang 14 at
// 236, 372 and 651 MiB. The time per instruction is about the same at every
// size (0.45 to 0.5 ms with gcc, 0.2 to 0.25 ms with clang), so small shards
// cost nothing.
inline constexpr uint64_t kShardInstructionCap = 16'000;
// What one compiler may take on the largest shard (the cap plus one function
// of kMaxFunctionInstructions, about 400 MiB with gcc), with room to spare.
inline constexpr uint64_t kShardJobBytes = uint64_t{512} << 20;

// The sum of the instruction counts of the function's blocks.
uint64_t function_size(const qv::lift::ScannedFunction& function);

// max(4 x processors (16 for 0), ceil(total / cap)) shards wanted; each closes
// at the function that brings its sum to total / wanted; the rest is one last shard.
std::vector<Shard> plan_shards(std::span<const qv::lift::ScannedFunction> functions, unsigned processors);
// With the processor count the system reports.
std::vector<Shard> plan_shards(std::span<const qv::lift::ScannedFunction> functions);

// --- Building -------------------------------------------------------------------

struct ShardBuildResult {
  size_t compiled = 0;  // exited with code 0
  size_t rejected = 0;  // exited otherwise
  size_t workers = 0;   // compilers allowed at once
  std::optional<std::string> first_reason;  // "{file name}: {reason}" of the first rejection
  bool operator==(const ShardBuildResult&) const = default;
};

// The cap on compilers at once.
inline constexpr size_t kMaxShardWorkers = 32;

// min(processors (4 for 0), 32, 3/4 of the available memory / kShardJobBytes),
// at least 1; an unknown memory figure bounds nothing.
size_t shard_workers(unsigned processors, std::optional<uint64_t> available_bytes);
// The log's line on that choice: how many compilers run at once and what bound them.
std::string shard_workers_text(unsigned processors, std::optional<uint64_t> available_bytes);
// With the system's processor count and available memory, and its line.
struct ShardWorkers {
  size_t count = 1;
  std::string text;
};
ShardWorkers system_shard_workers();

// Builds every shard (in order) into the object beside it with at most
// `workers` compilers at once. An error (cancel, a compiler that cannot be
// started, a systemic stop) leaves no compiler running.
qv::Result<ShardBuildResult> compile_shards(const TaskCtx& ctx, const CompilerCommand& compiler,
                                            const std::filesystem::path& c_folder,
                                            const std::vector<std::filesystem::path>& shards, size_t workers);
// With system_shard_workers(), whose line goes to the log.
qv::Result<ShardBuildResult> compile_shards(const TaskCtx& ctx, const CompilerCommand& compiler,
                                            const std::filesystem::path& c_folder,
                                            const std::vector<std::filesystem::path>& shards);

}  // namespace tarnwick
