// The whole-module report over real compiler output, as the lift task runs it.

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "compiled_program.h"
#include "qv-lift/coverage.h"

namespace {

using namespace qv::lift;
using qv::lift::testing::Compiler;

// Compares the scanner's findings with what the compiler's own symbols and assembly say, for each
// program under both compilers. The first report lets functions run past candidate starts, the
// second cuts them there, and only the second can expect an exact table count.
TEST(CoveragePrograms, EverySymbolAndTableIsInTheReport) {
  if (!qv::lift::testing::tools_available()) GTEST_SKIP() << "the AArch64 cross compilers are not installed";
  for (const char* name : {"switches", "calls", "tables"}) {
    for (Compiler c : {Compiler::Gcc, Compiler::Clang}) {
      auto p = qv::lift::testing::compiled_program(name, c);
      // A failed build ends the whole test, not just this round of the loop.
      ASSERT_TRUE(p) << p.error().text();
      SCOPED_TRACE(p->name);
      const auto segments = p->segments();
      const LiftReport r = coverage_report(p->text, segments,
                                           {.name = "app", .entry_offset = p->functions.at("entry"),
                                            .function_limit = 100000, .instruction_limit = 4096});
      // Both limits are set high enough that no candidate is dropped.
      EXPECT_EQ(r.lifted_functions, r.candidate_starts);
      std::set<uint64_t> entries;
      // Keyed by table offset, so a table reached from several functions appears once, and the set
      // folds together repeated entries that share a target.
      std::map<uint64_t, std::set<uint64_t>> tables;
      for (const ScannedFunction& fn : r.functions) {
        entries.insert(fn.entry);
        for (const ScannedBlock& b : fn.blocks)
          if (b.jump_table) tables[b.jump_table->table] = {b.jump_table->targets.begin(), b.jump_table->targets.end()};
      }
      for (const auto& [fname, offset] : p->functions) EXPECT_TRUE(entries.contains(offset)) << fname;
      std::map<uint64_t, std::set<uint64_t>> want;
      for (const auto& t : p->tables) want[t.table] = t.targets;
      // Equality works both ways: a missed table, an invented one or a single wrong target fails.
      EXPECT_EQ(tables, want);
      // Only a lower bound, because overlapping functions may count the same table again.
      EXPECT_GE(r.jump_tables, want.size());
      EXPECT_GT(r.decode_coverage, 0.95);
      EXPECT_EQ(r.incomplete_budget, 0u);
      // The conversion to std::string makes this compare text; two char pointers would compare
      // addresses.
      if (std::string(name) == "calls") {
        EXPECT_GE(r.unresolved_edges, 1u);  // the indirect tail call
        EXPECT_GE(r.incomplete_indirect, 1u);
      }

      // Cut at the candidates, each BR sits in one piece: its table or open edge counts once.
      const LiftReport trimmed = coverage_report(p->text, segments,
                                                 {.name = "app", .entry_offset = p->functions.at("entry"),
                                                  .function_limit = 100000, .trim_at_candidates = true});
      EXPECT_EQ(trimmed.jump_tables, want.size());
      // The disassembly's BR count is the ceiling, so counting one branch both as a table and as
      // an open edge can push the sum over it.
      EXPECT_LE(trimmed.jump_tables + trimmed.unresolved_edges, p->br_addresses.size());
    }
  }
}

}  // namespace
