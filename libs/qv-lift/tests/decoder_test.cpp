/*
 * Checks decode_a64 on hand-picked instruction words, grouped by instruction family, against fully
 * written expected records. The tables go through check, which turns both the decoded and the
 * expected record into text with describe and compares the strings. Two further tests stand apart:
 * one calls decode_bit_masks directly with raw field values, the other feeds random words to the
 * decoder and checks that the result is a valid kind. Rows that expect Unsupported or Unallocated
 * matter as much as the rest, since they pin down which encodings the decoder must refuse.
 */
#include "qv-lift/decoder.h"

#include <random>

#include <gtest/gtest.h>

#include "decoder_fields.h"

// The expected records below name only their kind's fields; the rest, the shared 64-bit slot
// included, stay zero on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using qv::lift::Cond;
using qv::lift::decode_a64;
using qv::lift::Instruction;
using qv::lift::Kind;

// One row of a table. The text is a label for failure output and is not compared. The pc matters
// to PC-relative forms, so most other rows pass 0. The designated initializers in want must follow
// the declaration order of Instruction's members, as C++20 requires.
struct Case {
  const char* text;
  uint32_t word;
  uint64_t pc;
  Instruction want;
};

// Compares descriptions instead of records, so a mismatch shows both sides as readable field
// lists. A field the row leaves at zero is still checked: if the decoder sets it, it appears in
// the actual text alone and the strings differ. The shared slot is compared under the one name
// that the kind uses.
void check(const Case& c) {
  SCOPED_TRACE(c.text);
  EXPECT_EQ(qv::lift::testing::describe(decode_a64(c.word, c.pc)), qv::lift::testing::describe(c.want));
}

// Hints, barriers and most cache maintenance here decode to Nop, even a hint number with no name
// of its own such as 0x7f. DC ZVA is refused instead, because it writes zeros to memory and
// dropping it would lose a store. RETAA becomes a plain Ret through register 30, while BRAA is
// refused.
TEST(DecodeA64, BranchesAndSystem) {
  // Branch targets are absolute: the signed word offset times 4, added to pc. For "b -0x40" the
  // 26-bit field is 0x3FFFFF0, which is -16, so 0x100000 - 0x40 gives 0xFFFC0. The TBNZ bit number
  // joins word bit 31 as its top bit to a five-bit field, here 32 + 1 = 33. The sysreg value is
  // word bits 19 to 5, so 0xD53BD040 yields 0x5E82. The zero word needs no .word, because a zero
  // field is not printed.
  const Case cases[] = {
      {"nop", 0xD503201F, 0, {.kind = Kind::Nop}},
      {"paciasp", 0xD503233F, 0, {.kind = Kind::Nop}},
      {"hint #0x7f", 0xD5032FFF, 0, {.kind = Kind::Nop}},
      {"dmb ish", 0xD5033BBF, 0, {.kind = Kind::Nop}},
      {"dc civac, x1", 0xD50B7E21, 0, {.kind = Kind::Nop}},
      {"ic ivau, x2", 0xD50B7522, 0, {.kind = Kind::Nop}},
      {"dc zva, x0", 0xD50B7420, 0, {.kind = Kind::Unsupported, .word = 0xD50B7420}},
      {"tcommit (barrier op2 3)", 0xD503307F, 0, {.kind = Kind::Unsupported, .word = 0xD503307F}},
      {"bl +0x40", 0x94000010, 0x1000, {.kind = Kind::Bl, .target = 0x1040}},
      {"b -0x40", 0x17FFFFF0, 0x100000, {.kind = Kind::B, .target = 0xFFFC0}},
      {"b.ne +0x20", 0x54000101, 0x2000, {.kind = Kind::BCond, .cond = Cond::Ne, .target = 0x2020}},
      {"bc.ne (o0 set)", 0x54000111, 0x2000, {.kind = Kind::Unsupported, .word = 0x54000111}},
      {"cbnz w3, -8", 0x35FFFFC3, 0x2000, {.kind = Kind::Cbz, .rt = 3, .nonzero = true, .target = 0x1FF8}},
      {"tbnz x3, #33, +0x100", 0xB7080803, 0x2000,
       {.kind = Kind::Tbz, .rt = 3, .bit = 33, .nonzero = true, .target = 0x2100}},
      {"br x17", 0xD61F0220, 0, {.kind = Kind::Br, .rn = 17}},
      {"blr x8", 0xD63F0100, 0, {.kind = Kind::Blr, .rn = 8}},
      {"ret", 0xD65F03C0, 0, {.kind = Kind::Ret, .rn = 30}},
      {"retaa", 0xD65F0BFF, 0, {.kind = Kind::Ret, .rn = 30}},
      {"braa x1, x2", 0xD71F0822, 0, {.kind = Kind::Unsupported, .word = 0xD71F0822}},
      {"mrs x0, tpidr_el0", 0xD53BD040, 0, {.kind = Kind::Mrs, .rt = 0, .sysreg = 0x5E82}},
      {"msr nzcv, x3", 0xD51B4203, 0, {.kind = Kind::Msr, .rt = 3, .sysreg = 0x5A10}},
      {"svc #0", 0xD4000001, 0, {.kind = Kind::Svc}},
      {"svc #0x80", 0xD4001001, 0, {.kind = Kind::Svc, .imm = 0x80}},
      {"brk #0", 0xD4200000, 0, {.kind = Kind::Unsupported, .word = 0xD4200000}},
      {"zero word", 0, 0, {.kind = Kind::Unsupported}},
  };
  // The loop goes on after a mismatch, since check uses EXPECT, so one run reports all failing
  // rows.
  for (const auto& c : cases) check(c);
}

// Register 31 is recorded as the plain number whether the instruction reads it as the zero
// register or as sp; compare the ORR row with the ADD extended row. The refusals cover field
// combinations that are invalid for the width, such as a 32-bit MOVZ shifted by 32 or a 32-bit
// bitfield with imms 32. Bad bitfield forms give Unallocated, while the bad EXTR and MOVZ forms
// give Unsupported.
TEST(DecodeA64, IntegerDataProcessing) {
  // Immediates are stored ready to use. ADRP clears the low 12 bits of pc first: 0x100123 becomes
  // 0x100000, and 0x10 pages of 0x1000 give 0x110000. ADR adds to the unrounded pc, so 0x1000 - 1
  // is 0xFFF. The ADDS immediate already includes its shift, 4095 << 12 = 0xFFF000, but MOVK keeps
  // imm16 and shift apart. SBFX #4, #8 keeps the raw fields: immr is 4 and imms is the last bit
  // taken, 4 + 8 - 1 = 11.
  const Case cases[] = {
      {"adrp x1, +0x10 pages", 0x90000081, 0x100123, {.kind = Kind::Adr, .rd = 1, .address = 0x110000}},
      {"adrp x1, -13 pages", 0xF0FFFF81, 0x100000, {.kind = Kind::Adr, .rd = 1, .address = 0xF3000}},
      {"adr x2, -1", 0x70FFFFE2, 0x1000, {.kind = Kind::Adr, .rd = 2, .address = 0xFFF}},
      {"and w0, w1, #0xff", 0x12001C20, 0, {.kind = Kind::LogicalImm, .rd = 0, .rn = 1, .imm = 0xFF}},
      {"orr x0, xzr, #0x0101010101010101", 0xB200C3E0, 0,
       {.kind = Kind::LogicalImm, .rn = 31, .op = 1, .sf = true, .imm = 0x0101010101010101}},
      {"mov w0, #1 (orr)", 0x320003E0, 0, {.kind = Kind::LogicalImm, .rn = 31, .op = 1, .imm = 1}},
      {"invalid bitmask: imms all ones", 0x92407C20 | (0x3F << 10), 0,
       {.kind = Kind::Unsupported, .word = 0x92407C20 | (0x3F << 10)}},
      {"adds x0, x1, #4095, lsl #12", 0xB17FFC20, 0,
       {.kind = Kind::AddSubImm, .rd = 0, .rn = 1, .sf = true, .set_flags = true, .imm = 0xFFF000}},
      {"movk x1, #0xbeef, lsl #48", 0xF2F7DDE1, 0,
       {.kind = Kind::MovWide, .rd = 1, .op = 2, .shift = 48, .sf = true, .imm16 = 0xBEEF}},
      {"movz w0 with hw 2", 0x52C00020, 0, {.kind = Kind::Unsupported, .word = 0x52C00020}},
      {"sbfx x0, x1, #4, #8", 0x93442C20, 0,
       {.kind = Kind::Bitfield, .rd = 0, .rn = 1, .immr = 4, .imms = 11, .sf = true}},
      {"bitfield sf != N", 0x93042C20, 0, {.kind = Kind::Unallocated, .word = 0x93042C20}},
      {"32-bit bitfield with imms 32", 0x13008020, 0, {.kind = Kind::Unallocated, .word = 0x13008020}},
      {"extr w0, w1, w2, #31", 0x13827C20, 0, {.kind = Kind::Extr, .rd = 0, .rn = 1, .rm = 2, .lsb = 31}},
      {"extr with sf != N", 0x93827C20 & ~(1u << 22), 0,
       {.kind = Kind::Unsupported, .word = 0x93827C20 & ~(1u << 22)}},
      {"eon x0, x1, x2, ror #3", 0xCAE20C20, 0,
       {.kind = Kind::LogicalShifted, .rd = 0, .rn = 1, .rm = 2, .op = 2, .shift = 3, .amount = 3, .sf = true, .invert = true}},
      {"add x0, sp, w1, uxtw #2", 0x8B214BE0, 0,
       {.kind = Kind::AddSubExtended, .rd = 0, .rn = 31, .rm = 1, .amount = 2, .option = 2, .sf = true}},
      {"smulh x0, x1, x2", 0x9B427C20, 0, {.kind = Kind::MulHigh, .rd = 0, .rn = 1, .rm = 2}},
      {"smulh with ra 3", 0x9B420C20, 0, {.kind = Kind::Unsupported, .word = 0x9B420C20}},
      {"csinc w0, w1, w2, ne", 0x1A821420, 0,
       {.kind = Kind::CondSelect, .rd = 0, .rn = 1, .rm = 2, .op = 1, .cond = Cond::Ne}},
      {"ccmp x1, #5, #4, ge", 0xFA45A824, 0,
       {.kind = Kind::CondCompare, .rn = 1, .cond = Cond::Ge, .imm5 = 5, .nzcv = 4, .sf = true, .sub = true, .is_imm = true}},
      {"crc32cx w0, w1, x2", 0x9AC25C20, 0,
       {.kind = Kind::Crc32, .rd = 0, .rn = 1, .rm = 2, .size = 8, .castagnoli = true}},
      {"crc32x with sf clear", 0x1AC24C20, 0, {.kind = Kind::Unsupported, .word = 0x1AC24C20}},
      {"rev w0, w1", 0x5AC00820, 0, {.kind = Kind::DataProc1, .rd = 0, .rn = 1, .op = 2}},
      {"udiv x0, x1, x2", 0x9AC20820, 0, {.kind = Kind::DataProc2, .rd = 0, .rn = 1, .rm = 2, .sf = true}},
  };
  for (const auto& c : cases) check(c);
}

// ADC, ADCS, SBC, SBCS and their NGC/NGCS aliases are one kind of their own.
TEST(DecodeA64, AddSubtractWithCarry) {
  // The aliases NGC and NGCS need no flag of their own: they are SBC and SBCS with rn 31. RMIF
  // shares the leading opcode bits with ADCS, so the last row checks that nonzero bits 15 to 10
  // are not ignored.
  const Case cases[] = {
      {"adc x0, x1, x2", 0x9A020020, 0, {.kind = Kind::AddSubCarry, .rd = 0, .rn = 1, .rm = 2, .sf = true}},
      {"adcs w3, w4, w5", 0x3A050083, 0,
       {.kind = Kind::AddSubCarry, .rd = 3, .rn = 4, .rm = 5, .set_flags = true}},
      {"sbc x6, x7, x8", 0xDA0800E6, 0,
       {.kind = Kind::AddSubCarry, .rd = 6, .rn = 7, .rm = 8, .sf = true, .sub = true}},
      {"sbcs w3, w4, w5", 0x7A050083, 0,
       {.kind = Kind::AddSubCarry, .rd = 3, .rn = 4, .rm = 5, .sub = true, .set_flags = true}},
      {"ngc x0, x1", 0xDA0103E0, 0,
       {.kind = Kind::AddSubCarry, .rd = 0, .rn = 31, .rm = 1, .sf = true, .sub = true}},
      {"ngcs w2, w3", 0x7A0303E2, 0,
       {.kind = Kind::AddSubCarry, .rd = 2, .rn = 31, .rm = 3, .sub = true, .set_flags = true}},
      {"rmif (bits 15:10 not zero)", 0xBA000420, 0, {.kind = Kind::Unsupported, .word = 0xBA000420}},
  };
  for (const auto& c : cases) check(c);
}

// In these rows mode 0 is a plain offset, 1 writes the base back before the access and 2 after it.
// Prefetches decode to Nop in all their addressing forms. LDAR and LDAPR are expected as ordinary
// LoadStore records with no acquire flag, whereas SWPAL does set acquire and release. CASP with an
// odd rs is refused because the pair must start at an even register.
TEST(DecodeA64, LoadsAndStores) {
  // Offsets are in bytes, already scaled by the access size. STP of x registers holds -2 in its
  // offset field, and -2 * 8 = -16; the q-register LDP holds 2, and 2 * 16 = 32. LDUR is unscaled
  // and keeps its -16 as encoded. For STXR and LDXP the unused register fields are copied as they
  // stand, which is why rt2 or rs is 31 there. For CAS, size_field is the top two bits of the
  // word.
  const Case cases[] = {
      {"ldr x0, [x1, #8]!", 0xF8408C20, 0,
       {.kind = Kind::LoadStore, .rn = 1, .rt = 0, .size = 8, .mode = 1, .load = true, .is64 = true, .offset = 8}},
      {"ldur w0, [x1, #-16]", 0xB85F0020, 0,
       {.kind = Kind::LoadStore, .rn = 1, .rt = 0, .size = 4, .load = true, .offset = -16}},
      {"ldr w0, [x1], #4", 0xB8404420, 0,
       {.kind = Kind::LoadStore, .rn = 1, .rt = 0, .size = 4, .mode = 2, .load = true, .offset = 4}},
      {"ldrsh w0, [x1, #2]", 0x79C00420, 0,
       {.kind = Kind::LoadStore, .rn = 1, .rt = 0, .size = 2, .load = true, .signed_ = true, .offset = 2}},
      {"ldrsw x0, [x1, #4]", 0xB9800420, 0,
       {.kind = Kind::LoadStore, .rn = 1, .rt = 0, .size = 4, .load = true, .signed_ = true, .is64 = true, .offset = 4}},
      {"ldtr x0, [x1]", 0xF8400820, 0, {.kind = Kind::Unsupported, .word = 0xF8400820}},
      {"stp x29, x30, [sp, #-16]!", 0xA9BF7BFD, 0,
       {.kind = Kind::LoadStorePair, .rn = 31, .rt = 29, .rt2 = 30, .mode = 1, .is64 = true, .offset = -16}},
      {"ldpsw x1, x2, [x3, #8]", 0x69410861, 0,
       {.kind = Kind::Ldpsw, .rn = 3, .rt = 1, .rt2 = 2, .offset = 8}},
      {"ldp q0, q1, [sp], #32", 0xACC107E0, 0,
       {.kind = Kind::FpLoadStorePair, .rn = 31, .rt = 0, .rt2 = 1, .size = 16, .mode = 2, .load = true, .offset = 32}},
      {"ldr q0, [x1, x2, lsl #4]", 0x3CE27820, 0,
       {.kind = Kind::FpLoadStoreReg, .rn = 1, .rm = 2, .rt = 0, .amount = 4, .option = 3, .size = 16, .load = true}},
      {"ldr d0, [x1, x2, lsl #3]", 0xFC627820, 0,
       {.kind = Kind::FpLoadStoreReg, .rn = 1, .rm = 2, .rt = 0, .amount = 3, .option = 3, .size = 8, .load = true}},
      {"str q1, [x2, #32]", 0x3D800841, 0, {.kind = Kind::FpLoadStore, .rn = 2, .rt = 1, .size = 16, .offset = 32}},
      {"strb w1, [x2, w3, sxtw]", 0x3823C841, 0,
       {.kind = Kind::LoadStoreReg, .rn = 2, .rm = 3, .rt = 1, .option = 6, .size = 1}},
      {"ldr x0, literal +0", 0x58000000, 0x100000,
       {.kind = Kind::LoadLiteral, .rt = 0, .is64 = true, .address = 0x100000}},
      {"ldr d0, literal", 0x5C000000, 0, {.kind = Kind::Unsupported, .word = 0x5C000000}},
      {"ldrsw x0, literal", 0x98000000, 0, {.kind = Kind::Unsupported, .word = 0x98000000}},
      {"prfm literal", 0xD8000000, 0, {.kind = Kind::Nop}},
      {"prfm [x1, #8]", 0xF9800420, 0, {.kind = Kind::Nop}},
      {"prfm [x1, x2]", 0xF8A26820, 0, {.kind = Kind::Nop}},
      {"prfum [x1, #-1]", 0xF89FF020, 0, {.kind = Kind::Nop}},
      {"ldar x0, [x1]", 0xC8DFFC20, 0, {.kind = Kind::LoadStore, .rn = 1, .rt = 0, .size = 8, .load = true, .is64 = true}},
      {"ldapr w1, [x2]", 0xB8BFC041, 0, {.kind = Kind::LoadStore, .rn = 2, .rt = 1, .size = 4, .load = true}},
      {"stxr w1, x2, [x3]", 0xC8017C62, 0,
       {.kind = Kind::Exclusive, .rn = 3, .rt = 2, .rt2 = 31, .rs = 1, .size = 8}},
      {"ldxp x2, x4, [x3]", 0xC87F1062, 0,
       {.kind = Kind::Exclusive, .rn = 3, .rt = 2, .rt2 = 4, .rs = 31, .size = 8, .load = true, .pair = true}},
      {"casp x2, x3, x0, x1, [x2]", 0x48227C40, 0,
       {.kind = Kind::Cas, .rn = 2, .rt = 0, .rs = 2, .size = 8, .size_field = 1, .pair = true}},
      {"casp with odd rs", 0x48237C40, 0, {.kind = Kind::Unsupported, .word = 0x48237C40}},
      {"cas w1, w2, [x3]", 0x88A17C62, 0, {.kind = Kind::Cas, .rn = 3, .rt = 2, .rs = 1, .size = 4, .size_field = 2}},
      {"swpal x1, x2, [x3]", 0xF8E18062, 0,
       {.kind = Kind::AtomicOp, .rn = 3, .rt = 2, .rs = 1, .op = 8, .size = 8, .acquire = true, .release = true}},
      {"ldaddb w1, w2, [sp]", 0x382103E2, 0, {.kind = Kind::AtomicOp, .rn = 31, .rt = 2, .rs = 1, .size = 1}},
  };
  for (const auto& c : cases) check(c);
}

// Half precision, the upper half of a vector register through FMOV, and an FCVT from single to
// single are refused. In FCMP against zero the Rm bits are ignored, so a stray register 2 must not
// reach the record.
TEST(DecodeA64, FloatingPointKinds) {
  // The fixed-point FCVTZS encodes 64 - fbits: the word 0x1E58D820 holds 54, so fbits is 10. FMOV
  // keeps its immediate in the encoded 8-bit form, 0x70 for 1.0, and not as a floating-point
  // value.
  const Case cases[] = {
      {"movi v0.16b, #0", 0x4F00E400, 0, {.kind = Kind::MoviZero, .rd = 0, .q = true}},
      {"movi d3, #0", 0x2F00E403, 0, {.kind = Kind::MoviZero, .rd = 3}},
      {"fcvtns s0, s1", 0x5E21A820, 0, {.kind = Kind::FcvtToIntSimd, .rn = 1}},
      {"fcvtzs d0, d1", 0x5EE1B820, 0, {.kind = Kind::FcvtToIntSimd, .rn = 1, .rounding = 4, .double_ = true}},
      {"fcmp s1, #0.0", 0x1E202028, 0, {.kind = Kind::FcmpZero, .rn = 1}},
      {"fcmpe s1, #0.0", 0x1E202038, 0, {.kind = Kind::FcmpZero, .rn = 1, .signaling = true}},
      {"fcmp zero form with a stray rm", 0x1E222028, 0, {.kind = Kind::FcmpZero, .rn = 1}},
      {"fcmp d1, d2", 0x1E622020, 0, {.kind = Kind::Fcmp, .rn = 1, .rm = 2, .double_ = true}},
      {"fmadd d0, d1, d2, d3", 0x1F420C20, 0,
       {.kind = Kind::FpMulAdd, .rd = 0, .rn = 1, .rm = 2, .ra = 3, .double_ = true}},
      {"fcvtzs w0, d1, #10", 0x1E58D820, 0,
       {.kind = Kind::FpToFixed, .rd = 0, .rn = 1, .fbits = 10, .double_ = true}},
      {"fmov x0, d1", 0x9E660020, 0, {.kind = Kind::FmovGeneral, .fp = 1, .gp = 0, .sf = true}},
      {"fmov x0, v1.d[1]", 0x9EAE0020, 0, {.kind = Kind::Unsupported, .word = 0x9EAE0020}},
      {"fcvtas x0, s1", 0x9E240020, 0, {.kind = Kind::FcvtToInt, .rd = 0, .rn = 1, .rounding = 1, .sf = true}},
      {"fmov s2, #1.0", 0x1E2E1002, 0, {.kind = Kind::FmovImm, .rd = 2, .imm8 = 0x70}},
      {"fcvt d0, s1", 0x1E22C020, 0, {.kind = Kind::FpUnary, .rd = 0, .rn = 1, .op = 10}},
      {"fcvt s0, s1 (no change)", 0x1E224020, 0, {.kind = Kind::Unsupported, .word = 0x1E224020}},
      {"fadd h0, h1, h2", 0x1EE22820, 0, {.kind = Kind::Unsupported, .word = 0x1EE22820}},
  };
  for (const auto& c : cases) check(c);
}

// Feeds N, imms and immr straight to decode_bit_masks. The highest set bit of N followed by the
// inverted imms gives the element size; the low bits of imms give the number of ones minus one;
// immr rotates the element right before it is repeated.
TEST(DecodeA64, BitMasks) {
  struct Mask {
    bool n;
    uint8_t imms, immr;
    bool sf;
    std::optional<uint64_t> want;
  };
  // For imms 0x07 with N clear the elements are 32 bits wide and hold 7 + 1 = 8 ones, 0xFF;
  // rotating right by 4 gives 0xF000000F. For imms 0x30 they are 8 bits wide with a single one, so
  // 0x01 repeats across 64 bits. An element of all ones has no encoding, which is why N set with
  // imms 0x3F yields nothing.
  const Mask cases[] = {
      {false, 0x07, 0, false, 0xFF},
      {true, 0x00, 0, true, 1},
      {true, 0x3E, 0, true, 0x7FFFFFFFFFFFFFFF},
      {true, 0x00, 1, true, 0x8000000000000000},
      {false, 0x3C, 1, true, 0xAAAAAAAAAAAAAAAA},  // 2-bit elements "01" rotated
      {false, 0x30, 0, true, 0x0101010101010101},
      {false, 0x07, 4, false, 0xF000000F},
      {true, 0x3F, 0, true, std::nullopt},   // all ones within the element
      {false, 0x3E, 0, true, std::nullopt},  // element length below 2
      {false, 0x3F, 0, true, std::nullopt},
      {true, 0x00, 0, false, std::nullopt},  // N set on a 32-bit form
  };
  for (const auto& m : cases) {
    // The casts to int matter: a uint8_t streamed directly would print as a character.
    SCOPED_TRACE(::testing::Message() << "n " << m.n << " imms " << int(m.imms) << " immr " << int(m.immr));
    EXPECT_EQ(qv::lift::decode_bit_masks(m.n, m.imms, m.immr, m.sf), m.want);
  }
}

// The name checks cover three kinds and two conditions, including the lower-case suffix form. The
// random part then checks that decoding ends in a value below kKindCount for whatever word comes
// in.
TEST(DecodeA64, NamesAndTotality) {
  EXPECT_EQ(qv::lift::kind_name(Kind::AddSubCarry), "AddSubCarry");
  EXPECT_EQ(qv::lift::kind_name(Kind::Unsupported), "Unsupported");
  EXPECT_EQ(qv::lift::kind_name(Kind::None), "None");
  EXPECT_EQ(qv::lift::cond_name(Cond::Hi), "Hi");
  EXPECT_EQ(qv::lift::cond_suffix(Cond::Nv), "nv");
  // The fixed seed makes the sequence the same on each run, and the standard defines mt19937's
  // output, so a failing word can be reproduced.
  std::mt19937 rng(5);
  for (int n = 0; n < 200000; ++n) {
    const uint32_t w = rng();
    const Instruction i = decode_a64(w, 0x8000);
    ASSERT_LT(static_cast<int>(i.kind), qv::lift::kKindCount) << std::hex << w;
    if (i.kind == Kind::Unsupported || i.kind == Kind::Unallocated) {
      // A refused instruction must carry its own encoding, because the record is otherwise empty
      // and a caller could not report what was refused.
      ASSERT_EQ(i.word, w);
    }
  }
}

}  // namespace
