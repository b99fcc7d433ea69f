/*
 * Checks the scanner on small A64 texts assembled word by word at chosen offsets. A scan starts at
 * one entry and follows branches, and the tests compare the blocks, edges and counters it returns,
 * including what makes a function incomplete. Further tests cover the bounds of word reads and the
 * two searches for possible function starts. The last test joins both halves: starts collected
 * from random words are each given to the scanner, which must keep its limits.
 */
#include "qv-lift/scan.h"

#include <random>

#include <gtest/gtest.h>

#include "a64_words.h"

namespace {

using namespace qv::lift;
using namespace qv::lift::testing::a64;

// The result is empty when the entry cannot be scanned. The default limit of 4096 instructions is
// what the budget test runs into; `entries` holds starts of other functions, which the scan must
// not enter.
std::optional<ScannedFunction> scan(const Text& t, uint64_t entry, std::span<const uint64_t> entries = {},
                                    uint64_t limit = 4096) {
  return scan_module(t.bytes, {}, entry, limit, entries);
}

// Keeps the order of fn.blocks, so comparisons with it also pin the blocks to ascending addresses,
// whatever order the branches were met in.
std::vector<uint64_t> starts(const ScannedFunction& fn) {
  std::vector<uint64_t> out;
  for (const auto& b : fn.blocks) out.push_back(b.start);
  return out;
}

TEST(ReadWord, Bounds) {
  const std::vector<uint8_t> text = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0};
  EXPECT_EQ(read_word(text, 0), 1u);
  EXPECT_EQ(read_word(text, 4), 2u);
  EXPECT_EQ(read_word(text, 8), std::nullopt);  // two bytes left
  // Four bytes are there from offset 2, so this refusal is about alignment, not length.
  EXPECT_EQ(read_word(text, 2), std::nullopt);
  // Offset + 4 wraps to 0 here, so a bounds check written as that sum would wrongly accept it.
  EXPECT_EQ(read_word(text, UINT64_MAX - 3), std::nullopt);
}

TEST(ScanModule, EntryMustBeAReadableAlignedWord) {
  Text t(16);
  t.put(0, kRet);
  EXPECT_FALSE(scan(t, 2));
  EXPECT_FALSE(scan(t, 16));
  EXPECT_FALSE(scan(t, UINT64_MAX - 3));
  ASSERT_TRUE(scan(t, 0));
  EXPECT_TRUE(scan(t, 0)->complete);
}

// BL does not end a block: the one at 0x0C runs through both calls to the RET. The callee at 0x18
// appears as an edge only and gets no block.
TEST(ScanModule, ConditionalBranchEdgesAndOverlappingBlocks) {
  Text t(0x20);
  t.put(0x00, kNop);
  t.put(0x04, kNop);
  t.put(0x08, cbz(0x08, 0x04, 0));  // back into the middle of the entry block
  t.put(0x0C, bl(0x0C, 0x18));
  t.put(0x10, bl(0x10, 0x18));       // the same callee twice: one Call edge
  t.put(0x14, kRet);
  t.put(0x18, kRet);
  const auto fn = scan(t, 0);
  ASSERT_TRUE(fn);
  EXPECT_EQ(starts(*fn), (std::vector<uint64_t>{0x00, 0x04, 0x0C}));
  EXPECT_EQ(fn->blocks[0].edges, (std::vector<Edge>{{0x04, EdgeKind::Branch}, {0x0C, EdgeKind::FallThrough}}));
  EXPECT_EQ(fn->blocks[1].instructions.size(), 2u);  // repeats the tail of the entry block
  // The edge of the block's last instruction comes before its call edges; a return has no known
  // target.
  EXPECT_EQ(fn->blocks[2].edges, (std::vector<Edge>{{std::nullopt, EdgeKind::Return}, {0x18, EdgeKind::Call}}));
  EXPECT_TRUE(fn->complete);
  EXPECT_TRUE(fn->has_calls);
  EXPECT_FALSE(fn->touches_memory);
  EXPECT_TRUE(fn->has_block(0x04));
  EXPECT_FALSE(fn->has_block(0x08));  // inside a block, not a start
  EXPECT_FALSE(ScannedFunction{}.has_block(0));
}

// Three ways to run out: a conditional branch as the last word only loses its fall-through and
// stays complete, while text that ends without a terminator and a block cut at its length cap both
// leave the function incomplete.
TEST(ScanModule, EndOfTextAndBlockLength) {
  Text cond_last(8);
  cond_last.put(0, kNop);
  cond_last.put(4, bcond(4, 0, kNe));
  auto fn = scan(cond_last, 0);
  ASSERT_TRUE(fn);
  EXPECT_EQ(fn->blocks[0].edges, (std::vector<Edge>{{0, EdgeKind::Branch}}));  // no FallThrough
  EXPECT_TRUE(fn->complete);

  Text runs_off(12);
  runs_off.fill(0, 12, kNop);
  fn = scan(runs_off, 0);
  EXPECT_EQ(fn->unterminated, 1u);
  EXPECT_TRUE(fn->blocks[0].edges.empty());
  EXPECT_FALSE(fn->complete);

  Text long_run(4 * 1100);
  long_run.fill(0, 4 * 1099, kNop);
  long_run.put(4 * 1099, kRet);
  fn = scan(long_run, 0);
  // The words behind the cut are not picked up by a second block.
  ASSERT_EQ(fn->blocks.size(), 1u);
  EXPECT_EQ(fn->blocks[0].instructions.size(), kMaxBlockInstructions);
  EXPECT_FALSE(fn->blocks[0].terminated);
  EXPECT_FALSE(fn->complete);
}

TEST(ScanModule, FunctionEntriesAreNotFollowed) {
  Text t(0x20);
  t.put(0x00, cbz(0x00, 0x10, 1));
  t.put(0x04, b(0x04, 0x00));  // a branch back to the entry
  t.put(0x10, kRet);
  const uint64_t entries[] = {0x10};
  const auto fn = scan(t, 0, entries);
  EXPECT_EQ(starts(*fn), (std::vector<uint64_t>{0x00, 0x04}));
  EXPECT_EQ(fn->blocks[0].edges.front(), (Edge{0x10, EdgeKind::Branch}));  // the tail call stays
  // The same text without the entry list: 0x10 is now followed as an ordinary branch target.
  EXPECT_EQ(starts(*scan(t, 0)), (std::vector<uint64_t>{0x00, 0x04, 0x10}));
}

// Unlike BL, BLR ends its block, so the BR at 0x04 starts a new one. The indirect call leaves both
// a Call edge without a target and an IndirectCall edge.
TEST(ScanModule, IndirectBranchesAndCalls) {
  Text t(0x10);
  t.put(0x00, blr(8));
  t.put(0x04, br(9));  // no table sequence before it
  auto fn = scan(t, 0);
  ASSERT_TRUE(fn);
  EXPECT_EQ(fn->blocks[0].edges, (std::vector<Edge>{{std::nullopt, EdgeKind::Call}, {0x04, EdgeKind::FallThrough},
                                                     {std::nullopt, EdgeKind::IndirectCall}}));
  EXPECT_EQ(fn->blocks[1].edges, (std::vector<Edge>{{std::nullopt, EdgeKind::Unresolved}}));
  EXPECT_FALSE(fn->blocks[1].jump_table);
  EXPECT_EQ(fn->indirect_calls, 1u);
  EXPECT_EQ(fn->unresolved, 1u);
  EXPECT_FALSE(fn->complete);

  // With no word after the BLR there is no FallThrough edge.
  Text blr_last(4);
  blr_last.put(0, blr(8));
  EXPECT_EQ(scan(blr_last, 0)->blocks[0].edges,
            (std::vector<Edge>{{std::nullopt, EdgeKind::Call}, {std::nullopt, EdgeKind::IndirectCall}}));
}

// The compare with 2 bounds the table to three entries, 0 to 2. B.HI ends the first block, so the
// bound lies in a different block from the table load and the BR.
TEST(ScanModule, JumpTableTargetsBecomeBlocks) {
  Text t(0x400);
  const uint32_t seq[] = {cmp_w(1, 2), bcond(0x04, 0x200, kHi), adr(0x08, 11, 0x300), ldr_index(1, 10, 11, 1),
                          adr(0x10, 9, 0x100), add_ext(8, 9, 10, 4, 2), br(8)};
  for (size_t i = 0; i < std::size(seq); ++i) t.put(4 * i, seq[i]);
  for (uint64_t a : {0x100, 0x108, 0x110}) t.put(a, kRet);
  t.put(0x200, kRet);
  // Writes the bytes 4, 2, 0. Each is shifted left by 2 and added to 0x100, giving 0x110, 0x108,
  // 0x100: descending in the table, yet the edges are expected in ascending order.
  for (int j = 0; j < 3; ++j) t.put_entry(0x300 + j, 1, 2 * (2 - j));
  const auto fn = scan(t, 0);
  ASSERT_TRUE(fn);
  EXPECT_EQ(starts(*fn), (std::vector<uint64_t>{0x00, 0x08, 0x100, 0x108, 0x110, 0x200}));
  const ScannedBlock& br_block = fn->blocks[1];
  ASSERT_TRUE(br_block.jump_table);
  EXPECT_EQ(br_block.edges, (std::vector<Edge>{{0x100, EdgeKind::Branch}, {0x108, EdgeKind::Branch},
                                               {0x110, EdgeKind::Branch}}));
  EXPECT_EQ(fn->jump_tables, 1u);
  EXPECT_EQ(fn->jump_table_targets, 3u);
  EXPECT_TRUE(fn->complete);
}

TEST(ScanModule, InstructionAndBlockBudgets) {
  // Six blocks of 1,000 instructions chained by B: the fifth crosses 4,096.
  Text t(4 * 6000 + 4);
  for (uint64_t blk = 0; blk < 6; ++blk) {
    const uint64_t start = blk * 4000;
    // 999 NOPs and the B make 1,000 instructions.
    t.fill(start, start + 3996, kNop);
    t.put(start + 3996, b(start + 3996, start + 4000));
  }
  t.put(24000, kRet);
  auto fn = scan(t, 0);
  // Four blocks hold 4,000 instructions, still under the limit, so the fifth is scanned whole and
  // the stop comes at 5,000.
  EXPECT_EQ(fn->blocks.size(), 5u);
  EXPECT_TRUE(fn->budget_exhausted);
  EXPECT_FALSE(fn->complete);

  // A chain of 3,000 one-instruction blocks stops at 2,048 blocks.
  Text chain(4 * 3001);
  for (uint64_t a = 0; a < 4 * 3000; a += 4) chain.put(a, b(a, a + 4));
  chain.put(4 * 3000, kRet);
  // The instruction limit is raised far above the chain's 3,001 words, leaving the block cap to
  // end this scan.
  fn = scan(chain, 0, {}, 1 << 20);
  EXPECT_EQ(fn->blocks.size(), 2048u);
  EXPECT_TRUE(fn->budget_exhausted);
}

// The unsupported word does not end the block either: the store and the return behind it are still
// reached.
TEST(ScanModule, CountsUnsupportedAndMemory) {
  Text t(0x10);
  t.put(0, kGarbage);
  t.put(4, str_x(1, 2));
  t.put(8, kRet);
  const auto fn = scan(t, 0);
  EXPECT_EQ(fn->unsupported, 1u);
  EXPECT_TRUE(fn->touches_memory);
  EXPECT_FALSE(fn->has_calls);
  EXPECT_TRUE(fn->complete);  // an unsupported word does not make a function incomplete
}

TEST(FindPrologueStarts, FollowsAFunctionEnd) {
  Text t(0x40);
  t.put(0x00, kFramePush);  // offset 0 is never a candidate
  t.put(0x08, kFramePush);  // after a zero word
  t.put(0x0C, add_imm(0, 0, 1));
  t.put(0x10, kFramePush);  // after an ADD: no
  t.put(0x14, kRet);
  t.put(0x18, sub_sp(32));  // after RET
  t.put(0x1C, b(0x1C, 0));
  t.put(0x20, kFramePush);  // after B
  t.put(0x24, br(3));
  t.put(0x28, sub_sp(16));  // after BR
  t.put(0x2C, 0xF81F0FFE);  // str x30, [sp, #-16]!: not a frame-record push
  EXPECT_EQ(find_prologue_starts(t.bytes, 100), (std::vector<uint64_t>{0x08, 0x18, 0x20, 0x28}));
  // The cap keeps the lowest offsets.
  EXPECT_EQ(find_prologue_starts(t.bytes, 2), (std::vector<uint64_t>{0x08, 0x18}));
  EXPECT_TRUE(find_prologue_starts(t.bytes, 0).empty());
}

// The third argument is a start supplied by the caller, kept only if aligned: 0xC0 is, 0xC2 is
// not. With a cap of 2, 0xC0 and 0x40 fill it before 0x04 or 0x80 is added, and the prologue
// search then still adds 0x10.
TEST(CollectCandidateStarts, BranchCallAndPrologueTargets) {
  Text t(0x100);
  t.put(0x00, bl(0x00, 0x40));      // the target and the return point
  t.put(0x04, bcond(0x04, 0x80, kEq));
  t.put(0x08, b(0x08, 0x1000));     // beyond the text: dropped
  t.put(0x0C, kRet);
  t.put(0x10, kFramePush);
  t.put(0x40, kRet);
  t.put(0x80, kRet);
  EXPECT_EQ(collect_candidate_starts(t.bytes, {}, 0xC0, 100),
            (std::vector<uint64_t>{0x04, 0x10, 0x40, 0x80, 0xC0}));
  EXPECT_EQ(collect_candidate_starts(t.bytes, {}, 0xC2, 100), (std::vector<uint64_t>{0x04, 0x10, 0x40, 0x80}));
  // The cap ends the walk; prologue starts may add up to the cap again.
  EXPECT_EQ(collect_candidate_starts(t.bytes, {}, 0xC0, 2), (std::vector<uint64_t>{0x10, 0x40, 0xC0}));
}

// Garbage in, bounded work out: random words never crash a scan and every scan keeps its limits.
TEST(ScanModule, RandomWordsStayBounded) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(7);
  Text t(1 << 16);
  for (uint64_t a = 0; a < t.bytes.size(); a += 4) {
    const uint32_t pick = rng() % 8;
    uint32_t w = rng();
    // Targets range over twice the text's 64 KiB, so about half of them lie outside it.
    if (pick == 0) w = b(a, (rng() % (1 << 17)) & ~3u);      // branches, some past the end
    if (pick == 1) w = bcond(a, (rng() % (1 << 16)) & ~3u, rng() % 15);
    if (pick == 2) w = kRet;
    t.put(a, w);
  }
  const auto candidates = collect_candidate_starts(t.bytes, {}, 0, 4096);
  ASSERT_FALSE(candidates.empty());
  // Every seventh candidate is enough of a sample and keeps the test short.
  for (size_t i = 0; i < candidates.size(); i += 7) {
    const auto fn = scan_module(t.bytes, {}, candidates[i], 4096, {});
    ASSERT_TRUE(fn);
    uint64_t total = 0;
    for (const auto& blk : fn->blocks) total += blk.instructions.size();
    // The limit may be overrun by the block that crosses it, hence the allowance of one full
    // block. Overlapping blocks count their shared instructions more than once.
    EXPECT_LE(total, 4096u + kMaxBlockInstructions);
    EXPECT_LE(fn->blocks.size(), kMaxFunctionBlocks + 1);
  }
}

}  // namespace
