// Discovery over real compiler output: what gcc and clang know about their own code (function
// symbols, jump tables and their targets, every BR) against what the scan infers without it.

#include <algorithm>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "compiled_program.h"
#include "qv-lift/coverage.h"
#include "qv-lift/scan.h"

namespace {

using namespace qv::lift;
using qv::lift::testing::CompiledProgram;
using qv::lift::testing::Compiler;

const char* const kPrograms[] = {"switches", "calls", "tables", "bounds", "faraway", "looped"};

std::vector<CompiledProgram> programs() {
  std::vector<CompiledProgram> out;
  for (const char* name : kPrograms) {
    for (Compiler c : {Compiler::Gcc, Compiler::Clang}) {
      auto p = qv::lift::testing::compiled_program(name, c);
      EXPECT_TRUE(p) << name << ": " << p.error().text();
      if (p) out.push_back(std::move(*p));
    }
  }
  return out;
}

std::vector<uint64_t> entry_set(const CompiledProgram& p) { return function_entry_set(p.text); }

struct Scanned {
  std::string name;
  ScannedFunction fn;
};

std::vector<Scanned> scan_symbols(const CompiledProgram& p, const std::vector<uint64_t>& entries) {
  std::vector<Scanned> out;
  const auto segments = p.segments();
  for (const auto& [name, offset] : p.functions) {
    auto fn = scan_module(p.text, segments, offset, 4096, entries);
    EXPECT_TRUE(fn) << p.name << " " << name;
    if (fn) out.push_back({name, std::move(*fn)});
  }
  return out;
}

class ScanPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qv::lift::testing::tools_available()) GTEST_SKIP() << "the AArch64 cross compilers are not installed";
  }
};

TEST_F(ScanPrograms, EverySymbolTableFunctionIsACandidateStart) {
  for (const CompiledProgram& p : programs()) {
    SCOPED_TRACE(p.name);
    ASSERT_TRUE(p.functions.contains("entry"));
    ASSERT_GE(p.functions.size(), 5u);
    const auto candidates = collect_candidate_starts(p.text, p.segments(), p.functions.at("entry"), 1 << 20);
    EXPECT_TRUE(std::is_sorted(candidates.begin(), candidates.end()));
    EXPECT_EQ(std::adjacent_find(candidates.begin(), candidates.end()), candidates.end());
    for (const auto& [name, offset] : p.functions)
      EXPECT_TRUE(std::binary_search(candidates.begin(), candidates.end(), offset)) << name << " at " << offset;
  }
}

TEST_F(ScanPrograms, EveryCompilerJumpTableIsRecoveredWithAllItsTargets) {
  size_t tables_seen = 0;
  for (const CompiledProgram& p : programs()) {
    SCOPED_TRACE(p.name);
    std::map<uint64_t, std::set<uint64_t>> found;  // table address -> targets
    std::set<uint64_t> table_brs, unresolved_brs;
    // Shrink-wrapped code puts the table behind a frame setup that is a prologue start of its
    // own, so the entries are scanned as well as the symbols.
    const auto entries = entry_set(p);
    auto scans = scan_symbols(p, entries);
    for (uint64_t e : entries) scans.push_back({"entry", *scan_module(p.text, p.segments(), e, 4096, entries)});
    for (const Scanned& s : scans) {
      for (const ScannedBlock& b : s.fn.blocks) {
        const uint64_t last = b.instructions.back().address;
        if (b.jump_table) {
          const auto& jt = *b.jump_table;
          found[jt.table] = {jt.targets.begin(), jt.targets.end()};
          table_brs.insert(last);
          EXPECT_TRUE(b.instructions.back().instruction.kind == Kind::Br);
          EXPECT_TRUE(read_word(p.text, jt.default_target)) << s.name;
        }
        for (const Edge& e : b.edges)
          if (e.kind == EdgeKind::Unresolved) unresolved_brs.insert(last);
      }
    }
    for (const auto& t : p.tables) {
      ASSERT_TRUE(found.contains(t.table)) << "table at " << t.table << " not recovered";
      EXPECT_EQ(found[t.table], t.targets) << "table at " << t.table;
    }
    EXPECT_EQ(found.size(), p.tables.size());
    tables_seen += p.tables.size();

    // Every BR reached is a BR of the text and either a recovered table or an unresolved edge,
    // never both. (BRs reached only through a computed goto are not scanned at all.)
    std::set<uint64_t> all = table_brs;
    all.insert(unresolved_brs.begin(), unresolved_brs.end());
    EXPECT_TRUE(std::includes(p.br_addresses.begin(), p.br_addresses.end(), all.begin(), all.end()));
    EXPECT_EQ(table_brs.size(), p.tables.size());
    for (uint64_t br : table_brs) EXPECT_FALSE(unresolved_brs.contains(br)) << br;
  }
  EXPECT_GE(tables_seen, 8u);  // the programs really exercise tables under both compilers
}

bool ends_block(Kind k) {
  return k == Kind::B || k == Kind::BCond || k == Kind::Cbz || k == Kind::Tbz || k == Kind::Br ||
         k == Kind::Blr || k == Kind::Ret;
}

TEST_F(ScanPrograms, BlocksAndEdgesAreConsistent) {
  for (const CompiledProgram& p : programs()) {
    SCOPED_TRACE(p.name);
    const auto entries = entry_set(p);
    for (const Scanned& s : scan_symbols(p, entries)) {
      SCOPED_TRACE(s.name);
      const ScannedFunction& fn = s.fn;
      ASSERT_FALSE(fn.blocks.empty());
      EXPECT_EQ(fn.blocks.front().start <= fn.entry, true);
      EXPECT_TRUE(fn.has_block(fn.entry));
      EXPECT_FALSE(fn.budget_exhausted);
      uint64_t unterminated = 0, unresolved = 0, tables = 0, targets = 0;
      for (size_t i = 0; i < fn.blocks.size(); ++i) {
        const ScannedBlock& b = fn.blocks[i];
        if (i > 0) {
          EXPECT_LT(fn.blocks[i - 1].start, b.start);
        }
        ASSERT_FALSE(b.instructions.empty());
        for (size_t j = 0; j < b.instructions.size(); ++j) {
          EXPECT_EQ(b.instructions[j].address, b.start + 4 * j);
          EXPECT_EQ(b.instructions[j].word, *read_word(p.text, b.instructions[j].address));
          if (j + 1 < b.instructions.size()) {
            EXPECT_FALSE(ends_block(b.instructions[j].instruction.kind));
          }
        }
        EXPECT_EQ(b.terminated, ends_block(b.instructions.back().instruction.kind));
        if (!b.terminated) ++unterminated;
        if (b.jump_table) {
          ++tables;
          targets += b.jump_table->targets.size();
        }
        for (const Edge& e : b.edges) {
          if (e.kind == EdgeKind::Unresolved) ++unresolved;
          if (e.kind != EdgeKind::Branch && e.kind != EdgeKind::FallThrough) continue;
          ASSERT_TRUE(e.target);
          // Inside the function, or a tail call to another function's entry.
          const bool entry = std::binary_search(entries.begin(), entries.end(), *e.target);
          EXPECT_TRUE(fn.has_block(*e.target) || entry) << "edge to " << *e.target << " from block " << b.start;
        }
      }
      EXPECT_EQ(fn.unterminated, unterminated);
      EXPECT_EQ(fn.unresolved, unresolved);
      EXPECT_EQ(fn.jump_tables, tables);
      EXPECT_EQ(fn.jump_table_targets, targets);
      EXPECT_EQ(fn.complete, unresolved == 0 && unterminated == 0);
    }
  }
}

// What the programs were written to show: tail calls leave the function, the indirect tail call
// stays unresolved, the call that never returns runs on into the following code.
TEST_F(ScanPrograms, CallShapesOfTheCallsProgram) {
  for (Compiler c : {Compiler::Gcc, Compiler::Clang}) {
    auto p = qv::lift::testing::compiled_program("calls", c);
    ASSERT_TRUE(p) << p.error().text();
    SCOPED_TRACE(p->name);
    const auto entries = entry_set(*p);
    std::map<std::string, ScannedFunction> fns;
    for (Scanned& s : scan_symbols(*p, entries)) fns.emplace(s.name, std::move(s.fn));

    EXPECT_TRUE(fns.at("add3").complete);
    EXPECT_FALSE(fns.at("add3").has_calls);
    EXPECT_FALSE(fns.at("add3").touches_memory);
    EXPECT_TRUE(fns.at("local_buffer").touches_memory);
    EXPECT_EQ(fns.at("dispatch").unresolved, 1u);
    EXPECT_FALSE(fns.at("dispatch").complete);
    EXPECT_EQ(fns.at("apply").indirect_calls, 1u);
    EXPECT_GE(fns.at("threaded").unresolved, 1u);  // the computed goto's index has no bound
    EXPECT_FALSE(fns.at("threaded").complete);
    EXPECT_EQ(fns.at("threaded").jump_tables, 0u);
    EXPECT_TRUE(fns.at("apply").has_calls);

    // forward ends in a B to add3: a Branch edge to another entry, not a block of forward.
    bool tail_call = false;
    for (const auto& b : fns.at("forward").blocks)
      for (const Edge& e : b.edges)
        if (e.kind == EdgeKind::Branch && e.target == p->functions.at("add3")) tail_call = true;
    EXPECT_TRUE(tail_call);
    EXPECT_FALSE(fns.at("forward").has_block(p->functions.at("add3")));

    // A BL does not end a block, so the call to fatal, which never returns, runs on into the
    // code after it (the frame-setup path of checked is a prologue start of its own).
    bool runs_on = false;
    for (uint64_t start : find_prologue_starts(p->text, 1 << 18)) {
      const auto fn = scan_module(p->text, p->segments(), start, 4096, entries);
      for (const auto& b : fn->blocks)
        for (size_t j = 0; j + 1 < b.instructions.size(); ++j)
          if (b.instructions[j].instruction.kind == Kind::Bl &&
              b.instructions[j].instruction.target == p->functions.at("fatal"))
            runs_on = true;
    }
    EXPECT_TRUE(runs_on);
  }
}

// clang's table behind an unreachable default has no bound: the nearest CMP of the index lies in
// the function in front, past the function's entry and past a write of the index register. Read
// with that bound it gives three of the seven targets; the table must stay unresolved instead.
TEST_F(ScanPrograms, ATableWithoutItsOwnRangeCheckStaysUnresolved) {
  auto p = qv::lift::testing::compiled_program("unbounded", Compiler::Clang);
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_EQ(p->tables.size(), 1u);  // the compiler did emit the table
  const auto entries = entry_set(*p);
  const auto fn = scan_module(p->text, p->segments(), p->functions.at("unbounded"), 4096, entries);
  ASSERT_TRUE(fn);
  EXPECT_EQ(fn->jump_tables, 0u);
  EXPECT_EQ(fn->unresolved, 1u);
  for (uint64_t br : p->br_addresses) EXPECT_TRUE(jump_targets_at(p->text, p->segments(), br).empty()) << br;
}

}  // namespace
