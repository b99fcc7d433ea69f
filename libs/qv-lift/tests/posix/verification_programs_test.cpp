// The verification pair over real compiler output: every function of the discovery test
// programs, lifted into the verification program and compiled natively, prints the same line as
// Interpreter::run_function from verification_start_state.

#include <gtest/gtest.h>

#include <sstream>

#include "c_build.h"
#include "compiled_program.h"
#include "qv-lift/coverage.h"
#include "qv-lift/decoded_text.h"
#include "qv-lift/emit.h"
#include "qv-lift/harness.h"
#include "qv-lift/runtime_header.h"
#include "qv-lift/scan.h"
#include "qv-lift/verification_state.h"

namespace qv::lift {
namespace {

using testing::Compiler;

// The program's lines by function entry; a fault line belongs to the function line before it.
struct HarnessLines {
  std::map<uint64_t, std::string> line;
  std::set<uint64_t> faulted;
};

HarnessLines parse_lines(const std::string& output) {
  HarnessLines out;
  std::istringstream in(output);
  uint64_t last = 0;
  for (std::string l; std::getline(in, l);) {
    if (l.starts_with("guest-memory-faults=")) {
      out.faulted.insert(last);
      continue;
    }
    last = std::stoull(l.substr(5, l.find(' ') - 5), nullptr, 16);  // "fn=0x..."
    out.line[last] = l;
  }
  return out;
}

// The functions of a compiled program by its symbols, or the pieces the pipeline lifts (every
// candidate start, each cut before the next).
enum class Pieces { Symbols, TrimmedCandidates };

std::vector<ScannedFunction> functions_of(const testing::CompiledProgram& p, Pieces pieces) {
  std::vector<ScannedFunction> functions;
  if (pieces == Pieces::TrimmedCandidates)
    return coverage_report(p.text, p.segments(), {.function_limit = 100000, .trim_at_candidates = true}).functions;
  const auto entries = function_entry_set(p.text);
  for (const auto& [symbol, offset] : p.functions)
    if (auto fn = scan_module(p.text, p.segments(), offset, 4096, entries)) functions.push_back(std::move(*fn));
  return functions;
}

TEST(VerificationPrograms, HarnessAndInterpreterPrintTheSameLines) {
  if (!testing::tools_available() || !testing::c_compilers_available()) GTEST_SKIP() << "compilers missing";
  for (Pieces pieces : {Pieces::Symbols, Pieces::TrimmedCandidates}) {
  size_t compared = 0;
  for (const char* name : {"calls", "switches", "tables", "bounds", "faraway", "looped"}) {
    for (Compiler c : {Compiler::Gcc, Compiler::Clang}) {
      auto p = testing::compiled_program(name, c);
      ASSERT_TRUE(p) << p.error().text();
      const std::vector<ScannedFunction> functions = functions_of(*p, pieces);
      const auto program = emit_test_harness("campaign", functions);
      ASSERT_TRUE(program) << program.error().text();
      const auto runs = testing::build_and_run_c(fmt::format("verify-{}", p->name),
                                                 {{"qv_aarch64.h", std::string(runtime_header_text())},
                                                  {"qv_dispatch.h", std::string(dispatch_header_text())},
                                                  {"campaign.c", *program}},
                                                 "campaign.c");
      for (const auto& run : runs) {
        ASSERT_TRUE(run.built) << run.config << run.compile_log;
        ASSERT_EQ(run.status, 0) << run.config << run.output;
        const HarnessLines harness = parse_lines(run.output);
        for (const auto run_of : harness_runs(functions)) {
          const ScannedFunction& fn = run_of.front();
          auto interp = verification_start_state();
          ASSERT_TRUE(interp);
          const auto outcome = interp->run_function(run_view(run_of), 5000);
          const std::string where = fmt::format("{} {} {} function {:#x}", p->name, run.config,
                                                pieces == Pieces::Symbols ? "symbol" : "piece", fn.entry);
          ASSERT_TRUE(harness.line.contains(fn.entry)) << where;
          // At a trap both readings stop on the same instruction: the program reports the
          // supervisor call as done (pc past it) and halts at what it cannot run.
          if (const auto* svc = std::get_if<SupervisorCall>(&outcome)) {
            interp->cpu.pc = svc->pc + 4;
          } else if (std::holds_alternative<Unsupported>(outcome)) {
            interp->execution.halted = true;
          } else if (!std::holds_alternative<LeftText>(outcome)) {
            // A faulting access reads 0 there but ends the step here.
            EXPECT_TRUE(harness.faulted.contains(fn.entry)) << where << ": " << describe(outcome);
            continue;
          }
          EXPECT_FALSE(harness.faulted.contains(fn.entry)) << where;
          EXPECT_EQ(harness.line.at(fn.entry), verification_line(fn.entry, *interp)) << where;
          ++compared;
        }
      }
    }
  }
  EXPECT_GE(compared, 100u);
  }
}

}  // namespace
}  // namespace qv::lift
