// Interpreter::step on the rules the qemu sweep cannot show: register 31 as SP or zero, what a
// failing instruction leaves behind, the exclusive monitor across steps, system registers and
// supervisor calls, and a few scalar floating-point results under FPCR.
#include <gtest/gtest.h>

#include <bit>

#include "qv-lift/decoder.h"
#include "qv-lift/interpreter.h"

namespace qv::lift {
namespace {

Interpreter step_machine() {
  auto m = Interpreter::create();
  EXPECT_TRUE(m);
  return std::move(*m);
}

RunOutcome step_word(Interpreter& m, uint32_t word) { return m.step(decode_a64(word, m.cpu.pc)); }

// The step completed and went on to the next instruction.
::testing::AssertionResult stepped(Interpreter& m, uint32_t word) {
  const uint64_t pc = m.cpu.pc;
  const RunOutcome r = step_word(m, word);
  const auto* left = std::get_if<LeftText>(&r);
  if (left && left->from == pc && left->pc == m.cpu.pc) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << describe(r);
}

TEST(InterpreterStep, ConditionTable) {
  // Each row: condition, then the flag sets (N Z C V in bits 3..0) for which it holds.
  struct Row {
    Cond cond;
    bool (*holds)(bool n, bool z, bool c, bool v);
  };
  const Row rows[] = {
      {Cond::Eq, [](bool, bool z, bool, bool) { return z; }},
      {Cond::Ne, [](bool, bool z, bool, bool) { return !z; }},
      {Cond::Cs, [](bool, bool, bool c, bool) { return c; }},
      {Cond::Cc, [](bool, bool, bool c, bool) { return !c; }},
      {Cond::Mi, [](bool n, bool, bool, bool) { return n; }},
      {Cond::Pl, [](bool n, bool, bool, bool) { return !n; }},
      {Cond::Vs, [](bool, bool, bool, bool v) { return v; }},
      {Cond::Vc, [](bool, bool, bool, bool v) { return !v; }},
      {Cond::Hi, [](bool, bool z, bool c, bool) { return c && !z; }},
      {Cond::Ls, [](bool, bool z, bool c, bool) { return !c || z; }},
      {Cond::Ge, [](bool n, bool, bool, bool v) { return n == v; }},
      {Cond::Lt, [](bool n, bool, bool, bool v) { return n != v; }},
      {Cond::Gt, [](bool n, bool z, bool, bool v) { return !z && n == v; }},
      {Cond::Le, [](bool n, bool z, bool, bool v) { return z || n != v; }},
      {Cond::Al, [](bool, bool, bool, bool) { return true; }},
      {Cond::Nv, [](bool, bool, bool, bool) { return true; }},
  };
  for (const auto& row : rows)
    for (uint32_t f = 0; f < 16; ++f)
      EXPECT_EQ(condition_holds(f, row.cond), row.holds(f & 8, f & 4, f & 2, f & 1))
          << cond_name(row.cond) << " nzcv " << f;
}

TEST(InterpreterStep, RegisterThirtyOneIsSpOrZeroByOperand) {
  struct Case {
    uint32_t word;
    const char* text;
    uint64_t sp_after;
    uint32_t nzcv_after;
  };
  const Case cases[] = {
      {0x910043ff, "add sp, sp, #16", 0x8010, 0},
      {0xcb2863ff, "sub sp, sp, x8, uxtx", 0x8000 - 0x300, 0},
      {0xf10043ff, "cmp sp, #16", 0x8000, 0b0010},
      {0xb100043f, "adds xzr, x1, #1", 0x8000, 0},
      {0x927cec1f, "and sp, x0, #~0xf", 0x1230, 0},
      {0xf240001f, "ands xzr, x0, #1", 0x8000, 0b0100},
  };
  for (const auto& c : cases) {
    auto m = step_machine();
    m.cpu.sp = 0x8000;
    m.cpu.x[0] = 0x123e;
    m.cpu.x[1] = 5;
    m.cpu.x[8] = 0x300;
    ASSERT_TRUE(stepped(m, c.word)) << c.text;
    EXPECT_EQ(m.cpu.sp, c.sp_after) << c.text;
    EXPECT_EQ(m.cpu.nzcv, c.nzcv_after) << c.text;
    EXPECT_EQ(m.cpu.pc, 4u) << c.text;
    EXPECT_EQ(m.cpu.x[0], 0x123eu) << c.text;
  }
}

TEST(InterpreterStep, IntegerEdgeResults) {
  struct Case {
    uint32_t word;
    const char* text;
    uint64_t x1, x2;
    uint32_t nzcv_in;
    uint64_t x0;
  };
  const Case cases[] = {
      {0x9adf0820, "udiv x0, x1, xzr", 7, 0, 0, 0},
      {0x1ac20c20, "sdiv w0, w1, w2", 0x80000000, 0xffffffff, 0, 0x80000000},
      {0x9adf5c00, "crc32cx w0, w0, xzr", 0, 0, 0, 0},  // x0 starts at 0 below
      {0xba020020, "adcs x0, x1, x2 with C", ~uint64_t{0}, 0, 0b0010, 0},
      {0x1a020020, "adc w0, w1, w2 with C", 0xfffffffe, 0x100000000, 0b0010, 0xffffffff},
  };
  for (const auto& c : cases) {
    auto m = step_machine();
    m.cpu.x[0] = 0;
    m.cpu.x[1] = c.x1;
    m.cpu.x[2] = c.x2;
    m.cpu.nzcv = c.nzcv_in;
    ASSERT_TRUE(stepped(m, c.word)) << c.text;
    EXPECT_EQ(m.cpu.x[0], c.x0) << c.text;
  }
  // crc32cx folds eight zero bytes into a non-zero start value.
  auto m = step_machine();
  m.cpu.x[0] = 0xffffffff;
  ASSERT_TRUE(stepped(m, 0x9adf5c00));
  uint32_t crc = 0xffffffff;
  for (int i = 0; i < 64; ++i) crc = (crc >> 1) ^ ((crc & 1) ? 0x82F63B78u : 0);
  EXPECT_EQ(m.cpu.x[0], crc);
  // ADCS: all ones + 0 + C carries out and gives zero.
  auto a = step_machine();
  a.cpu.x[1] = ~uint64_t{0};
  a.cpu.x[2] = 0;
  a.cpu.nzcv = 0b0010;
  ASSERT_TRUE(stepped(a, 0xba020020));
  EXPECT_EQ(a.cpu.nzcv, 0b0110u);
}

TEST(InterpreterStep, AFailingAccessLeavesWhatTheArchitectureSays) {
  const uint64_t last_word = Interpreter::kDefaultMemoryBytes - 8;
  {  // ldp: the second word lies past memory; no register changes, pc stays.
    auto m = step_machine();
    m.cpu.x[0] = 1, m.cpu.x[1] = 2, m.cpu.x[2] = last_word;
    m.cpu.pc = 0x40;
    const RunOutcome r = step_word(m, 0xa9400440);
    EXPECT_EQ(r, RunOutcome(MemoryFault{.pc = 0x40, .address = last_word + 8, .width = 8, .write = false}));
    EXPECT_EQ(describe(r), fmt::format("guest read of 8 byte(s) at {:#x} is outside guest memory", last_word + 8));
    EXPECT_EQ(m.cpu.x[0], 1u);
    EXPECT_EQ(m.cpu.x[1], 2u);
    EXPECT_EQ(m.cpu.x[2], last_word);
    EXPECT_EQ(m.cpu.pc, 0x40u);
    EXPECT_EQ(m.execution.steps, 1u);
  }
  {  // stp: x0's word is written, then the second access fails.
    auto m = step_machine();
    m.cpu.x[0] = 0x1122334455667788, m.cpu.x[1] = 2, m.cpu.x[2] = last_word;
    EXPECT_EQ(step_word(m, 0xa9000440), RunOutcome(MemoryFault{.pc = 0, .address = last_word + 8, .width = 8, .write = true}));
    auto word = read_guest(m.machine.memory, last_word, 8);
    ASSERT_TRUE(word);
    EXPECT_EQ(*word, 0x1122334455667788u);
  }
  {  // post-index: no write-back after a fault.
    auto m = step_machine();
    m.cpu.x[2] = last_word + 4;
    EXPECT_EQ(step_word(m, 0xa8c10440),  // ldp x0, x1, [x2], #16
              RunOutcome(MemoryFault{.pc = 0, .address = last_word + 4, .width = 8, .write = false}));
    EXPECT_EQ(m.cpu.x[2], last_word + 4);
  }
  {  // an address near 2^64 never wraps around.
    auto m = step_machine();
    m.cpu.x[1] = 0;
    EXPECT_EQ(step_word(m, 0xf85f0022),  // ldr x2, [x1, #-16]
              RunOutcome(MemoryFault{.pc = 0, .address = uint64_t{0} - 16, .width = 8, .write = false}));
  }
}

TEST(InterpreterStep, WritebackWinsOverTheLoadedValue) {
  auto m = step_machine();
  m.cpu.x[1] = 0x100;
  ASSERT_TRUE(write_guest(m, 0x108, 0xdead, 8));
  ASSERT_TRUE(stepped(m, 0xf8408c21));  // ldr x1, [x1, #8]!
  EXPECT_EQ(m.cpu.x[1], 0x108u);
}

TEST(InterpreterStep, ExclusiveMonitorAcrossSteps) {
  auto m = step_machine();
  m.cpu.x[1] = 0x200;
  m.cpu.x[3] = 0xabc;
  m.cpu.x[4] = 0x555;
  ASSERT_TRUE(stepped(m, 0xc85f7c20));  // ldxr x0, [x1]
  ASSERT_TRUE(stepped(m, 0xf9000024));  // str x4, [x1]: a plain store keeps the monitor
  ASSERT_TRUE(stepped(m, 0xc8027c23));  // stxr w2, x3, [x1]
  EXPECT_EQ(m.cpu.x[2], 0u);
  EXPECT_EQ(*read_guest(m.machine.memory, 0x200, 8), 0xabcu);
  m.cpu.x[3] = 0x777;
  ASSERT_TRUE(stepped(m, 0xc8027c23));  // no new ldxr: fails, stores nothing
  EXPECT_EQ(m.cpu.x[2], 1u);
  EXPECT_EQ(*read_guest(m.machine.memory, 0x200, 8), 0xabcu);
}

TEST(InterpreterStep, SystemRegistersAndSupervisorCalls) {
  auto m = step_machine();
  ASSERT_TRUE(stepped(m, 0xd53be040));  // mrs x0, cntvct_el0: the step count, this mrs included
  EXPECT_EQ(m.cpu.x[0], 1u);
  m.execution.counter = [](Interpreter&, unsigned selector) { return uint64_t{1000} + selector; };
  ASSERT_TRUE(stepped(m, 0xd53be040));
  EXPECT_EQ(m.cpu.x[0], 1001u);
  ASSERT_TRUE(stepped(m, 0xd53b0020));  // mrs x0, ctr_el0
  EXPECT_EQ(m.cpu.x[0], 0x8444c004u);
  m.cpu.x[1] = 0x03c00000;
  ASSERT_TRUE(stepped(m, 0xd51b4401));  // msr fpcr, x1
  ASSERT_TRUE(stepped(m, 0xd53b4403));  // mrs x3, fpcr
  EXPECT_EQ(m.cpu.x[3], 0x03c00000u);
  m.cpu.nzcv = 0b1001;
  ASSERT_TRUE(stepped(m, 0xd53b4200));  // mrs x0, nzcv
  EXPECT_EQ(m.cpu.x[0], uint64_t{0b1001} << 28);

  // Steps that stop: each leaves pc on the instruction and says why in its outcome and text.
  const uint64_t pc = m.cpu.pc;
  struct Stop {
    uint32_t word;
    RunOutcome outcome;
    const char* text;
  };
  const Stop stops[] = {
      {0xd5380000, UnmodelledRegister{pc, 0x4000, false}, "mrs from system register 0x4000 is not modelled"},
      {0xd51bd060, UnmodelledRegister{pc, 0x5e83, true}, "msr to system register 0x5e83 is not modelled"},
      {0xd4000e01, SupervisorCall{pc, 0x70}, "svc 0x70"},
      {0x00000000, Unsupported{pc, 0}, "unsupported instruction 0x00000000"},
  };
  for (const auto& c : stops) {
    const RunOutcome r = step_word(m, c.word);
    EXPECT_EQ(r, c.outcome) << c.text;
    EXPECT_EQ(describe(r), c.text);
    EXPECT_EQ(m.cpu.pc, pc) << c.text;
  }
}

TEST(InterpreterStep, ScalarFloatingPointUnderFpcr) {
  const uint64_t one_third = std::bit_cast<uint64_t>(1.0 / 3.0);
  struct Case {
    uint32_t word;
    const char* text;
    uint64_t fpcr;
    std::array<uint64_t, 4> v;  // v0 to v3, low halves
    uint64_t v0;
  };
  const uint64_t two = std::bit_cast<uint64_t>(2.0), three = std::bit_cast<uint64_t>(3.0);
  const uint64_t ten = std::bit_cast<uint64_t>(10.0), one = std::bit_cast<uint64_t>(1.0);
  const Case cases[] = {
      {0x1e222820, "fadd s0, s1, s2 (FZ)", 1u << 24, {0, 1, 0, 0}, 0},
      {0x1e222820, "fadd s0, s1, s2", 0, {0, 1, 0, 0}, 1},
      {0x1e621820, "fdiv d0, d1, d2 RN", 0, {0, one, three, 0}, one_third},
      {0x1e621820, "fdiv d0, d1, d2 RP", 1u << 22, {0, one, three, 0}, one_third + 1},
      {0x1e621820, "fdiv d0, d1, d2 RM", 2u << 22, {0, one, three, 0}, one_third},
      {0x1e621820, "fdiv d0, d1, d2 RZ", 3u << 22, {0, one, three, 0}, one_third},
      {0x1f428c20, "fmsub d0, d1, d2, d3", 0, {0, two, three, ten}, std::bit_cast<uint64_t>(4.0)},
      {0x1f620c20, "fnmadd d0, d1, d2, d3", 0, {0, two, three, ten}, std::bit_cast<uint64_t>(-16.0)},
      {0x1f628c20, "fnmsub d0, d1, d2, d3", 0, {0, two, three, ten}, std::bit_cast<uint64_t>(-4.0)},
      // The exact result -2^-1075 rounds to zero and keeps its sign.
      {0x1f628c20, "fnmsub d0, d1, d2, d3 tiny", 0, {0, 1, std::bit_cast<uint64_t>(0.5), 1}, 0x8000000000000000},
      {0x5ee1b820, "fcvtzs d0, d1", 0, {0, std::bit_cast<uint64_t>(-2.7), 0, 0}, static_cast<uint64_t>(-2)},
      {0x5ee1b820, "fcvtzs d0, d1 NaN", 0, {0, 0x7ff8000000000000, 0, 0}, 0},
      {0x1e224820, "fmax s0, s1, s2 NaN, 1.0", 0, {0, 0x7fc00000, 0x3f800000, 0}, 0x7fc00000},
      {0x1e224820, "fmax s0, s1, s2 DN", 1u << 25, {0, 0x7fc00001, 0x7fc00002, 0}, 0x7fc00000},
      {0x1e7e1000, "fmov d0, #-1.0", 0, {0, 0, 0, 0}, 0xbff0000000000000},
  };
  for (const auto& c : cases) {
    auto m = step_machine();
    m.cpu.fpcr = c.fpcr;
    for (unsigned i = 0; i < 4; ++i) m.cpu.v[i] = {c.v[i], 0xffff};
    ASSERT_TRUE(stepped(m, c.word)) << c.text;
    EXPECT_EQ(m.cpu.v[0][0], c.v0) << c.text;
    EXPECT_EQ(m.cpu.v[0][1], 0u) << c.text;  // a scalar write clears the rest of the register
  }

  auto m = step_machine();
  m.cpu.v[1] = {std::bit_cast<uint32_t>(-1.0f), 0};
  ASSERT_TRUE(stepped(m, 0x1e390020));  // fcvtzu w0, s1
  EXPECT_EQ(m.cpu.x[0], 0u);
  m.cpu.v[1] = {std::bit_cast<uint32_t>(5e9f), 0};
  ASSERT_TRUE(stepped(m, 0x1e390020));
  EXPECT_EQ(m.cpu.x[0], 0xffffffffu);
  m.cpu.v[0] = {0x7ff8000000000000, 0};
  m.cpu.v[1] = {one, 0};
  ASSERT_TRUE(stepped(m, 0x1e612000));  // fcmp d0, d1
  EXPECT_EQ(m.cpu.nzcv, 0b0011u);
}

}  // namespace
}  // namespace qv::lift
