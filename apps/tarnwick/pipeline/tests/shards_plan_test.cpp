/*
 * Checks how functions are cut into shards and how many compilers may run at once, on made-up
 * inputs with no compiler or file involved. functions_of turns a list of instruction counts into
 * bare functions, plan_shards cuts them, and the cuts are compared as pairs of first index and
 * count. The worker tests need only a processor count and an amount of memory, either of which may
 * be unknown.
 */
#include "tarnwick/pipeline/shards.h"

#include <gtest/gtest.h>

namespace {

using namespace tarnwick;
using qv::lift::ScannedFunction;

// One function per size, its instructions split over two blocks where it has more than one.
std::vector<ScannedFunction> functions_of(const std::vector<uint64_t>& sizes) {
  std::vector<ScannedFunction> out;
  for (uint64_t size : sizes) {
    ScannedFunction f;
    f.entry = out.size() * 0x100;
    if (size > 0) {
      f.blocks.resize(size > 1 ? 2 : 1);
      // The first block takes the odd instruction: 7 becomes 4 and 3, and 1 stays whole in a
      // single block.
      f.blocks[0].instructions.resize(size / 2 + size % 2);
      if (size > 1) f.blocks[1].instructions.resize(size / 2);
    }
    out.push_back(std::move(f));
  }
  return out;
}

TEST(PlanShards, CutsAtTheFunctionThatReachesTheTarget) {
  struct Case {
    const char* what;
    std::vector<uint64_t> sizes;
    unsigned processors;
    std::vector<Shard> want;
  };
  // In the first row 100 + 300 passes 215 and closes a shard, 50 + 400 closes the next, and the 10
  // left over forms the last.
  const std::vector<Case> cases = {
      // 860 / 4 = 215: the same cuts as a target of 250.
      {"the worked example", {100, 300, 50, 400, 10}, 1, {{0, 2}, {2, 2}, {4, 1}}},
      {"a function larger than the target closes its shard", {10, 5000, 10, 10}, 1, {{0, 2}, {2, 2}}},
      {"no instructions at all: one shard", {0, 0, 0}, 8, {{0, 3}}},
      {"one function", {7}, 8, {{0, 1}}},
      {"no functions", {}, 8, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(plan_shards(functions_of(c.sizes), c.processors), c.want);
  }
}

TEST(PlanShards, FourShardsPerProcessor) {
  struct Case {
    unsigned processors;
    size_t shards;  // 1000 functions of 10 instructions
  };
  // target 10000 / wanted: 312 (32 functions a shard), 2500, 39, 625
  for (const auto& c : std::vector<Case>{{8, 32}, {1, 4}, {64, 250}, {0, 16}}) {
    SCOPED_TRACE(c.processors);
    const auto shards = plan_shards(functions_of(std::vector<uint64_t>(1000, 10)), c.processors);
    EXPECT_EQ(shards.size(), c.shards);
    // Each shard must begin where the one before ended, so no function is skipped or compiled
    // twice.
    size_t next = 0;
    for (const auto& s : shards) {
      EXPECT_EQ(s.first, next);
      next += s.count;
    }
    EXPECT_EQ(next, 1000u);
  }
}

TEST(PlanShards, ALargeModuleGetsShardsWithinTheCap) {
  // 100 functions of the largest size on one processor: four shards would each
  // hold over a hundred thousand instructions.
  const auto functions = functions_of(std::vector<uint64_t>(100, kMaxFunctionInstructions));
  const auto shards = plan_shards(functions, 1);
  EXPECT_GT(shards.size(), 4u);
  for (const auto& s : shards) {
    uint64_t sum = 0;
    for (size_t i = s.first; i < s.first + s.count; ++i) sum += function_size(functions[i]);
    // Before its last function a shard is still below the cap, so it can pass it by less than one
    // function of the largest size.
    EXPECT_LT(sum, kShardInstructionCap + kMaxFunctionInstructions);
  }
}

TEST(ShardWorkers, ProcessorsTheCapAndMemory) {
  struct Case {
    unsigned processors;
    std::optional<uint64_t> available;
    size_t want;
  };
  const uint64_t job = kShardJobBytes;
  // The memory rows fit three quarters of what is available: four jobs' worth gives 3, two give
  // 1.5 and so 1. Likewise 12 GiB is 24 times 512 MiB, and the text below says 18.
  const std::vector<Case> cases = {
      {8, std::nullopt, 8},  {1, std::nullopt, 1},   {64, std::nullopt, 32}, {0, std::nullopt, 4},
      {8, 100 * job, 8},     {64, 100 * job, 32},    {8, 4 * job, 3},        {8, 2 * job, 1},
      {8, 0, 1},  // never none
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.processors << " processors, " << c.available.value_or(~0ull) << " bytes");
    EXPECT_EQ(shard_workers(c.processors, c.available), c.want);
  }
  // The log says how many and what bound them: a 16 GB PC with 8 processors and a loaded one.
  EXPECT_EQ(shard_workers_text(8, uint64_t{12} << 30),
            "8 compilers at once: 8 processors, and 12.0 GiB of memory available fits 18 (shards of at most "
            "20096 instructions, up to 512 MiB for one compiler)");
  EXPECT_EQ(shard_workers_text(8, uint64_t{2} << 30),
            "3 compilers at once: 8 processors, and 2.0 GiB of memory available fits 3 (shards of at most 20096 "
            "instructions, up to 512 MiB for one compiler)");
  EXPECT_EQ(shard_workers_text(0, std::nullopt),
            "4 compilers at once: processors not known, available memory not known (shards of at most 20096 "
            "instructions, up to 512 MiB for one compiler)");
}

}  // namespace
