/*
 * Checks the guest SIMD instructions at two levels. The memory tests decode real instruction words
 * and run them on a small interpreter, looking at registers, guest memory and the failure text.
 * The execute tests call the lane, reduction and rounding functions directly with raw bit
 * patterns, or hand ready-made operations to simd_execute. Expected values are exact bits, so NaN
 * payloads, signed zeros and last-place rounding all count.
 */
#include "qv-lift/simd.h"

#include <gtest/gtest.h>

#include "qv-lift/fp_env.h"
#include "qv-lift/simd_memory.h"

namespace qv::lift {
namespace {

// The size sets where guest memory ends: with 0x100 bytes, address 0xff is the last valid one and
// 0x100 the first to fail.
Interpreter simd_machine(uint64_t bytes = 0x1000) {
  auto interp = Interpreter::create(bytes);
  EXPECT_TRUE(interp);
  return std::move(*interp);
}

// Goes through the decoder, so a wrong decode shows here with its word in hex. EXPECT is used
// because gtest's ASSERT macros need a function that returns void.
SimdMem mem_of(uint32_t word) {
  auto d = decode_simd(word);
  EXPECT_EQ(d.kind, Kind::SimdMem) << fmt::format("{:#x}", word);
  return d.mem;
}

constexpr uint32_t kLd2 = 0x0c408000;      // ld2 {v0.8b, v1.8b}, [x0]
constexpr uint32_t kSt2Post = 0x0c9f8000;  // st2 {v0.8b, v1.8b}, [x0], #16
constexpr uint32_t kLd1Lane = 0x0d409002;  // ld1 {v2.s}[1], [x0]
constexpr uint32_t kLd1r = 0x0d40c005;     // ld1r {v5.8b}, [x0]

TEST(SimdMemory, MultiLoadPastTheEndChangesNothing) {
  auto interp = simd_machine(0x100);
  interp.cpu.x[0] = 0xf2;  // the last element (0xf2 + 15) lies past memory
  interp.cpu.v[0] = {1, 2};
  interp.cpu.v[1] = {3, 4};
  // Bytes 0xf2 to 0xff hold 14 of the 16 elements, so the failure comes midway. The old register
  // values must survive, which means nothing may reach v0 or v1 until the last read has succeeded.
  const auto r = simd_memory(interp, mem_of(kLd2));
  ASSERT_TRUE(r);
  EXPECT_EQ(describe(*r), "guest read of 1 byte(s) at 0x100 is outside guest memory");
  EXPECT_EQ(interp.cpu.v[0], (VReg{1, 2}));
  EXPECT_EQ(interp.cpu.v[1], (VReg{3, 4}));
  EXPECT_EQ(interp.cpu.x[0], 0xf2u);
}

TEST(SimdMemory, StoreKeepsElementsBeforeTheFailureAndSkipsWriteback) {
  auto interp = simd_machine(0x100);
  interp.cpu.x[0] = 0xf2;
  interp.cpu.v[0] = {0x0706050403020100, 0};
  interp.cpu.v[1] = {0x1716151413121110, 0};
  // The journal is optional and absent until emplaced; its size then shows how many single-byte
  // writes took place before the failure.
  interp.machine.journal.emplace();
  const auto r = simd_memory(interp, mem_of(kSt2Post));
  ASSERT_TRUE(r);
  EXPECT_EQ(describe(*r), "guest write of 1 byte(s) at 0x100 is outside guest memory");
  EXPECT_EQ(interp.cpu.x[0], 0xf2u);
  EXPECT_EQ(interp.machine.journal->size(), 14u);  // interleaved v0[0], v1[0], v0[1], ... up to the last byte
  // The first two bytes are v0[0] = 0x00 and v1[0] = 0x10, read little-endian as 0x1000. The 14th
  // byte, at 0xff, is v1[6] = 0x16.
  EXPECT_EQ(*read_guest(interp.machine.memory, 0xf2, 2), 0x1000u);
  EXPECT_EQ(*read_guest(interp.machine.memory, 0xff, 1), 0x16u);
}

TEST(SimdMemory, LaneAndReplicateWriteOnlyTheirBytes) {
  auto interp = simd_machine();
  ASSERT_TRUE(write_guest(interp, 0x40, 0xaabbccdd, 4));
  interp.cpu.x[0] = 0x40;
  interp.cpu.v[2] = {0x1111111111111111, 0x2222222222222222};
  ASSERT_EQ(simd_memory(interp, mem_of(kLd1Lane)), std::nullopt);
  // Lane 1 of the 32-bit lanes is bits 32 to 63, so the low word and the upper half keep their old
  // bits.
  EXPECT_EQ(interp.cpu.v[2], (VReg{0xaabbccdd11111111, 0x2222222222222222}));
  interp.cpu.v[5] = {1, 2};
  ASSERT_EQ(simd_memory(interp, mem_of(kLd1r)), std::nullopt);
  // The replicated byte is 0xdd, the lowest of the stored word in little-endian order. The 8-byte
  // form also clears the upper half, so the old 2 there is gone.
  EXPECT_EQ(interp.cpu.v[5], (VReg{0xdddddddddddddddd, 0}));
}

TEST(SimdExecute, ReductionPairsQuietNaNsWithNumbers) {
  // {QNaN, 1.0, 2.0, QNaN}: each QNaN meets a number first, so the maximum is 2.0.
  const uint64_t lanes[] = {0x7fc00000, 0x3f800000, 0x40000000, 0x7fc00000};
  // Adapts the lane function to the reduction's argument order; the 0 fills the third operand,
  // which a maximum has no use for.
  auto fmaxnm = [](uint64_t a, uint64_t b, unsigned esize, FpEnv env) {
    return simd_fp_lane_op(ThreeOp::FMaxNm, esize, a, b, 0, env);
  };
  EXPECT_EQ(simd_reduce_halves(lanes, 4, fmaxnm, 4, {}), 0x40000000u);
  // A single lane has no partner, so the QNaN comes back as it is.
  EXPECT_EQ(simd_reduce_halves(lanes, 1, fmaxnm, 4, {}), 0x7fc00000u);
}

TEST(SimdExecute, LaneRules) {
  // esize is in bytes, and the operands are raw lane bits. d is the old destination lane, which
  // matters to FMla and FMls, where the product is added to or taken from it.
  struct Row {
    const char* what;
    ThreeOp op;
    unsigned esize;
    uint64_t a, b, d, want;
    FpEnv env;
  };
  // With dn, a NaN operand's payload is lost: 0x7fc00001 + 1.0 gives the default 0x7fc00000.
  const FpEnv dn{FpRounding::Nearest, false, true};
  const FpEnv rz{FpRounding::Zero, false, false};
  const Row rows[] = {
      {"sshl by -128 fills with the sign", ThreeOp::SShl, 1, 0x80, 0x80, 0, 0xff, {}},
      {"ushl by -128 gives 0", ThreeOp::UShl, 1, 0x80, 0x80, 0, 0, {}},
      {"ushl reads only the low byte of b", ThreeOp::UShl, 2, 0x0001, 0x0101, 0, 0x0002, {}},
      {"sabd of 0x80 and 0x7f", ThreeOp::SAbd, 1, 0x80, 0x7f, 0, 0xff, {}},
      {"fadd inf - inf", ThreeOp::FAdd, 4, 0x7f800000, 0xff800000, 0, 0x7fc00000, {}},
      {"fadd qnan, snan gives b quieted", ThreeOp::FAdd, 4, 0x7fc00001, 0x7f800002, 0, 0x7fc00002, {}},
      {"fadd under DN", ThreeOp::FAdd, 4, 0x7fc00001, 0x3f800000, 0, 0x7fc00000, dn},
      {"fmax +0 -0", ThreeOp::FMax, 8, 0x8000000000000000, 0, 0, 0, {}},
      {"fmin +0 -0", ThreeOp::FMin, 8, 0, 0x8000000000000000, 0, 0x8000000000000000, {}},
      {"fmls negates a NaN factor", ThreeOp::FMls, 4, 0x7fc00001, 0x3f800000, 0x3f800000, 0xffc00001, {}},
      {"fmulx -inf * +0", ThreeOp::FMulX, 4, 0xff800000, 0, 0, 0xc0000000, {}},
      {"frecps 0 * inf", ThreeOp::FRecps, 4, 0, 0x7f800000, 0, 0x40000000, {}},
      {"frsqrts inf * 0", ThreeOp::FRsqrts, 8, 0x7ff0000000000000, 0, 0, 0x3ff8000000000000, {}},
      {"fdiv 1/3 toward zero", ThreeOp::FDiv, 4, 0x3f800000, 0x40400000, 0, 0x3eaaaaaa, rz},
      {"fdiv 1/3 to nearest", ThreeOp::FDiv, 4, 0x3f800000, 0x40400000, 0, 0x3eaaaaab, {}},
      // Rounding the product before the sum gives an ulp more in magnitude.
      {"fmla rounds once, single", ThreeOp::FMla, 4, 0xc78efbeb, 0xc3bc7dce, 0xcfe4b3f8, 0xcfe3e169, {}},
      {"fmla rounds once, double", ThreeOp::FMla, 8, 0x3e72c43f8a1ad34e, 0xc18ca28e4d361955, 0x3f54dc629c7f4f7c,
       0xc010c9bec87ac07f, {}},
  };
  for (const auto& r : rows) EXPECT_EQ(simd_int_lane_op(r.op, r.esize, r.a, r.b, r.d, r.env), r.want) << r.what;
}

TEST(SimdExecute, RoundToIntegralInTheFpcrModeFollowsIt) {
  struct Row {
    FpRounding rounding;
    uint32_t x, want;
  };
  // Except in the first row, rounding to nearest would give another answer (2, -2 and -4), so a
  // mode that is ignored shows as a failure.
  const Row rows[] = {
      {FpRounding::Nearest, 0x40200000, 0x40000000},   // 2.5 -> 2
      {FpRounding::PlusInf, 0x40200000, 0x40400000},   // 2.5 -> 3
      {FpRounding::MinusInf, 0xc0200000, 0xc0400000},  // -2.5 -> -3
      {FpRounding::Zero, 0xc0600000, 0xc0400000},      // -3.5 -> -3
  };
  for (const auto& r : rows) {
    const FpEnv env{r.rounding, false, false};
    // Built anew for each row, so one row's mode ends before the next begins.
    HostFpScope scope(env);
    EXPECT_EQ(simd_fp::two(TwoOp::FRintI, 4, r.x, env), r.want)
        << fmt::format("{:#x} in mode {}", r.x, static_cast<int>(r.rounding));
  }
}

TEST(SimdExecute, SourcesAreCopiedBeforeTheWrite) {
  auto interp = simd_machine();
  interp.cpu.v[3] = {0x0102030405060708, 0x1112131415161718};
  // add v3.16b, v3.16b, v3.16b and a 64-bit form that clears the upper half
  simd_execute(interp, simd::Three{3, 3, 3, ThreeOp::Add, 1, true, false});
  // Each byte doubles on its own: 0x08 becomes 0x10 and 0x18 becomes 0x30, with no carry into a
  // neighbour.
  EXPECT_EQ(interp.cpu.v[3], (VReg{0x020406080a0c0e10, 0x222426282a2c2e30}));
  simd_execute(interp, simd::Three{3, 3, 3, ThreeOp::Eor, 8, false, false});
  EXPECT_EQ(interp.cpu.v[3], (VReg{0, 0}));
  // ToGp into register 31 changes nothing; SMOV into a W register stays 32 bits.
  interp.cpu.v[1] = {0x80, 0};
  // The whole register array is compared, so a write that lands in any slot is caught.
  auto before = interp.cpu.x;
  simd_execute(interp, simd::ToGp{31, 1, 1, 0, true, true});
  EXPECT_EQ(interp.cpu.x, before);
  simd_execute(interp, simd::ToGp{4, 1, 1, 0, true, false});
  // 0x80 sign-extends to 0xffffff80 and the top 32 bits are zero; the 64-bit form would fill them
  // with ones.
  EXPECT_EQ(interp.cpu.x[4], 0xffffff80u);
}

}  // namespace
}  // namespace qv::lift
