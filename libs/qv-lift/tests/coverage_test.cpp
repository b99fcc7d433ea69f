#include "qv-lift/coverage.h"

#include <cstdio>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "a64_words.h"
#include "qv-lift/emit.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace qv::lift;
using namespace qv::lift::testing::a64;

LiftReport report(const Text& t, LiftOptions options = {}) { return coverage_report(t.bytes, {}, options); }

TEST(CoverageReport, WordCensus) {
  Text ten(10);
  ten.put(0, kRet);
  ten.put(4, kNop);
  ten.bytes[8] = 0xFF;
  auto r = report(ten);
  EXPECT_EQ(r.text_bytes, 10u);
  EXPECT_EQ(r.text_words, 2u);  // the 2 trailing bytes are ignored
  EXPECT_EQ(r.decodable_words, 2u);
  EXPECT_EQ(r.decode_coverage, 1.0);

  r = report(Text(64));
  EXPECT_EQ(r.padding_words, 16u);
  EXPECT_EQ(r.decode_coverage, 0.0);
  EXPECT_EQ(r.unsupported_words, 0u);
  EXPECT_EQ(r.candidate_starts, 1u);  // the entry offset alone

  Text mixed(400);  // 100 words: 20 zero, 72 decodable, 8 garbage
  mixed.fill(0, 288, kNop);
  mixed.fill(288, 320, kGarbage);
  r = report(mixed);
  EXPECT_EQ(r.decodable_words, 72u);
  EXPECT_EQ(r.padding_words, 20u);
  EXPECT_EQ(r.unsupported_words, 8u);
  EXPECT_DOUBLE_EQ(r.decode_coverage, 0.9);

  EXPECT_EQ(report(Text(0)).text_words, 0u);
  EXPECT_EQ(report(Text(0)).decode_coverage, 0.0);
}

TEST(CoverageReport, FunctionLimitAndCandidateCap) {
  // 200 small functions, each called from a BL table at the start.
  Text t(4 * 1000);
  for (uint64_t i = 0; i < 200; ++i) t.put(4 * i, bl(4 * i, 0x400 + 8 * i));
  t.put(4 * 200, kRet);
  for (uint64_t i = 0; i < 200; ++i) {
    t.put(0x400 + 8 * i, kNop);
    t.put(0x404 + 8 * i, kRet);
  }
  auto r = report(t, {.function_limit = 1});
  EXPECT_EQ(r.lifted_functions, 1u);
  EXPECT_EQ(r.functions[0].entry, 0u);
  EXPECT_LE(r.candidate_starts, 128u);  // a cap of 64, plus up to 64 prologue starts
  EXPECT_GE(r.candidate_starts, 64u);

  r = report(t, {.function_limit = 5});
  ASSERT_EQ(r.lifted_functions, 5u);
  for (size_t i = 1; i < r.functions.size(); ++i) EXPECT_LT(r.functions[i - 1].entry, r.functions[i].entry);

  r = report(t, {.function_limit = UINT64_MAX});  // the cap multiplication saturates
  EXPECT_EQ(r.candidate_starts, 401u);  // 200 callees, 200 return points, the entry
  EXPECT_EQ(r.lifted_functions, 401u);
}

TEST(CoverageReport, PureLeavesAndTrimming) {
  Text t(0x200);
  t.put(0x000, bl(0x000, 0x140));
  t.put(0x004, bl(0x004, 0x100));
  t.put(0x008, kRet);
  t.put(0x100, b(0x100, 0x180));
  t.put(0x140, kRet);
  t.put(0x180, str_x(0, 1));
  t.put(0x184, kRet);

  auto r = report(t, {.function_limit = 100, .trim_at_candidates = true});
  const auto at = [&](uint64_t entry) -> const ScannedFunction& {
    for (const auto& fn : r.functions)
      if (fn.entry == entry) return fn;
    throw std::runtime_error("no function");
  };
  ASSERT_EQ(at(0x100).blocks.size(), 1u);  // 0x180 belongs to another candidate
  EXPECT_EQ(at(0x100).blocks[0].start, 0x100u);
  EXPECT_TRUE(at(0x100).touches_memory);   // counters are those of the untrimmed scan
  EXPECT_EQ(r.blocks_lifted, 6u);          // 0x000, 0x004, 0x008, 0x100, 0x140, 0x180

  r = report(t, {.function_limit = 100, .pure_leaves_only = true});
  std::vector<uint64_t> kept;
  for (const auto& fn : r.functions) kept.push_back(fn.entry);
  EXPECT_EQ(kept, (std::vector<uint64_t>{0x008, 0x140}));  // the BL, the store and the B into it are gone
  EXPECT_EQ(r.pure_leaf_functions, 2u);
}

// One body with `calls` calls, each followed by an add, then a return; the callee just returns.
Text body_with_calls(uint64_t calls) {
  const uint64_t callee = 8 * calls + 4;
  Text t(callee + 4);
  for (uint64_t i = 0; i < calls; ++i) {
    t.put(8 * i, bl(8 * i, callee));
    t.put(8 * i + 4, add_imm(0, 0, 1));
  }
  t.put(8 * calls, kRet);
  t.put(callee, kRet);
  return t;
}

struct Emitted {
  double overlap = 0;  // instructions emitted over distinct words covered
  double c_bytes_per_instruction = 0;
};

Emitted emitted(const LiftReport& r) {
  std::set<uint64_t> words;
  for (const auto& fn : r.functions)
    for (const auto& b : fn.blocks)
      for (const auto& si : b.instructions) words.insert(si.address);
  const auto c = emit_c_module("app", r.functions);
  EXPECT_TRUE(c);
  return {static_cast<double>(r.instructions_lifted) / static_cast<double>(words.size()),
          static_cast<double>(c ? c->size() : 0) / static_cast<double>(words.size())};
}

// Every return point is a candidate whose scan holds the rest of the body: untrimmed, the C
// grows with the square of the calls; cut at the candidates, each word is emitted once.
TEST(CoverageReport, TrimmedOutputIsLinearInTheCalls) {
  std::vector<Emitted> trimmed;
  for (uint64_t calls : {25u, 100u, 400u}) {
    const Text t = body_with_calls(calls);
    const auto whole = emitted(report(t, {.function_limit = 10000}));
    EXPECT_GT(whole.overlap, static_cast<double>(calls) / 4) << calls;
    const LiftReport r = report(t, {.function_limit = 10000, .trim_at_candidates = true});
    trimmed.push_back(emitted(r));
    EXPECT_EQ(trimmed.back().overlap, 1.0) << calls;
    EXPECT_EQ(r.pieces, calls + 2) << calls;  // the entry, each return point, the callee
    EXPECT_EQ(r.lifted_functions, 2u) << calls;  // the body and the callee
    for (const auto& fn : r.functions) {
      if (fn.entry == 0 || fn.entry > 8 * calls) continue;
      // A return point's piece is its add and the next call (or the return), nothing further.
      ASSERT_EQ(fn.blocks.size(), 1u);
      EXPECT_LE(fn.blocks[0].instructions.size(), 2u) << fmt::format("{:#x}", fn.entry);
    }
  }
  EXPECT_LT(trimmed.back().c_bytes_per_instruction, 1.1 * trimmed.front().c_bytes_per_instruction);
}

// The options every maker of lifted C takes: one function of 400 calls stays well under 1 MB of
// C (uncut it was 40 MB), and the function limit counts functions, each with all its pieces.
TEST(CoverageReport, OneLiftingPolicyCountsFunctions) {
  const LiftOptions options = c_lift_options("app", 10000, 0);
  EXPECT_TRUE(options.trim_at_candidates);
  EXPECT_EQ(options.instruction_limit, 4096u);
  const Text t = body_with_calls(400);
  const LiftReport r = report(t, options);
  const auto c = emit_c_module("app", r.functions);
  ASSERT_TRUE(c);
  EXPECT_LT(c->size(), 1u << 20);
  EXPECT_EQ(r.lifted_functions, 2u);
  EXPECT_EQ(r.complete_functions, 2u);

  const Text small = body_with_calls(40);
  const LiftReport one = report(small, c_lift_options("app", 1, 0));
  EXPECT_EQ(one.lifted_functions, 1u);
  EXPECT_EQ(one.pieces, 41u);  // the body's entry and its 40 return points, not the callee
  for (const auto& fn : one.functions) EXPECT_LE(fn.entry, 8u * 40);
}

// Each piece keeps only what it holds: a cut scan's capacity would keep the rest of the body
// once per return point. The pieces that start functions are the ones the counts take.
TEST(CoverageReport, PiecesHoldOnlyTheirOwnInstructions) {
  const LiftReport r = report(body_with_calls(400), c_lift_options("app", 10000, 0));
  uint64_t held = 0, kept = 0;
  size_t starts = 0;
  for (const auto& fn : r.functions) {
    starts += fn.starts_function ? 1 : 0;
    EXPECT_EQ(fn.blocks.capacity(), fn.blocks.size()) << fn.entry;
    for (const auto& b : fn.blocks) {
      held += b.instructions.capacity();
      kept += b.instructions.size();
      EXPECT_EQ(b.edges.capacity(), b.edges.size()) << b.start;
    }
  }
  EXPECT_EQ(kept, r.instructions_lifted);
  EXPECT_EQ(held, kept);
  EXPECT_EQ(starts, r.lifted_functions);
  EXPECT_EQ(r.lifted_functions, 2u);
}

// A cut block names the piece it falls into, and its C goes on there through the dispatcher.
TEST(CoverageReport, CutBlocksFallIntoTheNextPiece) {
  Text t(0x40);
  t.put(0x00, add_imm(0, 0, 1));
  t.put(0x04, add_imm(0, 0, 2));
  t.put(0x08, bcond(0x08, 0x04, 1));  // 0x04, a branch target, starts a piece of its own
  t.put(0x0C, kRet);
  const LiftReport r = report(t, {.function_limit = 100, .trim_at_candidates = true});
  ASSERT_GE(r.functions.size(), 2u);
  const ScannedFunction& first = r.functions[0];
  ASSERT_EQ(first.entry, 0u);
  ASSERT_EQ(first.blocks.size(), 1u);
  const ScannedBlock& block = first.blocks[0];
  EXPECT_EQ(block.instructions.size(), 1u);
  EXPECT_FALSE(block.terminated);
  EXPECT_EQ(block.edges, (std::vector<Edge>{{0x04, EdgeKind::FallThrough}}));
  const auto c = emit_c_module("app", std::span(&first, 1));
  ASSERT_TRUE(c);
  EXPECT_NE(c->find("cpu->pc = 0x4ULL; return 1;"), std::string::npos) << *c;
  EXPECT_EQ(c->find("block ended before a terminator"), std::string::npos) << *c;
}

// What cannot be lifted shows in the figures rather than failing the report.
TEST(CoverageReport, LimitationsShowInTheFigures) {
  Text t(0x400);
  t.put(0x000, bl(0x000, 0x100));
  t.put(0x004, bl(0x004, 0x200));
  t.put(0x008, bl(0x008, 0x300));
  t.put(0x00C, b(0x00C, 0x10000));  // a branch out of the text: the edge stays, nothing is scanned there
  // Garbage words inside a function.
  t.put(0x100, kGarbage);
  t.put(0x104, kGarbage);
  t.put(0x108, kRet);
  // A table load and add without a range check: the bound cannot be proven.
  const uint32_t seq[] = {adr(0x200, 11, 0x380), ldr_index(1, 10, 11, 1), adr(0x208, 9, 0x300),
                          add_ext(8, 9, 10, 4, 2), br(8)};
  for (size_t i = 0; i < std::size(seq); ++i) t.put(0x200 + 4 * i, seq[i]);
  // The last function runs off the end of the text.
  t.fill(0x300, 0x400, kNop);

  const auto r = report(t, {.function_limit = 100});
  EXPECT_EQ(r.unsupported_words, 2u);
  EXPECT_EQ(r.unsupported_in_lifted, 2u);
  EXPECT_EQ(r.unresolved_edges, 1u);
  EXPECT_EQ(r.incomplete_indirect, 1u);
  EXPECT_EQ(r.incomplete_unterminated, 1u);
  EXPECT_EQ(r.incomplete_budget, 0u);
  EXPECT_EQ(r.jump_tables, 0u);
  ASSERT_EQ(r.limitations.size(), 4u);
  EXPECT_EQ(r.limitations[0], "indirect branches without a recognisable table remain unresolved and return to the dispatcher");
  EXPECT_EQ(r.functions[0].entry, 0u);
  EXPECT_EQ(r.functions[0].blocks[0].edges.front(), (Edge{0x10000, EdgeKind::Branch}));
}

TEST(LiftReportJson, KeysInOrderReadBackByPython) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  Text t(400);
  t.fill(0, 288, kNop);
  t.put(284, kRet);
  t.fill(288, 320, kGarbage);
  LiftOptions options{.name = "app \"main\"\n", .instruction_limit = 4096};
  const LiftReport r = report(t, options);
  const auto text = lift_report_json(r);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("{\n  \"module\": \"app \\\"main\\\"\\n\",\n  \"text_bytes\": 400,\n")) << *text;
  EXPECT_NE(text->find("\n  \"decode_coverage\": 0.9,\n"), std::string::npos);
  EXPECT_NE(text->find("\n  \"limitations\": [\n    \"indirect"), std::string::npos);
  EXPECT_EQ(text->find("functions\""), text->find("lifted_functions\"") + 7);  // no `functions` key

  qv::test::TempDir dir;
  qv::test::write_file(dir / "report.json", *text);
  const std::string script =
      "import json,sys\n"
      "d=json.load(open(sys.argv[1]), object_pairs_hook=lambda p: p)\n"
      "for k,v in d:\n"
      "  t=type(v).__name__\n"
      "  print(k, t, len(v) if t=='list' else v)\n";
  qv::test::write_file(dir / "read.py", script);
  FILE* pipe = popen(fmt::format("python3 {} {}", (dir / "read.py").string(), (dir / "report.json").string()).c_str(), "r");
  ASSERT_TRUE(pipe);
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ASSERT_EQ(pclose(pipe), 0);
  const std::string want = fmt::format(
      "module str app \"main\"\n\n"
      "text_bytes int 400\ntext_words int 100\npadding_words int 20\ndecodable_words int 72\n"
      "unsupported_words int 8\ndecode_coverage float 0.9\ncandidate_starts int {}\nlifted_functions int {}\n"
      "complete_functions int {}\npure_leaf_functions int {}\nblocks_lifted int {}\ninstructions_lifted int {}\n"
      "unsupported_in_lifted int {}\njump_tables int 0\njump_table_targets int 0\nunresolved_edges int 0\n"
      "incomplete_budget int 0\nincomplete_unterminated int {}\nincomplete_indirect int 0\nlimitations list 4\n",
      r.candidate_starts, r.lifted_functions, r.complete_functions, r.pure_leaf_functions, r.blocks_lifted,
      r.instructions_lifted, r.unsupported_in_lifted, r.incomplete_unterminated);
  EXPECT_EQ(out, want);
  EXPECT_EQ(r.lifted_functions, 1u);
  EXPECT_EQ(r.instructions_lifted, 72u);
}

TEST(LiftReportJson, WholeCoverageKeepsAFraction) {
  LiftReport r;
  r.decode_coverage = 1.0;
  const auto text = lift_report_json(r);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"decode_coverage\": 1.0,"), std::string::npos);
  EXPECT_NE(text->find("\"limitations\": []"), std::string::npos);
}

}  // namespace
