// The runners over DecodedText and FunctionView: where they stop, how the budget counts, the
// trace, and the shared decoded table whose memory follows the scanned text.
#include <cstring>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "libs/qv-lift/tests/a64_words.h"
#include "qv-lift/decoded_text.h"
#include "qv-lift/interpreter.h"
#include "qv-lift/verification_state.h"

namespace qv::lift {
namespace {

namespace a64 = testing::a64;

// One function of one block holding `words` from `entry` on.
ScannedFunction runners_straight(uint64_t entry, std::vector<uint32_t> words) {
  ScannedFunction fn;
  fn.entry = entry;
  ScannedBlock b;
  b.start = entry;
  for (uint32_t w : words) {
    const uint64_t at = entry + 4 * b.instructions.size();
    b.instructions.push_back({decode_a64(w, at), at, w});
  }
  fn.blocks.push_back(std::move(b));
  return fn;
}

Interpreter runners_machine() {
  auto m = Interpreter::create();
  EXPECT_TRUE(m);
  return std::move(*m);
}

TEST(Runners, WhereTheyStop) {
  struct Case {
    const char* name;
    std::vector<uint32_t> words;
    uint64_t budget;
    RunOutcome expected;
    uint64_t steps;
  };
  const uint64_t at = 0x1000;
  const Case cases[] = {
      {"ret leaves for x30", {a64::add_imm(0, 0, 1), a64::kRet}, 10, LeftText{at + 4, 0x13c0}, 2},
      {"budget 1 of two", {a64::kNop, a64::kNop}, 1, BudgetExhausted{at + 4, at, 1}, 1},
      {"budget 1 of one", {a64::kNop}, 1, LeftText{at, at + 4}, 1},
      {"b . spins", {a64::b(at, at)}, 50, BudgetExhausted{at, at, 50}, 50},
      {"budget 0", {a64::kNop}, 0, BudgetExhausted{at, at, 0}, 0},
      {"unaligned target", {a64::movz(1, 0x1001), a64::br(1)}, 10, LeftText{at + 4, 0x1001}, 2},
      {"failing step", {a64::kNop, a64::kGarbage}, 10, Unsupported{at + 4, 0xffffffff}, 2},
      {"svc stops on itself", {a64::kNop, 0xd4000e01}, 10, SupervisorCall{at + 4, 0x70}, 2},
  };
  for (const auto& c : cases) {
    const auto fn = runners_straight(at, c.words);
    for (int runner = 0; runner < 2; ++runner) {
      auto m = runners_machine();
      m.cpu.x[30] = 0x13c0;
      const RunOutcome got = runner == 0 ? m.run_text(DecodedText::build(fn), c.budget)
                                         : m.run_function(FunctionView::of(fn), c.budget);
      EXPECT_EQ(got, c.expected) << c.name << ": " << describe(got);
      EXPECT_EQ(m.execution.steps, c.steps) << c.name;
    }
  }
}

TEST(Runners, EveryBudgetStopsWhereSteppingDoes) {
  // A loop over handled and generic kinds (clz), an indexed load and store, across a page end
  // (two runs): run_text checks its budget once per segment, so a budget that ends anywhere,
  // at a jump, inside a segment or on the run's last op, must stop exactly where stepping does.
  const uint64_t at = DecodedCode::kPageBytes - 12;
  const uint64_t loop = at + 4;
  const std::vector<uint32_t> words = {
      a64::movz(1, 5),                           // at
      a64::add_imm(0, 0, 1),                     // loop:
      0xDAC01002,                                // clz x2, x0
      0xCA000C63,                                // eor x3, x3, x0, lsl #3
      a64::ldr_index(8, 4, 5, 1),                // ldr x4, [x5, w1, uxtw]
      0xF8217804,                                // str x4, [x0, x1, lsl #3]
      0xF1000421,                                // subs x1, x1, #1
      a64::bcond(at + 28, loop, 1),              // b.ne loop
      a64::kRet,
  };
  const auto fn = runners_straight(at, words);
  const auto text = DecodedText::build(fn);
  ASSERT_EQ(text.runs().size(), 2u);
  for (uint64_t budget = 0; budget <= 40; ++budget) {
    Interpreter a = runners_machine(), b = runners_machine();
    a.cpu.x[0] = 0x8000, a.cpu.x[5] = 0x9000, a.cpu.x[30] = 0x13c0;
    b.cpu = a.cpu;
    const RunOutcome by_text = a.run_text(text, budget);
    const RunOutcome by_steps = b.run_function(FunctionView::of(fn), budget);
    SCOPED_TRACE(fmt::format("budget {}", budget));
    EXPECT_EQ(by_text, by_steps) << describe(by_text) << " / " << describe(by_steps);
    EXPECT_EQ(a.execution.steps, b.execution.steps);
    EXPECT_EQ(a.cpu.pc, b.cpu.pc);
    EXPECT_EQ(a.cpu.x, b.cpu.x);
    EXPECT_EQ(a.cpu.nzcv, b.cpu.nzcv);
    EXPECT_EQ(0, std::memcmp(a.machine.memory.data(), b.machine.memory.data(), a.machine.memory.size()));
  }
}

TEST(Runners, AnEntryOutsideTheTextRunsNothing) {
  const auto fn = runners_straight(0x1000, {a64::kNop, a64::kRet});
  const auto text = DecodedText::build(fn);
  for (uint64_t entry : {uint64_t{0x2000}, uint64_t{0x1002}, uint64_t{0xffc}}) {
    auto m = runners_machine();
    const auto r = m.run_text(text.with_entry(entry), 10);
    EXPECT_EQ(r, RunOutcome(LeftText{entry, entry}));
    EXPECT_EQ(m.execution.steps, 0u);
  }
  // A hole between two functions of one scan is outside too.
  const std::vector<ScannedFunction> scan = {runners_straight(0x1000, {a64::b(0x1000, 0x1008)}), runners_straight(0x100c, {a64::kRet})};
  auto m = runners_machine();
  const auto r = m.run_text(DecodedText::build(scan, 0x1000), 10);
  EXPECT_EQ(r, RunOutcome(LeftText{0x1000, 0x1008}));
}

TEST(Runners, AFunctionEndsAtEveryCallAsItsLiftedCDoes) {
  // bl to its own entry: run_function stops there, run_text (the run driver's) goes on.
  const auto fn = runners_straight(0x1000, {a64::kNop, a64::bl(0x1004, 0x1000)});
  auto m = runners_machine();
  auto r = m.run_function(FunctionView::of(fn), 10);
  EXPECT_EQ(r, RunOutcome(LeftText{0x1004, 0x1000}));
  EXPECT_EQ(m.cpu.x[30], 0x1008u);
  auto t = runners_machine();
  EXPECT_EQ(t.run_text(DecodedText::build(fn), 10), RunOutcome(BudgetExhausted{0x1000, 0x1000, 10}));
}

TEST(Runners, TraceHoldsRegistersAfterEachStepUpToItsLimit) {
  const auto fn = runners_straight(0x1000, {a64::movz(0, 1), a64::movz(0, 2), a64::movz(0, 3), a64::kRet});
  auto m = runners_machine();
  m.execution.trace.emplace();
  m.execution.trace_limit = 2;
  ASSERT_TRUE(std::holds_alternative<LeftText>(m.run_text(DecodedText::build(fn), 10)));
  ASSERT_EQ(m.execution.trace->size(), 2u);
  EXPECT_EQ((*m.execution.trace)[0].pc, 0x1000u);
  EXPECT_EQ((*m.execution.trace)[0].x[0], 1u);
  EXPECT_EQ((*m.execution.trace)[1].pc, 0x1004u);
  EXPECT_EQ((*m.execution.trace)[1].x[0], 2u);
}

TEST(Runners, DecodedTableFollowsTheScannedTextNotItsSpan) {
  // Two small functions 64 MiB apart: a dense table would hold 16 M slots.
  auto code = std::make_shared<DecodedCode>();
  const auto low = DecodedText::build(runners_straight(0x1000, {a64::bl(0x1000, 0x4000000), a64::kRet}), code);
  const auto high = DecodedText::build(runners_straight(0x4000000, {a64::movz(0, 7), a64::kRet}), code);
  EXPECT_EQ(code->page_count(), 2u);
  EXPECT_LE(code->bytes(), 2 * sizeof(DecodedCode::Page));

  // The call leaves the first text; the run driver goes on in the second.
  auto m = runners_machine();
  auto r = m.run_text(low, 10);
  EXPECT_EQ(r, RunOutcome(LeftText{0x1000, 0x4000000}));
  r = m.run_text(high.with_entry(0x4000000), 10);
  EXPECT_EQ(r, RunOutcome(LeftText{0x4000004, 0x1004}));
  EXPECT_EQ(m.cpu.x[0], 7u);
}

TEST(Runners, RunsCrossPageEnds) {
  // A straight line over a page end and a loop back across it; the page ends before the compare,
  // then between the compare and its B.NE, which must not run as one op with it.
  for (const uint64_t at : {DecodedCode::kPageBytes - 8, DecodedCode::kPageBytes - 12}) {
    const auto fn = runners_straight(at, {a64::movz(0, 0), a64::add_imm(0, 0, 1), a64::cmp_w(0, 5),
                                  a64::bcond(at + 12, at + 4, a64::kNe), a64::kRet});
    const auto text = DecodedText::build(fn);
    EXPECT_EQ(text.runs().size(), 2u);
    auto m = runners_machine();
    m.cpu.x[30] = 0x13c0;
    const auto r = m.run_text(text, 100);
    EXPECT_EQ(r, RunOutcome(LeftText{at + 16, 0x13c0})) << at;
    EXPECT_EQ(m.cpu.x[0], 5u);
    EXPECT_EQ(m.execution.steps, 1 + 5 * 3 + 1u);
  }
}

TEST(Runners, VerificationStartState) {
  auto m = verification_start_state();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cpu.x[29], 0x13a0u);
  EXPECT_EQ(m->cpu.v[1], (VReg{0x2010, 0x3010}));
  EXPECT_EQ(m->cpu.sp, 0x100000u);
  EXPECT_EQ(m->machine.memory.size(), 2097152u);
  // The verification program reads the system counter as 0, and so does this machine.
  const auto fn = runners_straight(0x1000, {0xd53be040, a64::kRet});  // mrs x0, cntvct_el0
  ASSERT_TRUE(std::holds_alternative<LeftText>(m->run_function(FunctionView::of(fn), 10)));
  EXPECT_EQ(m->cpu.x[0], 0u);
}

}  // namespace
}  // namespace qv::lift

namespace qv::lift {
namespace {

// run_text's pre-decoded handlers against `step` (the one `execute` every kind shares): the same
// registers, flags, outcome and written bytes for one instruction from the same state. With the
// journal off, stores take the loop's fast path, and the outcome (a fault) is what is compared.
void expect_run_text_agrees_with_step(uint32_t word, std::mt19937_64& rng, bool journal = true) {
  constexpr uint64_t at = 0x1000;
  const auto text = DecodedText::build(runners_straight(at, {word}));
  Interpreter a = runners_machine(), b = runners_machine();
  for (unsigned r = 0; r < 31; ++r) a.cpu.x[r] = r % 2 ? rng() : rng() % 0x100000;
  for (auto& v : a.cpu.v) v = {rng(), rng()};
  a.cpu.sp = 0x100000 + (rng() % 64) * 16;
  a.cpu.nzcv = static_cast<uint32_t>(rng() % 16);
  a.cpu.fpcr = (rng() % 16) << 22;  // RMode, FZ, DN
  a.cpu.pc = at;
  b.cpu = a.cpu;
  if (journal) {
    a.machine.journal.emplace();
    b.machine.journal.emplace();
  }
  const RunOutcome by_run = a.run_text(text, 1);
  const RunOutcome by_step = b.step(decode_a64(word, at));
  SCOPED_TRACE(fmt::format("word {:#010x}", word));
  if (!std::holds_alternative<BudgetExhausted>(by_run)) {
    EXPECT_EQ(by_run, by_step);
  }
  EXPECT_EQ(a.cpu.x, b.cpu.x);
  EXPECT_EQ(a.cpu.v, b.cpu.v);
  EXPECT_EQ(a.cpu.sp, b.cpu.sp);
  EXPECT_EQ(a.cpu.nzcv, b.cpu.nzcv);
  EXPECT_EQ(a.cpu.pc, b.cpu.pc);
  EXPECT_EQ(a.execution.steps, b.execution.steps);
  if (!journal) return;
  ASSERT_EQ(a.machine.journal->size(), b.machine.journal->size());
  for (size_t k = 0; k < a.machine.journal->size(); ++k) {
    const uint64_t address = (*a.machine.journal)[k].address;
    EXPECT_EQ(address, (*b.machine.journal)[k].address);
    EXPECT_EQ(a.machine.memory.data()[address], b.machine.memory.data()[address]);
  }
}

TEST(Runners, PreDecodedHandlersAgreeWithStepOnRandomWords) {
  std::mt19937_64 rng(0x5eed);
  for (int n = 0; n < 60000; ++n) {
    expect_run_text_agrees_with_step(static_cast<uint32_t>(rng()), rng);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(Runners, PreDecodedVectorHandlersAgreeWithStep) {
  // Vector ADD, SUB, AND, BIC, ORR, ORN, EOR (size and Q random) and USHR, SHL (every lane size).
  static constexpr uint32_t kThree[] = {0x0E208400, 0x2E208400, 0x0E201C00, 0x0E601C00,
                                        0x0EA01C00, 0x0EE01C00, 0x2E201C00};
  std::mt19937_64 rng(0x51d);
  const auto regs = [&] { return static_cast<uint32_t>(rng() % 32) << 16 | static_cast<uint32_t>(rng() % 32) << 5 | static_cast<uint32_t>(rng() % 32); };
  for (int n = 0; n < 4000; ++n) {
    const uint32_t q = static_cast<uint32_t>(rng() % 2) << 30;
    const uint32_t base = kThree[rng() % std::size(kThree)];
    const bool arith = (base & 0x8400) == 0x8400;
    const uint32_t size = arith ? static_cast<uint32_t>(rng() % 4) << 22 : 0;
    expect_run_text_agrees_with_step(base | q | size | regs(), rng);
    const unsigned lane_bits = 8u << (rng() % 4);
    const unsigned shift = static_cast<unsigned>(rng() % lane_bits);
    const uint32_t rd_rn = regs() & 0x3FF;
    const uint32_t q_shift = lane_bits == 64 ? 1u << 30 : q;
    expect_run_text_agrees_with_step(0x2F000400 | q_shift | (2 * lane_bits - (shift + 1)) << 16 | rd_rn, rng);
    expect_run_text_agrees_with_step(0x0F005400 | q_shift | (lane_bits + shift) << 16 | rd_rn, rng);
    // Floating-point FMLA, FMAXNM, FADD, FMUL, FMINNM and FMLS on singles or doubles, and a
    // pairwise FADDP, which run from their packed records.
    static constexpr uint32_t kFp[] = {0x0E20CC00, 0x0E20C400, 0x0E20D400, 0x2E20DC00, 0x0EA0C400, 0x0EA0CC00, 0x2E20D400};
    const uint32_t fp_size = static_cast<uint32_t>(rng() % 2) << 22;
    expect_run_text_agrees_with_step(kFp[rng() % std::size(kFp)] | (fp_size ? 1u << 30 : q) | fp_size | regs(), rng);
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace qv::lift

namespace qv::lift {
namespace {

TEST(Runners, PreDecodedMemoryAndRegisterFormsAgreeWithStep) {
  // The forms with handlers of their own, every register including 31 (sp as a base, the zero
  // register as data) and the base itself as data: loads and stores with pre- and post-index
  // writeback, register offsets by X, UXTW and SXTW (scaled or not), pairs, ADD/SUB immediate on
  // sp, and the register-to-register arithmetic and logical forms. Odd registers hold addresses
  // outside guest memory, so the fault of each form is compared too, every other word with the
  // journal off.
  struct Form {
    const char* name;
    uint32_t base;
    unsigned fields;  // 1 rt/rd, 2 rn, 4 rm (rt2 with 16), 8 imm9, 16 imm7, 32 imm12 and shift, 64 size, 128 S
  };
  static constexpr Form kForms[] = {
      {"str post-index", 0x38000400, 1 | 2 | 8 | 64},
      {"str pre-index", 0x38000C00, 1 | 2 | 8 | 64},
      {"ldr post-index", 0x38400400, 1 | 2 | 8 | 64},
      {"ldr pre-index", 0x38400C00, 1 | 2 | 8 | 64},
      {"ldr [xn, xm]", 0x38606800, 1 | 2 | 4 | 64 | 128},
      {"ldr [xn, wm, uxtw]", 0x38604800, 1 | 2 | 4 | 64 | 128},
      {"ldr [xn, wm, sxtw]", 0x3860C800, 1 | 2 | 4 | 64 | 128},
      {"str [xn, xm]", 0x38206800, 1 | 2 | 4 | 64 | 128},
      {"str [xn, wm, uxtw]", 0x38204800, 1 | 2 | 4 | 64 | 128},
      {"str [xn, wm, sxtw]", 0x3820C800, 1 | 2 | 4 | 64 | 128},
      {"stp x pre-index", 0xA9800000, 1 | 2 | 4 | 16},
      {"ldp w post-index", 0x28C00000, 1 | 2 | 4 | 16},
      {"add x imm", 0x91000000, 1 | 2 | 32},
      {"sub w imm", 0x51000000, 1 | 2 | 32},
      {"subs x imm", 0xF1000000, 1 | 2 | 32},
      {"add w", 0x0B000000, 1 | 2 | 4},
      {"sub x", 0xCB000000, 1 | 2 | 4},
      {"adds w", 0x2B000000, 1 | 2 | 4},
      {"subs x", 0xEB000000, 1 | 2 | 4},
      {"and x", 0x8A000000, 1 | 2 | 4},
      {"orr w", 0x2A000000, 1 | 2 | 4},
      {"eor x", 0xCA000000, 1 | 2 | 4},
  };
  std::mt19937_64 rng(0xb45e);
  const auto pick = [&](unsigned bits) { return static_cast<uint32_t>(rng() % (1u << bits)); };
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    for (int n = 0; n < 200; ++n) {
      uint32_t word = form.base;
      if (form.fields & 1) word |= pick(5);
      if (form.fields & 2) word |= pick(5) << 5;
      if (form.fields & 4) word |= (form.fields & 16 ? pick(5) << 10 : pick(5) << 16);
      if (form.fields & 8) word |= pick(9) << 12;
      if (form.fields & 16) word |= pick(7) << 15;
      if (form.fields & 32) word |= pick(12) << 10 | pick(1) << 22;
      if (form.fields & 64) word |= pick(2) << 30;
      if (form.fields & 128) word |= pick(1) << 12;
      expect_run_text_agrees_with_step(word, rng, n % 2 == 0);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(Runners, AccessesNearTheEndOfMemoryFaultOnlyPastIt) {
  // The loop's fast path trusts accesses that start 16 bytes or more before the end; the last
  // bytes take the exact check, with the journal on and off: ldrb, ldrh, ldr w, ldr x, the same
  // stores, and ldr w and str x by register offset (x2 = 0).
  static constexpr uint32_t kWords[] = {0x39400020, 0x79400020, 0xB9400020, 0xF9400020, 0x39000020,
                                        0x79000020, 0xB9000020, 0xF9000020, 0xB8626820, 0xF8226820};
  for (const uint32_t word : kWords) {
    for (uint64_t back = 0; back <= 20; ++back) {
      for (const bool journal : {false, true}) {
        const auto text = DecodedText::build(runners_straight(0x1000, {word}));
        Interpreter a = runners_machine(), b = runners_machine();
        a.cpu.x[0] = 0x1122334455667788;
        a.cpu.x[1] = a.machine.memory.size() - back;
        a.cpu.pc = 0x1000;
        b.cpu = a.cpu;
        if (journal) a.machine.journal.emplace(), b.machine.journal.emplace();
        const RunOutcome by_run = a.run_text(text, 1);
        const RunOutcome by_step = b.step(decode_a64(word, 0x1000));
        SCOPED_TRACE(fmt::format("word {:#010x}, {} bytes before the end, journal {}", word, back, journal));
        EXPECT_EQ(by_run, by_step) << describe(by_run) << " / " << describe(by_step);
        EXPECT_EQ(a.cpu.x, b.cpu.x);
        EXPECT_EQ(0, std::memcmp(a.machine.memory.data() + a.machine.memory.size() - 32,
                                 b.machine.memory.data() + b.machine.memory.size() - 32, 32));
        if (journal) {
          EXPECT_EQ(a.machine.journal->size(), b.machine.journal->size());
        }
      }
    }
  }
}

TEST(Runners, BranchesWithinAndAcrossRunsStopWhereSteppingDoes) {
  // Direct branches reach their target by distance when it lies in the running stretch and by
  // address when it does not: TBZ and B forward into the next page's run, B.EQ forward within a
  // run behind an op that does not set the flags, CBZ back across the page end. Every budget
  // must stop exactly where stepping does.
  const uint64_t at = DecodedCode::kPageBytes - 16;
  const auto tbz = [](uint64_t from, uint64_t to, uint32_t rt, uint32_t bit) {
    return 0x36000000 | (bit >> 5) << 31 | (bit & 31) << 19 | a64::rel(from, to, 14) << 5 | rt;
  };
  const uint64_t loop = at + 4, skip = at + 16, out = at + 36;
  const std::vector<uint32_t> words = {
      a64::movz(1, 6),           // at
      tbz(at + 4, skip, 1, 0),   // loop: tbz x1, #0, skip
      a64::add_imm(2, 2, 1),     // add x2, x2, #1
      a64::b(at + 12, skip),     // b skip
      0xF1000421,                // skip: subs x1, x1, #1
      a64::add_imm(3, 3, 2),     // add x3, x3, #2
      a64::bcond(at + 24, out, 0),  // b.eq out
      a64::cbz(at + 28, loop, 4),   // cbz x4, loop
      a64::kNop,
      a64::kRet,                 // out
  };
  const auto fn = runners_straight(at, words);
  const auto text = DecodedText::build(fn);
  ASSERT_EQ(text.runs().size(), 2u);
  for (uint64_t budget = 0; budget <= 60; ++budget) {
    Interpreter a = runners_machine(), b = runners_machine();
    a.cpu.x[30] = 0x13c0;
    b.cpu = a.cpu;
    const RunOutcome by_text = a.run_text(text, budget);
    const RunOutcome by_steps = b.run_function(FunctionView::of(fn), budget);
    SCOPED_TRACE(fmt::format("budget {}", budget));
    EXPECT_EQ(by_text, by_steps) << describe(by_text) << " / " << describe(by_steps);
    EXPECT_EQ(a.execution.steps, b.execution.steps);
    EXPECT_EQ(a.cpu.pc, b.cpu.pc);
    EXPECT_EQ(a.cpu.x, b.cpu.x);
    EXPECT_EQ(a.cpu.nzcv, b.cpu.nzcv);
  }
  // The whole run ends at the return with the loop's counts.
  Interpreter m = runners_machine();
  m.cpu.x[30] = 0x13c0;
  EXPECT_EQ(m.run_text(text, 1000), (RunOutcome{LeftText{out, 0x13c0}}));
  EXPECT_EQ(m.cpu.x[1], 0u);
  EXPECT_EQ(m.cpu.x[2], 3u);
  EXPECT_EQ(m.cpu.x[3], 12u);
}

}  // namespace
}  // namespace qv::lift
