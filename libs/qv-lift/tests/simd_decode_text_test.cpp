/*
 * Pins down the printed form and numbering of decoded SIMD records, along with the expansion of
 * vector immediates. Records are built by hand, without decoding a word, so a failure here points
 * at the text, the enum values or the expansion helpers and not at decode_simd. The other decoder
 * tests lean on these results: the corpus compares whole record texts, the oracle derives
 * mnemonics from operation names and skips ranges of operation numbers, and the sweep looks for
 * the "?" of an unnamed operation. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "qv-lift/simd_decode.h"

namespace qv::lift {
namespace {

TEST(SimdOpText, EveryVariantPrintsItsFieldsInOrder) {
  struct Case {
    SimdOp op;
    const char* text;
  };
  // Records are initialised by position, so the cases fix the order of the struct fields as well
  // as the printed order. Neighbouring fields get different values where possible, and the 64-bit
  // immediate checks that it is printed as unsigned decimal.
  const Case cases[] = {
      {simd::DupElem{1, 2, 4, 3, true}, "DupElem { rd: 1, rn: 2, esize: 4, index: 3, q: true }"},
      {simd::DupGen{1, 31, 8, true}, "DupGen { rd: 1, rn: 31, esize: 8, q: true }"},
      {simd::InsGen{1, 2, 2, 7}, "InsGen { rd: 1, rn: 2, esize: 2, index: 7 }"},
      {simd::InsElem{0, 1, 4, 3, 2}, "InsElem { rd: 0, rn: 1, esize: 4, dst: 3, src: 2 }"},
      {simd::ToGp{0, 1, 8, 1, false, true},
       "ToGp { rd: 0, rn: 1, esize: 8, index: 1, signed: false, is64: true }"},
      {simd::DupScalar{5, 6, 8, 1}, "DupScalar { rd: 5, rn: 6, esize: 8, index: 1 }"},
      {simd::Ext{0, 1, 2, 15, true}, "Ext { rd: 0, rn: 1, rm: 2, pos: 15, q: true }"},
      {simd::Imm{0, 0xFFFEFFFEFFFEFFFEULL, ImmKind::Mov, false},
       "Imm { rd: 0, imm: 18446462594437808126, kind: Mov, q: false }"},
      {simd::Imm{3, 0, ImmKind::Bic, true}, "Imm { rd: 3, imm: 0, kind: Bic, q: true }"},
      {simd::Three{0, 1, 2, ThreeOp::Add, 4, true, false},
       "Three { rd: 0, rn: 1, rm: 2, op: Add, esize: 4, q: true, scalar: false }"},
      {simd::Three{0, 1, 2, ThreeOp::FMinNmP, 8, true, false},
       "Three { rd: 0, rn: 1, rm: 2, op: FMinNmP, esize: 8, q: true, scalar: false }"},
      {simd::Two{0, 1, TwoOp::FRsqrtE, 4, false, true},
       "Two { rd: 0, rn: 1, op: FRsqrtE, esize: 4, q: false, scalar: true }"},
      {simd::Shift{0, 1, ShiftOp::Shrn, 1, 8, false, false},
       "Shift { rd: 0, rn: 1, op: Shrn, esize: 1, shift: 8, q: false, scalar: false }"},
      {simd::Long{0, 1, 2, LongOp::AddL, false, 2, true},
       "Long { rd: 0, rn: 1, rm: 2, op: AddL, signed: false, esize: 2, q: true }"},
      {simd::Perm{0, 1, 2, PermOp::Zip2, 1, true},
       "Perm { rd: 0, rn: 1, rm: 2, op: Zip2, esize: 1, q: true }"},
      {simd::Elem{0, 1, 2, 7, ElemOp::SMull, 2, false, false},
       "Elem { rd: 0, rn: 1, rm: 2, index: 7, op: SMull, esize: 2, q: false, scalar: false }"},
      {simd::Across{0, 1, AcrossOp::FMinNmV, 4, true},
       "Across { rd: 0, rn: 1, op: FMinNmV, esize: 4, q: true }"},
      {simd::Pair{0, 1, ThreeOp::AddP, 8}, "Pair { rd: 0, rn: 1, op: AddP, esize: 8 }"},
      {simd::Tbl{0, 1, 2, 4, true, false},
       "Tbl { rd: 0, rn: 1, rm: 2, len: 4, tbx: true, q: false }"},
  };
  for (const auto& c : cases) EXPECT_EQ(simd_op_text(c.op), c.text);
}

TEST(SimdOpText, DiscriminantsFollowVariantOrder) {
  // Tbl at 16 with a size of 17 makes it the last alternative; inserting one anywhere before it
  // breaks these checks.
  EXPECT_EQ(SimdOp(simd::DupElem{}).index(), 0u);
  EXPECT_EQ(SimdOp(simd::Imm{}).index(), 7u);
  EXPECT_EQ(SimdOp(simd::Three{}).index(), 8u);
  EXPECT_EQ(SimdOp(simd::Tbl{}).index(), 16u);
  EXPECT_EQ(std::variant_size_v<SimdOp>, 17u);
}

TEST(SimdOpText, OperationNumbersKeepTheirGaps) {
  // Integer operations of ThreeOp end at 31 and floating-point ones start at 64.
  EXPECT_EQ(static_cast<int>(ThreeOp::UMinP), 31);
  EXPECT_EQ(static_cast<int>(ThreeOp::FAdd), 64);
  EXPECT_EQ(static_cast<int>(ThreeOp::FMinNmP), 87);
  EXPECT_EQ(static_cast<int>(TwoOp::UAddLp), 17);
  EXPECT_EQ(static_cast<int>(TwoOp::FAbs), 64);
  EXPECT_EQ(static_cast<int>(TwoOp::FRsqrtE), 94);
  EXPECT_EQ(static_cast<int>(ShiftOp::FCvtZu), 13);
  EXPECT_EQ(static_cast<int>(LongOp::MulL), 7);
  EXPECT_EQ(static_cast<int>(PermOp::Zip2), 5);
  EXPECT_EQ(static_cast<int>(ElemOp::UMlal), 6);
  EXPECT_EQ(static_cast<int>(ElemOp::FMul), 64);
  EXPECT_EQ(static_cast<int>(AcrossOp::UAddLv), 6);
  EXPECT_EQ(static_cast<int>(AcrossOp::FMaxV), 64);
  // 40 falls into the gap between 31 and 64, so it must print as unnamed instead of borrowing a
  // neighbour's name.
  EXPECT_EQ(op_name(static_cast<ThreeOp>(40)), "?");
}

TEST(SimdOpText, StructShape) {
  EXPECT_EQ(struct_shape_text(StructShape::Multi, 0), "Multi");
  EXPECT_EQ(struct_shape_text(StructShape::Replicate, 0), "Replicate");
  // The lane is part of the text for this shape, whereas the other two print just their name.
  EXPECT_EQ(struct_shape_text(StructShape::Lane, 3), "Lane(3)");
}

}  // namespace
}  // namespace qv::lift

namespace qv::lift {
namespace {

TEST(AdvSimdExpandImm, EveryCmode) {
  struct Case {
    unsigned op, cmode;
    std::uint8_t imm8;
    std::uint64_t expected;
  };
  // With cmode 0011, 0xA5 moves up one byte to 0x0000A500 in each 32-bit half; 1100 shifts in
  // ones, giving 0x0000A5FF. The op 1 rows for 0101, 1011 and 1101 expect the plain pattern, so
  // inversion is not part of this function. In the rows for 1110 and 1111, op selects another
  // expansion: 0x70 becomes 1.0 as two floats or as one double.
  const Case cases[] = {
      {0, 0b0000, 0xA5, 0x000000A5000000A5}, {0, 0b0011, 0xA5, 0x0000A5000000A500},
      {1, 0b0101, 0xA5, 0x00A5000000A50000}, {0, 0b0110, 0xA5, 0xA5000000A5000000},
      {0, 0b1000, 0xA5, 0x00A500A500A500A5}, {1, 0b1011, 0xA5, 0xA500A500A500A500},
      {0, 0b1100, 0xA5, 0x0000A5FF0000A5FF}, {1, 0b1101, 0xA5, 0x00A5FFFF00A5FFFF},
      {0, 0b1110, 0xA5, 0xA5A5A5A5A5A5A5A5}, {1, 0b1110, 0xA5, 0xFF00FF0000FF00FF},
      {0, 0b1111, 0x70, 0x3F8000003F800000}, {1, 0b1111, 0x70, 0x3FF0000000000000},
      {0, 0b1111, 0xF0, 0xBF800000BF800000}, {1, 0b1111, 0x1F, 0x401F000000000000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(advsimd_expand_imm(c.op, c.cmode, c.imm8), c.expected)
        << "op " << c.op << " cmode " << c.cmode;
}

TEST(AdvSimdExpandImm, ByteMask) {
  EXPECT_EQ(expand_byte_mask(0x00), 0u);
  // Bit i of the argument fills byte i of the result: 0x81 has bits 0 and 7 set, so the lowest and
  // highest bytes become 0xFF.
  EXPECT_EQ(expand_byte_mask(0x81), 0xFF000000000000FFULL);
  EXPECT_EQ(expand_byte_mask(0xFF), ~0ULL);
}

}  // namespace
}  // namespace qv::lift
