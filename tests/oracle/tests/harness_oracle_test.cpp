// The oracle harness itself: state goes in and comes back out through qemu,
// and the data area sits at the guest address the interpreter uses.
#include "tests/oracle/oracle.h"

#include <gtest/gtest.h>

namespace qv::oracle {
namespace {

class OracleHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!oracle_available()) GTEST_SKIP() << "aarch64-linux-gnu-gcc or qemu-aarch64 is not installed";
  }
};

OracleCase numbered_case(std::vector<uint32_t> words) {
  OracleCase c;
  for (size_t i = 0; i < 31; ++i) c.start.x[i] = 0x1000 + i;
  for (size_t i = 0; i < 32; ++i) c.start.v[i] = {0x1111111111111111 * (i % 16), ~uint64_t{i}};
  c.words = std::move(words);
  return c;
}

TEST_F(OracleHarness, StateRoundTripsAndInstructionsRun) {
  std::vector<OracleCase> cases;
  cases.push_back(numbered_case({}));  // nothing to run: the state comes back as given
  cases.back().start.nzcv = 0b1010;
  cases.back().start.fpcr = 0x03c00000;  // DN, FZ, RMode toward zero
  cases.push_back(numbered_case({
      0x8b020020,  // add x0, x1, x2
      0xeb01003f,  // cmp x1, x1 -> Z and C
      0x4ea28420,  // add v0.4s, v1.4s, v2.4s
      0xaa1f03fe,  // mov x30, xzr
      0x910043ff,  // add sp, sp, #16
  }));
  auto r = run_oracle(cases);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 2u);

  const auto& same = (*r)[0].state;
  EXPECT_EQ(same.x, cases[0].start.x);
  EXPECT_EQ(same.v, cases[0].start.v);
  EXPECT_EQ(same.sp, kDataBase + kDataBytes);
  EXPECT_EQ(same.nzcv, 0b1010u);
  EXPECT_EQ(same.fpcr, 0x03c00000u);

  const auto& ran = (*r)[1].state;
  EXPECT_EQ(ran.x[0], 0x1001u + 0x1002u);
  EXPECT_EQ(ran.x[30], 0u);
  EXPECT_EQ(ran.nzcv, 0b0110u);
  EXPECT_EQ(ran.sp, kDataBase + kDataBytes + 16);
  const auto& v1 = cases[1].start.v[1];
  const auto& v2 = cases[1].start.v[2];
  auto lane_add = [](uint64_t a, uint64_t b) {
    uint64_t lo = static_cast<uint32_t>(a + b);
    uint64_t hi = static_cast<uint32_t>((a >> 32) + (b >> 32));
    return lo | hi << 32;
  };
  EXPECT_EQ(ran.v[0][0], lane_add(v1[0], v2[0]));
  EXPECT_EQ(ran.v[0][1], lane_add(v1[1], v2[1]));
}

TEST_F(OracleHarness, DataAreaIsAtTheInterpretersGuestAddress) {
  OracleCase c = numbered_case({
      0xf9400020,  // ldr x0, [x1]
      0xf9000422,  // str x2, [x1, #8]
  });
  c.start.x[1] = kDataBase + 0x100;
  c.data.assign(0x108, 0);
  c.data[0x100] = 0xef;
  c.data[0x101] = 0xbe;
  auto r = run_oracle(std::span(&c, 1));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)[0].state.x[0], 0xbeefu);

  // The same end state in the interpreter's memory gives the same digest.
  auto interp = interpreter_for(c);
  ASSERT_TRUE(interp) << interp.error().text();
  interp->cpu.x[0] = 0xbeef;
  ASSERT_TRUE(lift::write_guest(*interp, kDataBase + 0x108, c.start.x[2], 8));
  EXPECT_EQ(compare_outcomes((*r)[0], outcome_of(*interp)), "");
  interp->cpu.v[7][1] ^= 1;
  EXPECT_EQ(compare_outcomes((*r)[0], outcome_of(*interp)), fmt::format("v7.hi: oracle {:#x}, interpreter {:#x}\n",
                                                                          c.start.v[7][1], c.start.v[7][1] ^ 1));
}

TEST_F(OracleHarness, AFaultNamesTheCaseAndInstruction) {
  std::vector<OracleCase> cases{numbered_case({0xd503201f}), numbered_case({0xd503201f, 0xf9400020})};
  cases[1].start.x[1] = 0;  // ldr x0, [x1] from address 0
  auto r = run_oracle(cases);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "oracle case faulted (case, signal, instruction): 1 11 1");
}

}  // namespace
}  // namespace qv::oracle
