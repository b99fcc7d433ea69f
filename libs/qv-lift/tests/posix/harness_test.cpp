// The verification program against the interpreter-side start state and printer: both must
// describe the same machine in the same words.

#include "qv-lift/harness.h"

#include <gtest/gtest.h>

#include <sstream>

#include "libs/qv-lift/tests/posix/c_build.h"
#include "qv-lift/coverage.h"
#include "qv-lift/emit.h"
#include "qv-lift/runtime_header.h"
#include "qv-lift/scan.h"
#include "qv-lift/verification_state.h"

namespace qv::lift {
namespace {

ScannedFunction straight(uint64_t entry, std::vector<uint32_t> words) {
  ScannedFunction fn;
  fn.entry = entry;
  ScannedBlock b;
  b.start = entry;
  for (uint32_t w : words) b.instructions.push_back({decode_a64(w, entry + 4 * b.instructions.size()),
                                                     entry + 4 * b.instructions.size(), w});
  b.terminated = true;
  fn.blocks.push_back(std::move(b));
  fn.complete = true;
  return fn;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The value of " name=" in a report line.
std::string field(const std::string& line, const std::string& name) {
  const auto at = line.find(" " + name + "=");
  if (at == std::string::npos) return "?";
  const auto begin = at + name.size() + 2;
  return line.substr(begin, line.find(' ', begin) - begin);
}

TEST(Harness, ZeroFunctionsPrintNothing) {
  if (!testing::c_compilers_available()) GTEST_SKIP() << "compilers missing";
  const auto program = emit_test_harness("none", {});
  ASSERT_TRUE(program);
  const auto runs = testing::build_and_run_c("harness-none",
                                             {{"qv_aarch64.h", std::string(runtime_header_text())},
                                              {"qv_dispatch.h", std::string(dispatch_header_text())},
                                              {"campaign.c", *program}},
                                             "campaign.c");
  for (const auto& run : runs) {
    ASSERT_TRUE(run.built) << run.config << run.compile_log;
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "") << run.config;
  }
}

TEST(Harness, StartStateFaultsAndTheInterpreterPrinter) {
  if (!testing::c_compilers_available()) GTEST_SKIP() << "compilers missing";
  const std::vector<ScannedFunction> functions = {
      straight(0x1000, {0xd65f03c0}),              // ret
      straight(0x1100, {0xf90003e0, 0xd65f03c0}),  // str x0, [sp]; ret
      straight(0x1200, {0xf8408c21, 0xd65f03c0}),  // ldr x1, [x1, #8]!; ret: the base write-back wins
      straight(0x1300, {0x00000000}),              // halts
      straight(0x1400, {0xd2a003e1, 0xf29fff81, 0xf9400020, 0xd65f03c0}),  // ldr x0, [0x1ffffc]: faults
      straight(0x1500, {0xd65f03c0}),  // after a fault: its own count starts at zero
  };
  const auto program = emit_test_harness("campaign", functions);
  ASSERT_TRUE(program);
  const auto runs = testing::build_and_run_c("harness",
                                             {{"qv_aarch64.h", std::string(runtime_header_text())},
                                              {"qv_dispatch.h", std::string(dispatch_header_text())},
                                              {"campaign.c", *program}},
                                             "campaign.c");
  auto start = verification_start_state();
  ASSERT_TRUE(start);
  EXPECT_EQ(start->cpu.x[29], 0x13a0u);
  start->cpu.pc = 0x13c0;  // where the lone ret leaves
  const std::string expected_ret = verification_line(0x1000, *start);
  for (const auto& run : runs) {
    ASSERT_TRUE(run.built) << run.config << run.compile_log;
    EXPECT_EQ(run.status, 0) << run.output;
    const auto lines = lines_of(run.output);
    ASSERT_EQ(lines.size(), 7u) << run.config << "\n" << run.output;
    EXPECT_EQ(lines[0], expected_ret) << run.config;
    EXPECT_EQ(lines[0].rfind("fn=0x1000 halted=0 pc=13c0 nzcv=0 x0=1000 x1=1020", 0), 0u);
    EXPECT_NE(lines[0].find(" sp=100000 v0=3000:2000 v1=3010:2010"), std::string::npos);
    EXPECT_EQ(field(lines[2], "x1"), "1028");
    EXPECT_EQ(lines[3].rfind("fn=0x1300 halted=1 pc=1300 ", 0), 0u);
    EXPECT_EQ(field(lines[4], "x0"), "0");
    EXPECT_EQ(lines[5], "guest-memory-faults=1") << run.config;  // the faults of 0x1400, by position
    EXPECT_EQ(lines[6].rfind("fn=0x1500 ", 0), 0u) << run.config;
  }
}

// A function cut at its branch targets runs through its pieces to its return and prints one
// line, the interpreter's over the whole function; a function that calls prints one per piece.
TEST(Harness, AFunctionRunsThroughItsPieces) {
  if (!testing::c_compilers_available()) GTEST_SKIP() << "compilers missing";
  const std::vector<uint32_t> words = {0xb4000060,   // cbz x0, 0xc (not taken)
                                       0x91000421,   // add x1, x1, #1
                                       0xb5000041,   // cbnz x1, 0x10 (taken)
                                       0x91000842,   // 0xc: add x2, x2, #2
                                       0x91000c63,   // 0x10: add x3, x3, #3
                                       0xd65f03c0,   // ret
                                       0xa9bf7bfd,   // 0x18: stp x29, x30, [sp, #-16]!
                                       0x94000004,   // bl 0x2c
                                       0xa8c17bfd,   // 0x20: ldp x29, x30, [sp], #16
                                       0x91000400,   // add x0, x0, #1
                                       0xd65f03c0,   // ret
                                       0xd65f03c0};  // 0x2c: ret
  Bytes text;
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) text.push_back(static_cast<uint8_t>(w >> (8 * i)));
  const auto report = coverage_report(text, {}, c_lift_options("pieces", 100, 0));
  std::vector<uint64_t> starts;
  for (const auto& p : report.functions) starts.push_back(p.entry);
  ASSERT_EQ(starts, (std::vector<uint64_t>{0x0, 0xc, 0x10, 0x18, 0x20, 0x2c}));
  const auto runs = harness_runs(report.functions);
  ASSERT_EQ(runs.size(), 4u);  // 0x0 with its pieces; 0x18 and its return point alone; 0x2c
  EXPECT_EQ(runs[0].size(), 3u);

  const auto program = emit_test_harness("pieces", report.functions);
  ASSERT_TRUE(program);
  const auto built = testing::build_and_run_c("harness-pieces",
                                              {{"qv_aarch64.h", std::string(runtime_header_text())},
                                               {"qv_dispatch.h", std::string(dispatch_header_text())},
                                               {"campaign.c", *program}},
                                              "campaign.c");
  std::vector<std::string> expected;
  for (const auto run : runs) {
    auto interp = verification_start_state();
    ASSERT_TRUE(interp);
    EXPECT_TRUE(std::holds_alternative<LeftText>(interp->run_function(run_view(run), 5000)));
    expected.push_back(verification_line(run.front().entry, *interp));
  }
  EXPECT_EQ(field(expected[0], "x1"), "1021");
  EXPECT_EQ(field(expected[0], "x2"), "1040");  // 0xc was jumped over
  EXPECT_EQ(field(expected[0], "x3"), "1063");
  EXPECT_EQ(expected[0].rfind("fn=0x0 halted=0 pc=13c0 ", 0), 0u) << expected[0];
  EXPECT_EQ(expected[1].rfind("fn=0x18 halted=0 pc=2c ", 0), 0u) << expected[1];  // the call ends the run
  EXPECT_EQ(expected[2].rfind("fn=0x20 halted=0 pc=0 ", 0), 0u) << expected[2];
  for (const auto& run : built) {
    ASSERT_TRUE(run.built) << run.config << run.compile_log;
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(lines_of(run.output), expected) << run.config;
  }
}

// A loop that reads through an address outside guest memory until it sees a non-zero word:
// every read faults and gives 0, so without a stop at the first fault it never ends.
TEST(Harness, AFaultingLoopStopsAtItsFirstFault) {
  if (!testing::c_compilers_available()) GTEST_SKIP() << "compilers missing";
  const std::vector<uint32_t> words = {0x928000e0,   // movn x0, #7: x0 = -8
                                       0xf9400001,   // loop: ldr x1, [x0]
                                       0xb4ffffe1,   // cbz x1, loop
                                       0xd65f03c0};  // ret
  Bytes text;
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) text.push_back(static_cast<uint8_t>(w >> (8 * i)));
  const std::vector<uint64_t> entries = {0};
  auto fn = scan_module(text, {}, 0, 4096, entries);
  ASSERT_TRUE(fn);
  const std::vector<ScannedFunction> functions = {*fn, straight(0x1000, {0xd65f03c0})};
  const auto program = emit_test_harness("loop", functions);
  ASSERT_TRUE(program);
  const auto runs = testing::build_and_run_c("harness-fault-loop",
                                             {{"qv_aarch64.h", std::string(runtime_header_text())},
                                              {"qv_dispatch.h", std::string(dispatch_header_text())},
                                              {"campaign.c", *program}},
                                             "campaign.c");
  for (const auto& run : runs) {
    ASSERT_TRUE(run.built) << run.config << run.compile_log;
    EXPECT_EQ(run.status, 0) << run.output;
    const auto lines = lines_of(run.output);
    ASSERT_EQ(lines.size(), 3u) << run.config << "\n" << run.output;
    EXPECT_EQ(lines[0].rfind("fn=0x0 halted=0 pc=4 ", 0), 0u) << lines[0];  // stopped at the loop head
    EXPECT_EQ(field(lines[0], "x0"), "fffffffffffffff8");
    EXPECT_EQ(lines[1], "guest-memory-faults=1") << run.config;
    EXPECT_EQ(lines[2].rfind("fn=0x1000 halted=0 pc=13c0 ", 0), 0u) << run.config;  // the next runs in full
  }
}

// A loop on readable memory that never ends: a caller's budget stops it (the default of 2^60
// would not in any time a test has).
TEST(Harness, ACallersBudgetStopsAnEndlessLoop) {
  if (!testing::c_compilers_available()) GTEST_SKIP() << "compilers missing";
  const std::vector<uint32_t> words = {0xf9400c00,   // loop: ldr x0, [x0, #24]
                                       0xb4ffffe0,   // cbz x0, loop
                                       0xd65f03c0};  // ret
  Bytes text;
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) text.push_back(static_cast<uint8_t>(w >> (8 * i)));
  auto fn = scan_module(text, {}, 0, 4096, std::vector<uint64_t>{0});
  ASSERT_TRUE(fn);
  const auto program = emit_test_harness("endless", std::vector<ScannedFunction>{*fn});
  ASSERT_TRUE(program);
  const auto runs = testing::build_and_run_c("harness-budget",
                                             {{"qv_aarch64.h", std::string(runtime_header_text())},
                                              {"qv_dispatch.h", std::string(dispatch_header_text())},
                                              {"campaign.c", "#define QV_HARNESS_BUDGET 100\n" + *program}},
                                             "campaign.c");
  for (const auto& run : runs) {
    ASSERT_TRUE(run.built) << run.config << run.compile_log;
    EXPECT_EQ(run.status, 0) << run.output;
    const auto lines = lines_of(run.output);
    ASSERT_EQ(lines.size(), 1u) << run.config << "\n" << run.output;
    EXPECT_EQ(lines[0].rfind("fn=0x0 halted=0 pc=0 ", 0), 0u) << lines[0];
    EXPECT_EQ(field(lines[0], "x0"), "0");
  }
}

}  // namespace
}  // namespace qv::lift
