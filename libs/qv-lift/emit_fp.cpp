// C text of the scalar floating-point kinds. Values travel as bit patterns through the runtime
// header's qv_fp_* functions, which apply FPCR and raise FPSR as the guest would.
#include <fmt/format.h>

#include "qv-lift/emit_text.h"

namespace qv::lift::emit_detail {
namespace {

// Turns one decoded scalar floating-point instruction into C text: a comment line in assembler
// style, then the statements that do its work on cpu. emit_fp chooses by kind and hands the
// one-operand arithmetic to emit_fp_unary; a kind without a case writes nothing. Operands are
// spliced in as expression text, either raw bit patterns from read_fp_bits or C doubles from
// read_fp_value, which the conversions to integer use. The double_ flag sets register letter, byte
// count and the width argument together, so they must stay in step.
char fp_letter(bool dbl) { return dbl ? 'd' : 's'; }
unsigned fp_bytes(bool dbl) { return dbl ? 8 : 4; }
std::string read_fp_bits(unsigned n, bool dbl) { return fmt::format("qv_vget(cpu, {}, {})", n, fp_bytes(dbl)); }
// The single form is widened to double, which is exact, so one qv_fp_to_int call serves both
// widths without a second rounding.
std::string read_fp_value(unsigned n, bool dbl) {
  return dbl ? fmt::format("qv_fp_in64(cpu, qv_dget(cpu, {}))", n)
             : fmt::format("(double)qv_fp_in32(cpu, qv_sget(cpu, {}))", n);
}

// Indexed by i.op, so the order must follow FpUnaryOp. The last name, fcvt, is not looked up here
// in practice because emit_fp_unary returns early for it.
constexpr std::string_view kFpUnaryNames[] = {"fneg",   "fabs",   "fsqrt",  "frintn", "frintp", "frintm",
                                              "frintz", "frinta", "frintx", "frinti", "fcvt"};
// Header codes of the decoder's FpUnary ops 0 to 7 (FRINTX and FRINTI choose at run time).
constexpr int kFpUnaryCodes[] = {0, 1, 2, 3, 5, 6, 7, 4};
// Shares its index with kFpBinaryCodes, so both tables must change together: op 0 is fmul with
// code 2, op 8 is fnmul with code 4.
constexpr std::string_view kFpBinaryNames[] = {"fmul", "fdiv", "fadd", "fsub", "fmax",
                                               "fmin", "fmaxnm", "fminnm", "fnmul"};
// FMAXNM and FMINNM keep codes of their own: their NaN rule differs from FMAX and FMIN.
constexpr int kFpBinaryCodes[] = {2, 3, 0, 1, 5, 6, 7, 8, 4};
// Position equals the rounding number given to qv_fp_to_int; 4 is "z", toward zero, the value that
// FpToFixed passes as a literal.
constexpr std::string_view kRoundingLetters[] = {"n", "a", "p", "m", "z"};

void emit_fp_unary(Writer& w, const Instruction& i) {
  const bool d = i.double_;
  const FpUnaryOp op = i.op_as<FpUnaryOp>();
  // For a conversion double_ describes the source and the destination has the other width. With d
  // true the code reads 8 bytes and writes 4.
  if (op == FpUnaryOp::Fcvt) {
    w.comment("fcvt {}{}, {}{}", fp_letter(!d), i.rd, fp_letter(d), i.rn);
    w.linef("qv_vset(cpu, {}, {}, qv_fp_cvt_bits(cpu, qv_vget(cpu, {}, {}), {}));", i.rd, fp_bytes(!d), i.rn,
            fp_bytes(d), bool_text(d));
    return;
  }
  w.comment("{} {}{}, {}{}", i.op < 11 ? kFpUnaryNames[i.op] : "?", fp_letter(d), i.rd, fp_letter(d), i.rn);
  // The code is either a number fixed now or an expression evaluated when the guest runs, because
  // FRINTX and FRINTI follow the rounding mode in force then. Mode 0 gives 3, the code of frintn,
  // and modes 1, 2 and 3 give 5, 6 and 7, those of frintp, frintm and frintz. The comparison also
  // keeps the index inside the eight entries of kFpUnaryCodes.
  const std::string code =
      op < FpUnaryOp::Frintx ? fmt::format("{}", kFpUnaryCodes[i.op]) : "(qv_fp_rmode(cpu) == 0 ? 3 : qv_fp_rmode(cpu) + 4)";
  w.linef("qv_vset(cpu, {}, {}, qv_fp_un_bits(cpu, {}, {}, {}));", i.rd, fp_bytes(d), code, read_fp_bits(i.rn, d), bool_text(d));
}

}  // namespace

void emit_fp(Writer& w, const Instruction& i) {
  const bool d = i.double_;
  const char p = fp_letter(d);
  switch (i.kind) {
    case Kind::MoviZero:
      if (i.q) w.comment("movi v{}.2d, #0", i.rd);
      else w.comment("movi d{}, #0", i.rd);
      // Both forms clear all 128 bits, since writing a d register zeroes the upper half as well.
      w.linef("qv_vset128(cpu, {}, 0, 0);", i.rd);
      break;
    case Kind::FmovGeneral: {
      // Widths come from sf here, not from double_: x pairs with d and w with s.
      const char gp = i.sf ? 'x' : 'w', fp = i.sf ? 'd' : 's';
      if (i.to_fp) {
        w.comment("fmov {}{}, {}{}", fp, i.fp, gp, i.gp);
        w.linef("qv_vset(cpu, {}, {}, {});", i.fp, i.sf ? 8 : 4, read_x(i.gp));
      } else {
        w.comment("fmov {}{}, {}{}", gp, i.gp, fp, i.fp);
        w.linef("{{ qv_u64 r_ = {}; {} }}", cut_to_width(i.sf, read_fp_bits(i.fp, i.sf)), write_x(i.gp, "r_"));
      }
      break;
    }
    case Kind::FmovReg:
      w.comment("fmov {}{}, {}{}", p, i.rd, p, i.rn);
      // A move copies the pattern without going through FPCR handling, so NaNs and denormals
      // arrive unchanged.
      w.linef("qv_vset(cpu, {}, {}, {});", i.rd, fp_bytes(d), read_fp_bits(i.rn, d));
      break;
    case Kind::FpUnary: emit_fp_unary(w, i); break;
    case Kind::FpBinary:
      w.comment("{} {}{}, {}{}, {}{}", i.op < 9 ? kFpBinaryNames[i.op] : "?", p, i.rd, p, i.rn, p, i.rm);
      w.linef("qv_vset(cpu, {}, {}, qv_fp_bin_bits(cpu, {}, {}, {}, {}));", i.rd, fp_bytes(d),
              i.op < 9 ? kFpBinaryCodes[i.op] : 0, read_fp_bits(i.rn, d), read_fp_bits(i.rm, d), bool_text(d));
      break;
    case Kind::Fcmp:
      w.comment("{} {}{}, {}{}", i.signaling ? "fcmpe" : "fcmp", p, i.rn, p, i.rm);
      w.linef("qv_fp_flags_bits(cpu, {}, {}, {});", read_fp_bits(i.rn, d), read_fp_bits(i.rm, d), bool_text(d));
      break;
    case Kind::FcmpZero:
      w.comment("{} {}{}, #0.0", i.signaling ? "fcmpe" : "fcmp", p, i.rn);
      // The literal 0 is the bit pattern of +0.0 in either width.
      w.linef("qv_fp_flags_bits(cpu, {}, 0, {});", read_fp_bits(i.rn, d), bool_text(d));
      break;
    case Kind::Fccmp:
      w.comment("fccmp {}{}, {}{}, #{}, cond{}", p, i.rn, p, i.rm, i.nzcv, cond_name(i.cond));
      // The condition is tested on the flags as they stand before the compare. When it fails, no
      // comparison happens and the immediate becomes the new NZCV.
      w.linef("if (qv_cond(cpu, {})) {{", static_cast<unsigned>(i.cond));
      w.linef("    qv_fp_flags_bits(cpu, {}, {}, {});", read_fp_bits(i.rn, d), read_fp_bits(i.rm, d), bool_text(d));
      w.line("} else {");
      w.linef("    cpu->nzcv = {}u;", i.nzcv);
      w.line("}");
      break;
    case Kind::Fcsel:
      w.comment("fcsel {}{}, {}{}, {}{}, cond{}", p, i.rd, p, i.rn, p, i.rm, cond_name(i.cond));
      // Bit patterns, not C floats: a NaN payload must pass unchanged.
      w.linef("qv_vset(cpu, {}, {}, qv_cond(cpu, {}) ? {} : {});", i.rd, fp_bytes(d), static_cast<unsigned>(i.cond),
              read_fp_bits(i.rn, d), read_fp_bits(i.rm, d));
      break;
    case Kind::FcvtToInt:
      w.comment("fcvt{}{} {}{}, {}{}", kRoundingLetters[i.rounding % 5], i.unsigned_ ? 'u' : 's', i.sf ? 'x' : 'w',
                i.rd, p, i.rn);
      // This line opens a block that the next one closes after writing the register. The rounding
      // number goes through as decoded; the modulo above serves just the name in the comment.
      w.linef("{{ qv_u64 r_ = qv_fp_to_int({}, {}, {}, {});", read_fp_value(i.rn, d), i.rounding, flag_text(i.sf), flag_text(i.unsigned_));
      w.line("    " + write_x(i.rd, "r_") + " }");
      break;
    case Kind::FcvtToIntSimd:
      w.comment("fcvt{}s {}{}, {}{}", kRoundingLetters[i.rounding % 5], p, i.rd, p, i.rn);
      // The integer lands in a vector register of the operand's own width, so d also selects a
      // 64-bit or 32-bit result. The final 0 asks for a signed conversion.
      w.linef("qv_vset(cpu, {}, {}, qv_fp_to_int({}, {}, {}, 0));", i.rd, fp_bytes(d), read_fp_value(i.rn, d), i.rounding, bool_text(d));
      break;
    case Kind::IntToFp:
    case Kind::FixedToFp: {
      const bool fixed = i.kind == Kind::FixedToFp;
      if (fixed)
        w.comment("fixed-point {}cvtf {}{}, {}{}, #{}", i.unsigned_ ? 'u' : 's', p, i.rd, i.sf ? 'x' : 'w', i.rn,
                  i.fbits);
      else w.comment("{}cvtf {}{}, {}{}", i.unsigned_ ? 'u' : 's', p, i.rd, i.sf ? 'x' : 'w', i.rn);
      // The last argument is the number of fraction bits for the fixed-point kind and -1 for the
      // plain integer kind.
      w.linef("qv_vset(cpu, {}, {}, qv_int_to_fp_bits(cpu, {}, {}, {}, {}, {}));", i.rd, fp_bytes(d), read_x(i.rn),
              flag_text(i.sf), flag_text(i.unsigned_), bool_text(d), fixed ? static_cast<int>(i.fbits) : -1);
      break;
    }
    case Kind::FpToFixed:
      w.comment("fixed-point fcvtz{} {}{}, {}{}, #{}", i.unsigned_ ? 'u' : 's', i.sf ? 'x' : 'w', i.rd, p, i.rn,
                i.fbits);
      // Scaling by two to the power fbits comes before the conversion, which then truncates: 1.5
      // with 8 fraction bits becomes 384.
      w.linef("{{ qv_u64 r_ = qv_fp_to_int(ldexp({}, {}), 4, {}, {});", read_fp_value(i.rn, d), i.fbits, flag_text(i.sf),
              flag_text(i.unsigned_));
      w.line("    " + write_x(i.rd, "r_") + " }");
      break;
    case Kind::FmovImm:
      w.comment("fmov {}{}, #0x{:02x}", p, i.rd, i.imm8);
      // The 8-bit immediate stays encoded in the C text and qv_fmov_imm expands it at run time.
      w.linef("qv_vset(cpu, {}, {}, qv_fmov_imm(0x{:02x}, {}));", i.rd, fp_bytes(d), i.imm8, bool_text(d));
      break;
    case Kind::FpMulAdd: {
      // o1 (negate) and o0 (sub): FMADD 00, FMSUB 01, FNMADD 10, FNMSUB 11.
      const bool negp = i.sub != i.negate, nega = i.negate;
      const std::string_view name = i.negate ? (i.sub ? "fnmsub" : "fnmadd") : (i.sub ? "fmsub" : "fmadd");
      w.comment("{} {}{}, {}{}, {}{}, {}{}", name, p, i.rd, p, i.rn, p, i.rm, p, i.ra);
      // The two flags negate the product and the addend, so one fused call with a single rounding
      // covers four instructions. FNMADD sets both and gives -(n*m) - a, FNMSUB sets just the
      // second and gives n*m - a, and FMSUB just the first, a - n*m.
      w.linef("qv_vset(cpu, {}, {}, qv_fp_fma_bits(cpu, {}, {}, {}, {}, {}, {}));", i.rd, fp_bytes(d), read_fp_bits(i.rn, d),
              read_fp_bits(i.rm, d), read_fp_bits(i.ra, d), flag_text(negp), flag_text(nega), bool_text(d));
      break;
    }
    default: break;
  }
}

}  // namespace qv::lift::emit_detail
