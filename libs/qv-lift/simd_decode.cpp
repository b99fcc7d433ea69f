// AdvSIMD decoder: one entry per encoding class, each with its table of the
// operations the executors implement. Every combination a table does not
// name is refused, so that saturating, rounding, polynomial, half-precision
// and the other uncovered forms stay Unsupported instead of running wrongly.

#include <array>
#include <span>

#include "qv-lift/simd_decode.h"
#include "qv-lift/a64_fields.h"

namespace qv::lift {
namespace {

using u8 = std::uint8_t;
using u32 = std::uint32_t;

using a64::bit;
using a64::field;

// Marks a missing half of an operation pair in the tables below.
template <typename Op>
constexpr Op kNo = static_cast<Op>(255);

// The operand fields every data-processing class shares.
struct Word {
  // The whole word is kept because imm4, imm5, cmode and the index bits sit in places that differ
  // from class to class.
  u32 w;
  u8 rd, rn, rm;
  // The scalar classes fix bit 30 to one, so q reads true there although the operation has a
  // single lane. Their decoders therefore put false in the record instead of passing q on.
  bool q, u;
  // Overlaps the next two fields: size is second:sz, so size 2 means second set and sz clear.
  // Integer forms read it as a lane size, floating-point forms read the two bits separately.
  unsigned size;  // bits 23:22
  bool sz;        // bit 22: double precision for the floating-point forms
  bool second;    // bit 23: picks the second operation of a floating-point pair
  unsigned opcode5;  // bits 16:12 (two-register and across-lane classes)
  unsigned opcode5h; // bits 15:11 (three-same class)
  explicit Word(u32 word)
      : w(word),
        rd(static_cast<u8>(field(word, 4, 0))),
        rn(static_cast<u8>(field(word, 9, 5))),
        rm(static_cast<u8>(field(word, 20, 16))),
        q(bit(word, 30)),
        u(bit(word, 29)),
        size(field(word, 23, 22)),
        sz(bit(word, 22)),
        second(bit(word, 23)),
        opcode5(field(word, 16, 12)),
        opcode5h(field(word, 15, 11)) {}
  u8 fp_esize() const { return sz ? 8 : 4; }
};

// Every refusal returns this value-initialised result, with neither kind nor a record filled in.
constexpr SimdDecode none() { return {}; }

// Sets kind together with the record it announces, so the two cannot disagree. Decoders pass a
// bare simd:: record, which converts to SimdOp at the call.
SimdDecode answer(SimdOp op) {
  SimdDecode d;
  d.kind = Kind::Simd;
  d.op = op;
  return d;
}

SimdDecode answer(SimdMem mem) {
  SimdDecode d;
  d.kind = Kind::SimdMem;
  d.mem = mem;
  return d;
}

// A floating-point operation pair: `first` with size bit 1 clear, `second` with it set.
template <typename Op>
struct FpRow {
  bool u;
  u8 opcode;
  // Either half may be kNo, which refuses just that setting of bit 23 while the other half stays
  // valid.
  Op first, second;
};

// An operation selected by U and the opcode alone.
template <typename Op>
struct OpRow {
  bool u;
  u8 opcode;
  Op op;
};

// Linear search on the pair (u, opcode). A missing row yields kNo, which callers must test before
// building a record, since 255 is no real operation.
template <typename Op, std::size_t N>
Op find_op(const std::array<OpRow<Op>, N>& rows, bool u, unsigned opcode) {
  for (const auto& r : rows)
    if (r.u == u && r.opcode == opcode) return r.op;
  return kNo<Op>;
}

// Yields kNo both when no row matches and when the row lacks the chosen half, so one comparison at
// the caller covers both refusals.
template <typename Op, std::size_t N>
Op find_fp(const std::array<FpRow<Op>, N>& rows, bool u, unsigned opcode, bool second) {
  for (const auto& r : rows)
    if (r.u == u && r.opcode == opcode) return second ? r.second : r.first;
  return kNo<Op>;
}

// ---- structure loads and stores ----------------------------------------------------------

SimdDecode structure_multi(u32 w, bool post_indexed) {
  // regs is how many registers are transferred, selem how many elements make up one structure.
  // Opcode 0b0000 is 4 and 4 (LD4/ST4, interleaved), while 0b0010 is 4 and 1 (LD1/ST1 of four
  // registers, one after the other).
  struct Row {
    u8 opcode, regs, selem;
  };
  static constexpr std::array<Row, 7> kRows{{
      {0b0000, 4, 4}, {0b0010, 4, 1}, {0b0100, 3, 3}, {0b0110, 3, 1},
      {0b0111, 1, 1}, {0b1000, 2, 2}, {0b1010, 2, 1},
  }};
  const unsigned opcode = field(w, 15, 12), size = field(w, 11, 10);
  const bool q = bit(w, 30);
  for (const auto& r : kRows) {
    if (r.opcode != opcode) continue;
    // Size 3 without Q is one 8-byte lane per register. Interleaving needs more than one lane, so
    // only the selem 1 forms exist in that arrangement.
    if (size == 3 && !q && r.selem > 1) return none();
    SimdMem m{};
    m.q = q;
    m.load = bit(w, 22);
    m.shape = StructShape::Multi;
    m.rt = static_cast<u8>(field(w, 4, 0));
    m.rn = static_cast<u8>(field(w, 9, 5));
    m.regs = r.regs;
    m.selem = r.selem;
    m.esize = static_cast<u8>(1u << size);
    if (post_indexed) {
      const unsigned rm = field(w, 20, 16);
      // Register number 31 does not name a register here but selects the immediate form: post 1
      // carries a byte count, post 2 a register number. Without post-indexing both fields stay as
      // m{} left them.
      m.post = rm == 31 ? 1 : 2;
      // The immediate is the number of bytes transferred, for example 4 registers with Q set give
      // 4 * 16 = 64, the largest value, which fits the u8.
      m.post_value = static_cast<u8>(rm == 31 ? r.regs * (q ? 16 : 8) : rm);
    }
    return answer(m);
  }
  return none();
}

SimdDecode structure_single(u32 w, bool post_indexed) {
  const bool q = bit(w, 30), load = bit(w, 22), s = bit(w, 12);
  const unsigned size = field(w, 11, 10);
  SimdMem m{};
  m.q = q;
  m.load = load;
  m.rt = static_cast<u8>(field(w, 4, 0));
  m.rn = static_cast<u8>(field(w, 9, 5));
  // Bits 13 and 21 together hold the structure size minus one: bit 13 set and bit 21 clear give 2
  // + 1 = 3. Each register takes part with one lane, so regs equals selem.
  m.selem = m.regs = static_cast<u8>(((bit(w, 13) << 1) | bit(w, 21)) + 1);
  m.shape = StructShape::Lane;
  // Bits 15:14 give the element width. The lane number is then built from Q, S and size, and the
  // wider the element, the fewer of those bits belong to the index.
  switch (field(w, 15, 14)) {
    case 0:
      m.esize = 1;
      // Four index bits Q:S:size reach lanes 0 to 15. Q set, S clear and size 3 give 8 + 0 + 3 =
      // lane 11.
      m.lane = static_cast<u8>((q << 3) | (s << 2) | size);
      break;
    case 1:
      // A halfword lane needs only three index bits, so the low size bit is left over and must be
      // zero.
      if (size & 1) return none();
      m.esize = 2;
      // Q and S set with size 2 give 4 + 2 + 1 = lane 7, the last halfword.
      m.lane = static_cast<u8>((q << 2) | (s << 1) | (size >> 1));
      break;
    case 2:
      // Words and doublewords share this value of bits 15:14, and size tells them apart. A
      // doubleword has only Q as its index, so S must be clear.
      if (size == 0) {
        m.esize = 4;
        m.lane = static_cast<u8>((q << 1) | s);
      } else if (size == 1 && !s) {
        m.esize = 8;
        m.lane = q;
      } else {
        return none();
      }
      break;
    default:
      // Load-and-replicate has no store counterpart and no lane number, so the load bit must be
      // set and S must be clear. Here size is the plain element size again.
      if (!load || s) return none();
      m.shape = StructShape::Replicate;
      m.esize = static_cast<u8>(1u << size);
      break;
  }
  if (post_indexed) {
    const unsigned rm = field(w, 20, 16);
    m.post = rm == 31 ? 1 : 2;
    // The immediate step counts the bytes accessed in memory, not the register width: three 4-byte
    // elements step by 12, also when they are replicated over full registers.
    m.post_value = static_cast<u8>(rm == 31 ? m.selem * m.esize : rm);
  }
  return answer(m);
}

// ---- element moves, EXT, TBL, permutes ---------------------------------------------------

struct CopyLane {
  u8 esize, index, log2;
};

// imm5 x0000 (a 16-byte element) is refused by the caller.
CopyLane copy_lane(unsigned imm5) {
  // The lowest set bit of imm5 marks the element size and the bits above it are the index. For
  // 0b10110, low is 1, so esize is 2 and the index is 0b101 = 5. With imm5 zero the loop would
  // find no bit to stop at, hence the check that callers make first.
  unsigned low = 0;
  while (!((imm5 >> low) & 1)) ++low;
  return {static_cast<u8>(1u << low), static_cast<u8>(imm5 >> (low + 1)), static_cast<u8>(low)};
}

SimdDecode copy_vector(const Word& x) {
  const unsigned imm5 = field(x.w, 20, 16), imm4 = field(x.w, 14, 11);
  if ((imm5 & 0xF) == 0) return none();
  const CopyLane lane = copy_lane(imm5);
  const u8 es = lane.esize;
  // The destination index comes from imm5 and the source index from imm4, scaled by the same
  // element size: for 4-byte lanes log2 is 2, so imm4 0b1000 names source lane 2. The imm4 bits
  // below that are ignored.
  if (bit(x.w, 29)) {  // op 1: INS (element)
    if (!x.q) return none();
    return answer(simd::InsElem{x.rd, x.rn, es, lane.index, static_cast<u8>(imm4 >> lane.log2)});
  }
  switch (imm4) {
    case 0b0000:
      // An 8-byte element with Q clear would fill a one-lane vector, an arrangement this
      // instruction does not have.
      if (es == 8 && !x.q) return none();
      return answer(simd::DupElem{x.rd, x.rn, es, lane.index, x.q});
    case 0b0001:
      if (es == 8 && !x.q) return none();
      return answer(simd::DupGen{x.rd, x.rn, es, x.q});
    case 0b0011:
      // Inserting keeps the other lanes of the destination, and the encoding exists only with Q
      // set, whichever half the lane lies in.
      if (!x.q) return none();
      return answer(simd::InsGen{x.rd, x.rn, es, lane.index});
    case 0b0101:  // SMOV
      // Q selects an X or W destination. Sign extension needs a destination wider than the
      // element, which rules out 8-byte elements altogether and 4-byte elements going to W.
      if (es == 8 || (es == 4 && !x.q)) return none();
      return answer(simd::ToGp{x.rd, x.rn, es, lane.index, true, x.q});
    case 0b0111:  // UMOV
      // Q must be set exactly for 8-byte elements. Narrower ones have only the W form, because
      // writing W already clears the upper half of X.
      if ((es == 8) != x.q) return none();
      return answer(simd::ToGp{x.rd, x.rn, es, lane.index, false, x.q});
    default:
      return none();
  }
}

SimdDecode copy_scalar(const Word& x) {
  const unsigned imm5 = field(x.w, 20, 16);
  // DUP (element) is the only scalar copy, so op and imm4 must be zero. The imm5 test also meets
  // the precondition of copy_lane.
  if (bit(x.w, 29) || field(x.w, 14, 11) != 0 || (imm5 & 0xF) == 0) return none();
  const CopyLane lane = copy_lane(imm5);
  return answer(simd::DupScalar{x.rd, x.rn, lane.esize, lane.index});
}

SimdDecode ext(const Word& x) {
  const unsigned imm4 = field(x.w, 14, 11);
  // imm4 is a byte position in the first source. With 8-byte vectors a position of 8 or more would
  // start beyond it.
  if (!x.q && imm4 >= 8) return none();
  return answer(simd::Ext{x.rd, x.rn, x.rm, static_cast<u8>(imm4), x.q});
}

SimdDecode tbl(const Word& x) {
  // Bits 14:13 hold the number of table registers minus one, giving 1 to 4. Bit 12 separates TBX,
  // which leaves a destination byte alone when its index is out of range, from TBL, which writes
  // zero.
  return answer(simd::Tbl{x.rd, x.rn, x.rm, static_cast<u8>(field(x.w, 14, 13) + 1),
                          bit(x.w, 12), x.q});
}

SimdDecode perm(const Word& x) {
  // Indexed directly by bits 14:12. The top bit picks the second variant of a permute, so entries
  // 4 apart belong together, and 0 and 4 have no operation.
  static constexpr std::array<PermOp, 8> kOps{
      kNo<PermOp>, PermOp::Uzp1, PermOp::Trn1, PermOp::Zip1,
      kNo<PermOp>, PermOp::Uzp2, PermOp::Trn2, PermOp::Zip2,
  };
  const PermOp op = kOps[field(x.w, 14, 12)];
  if (op == kNo<PermOp> || (x.size == 3 && !x.q)) return none();
  return answer(simd::Perm{x.rd, x.rn, x.rm, op, static_cast<u8>(1u << x.size), x.q});
}

// ---- modified immediate ------------------------------------------------------------------

SimdDecode modified_immediate(const Word& x) {
  if (bit(x.w, 11)) return none();  // o2: half-precision FMOV
  const unsigned op = bit(x.w, 29), cmode = field(x.w, 15, 12);
  // The immediate is split over the word: three high bits at 18:16 and five low bits at 9:5. The
  // parts 0b101 and 0b00011 join to 0xA3.
  const u8 imm8 = static_cast<u8>((field(x.w, 18, 16) << 5) | field(x.w, 9, 5));
  // This combination is the double-precision FMOV, which has no one-lane vector form.
  if (op == 1 && cmode == 0b1111 && !x.q) return none();
  const std::uint64_t pattern = advsimd_expand_imm(op, cmode, imm8);
  ImmKind kind = ImmKind::Mov;
  std::uint64_t imm = pattern;
  // cmode 0xx1 and 10x1 are ORR (op 0) and BIC (op 1); below 1100 with bit 0
  // clear, op 1 is MVNI; 110x is MOVI/MVNI shifting ones; 1110 MOVI; 1111 FMOV.
  const bool logical = cmode < 0b1100 && (cmode & 1);
  // For BIC imm stays the uninverted pattern, so ORR and BIC records differ in kind alone.
  if (logical) {
    kind = op ? ImmKind::Bic : ImmKind::Orr;
  } else if (op == 1 && cmode < 0b1110) {
    // MVNI is folded into a plain move by inverting at decode time: cmode 0 with imm8 1 expands to
    // 0x0000000100000001 and is stored as 0xFFFFFFFEFFFFFFFE. The bound keeps the op 1 forms of
    // 1110 and 1111, which are not inverted, out of this.
    imm = ~pattern;
  }
  return answer(simd::Imm{x.rd, imm, kind, x.q});
}

// ---- three registers of the same type ----------------------------------------------------

SimdDecode three_same_vector(const Word& x) {
  const unsigned opcode = x.opcode5h;
  // Bitwise results do not depend on lane width, so size helps to pick the operation: U set with
  // size 1 gives index 5, Bsl. For the same reason esize is fixed at 8 and Q clear is accepted,
  // unlike the other 8-byte forms below.
  if (opcode == 3) {  // logical
    static constexpr std::array<ThreeOp, 8> kLogical{
        ThreeOp::And, ThreeOp::Bic, ThreeOp::Orr, ThreeOp::Orn,
        ThreeOp::Eor, ThreeOp::Bsl, ThreeOp::Bit, ThreeOp::Bif,
    };
    return answer(simd::Three{x.rd, x.rn, x.rm, kLogical[(x.u << 2) | x.size], 8, x.q, false});
  }
  if (opcode >= 24) {
    static constexpr std::array<FpRow<ThreeOp>, 14> kFp{{
        {false, 24, ThreeOp::FMaxNm, ThreeOp::FMinNm},
        {false, 25, ThreeOp::FMla, ThreeOp::FMls},
        {false, 26, ThreeOp::FAdd, ThreeOp::FSub},
        {false, 27, ThreeOp::FMulX, kNo<ThreeOp>},
        {false, 28, ThreeOp::FCmEq, kNo<ThreeOp>},
        {false, 30, ThreeOp::FMax, ThreeOp::FMin},
        {false, 31, ThreeOp::FRecps, ThreeOp::FRsqrts},
        {true, 24, ThreeOp::FMaxNmP, ThreeOp::FMinNmP},
        {true, 26, ThreeOp::FAddP, ThreeOp::FAbd},
        {true, 27, ThreeOp::FMul, kNo<ThreeOp>},
        {true, 28, ThreeOp::FCmGe, ThreeOp::FCmGt},
        {true, 29, ThreeOp::FAcGe, ThreeOp::FAcGt},
        {true, 30, ThreeOp::FMaxP, ThreeOp::FMinP},
        {true, 31, ThreeOp::FDiv, kNo<ThreeOp>},
    }};
    const ThreeOp op = find_fp(kFp, x.u, opcode, x.second);
    // Double precision without Q would leave a single lane, which only the scalar class encodes.
    if (op == kNo<ThreeOp> || (x.sz && !x.q)) return none();
    return answer(simd::Three{x.rd, x.rn, x.rm, op, x.fp_esize(), x.q, false});
  }
  struct Row {
    bool u;
    u8 opcode;
    ThreeOp op;
    bool size3;  // the 64-bit element exists (with Q set)
  };
  // The min/max, absolute-difference and multiply forms have no 64-bit element.
  static constexpr std::array<Row, 24> kInt{{
      {false, 6, ThreeOp::CmGt, true},    {false, 7, ThreeOp::CmGe, true},
      {false, 8, ThreeOp::SShl, true},    {false, 12, ThreeOp::SMax, false},
      {false, 13, ThreeOp::SMin, false},  {false, 14, ThreeOp::SAbd, false},
      {false, 16, ThreeOp::Add, true},    {false, 17, ThreeOp::CmTst, true},
      {false, 18, ThreeOp::Mla, false},   {false, 19, ThreeOp::Mul, false},
      {false, 20, ThreeOp::SMaxP, false}, {false, 21, ThreeOp::SMinP, false},
      {false, 23, ThreeOp::AddP, true},   {true, 6, ThreeOp::CmHi, true},
      {true, 7, ThreeOp::CmHs, true},     {true, 8, ThreeOp::UShl, true},
      {true, 12, ThreeOp::UMax, false},   {true, 13, ThreeOp::UMin, false},
      {true, 14, ThreeOp::UAbd, false},   {true, 16, ThreeOp::Sub, true},
      {true, 17, ThreeOp::CmEq, true},    {true, 18, ThreeOp::Mls, false},
      {true, 20, ThreeOp::UMaxP, false},  {true, 21, ThreeOp::UMinP, false},
  }};
  for (const auto& r : kInt) {
    if (r.u != x.u || r.opcode != opcode) continue;
    // A (u, opcode) pair occurs once in the table, so a bad size is final and the search need not
    // go on.
    if (x.size == 3 && (!r.size3 || !x.q)) return none();
    return answer(simd::Three{x.rd, x.rn, x.rm, r.op, static_cast<u8>(1u << x.size), x.q, false});
  }
  return none();
}

SimdDecode three_same_scalar(const Word& x) {
  const unsigned opcode = x.opcode5h;
  if (opcode >= 24) {
    static constexpr std::array<FpRow<ThreeOp>, 6> kFp{{
        {false, 27, ThreeOp::FMulX, kNo<ThreeOp>},
        {false, 28, ThreeOp::FCmEq, kNo<ThreeOp>},
        {false, 31, ThreeOp::FRecps, ThreeOp::FRsqrts},
        {true, 26, kNo<ThreeOp>, ThreeOp::FAbd},
        {true, 28, ThreeOp::FCmGe, ThreeOp::FCmGt},
        {true, 29, ThreeOp::FAcGe, ThreeOp::FAcGt},
    }};
    // No test of sz against Q is needed, since one 8-byte lane is exactly what a scalar double is.
    const ThreeOp op = find_fp(kFp, x.u, opcode, x.second);
    if (op == kNo<ThreeOp>) return none();
    return answer(simd::Three{x.rd, x.rn, x.rm, op, x.fp_esize(), false, true});
  }
  static constexpr std::array<OpRow<ThreeOp>, 10> kInt{{
      {false, 6, ThreeOp::CmGt}, {false, 7, ThreeOp::CmGe}, {false, 8, ThreeOp::SShl},
      {false, 16, ThreeOp::Add}, {false, 17, ThreeOp::CmTst}, {true, 6, ThreeOp::CmHi},
      {true, 7, ThreeOp::CmHs},  {true, 8, ThreeOp::UShl},  {true, 16, ThreeOp::Sub},
      {true, 17, ThreeOp::CmEq},
  }};
  const ThreeOp op = find_op(kInt, x.u, opcode);
  // The integer scalar operations kept here exist only on 64-bit elements, so esize is the
  // constant 8.
  if (op == kNo<ThreeOp> || x.size != 3) return none();
  return answer(simd::Three{x.rd, x.rn, x.rm, op, 8, false, true});
}

// ---- three registers of different types --------------------------------------------------

SimdDecode three_different(const Word& x) {
  // Indexed by bits 15:12 for both settings of U. The gaps are forms such as narrowing add-high,
  // saturating doubling and polynomial multiplies.
  static constexpr std::array<LongOp, 16> kOps{
      LongOp::AddL, LongOp::AddW, LongOp::SubL, LongOp::SubW,
      kNo<LongOp>,  kNo<LongOp>,  kNo<LongOp>,  LongOp::AbdL,
      LongOp::MlaL, kNo<LongOp>,  LongOp::MlsL, kNo<LongOp>,
      LongOp::MulL, kNo<LongOp>,  kNo<LongOp>,  kNo<LongOp>,
  };
  const LongOp op = kOps[field(x.w, 15, 12)];
  if (op == kNo<LongOp> || x.size == 3) return none();
  // esize is the wide lane: size 0 has byte elements and gives 2. Size 3 is refused above because
  // it would give 16. U clear means signed. Q picks the upper half of the narrow sources instead
  // of a vector length, so both values are valid.
  return answer(simd::Long{x.rd, x.rn, x.rm, op, !x.u, static_cast<u8>(2u << x.size), x.q});
}

// ---- two-register miscellaneous ----------------------------------------------------------

enum class Width : u8 { Plain, Byte, Wide, Single, Double };

// Turns a table row's width rule into the esize of the record. Where an operation changes width
// this is the result lane: size 1 gives 4 for Wide, since halfword pairs add up to words, but 2
// for Plain, since XTN narrows to halfwords.
u8 element_size(Width width, unsigned size) {
  switch (width) {
    case Width::Plain: return static_cast<u8>(1u << size);
    case Width::Byte: return 1;
    case Width::Wide: return static_cast<u8>(2u << size);
    case Width::Single: return 4;
    case Width::Double: return 8;
  }
  return 0;
}

SimdDecode two_misc_vector(const Word& x) {
  const unsigned opcode = x.opcode5;
  struct Row {
    bool u;
    u8 opcode;
    u8 sizes;  // bit n set: size n allowed (size 3 also needs Q)
    TwoOp op;
    Width width;
  };
  // The sizes masks carry the element rules. Reversal needs elements smaller than the container,
  // so Rev64 stops at size 2, Rev32 at size 1 and Rev16 at size 0. The conversions FCvtN and FCvtL
  // take only size 1, the step between double and single.
  static constexpr std::array<Row, 20> kInt{{
      {false, 0, 0b0111, TwoOp::Rev64, Width::Plain},
      {false, 1, 0b0001, TwoOp::Rev16, Width::Plain},
      {false, 2, 0b0111, TwoOp::SAddLp, Width::Wide},
      {false, 4, 0b0111, TwoOp::Cls, Width::Plain},
      {false, 5, 0b0001, TwoOp::Cnt, Width::Byte},
      {false, 8, 0b1111, TwoOp::CmGt0, Width::Plain},
      {false, 9, 0b1111, TwoOp::CmEq0, Width::Plain},
      {false, 10, 0b1111, TwoOp::CmLt0, Width::Plain},
      {false, 11, 0b1111, TwoOp::Abs, Width::Plain},
      {false, 18, 0b0111, TwoOp::Xtn, Width::Plain},
      {false, 22, 0b0010, TwoOp::FCvtN, Width::Single},
      {false, 23, 0b0010, TwoOp::FCvtL, Width::Double},
      {true, 0, 0b0011, TwoOp::Rev32, Width::Plain},
      {true, 2, 0b0111, TwoOp::UAddLp, Width::Wide},
      {true, 4, 0b0111, TwoOp::Clz, Width::Plain},
      {true, 5, 0b0001, TwoOp::Not, Width::Byte},
      {true, 5, 0b0010, TwoOp::Rbit, Width::Byte},
      {true, 8, 0b1111, TwoOp::CmGe0, Width::Plain},
      {true, 9, 0b1111, TwoOp::CmLe0, Width::Plain},
      {true, 11, 0b1111, TwoOp::Neg, Width::Plain},
  }};
  for (const auto& r : kInt) {
    // A size mismatch has to continue instead of refusing, because Not and Rbit share U and opcode
    // and differ only in size. An integer opcode that finds no row falls through to the
    // floating-point table, which shares no opcode with this one.
    if (r.u != x.u || r.opcode != opcode || !((r.sizes >> x.size) & 1)) continue;
    if (x.size == 3 && !x.q) return none();
    return answer(simd::Two{x.rd, x.rn, r.op, element_size(r.width, x.size), x.q, false});
  }
  static constexpr std::array<FpRow<TwoOp>, 20> kFp{{
      {false, 12, kNo<TwoOp>, TwoOp::FCmGt0},
      {false, 13, kNo<TwoOp>, TwoOp::FCmEq0},
      {false, 14, kNo<TwoOp>, TwoOp::FCmLt0},
      {false, 15, kNo<TwoOp>, TwoOp::FAbs},
      {false, 24, TwoOp::FRintN, TwoOp::FRintP},
      {false, 25, TwoOp::FRintM, TwoOp::FRintZ},
      {false, 26, TwoOp::FCvtNs, TwoOp::FCvtPs},
      {false, 27, TwoOp::FCvtMs, TwoOp::FCvtZs},
      {false, 28, TwoOp::FCvtAs, kNo<TwoOp>},
      {false, 29, TwoOp::SCvtF, TwoOp::FRecpE},
      {true, 12, kNo<TwoOp>, TwoOp::FCmGe0},
      {true, 13, kNo<TwoOp>, TwoOp::FCmLe0},
      {true, 15, kNo<TwoOp>, TwoOp::FNeg},
      {true, 24, TwoOp::FRintA, kNo<TwoOp>},
      {true, 25, TwoOp::FRintX, TwoOp::FRintI},
      {true, 26, TwoOp::FCvtNu, TwoOp::FCvtPu},
      {true, 27, TwoOp::FCvtMu, TwoOp::FCvtZu},
      {true, 28, TwoOp::FCvtAu, kNo<TwoOp>},
      {true, 29, TwoOp::UCvtF, TwoOp::FRsqrtE},
      {true, 31, kNo<TwoOp>, TwoOp::FSqrt},
  }};
  const TwoOp op = find_fp(kFp, x.u, opcode, x.second);
  if (op == kNo<TwoOp> || (x.sz && !x.q)) return none();
  return answer(simd::Two{x.rd, x.rn, op, x.fp_esize(), x.q, false});
}

SimdDecode two_misc_scalar(const Word& x) {
  const unsigned opcode = x.opcode5;
  static constexpr std::array<OpRow<TwoOp>, 7> kInt{{
      {false, 8, TwoOp::CmGt0}, {false, 9, TwoOp::CmEq0}, {false, 10, TwoOp::CmLt0},
      {false, 11, TwoOp::Abs},  {true, 8, TwoOp::CmGe0},  {true, 9, TwoOp::CmLe0},
      {true, 11, TwoOp::Neg},
  }};
  // Once an integer opcode is recognised the answer is final: size 3 is accepted and other sizes
  // are refused without trying the floating-point table.
  if (const TwoOp op = find_op(kInt, x.u, opcode); op != kNo<TwoOp>)
    return x.size == 3 ? answer(simd::Two{x.rd, x.rn, op, 8, false, true}) : none();
  // Has no absolute value, negate, rounding or square root, because their scalar forms belong to
  // the ordinary floating-point instructions outside AdvSIMD.
  static constexpr std::array<FpRow<TwoOp>, 13> kFp{{
      {false, 12, kNo<TwoOp>, TwoOp::FCmGt0},
      {false, 13, kNo<TwoOp>, TwoOp::FCmEq0},
      {false, 14, kNo<TwoOp>, TwoOp::FCmLt0},
      {false, 26, TwoOp::FCvtNs, TwoOp::FCvtPs},
      {false, 27, TwoOp::FCvtMs, TwoOp::FCvtZs},
      {false, 28, TwoOp::FCvtAs, kNo<TwoOp>},
      {false, 29, TwoOp::SCvtF, TwoOp::FRecpE},
      {true, 12, kNo<TwoOp>, TwoOp::FCmGe0},
      {true, 13, kNo<TwoOp>, TwoOp::FCmLe0},
      {true, 26, TwoOp::FCvtNu, TwoOp::FCvtPu},
      {true, 27, TwoOp::FCvtMu, TwoOp::FCvtZu},
      {true, 28, TwoOp::FCvtAu, kNo<TwoOp>},
      {true, 29, TwoOp::UCvtF, TwoOp::FRsqrtE},
  }};
  const TwoOp op = find_fp(kFp, x.u, opcode, x.second);
  if (op == kNo<TwoOp>) return none();
  return answer(simd::Two{x.rd, x.rn, op, x.fp_esize(), false, true});
}

// ---- across lanes and scalar pairwise ----------------------------------------------------

SimdDecode across(const Word& x) {
  const unsigned opcode = x.opcode5;
  if (opcode == 12 || opcode == 15) {
    // The single-precision reductions exist only over four lanes, hence Q set and sz clear.
    if (!x.u || !x.q || x.sz) return none();
    const bool max_nm = opcode == 12;
    const AcrossOp op = max_nm ? (x.second ? AcrossOp::FMinNmV : AcrossOp::FMaxNmV)
                               : (x.second ? AcrossOp::FMinV : AcrossOp::FMaxV);
    return answer(simd::Across{x.rd, x.rn, op, 4, true});
  }
  static constexpr std::array<OpRow<AcrossOp>, 7> kInt{{
      {false, 3, AcrossOp::SAddLv}, {false, 10, AcrossOp::SMaxV}, {false, 26, AcrossOp::SMinV},
      {false, 27, AcrossOp::AddV},  {true, 3, AcrossOp::UAddLv},  {true, 10, AcrossOp::UMaxV},
      {true, 26, AcrossOp::UMinV},
  }};
  const AcrossOp op = find_op(kInt, x.u, opcode);
  // Words need Q, because without it there would be just two lanes, a case left to the pairwise
  // instructions.
  if (op == kNo<AcrossOp> || x.size == 3 || (x.size == 2 && !x.q)) return none();
  // esize is the source lane here, also for SAddLv and UAddLv, whose result is twice as wide.
  return answer(simd::Across{x.rd, x.rn, op, static_cast<u8>(1u << x.size), x.q});
}

SimdDecode scalar_pairwise(const Word& x) {
  const unsigned opcode = x.opcode5;
  // With U clear the one valid form is ADDP on two 64-bit lanes. With U set the class holds the
  // floating-point pairs, whose width comes from sz.
  if (!x.u) {
    if (opcode != 27 || x.size != 3) return none();
    return answer(simd::Pair{x.rd, x.rn, ThreeOp::AddP, 8});
  }
  static constexpr std::array<FpRow<ThreeOp>, 3> kFp{{
      {true, 12, ThreeOp::FMaxNmP, ThreeOp::FMinNmP},
      {true, 13, ThreeOp::FAddP, kNo<ThreeOp>},
      {true, 15, ThreeOp::FMaxP, ThreeOp::FMinP},
  }};
  const ThreeOp op = find_fp(kFp, x.u, opcode, x.second);
  if (op == kNo<ThreeOp>) return none();
  return answer(simd::Pair{x.rd, x.rn, op, x.fp_esize()});
}

// ---- shift by immediate ------------------------------------------------------------------

enum class ShiftForm : u8 { Right, Left, Narrow, Widen, Fixed };

struct ShiftRow {
  bool u;
  u8 opcode;
  ShiftOp op;
  // Decides how immh:immb becomes an amount and which element sizes are allowed.
  ShiftForm form;
};

constexpr std::array<ShiftRow, 14> kShiftRows{{
    {false, 0, ShiftOp::SShr, ShiftForm::Right},    {false, 2, ShiftOp::SSra, ShiftForm::Right},
    {true, 0, ShiftOp::UShr, ShiftForm::Right},     {true, 2, ShiftOp::USra, ShiftForm::Right},
    {true, 8, ShiftOp::Sri, ShiftForm::Right},      {false, 10, ShiftOp::Shl, ShiftForm::Left},
    {true, 10, ShiftOp::Sli, ShiftForm::Left},      {false, 16, ShiftOp::Shrn, ShiftForm::Narrow},
    {false, 20, ShiftOp::SShll, ShiftForm::Widen},  {true, 20, ShiftOp::UShll, ShiftForm::Widen},
    {false, 28, ShiftOp::SCvtF, ShiftForm::Fixed},  {false, 31, ShiftOp::FCvtZs, ShiftForm::Fixed},
    {true, 28, ShiftOp::UCvtF, ShiftForm::Fixed},   {true, 31, ShiftOp::FCvtZu, ShiftForm::Fixed},
}};

SimdDecode shift_immediate(const Word& x, bool scalar) {
  const unsigned immh = field(x.w, 22, 19), opcode = field(x.w, 15, 11);
  const unsigned shifted = field(x.w, 22, 16);  // immh:immb
  // Besides refusing the encoding, this protects the search below, which needs a set bit to stop
  // at; top is unsigned and would wrap past zero.
  if (immh == 0) return none();
  unsigned top = 3;
  while (!((immh >> top) & 1)) --top;
  // The highest set bit of immh gives the element size, so shifted lies between e and 2e - 1. That
  // bounds right shifts to 1..e and left shifts to 0..e - 1 without further checks.
  const unsigned esize = 1u << top, e = 8 * esize;
  for (const auto& r : kShiftRows) {
    if (r.u != x.u || r.opcode != opcode) continue;
    unsigned stored = esize, amount = 0;
    switch (r.form) {
      case ShiftForm::Right:
      case ShiftForm::Left:
        if (scalar && esize != 8) return none();
        // With shifted 40, immh is 0b0101 and e is 32: a right shift gets 64 - 40 = 24, a left
        // shift 40 - 32 = 8.
        amount = r.form == ShiftForm::Right ? 2 * e - shifted : shifted - e;
        break;
      case ShiftForm::Narrow:
        // esize is the narrow result lane, so 8 would call for 16-byte source lanes.
        if (scalar || esize == 8) return none();
        amount = 2 * e - shifted;
        break;
      case ShiftForm::Widen:
        if (scalar || esize == 8) return none();
        amount = shifted - e;
        // The record carries the widened lane: shifted 11 means byte sources, a shift of 3 and a
        // stored esize of 2.
        stored = 2 * esize;
        break;
      case ShiftForm::Fixed:
        if (esize < 4) return none();
        // The amount is the number of fraction bits, 1 to e, encoded like a right shift.
        amount = 2 * e - shifted;
        break;
    }
    const bool q = !scalar && x.q;
    // One 8-byte lane needs the scalar form or Q set. For Narrow and Widen, Q chooses a register
    // half and not the lane count, so it is no ground for refusal.
    if (!scalar && r.form != ShiftForm::Narrow && r.form != ShiftForm::Widen && esize == 8 && !q)
      return none();
    return answer(simd::Shift{x.rd, x.rn, r.op, static_cast<u8>(stored), static_cast<u8>(amount),
                              q, scalar});
  }
  return none();
}

// ---- multiply by element -----------------------------------------------------------------

SimdDecode by_element(const Word& x, bool scalar) {
  const unsigned opcode = field(x.w, 15, 12);
  // H, L and M form the element index, but how many of them count depends on the element size, and
  // M may belong to the register number instead.
  const unsigned h = bit(x.w, 11), l = bit(x.w, 21), m = bit(x.w, 20);
  const bool q = !scalar && x.q;
  static constexpr std::array<FpRow<ElemOp>, 4> kFp{{
      {false, 1, kNo<ElemOp>, ElemOp::FMla},
      {false, 5, kNo<ElemOp>, ElemOp::FMls},
      {false, 9, kNo<ElemOp>, ElemOp::FMul},
      {true, 9, kNo<ElemOp>, ElemOp::FMulX},
  }};
  // The floating-point forms are those with size bit 1 set; size 0x is half precision.
  if (const ElemOp op = find_fp(kFp, x.u, opcode, x.second); op != kNo<ElemOp>) {
    // Words and doublewords leave bit 20 to the register number, so V0 to V31 can be named, and
    // the index is H:L or H alone.
    const u8 rm = static_cast<u8>(field(x.w, 20, 16));
    if (!x.sz) return answer(simd::Elem{x.rd, x.rn, rm, static_cast<u8>((h << 1) | l), op, 4, q, scalar});
    // A doubleword index is only 0 or 1, held in H, so L must be clear. The vector form also needs
    // Q for its two lanes.
    if (l || (!scalar && !x.q)) return none();
    return answer(simd::Elem{x.rd, x.rn, rm, static_cast<u8>(h), op, 8, q, scalar});
  }
  // The integer operations in the table below have no scalar by-element form; those the
  // architecture does have are saturating.
  if (scalar) return none();
  static constexpr std::array<OpRow<ElemOp>, 7> kInt{{
      {false, 8, ElemOp::Mul},   {false, 2, ElemOp::SMlal}, {false, 10, ElemOp::SMull},
      {true, 0, ElemOp::Mla},    {true, 4, ElemOp::Mls},    {true, 2, ElemOp::UMlal},
      {true, 10, ElemOp::UMull},
  }};
  const ElemOp op = find_op(kInt, x.u, opcode);
  if (op == kNo<ElemOp>) return none();
  // Eight halfword lanes need three index bits, so M joins the index and only four bits remain for
  // the register, V0 to V15. H and M set with L clear give lane 5. esize is the source element
  // even for the long multiplies, unlike in simd::Long.
  if (x.size == 1)
    return answer(simd::Elem{x.rd, x.rn, static_cast<u8>(field(x.w, 19, 16)),
                             static_cast<u8>((h << 2) | (l << 1) | m), op, 2, q, false});
  if (x.size == 2)
    return answer(simd::Elem{x.rd, x.rn, static_cast<u8>(field(x.w, 20, 16)),
                             static_cast<u8>((h << 1) | l), op, 4, q, false});
  return none();
}

// ---- class table -------------------------------------------------------------------------

constexpr a64::ClassRow<SimdDecode (*)(u32 word)> kClasses[] = {
    {0xBFBF0000, 0x0C000000, [](u32 w) { return structure_multi(w, false); }},
    {0xBFA00000, 0x0C800000, [](u32 w) { return structure_multi(w, true); }},
    {0xBF9F0000, 0x0D000000, [](u32 w) { return structure_single(w, false); }},
    {0xBF800000, 0x0D800000, [](u32 w) { return structure_single(w, true); }},
    {0x9FE08400, 0x0E000400, [](u32 w) { return copy_vector(Word(w)); }},
    {0xDFE08400, 0x5E000400, [](u32 w) { return copy_scalar(Word(w)); }},
    {0xBFE08400, 0x2E000000, [](u32 w) { return ext(Word(w)); }},
    {0xBFE08C00, 0x0E000000, [](u32 w) { return tbl(Word(w)); }},
    {0xBF208C00, 0x0E000800, [](u32 w) { return perm(Word(w)); }},
    {0x9FF80400, 0x0F000400, [](u32 w) { return modified_immediate(Word(w)); }},
    {0x9F200400, 0x0E200400, [](u32 w) { return three_same_vector(Word(w)); }},
    {0xDF200400, 0x5E200400, [](u32 w) { return three_same_scalar(Word(w)); }},
    {0x9F200C00, 0x0E200000, [](u32 w) { return three_different(Word(w)); }},
    {0x9F3E0C00, 0x0E200800, [](u32 w) { return two_misc_vector(Word(w)); }},
    {0xDF3E0C00, 0x5E200800, [](u32 w) { return two_misc_scalar(Word(w)); }},
    {0x9F3E0C00, 0x0E300800, [](u32 w) { return across(Word(w)); }},
    {0xDF3E0C00, 0x5E300800, [](u32 w) { return scalar_pairwise(Word(w)); }},
    // immh zero in the vector form is the modified-immediate class above.
    {0x9F800400, 0x0F000400, [](u32 w) { return shift_immediate(Word(w), false); }},
    {0xDF800400, 0x5F000400, [](u32 w) { return shift_immediate(Word(w), true); }},
    {0x9F000400, 0x0F000000, [](u32 w) { return by_element(Word(w), false); }},
    {0xDF000400, 0x5F000000, [](u32 w) { return by_element(Word(w), true); }},
};

}  // namespace

// Bit i of imm8 becomes byte i of the result, all ones or all zeros: 0x81 gives
// 0xFF000000000000FF. The mask is widened to 64 bits before shifting because the shift reaches 56.
std::uint64_t expand_byte_mask(std::uint8_t imm8) {
  std::uint64_t out = 0;
  for (unsigned i = 0; i < 8; ++i)
    if (imm8 & (1u << i)) out |= std::uint64_t{0xFF} << (8 * i);
  return out;
}

// Yields the 64-bit pattern before any inversion; modified_immediate does that for MVNI. For cmode
// below 1100 bit 0 is ignored, since there it only separates moves from ORR and BIC.
std::uint64_t advsimd_expand_imm(unsigned op, unsigned cmode, std::uint8_t imm8) {
  const std::uint64_t b = imm8;
  // v must fit in 32 bits or the copies would overlap. The largest shift used, b << 24, just fits.
  auto rep32 = [](std::uint64_t v) { return v | (v << 32); };
  // The multiplication places four copies 16 bits apart, and no carry can arise while v fits in 16
  // bits.
  auto rep16 = [](std::uint64_t v) { return v * 0x0001000100010001ULL; };
  switch (cmode >> 1) {
    case 0: return rep32(b);
    case 1: return rep32(b << 8);
    case 2: return rep32(b << 16);
    case 3: return rep32(b << 24);
    case 4: return rep16(b);
    case 5: return rep16(b << 8);
    // These forms shift ones in from below instead of zeros: imm8 0x12 gives words of 0x000012FF
    // for cmode 1100 and 0x0012FFFF for 1101.
    case 6: return (cmode & 1) ? rep32((b << 16) | 0xFFFF) : rep32((b << 8) | 0xFF);
    default: break;
  }
  // For cmode 1110, op chooses between repeating the byte eight times and spreading its bits into
  // a byte mask.
  if ((cmode & 1) == 0) return op ? expand_byte_mask(imm8) : b * 0x0101010101010101ULL;
  // Bit 6 is stored inverted at the top of the exponent and repeated below it, which centres the
  // range around 1.0. For imm8 0x70 the single form is 0x3E000000 | 0x01800000 = 0x3F800000, and
  // the double form is 0x3FF0000000000000, both 1.0.
  const std::uint64_t a = (b >> 7) & 1, bit6 = (b >> 6) & 1, low6 = b & 0x3F;
  if (op == 0) {  // single precision a:NOT(b):bbbbb:cdefgh:Zeros(19), twice
    return rep32((a << 31) | ((bit6 ^ 1) << 30) | ((bit6 ? 0x1FULL : 0) << 25) | (low6 << 19));
  }
  // double precision a:NOT(b):bbbbbbbb:cdefgh:Zeros(48)
  return (a << 63) | ((bit6 ^ 1) << 62) | ((bit6 ? 0xFFULL : 0) << 54) | (low6 << 48);
}

SimdDecode decode_simd(std::uint32_t word) {
  // Row order matters: a vector word with immh zero also fits the shift-by-immediate row, and gets
  // to modified_immediate only because that row comes first. The first matching class decides, so
  // its refusal is not followed by a try of later rows.
  for (const auto& c : kClasses)
    if (c.matches(word)) return c.decode(word);
  return none();
}

}  // namespace qv::lift
