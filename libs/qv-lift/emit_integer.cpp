// C text of the integer data-processing kinds.
#include <fmt/format.h>

#include "qv-lift/emit_text.h"

namespace qv::lift::emit_detail {
namespace {

// Turns one decoded integer data-processing instruction into a comment line and one line of C.
// emit_integer picks the handler by kind, and the handler builds the C from operand expressions
// such as read_x and passes the result through write_x. Arithmetic is done in 64-bit unsigned
// values; for 32-bit forms the result is cut by cut_to_width, or the runtime helper is told the
// width through the sf flag. Locals such as a_, b_ and r_ live inside braces, so neighbouring
// instructions can reuse the names.
constexpr std::string_view kShiftNames[] = {"lsl", "lsr", "asr", "ror"};
constexpr std::string_view kLogicalNames[] = {"and", "orr", "eor", "ands"};
// Entries 0 and 3 are the same operator because ANDS differs from AND just in setting flags, which
// the handlers add themselves.
constexpr std::string_view kLogicalOps[] = {"&", "|", "^", "&"};

// Register number 31 means SP or the zero register depending on the form, and the choice of
// accessor encodes that. The extended form may read SP as first operand, and may write it when no
// flags are set. The shifted form and the flag-setting forms treat a destination of 31 as the zero
// register, which is how a compare discards its result.
void emit_add_sub(Writer& w, const Instruction& i, bool extended) {
  const std::string_view name = i.sub ? (i.set_flags ? "subs" : "sub") : (i.set_flags ? "adds" : "add");
  const char op = i.sub ? '-' : '+';
  std::string a, b;
  if (extended) {
    w.comment("{} x{}, x{}, x{}, extend {}, lsl #{}", name, i.rd, i.rn, i.rm, i.option, i.amount);
    a = read_x_or_sp(i.rn);
    // The index is extended first and shifted afterwards. With option 2 (UXTW) and amount 2, an
    // index of 5 adds 20 and the upper half of the register has no effect.
    b = fmt::format("(qv_extend({}, {}) << {})", read_x(i.rm), i.option, i.amount);
  } else {
    w.comment("{} x{}, x{}, x{}, {} #{}", name, i.rd, i.rn, i.rm, kShiftNames[i.shift & 3], i.amount);
    a = read_x(i.rn);
    b = fmt::format("qv_shift({}, {}, {}, {})", read_x(i.rm), i.shift, i.amount, flag_text(i.sf));
  }
  // Both operands are saved before the destination is written, so the flag helper still sees the
  // old values when rd equals rn or rm.
  std::string body = fmt::format("qv_u64 a_ = {}; qv_u64 b_ = {}; qv_u64 r_ = {};", a, b,
                                 cut_to_width(i.sf, fmt::format("(a_ {} b_)", op)));
  if (i.set_flags) {
    body += fmt::format(" qv_flags_{}(cpu, a_, b_, r_, {}); {}", i.sub ? "sub" : "add", flag_text(i.sf), write_x(i.rd, "r_"));
  } else {
    body += " " + (extended ? write_x_or_sp(i.rd, "r_") : write_x(i.rd, "r_"));
  }
  w.line("{ " + body + " }");
}

void emit_add_sub_imm(Writer& w, const Instruction& i) {
  const std::string_view name = i.sub ? (i.set_flags ? "subs" : "sub") : (i.set_flags ? "adds" : "add");
  const char op = i.sub ? '-' : '+';
  w.comment("{} x{}, x{}, #0x{:x}", name, i.rd, i.rn, i.imm);
  // The immediate forms read register 31 as SP, whether or not flags are set.
  const std::string r = cut_to_width(i.sf, fmt::format("({} {} {})", read_x_or_sp(i.rn), op, u64_text(i.imm)));
  if (!i.set_flags) {
    // Without flags the destination may be SP, as in stack frame setup; with flags the path below
    // uses write_x, where 31 is the zero register.
    w.linef("{{ qv_u64 r_ = {}; {} }}", r, write_x_or_sp(i.rd, "r_"));
    return;
  }
  // a_ keeps the first operand for the flag computation, which runs before rd is overwritten.
  w.linef("{{ qv_u64 a_ = {}; qv_u64 r_ = {}; qv_flags_{}(cpu, a_, {}, r_, {}); {} }}", read_x_or_sp(i.rn), r,
          i.sub ? "sub" : "add", u64_text(i.imm), flag_text(i.sf), write_x(i.rd, "r_"));
}

// Subtraction is done as addition of the complement: a + ~b + C equals a - b - 1 + C. With a = 10
// and b = 3 the result is 7 when carry is set and 6 when it is clear. qv_adc receives both
// set_flags and sf, so flags and width are its business and nothing is cut here.
void emit_add_sub_carry(Writer& w, const Instruction& i) {
  const std::string_view name = i.sub ? (i.set_flags ? "sbcs" : "sbc") : (i.set_flags ? "adcs" : "adc");
  w.comment("{} x{}, x{}, x{}", name, i.rd, i.rn, i.rm);
  w.linef("{{ qv_u64 a_ = {}; qv_u64 b_ = {}{}; qv_u64 r_ = qv_adc(cpu, a_, b_, {}, {}); {} }}", read_x(i.rn),
          i.sub ? "~" : "", read_x(i.rm), flag_text(i.set_flags), flag_text(i.sf), write_x(i.rd, "r_"));
}

// The mask keeps the value within 0 to 3, so the name and operator tables can be indexed without a
// range check.
LogicalOp logical_op(const Instruction& i) { return static_cast<LogicalOp>(i.op & 3); }

void emit_logical_imm(Writer& w, const Instruction& i) {
  const LogicalOp op = logical_op(i);
  w.comment("{} x{}, x{}, #0x{:x}", kLogicalNames[enum_value(op)], i.rd, i.rn, i.imm);
  std::string body = fmt::format("qv_u64 a_ = {}; qv_u64 r_ = {};", read_x(i.rn),
                                 cut_to_width(i.sf, fmt::format("(a_ {} {})", kLogicalOps[enum_value(op)], u64_text(i.imm))));
  // The flag-setting form writes through write_x, so a destination of 31 discards the result
  // (TST); the other three may target SP.
  if (op == LogicalOp::Ands) body += fmt::format(" qv_flags_nz(cpu, r_, {}); {}", flag_text(i.sf), write_x(i.rd, "r_"));
  else body += " " + write_x_or_sp(i.rd, "r_");
  w.line("{ " + body + " }");
}

void emit_logical_shifted(Writer& w, const Instruction& i) {
  const LogicalOp op = logical_op(i);
  w.comment("{} x{}, x{}, x{}", kLogicalNames[enum_value(op)], i.rd, i.rn, i.rm);
  const std::string shifted = fmt::format("qv_shift({}, {}, {}, {})", read_x(i.rm), i.shift, i.amount, flag_text(i.sf));
  // Inversion follows the shift, as BIC, ORN and EON require. The complement sets the upper 32
  // bits, so a 32-bit form has to be cut again.
  const std::string b = i.invert ? cut_to_width(i.sf, "(~" + shifted + ")") : shifted;
  std::string body = fmt::format("qv_u64 a_ = {}; qv_u64 b_ = {}; qv_u64 r_ = {};", read_x(i.rn), b,
                                 cut_to_width(i.sf, fmt::format("(a_ {} b_)", kLogicalOps[enum_value(op)])));
  if (op == LogicalOp::Ands) body += fmt::format(" qv_flags_nz(cpu, r_, {});", flag_text(i.sf));
  body += " " + write_x(i.rd, "r_");
  w.line("{ " + body + " }");
}

constexpr std::string_view kDp2Names[] = {"udiv", "sdiv", "lslv", "lsrv", "asrv", "rorv"};
constexpr std::string_view kDp1Names[] = {"rbit", "rev16", "rev32", "rev", "clz", "cls"};

void emit_dp2(Writer& w, const Instruction& i) {
  w.comment("{} x{}, x{}, x{}", i.op < 6 ? kDp2Names[i.op] : "?", i.rd, i.rn, i.rm);
  std::string e;
  switch (i.op_as<DataProc2Op>()) {
    case DataProc2Op::Udiv:
      // The operands must be cut before dividing, because high bits would leak into the low half
      // of the quotient. For a w form, 0x100000006 / 2 would give 0x80000003, whereas the cut
      // operand 6 gives 3.
      e = fmt::format("qv_udiv({}, {})", cut_to_width(i.sf, read_x(i.rn)), cut_to_width(i.sf, read_x(i.rm)));
      break;
    case DataProc2Op::Sdiv: e = fmt::format("qv_sdiv({}, {}, {})", read_x(i.rn), read_x(i.rm), flag_text(i.sf)); break;
    default: {  // LSLV to RORV: the shift type is the distance from LSLV
      // The difference yields the shift numbering of kShiftNames: LSLV gives 0 and RORV gives 3.
      const unsigned type = (i.op - enum_value(DataProc2Op::Lslv)) & 3;
      // The count comes from a 64-bit register. The cast keeps its low 32 bits, which include the
      // five or six bits that the architecture uses.
      e = fmt::format("qv_shift({}, {}, (unsigned){}, {})", read_x(i.rn), type, read_x(i.rm), flag_text(i.sf));
      break;
    }
  }
  w.linef("{{ qv_u64 r_ = {}; {} }}", cut_to_width(i.sf, e), write_x(i.rd, "r_"));
}

// The helpers get the width flag since bit reversal and leading-bit counts depend on where the top
// bit is.
void emit_dp1(Writer& w, const Instruction& i) {
  w.comment("{} x{}, x{}", i.op < 6 ? kDp1Names[i.op] : "?", i.rd, i.rn);
  const std::string n = read_x(i.rn), sf = flag_text(i.sf);
  std::string e;
  switch (i.op_as<DataProc1Op>()) {
    case DataProc1Op::Rbit: e = fmt::format("qv_rbit({}, {})", n, sf); break;
    case DataProc1Op::Rev16: e = fmt::format("qv_rev_within({}, 2, {})", n, sf); break;
    case DataProc1Op::Rev32: e = fmt::format("qv_rev_within({}, 4, {})", n, sf); break;
    case DataProc1Op::Rev:
      // Rev reverses the whole register, so its group is 8 bytes for x and 4 for w, while Rev32
      // reverses within each 4-byte group. From 0x0102030405060708, Rev gives 0x0807060504030201
      // and Rev32 gives 0x0403020108070605.
      e = i.sf ? fmt::format("qv_rev_within({}, 8, 1)", n) : fmt::format("qv_rev_within({}, 4, 0)", n);
      break;
    case DataProc1Op::Clz: e = fmt::format("qv_clz({}, {})", n, sf); break;
    default: e = fmt::format("qv_cls({}, {})", n, sf); break;
  }
  w.linef("{{ qv_u64 r_ = {}; {} }}", cut_to_width(i.sf, e), write_x(i.rd, "r_"));
}

// The result is a register-wide window of rn:rm starting at bit lsb of rm. When rn and rm are the
// same register, this is a rotate right.
void emit_extr(Writer& w, const Instruction& i) {
  w.comment("extr x{}, x{}, x{}, #{}", i.rd, i.rn, i.rm, i.lsb);
  if (i.sf) {
    // A zero lsb needs its own case: the general text would shift left by 64, which is undefined
    // in C.
    if (i.lsb == 0) w.line(write_x(i.rd, read_x(i.rm)));
    else w.line(write_x(i.rd, fmt::format("(({} >> {}) | ({} << {}))", read_x(i.rm), i.lsb, read_x(i.rn), 64 - i.lsb)));
    return;
  }
  // Both halves fit in one 64-bit value, so no special case for lsb 0 is needed. With rn = 1, rm =
  // 0x80000000 and lsb 4, 0x180000000 >> 4 gives 0x18000000.
  w.line(write_x(i.rd, fmt::format("(((((QV_M32({})) << 32) | QV_M32({})) >> {}) & 0xFFFFFFFFULL)", read_x(i.rn), read_x(i.rm),
                             i.lsb)));
}

void emit_adr(Writer& w, const Instruction& i) {
  w.comment("adr x{}, 0x{:x}", i.rd, i.address);
  // The target is already a full guest address, so the C code holds a constant and does not depend
  // on the pc at run time.
  w.line(write_x(i.rd, u64_text(i.address)));
}

void emit_move_wide(Writer& w, const Instruction& i) {
  static constexpr std::string_view names[] = {"movz", "movn", "movk"};
  w.comment("{} x{}, #0x{:x}, lsl #{}", i.op < 3 ? names[i.op] : "?", i.rd, i.imm16, i.shift);
  // The mask keeps the shift count below 64, so this shift stays defined whatever the instruction
  // holds.
  const uint64_t shifted = uint64_t{i.imm16} << (i.shift & 63);
  std::string e;
  // MOVZ and MOVN fold to constants, and MOVK replaces 16 bits of the old rd. MOVN of 0 in a w
  // form becomes 0xFFFFFFFF after the final cut. MOVK of 0xABCD at shift 16 turns 0x11112222 into
  // 0xABCD2222.
  if (i.op_as<MovWideOp>() == MovWideOp::Movz) e = u64_text(shifted);
  else if (i.op_as<MovWideOp>() == MovWideOp::Movn) e = "~" + u64_text(shifted);
  else e = fmt::format("(({} & ~(0xFFFFULL << {})) | (0x{:x}ULL << {}))", read_x(i.rd), i.shift, i.imm16, i.shift);
  w.line(write_x(i.rd, cut_to_width(i.sf, e)));
}

void emit_mul_add(Writer& w, const Instruction& i) {
  w.comment("{} x{}, x{}, x{}, x{}", i.sub ? "msub" : "madd", i.rd, i.rn, i.rm, i.ra);
  // The low 32 bits of products and sums depend on nothing above them, so one cut at the end is
  // enough for the w forms.
  w.linef("{{ qv_u64 prod_ = {} * {}; qv_u64 acc_ = {}; qv_u64 r_ = {}; {} }}", read_x(i.rn), read_x(i.rm), read_x(i.ra),
          cut_to_width(i.sf, fmt::format("(acc_ {} prod_)", i.sub ? '-' : '+')), write_x(i.rd, "r_"));
}

void emit_mul_add_long(Writer& w, const Instruction& i) {
  const std::string_view name = i.unsigned_ ? (i.sub ? "umsubl" : "umaddl") : (i.sub ? "smsubl" : "smaddl");
  w.comment("{} x{}, w{}, w{}, x{}", name, i.rd, i.rn, i.rm, i.ra);
  // Each factor is the low word widened to 64 bits, and unsigned multiplication of sign-extended
  // values gives the right two's complement bits. With 0xFFFFFFFF times 2 the signed form gives
  // 0xFFFFFFFFFFFFFFFE and the unsigned one 0x1FFFFFFFE. The accumulator and result are full
  // 64-bit values, so nothing is cut.
  const std::string p = i.unsigned_ ? fmt::format("(QV_M32({}) * QV_M32({}))", read_x(i.rn), read_x(i.rm))
                                    : fmt::format("(qv_sext({}, 31, 1) * qv_sext({}, 31, 1))", read_x(i.rn), read_x(i.rm));
  w.linef("{{ qv_u64 acc_ = {}; qv_u64 p_ = {}; {} }}", read_x(i.ra), p,
          write_x(i.rd, fmt::format("(acc_ {} p_)", i.sub ? '-' : '+')));
}

void emit_mul_high(Writer& w, const Instruction& i) {
  w.comment("{} x{}, x{}, x{}", i.unsigned_ ? "umulh" : "smulh", i.rd, i.rn, i.rm);
  w.line(write_x(i.rd, fmt::format("{}({}, {})", i.unsigned_ ? "qv_umulh" : "qv_smulh", read_x(i.rn), read_x(i.rm))));
}

void emit_cond_select(Writer& w, const Instruction& i) {
  // Ops 0 to 3 become kinds 1 to 4, the numbering that qv_condsel is called with.
  const unsigned kind = (i.op & 3) + 1;
  w.comment("cs{} ({}) x{}, x{}, x{}, {}", cond_suffix(i.cond), kind, i.rd, i.rn, i.rm, cond_suffix(i.cond));
  w.linef("{{ qv_u64 a_ = {}; qv_u64 b_ = {}; qv_u64 r_ = qv_condsel(cpu, {}, a_, b_, {}, {}); {} }}", read_x(i.rn),
          read_x(i.rm), static_cast<unsigned>(i.cond), kind, flag_text(i.sf), write_x(i.rd, "r_"));
}

void emit_cond_compare(Writer& w, const Instruction& i) {
  if (i.is_imm)
    w.comment("{} x{}, #{}, #{}, {}", i.sub ? "ccmp" : "ccmn", i.rn, i.imm5, i.nzcv, cond_suffix(i.cond));
  else w.comment("{} x{}, x{}, #{}, {}", i.sub ? "ccmp" : "ccmn", i.rn, i.rm, i.nzcv, cond_suffix(i.cond));
  const std::string b = i.is_imm ? fmt::format("{}ULL", i.imm5) : read_x(i.rm);
  // r_ is computed in either case but matters just when the condition holds; otherwise NZCV takes
  // the immediate. No general register is written. Both operands and the result are locals, so the
  // condition still sees the flags of earlier instructions.
  w.linef("{{ qv_u64 a_ = {}; qv_u64 b_ = {}; qv_u64 r_ = QV_M({}, a_ {} b_); if (qv_cond(cpu, {})) {{ "
          "qv_flags_{}(cpu, a_, b_, r_, {}); }} else {{ cpu->nzcv = {}u; }} }}",
          read_x(i.rn), b, flag_text(i.sf), i.sub ? '-' : '+', static_cast<unsigned>(i.cond), i.sub ? "sub" : "add", flag_text(i.sf),
          i.nzcv);
}

void emit_bitfield(Writer& w, const Instruction& i) {
  static constexpr std::string_view names[] = {"sbfm", "bfm", "ubfm"};
  w.comment("{} x{}, x{}, #immr {}, #imms {}", i.op < 3 ? names[i.op] : "?", i.rd, i.rn, i.immr, i.imms);
  // The old destination is passed in because BFM keeps the bits outside the field; i.op tells the
  // helper which of the three variants applies. For UBFM with immr 8 and imms 15, bits 15 to 8
  // move to the bottom, so 0xABCD gives 0xAB.
  w.linef("{{ qv_u64 src_ = {}; qv_u64 dst_ = {}; {} }}", read_x(i.rn), read_x(i.rd),
          write_x(i.rd, fmt::format("qv_bitfield(src_, dst_, {}, {}, {}, {})", i.immr, i.imms, i.op, flag_text(i.sf))));
}

void emit_crc32(Writer& w, const Instruction& i) {
  // Indexed by operand size in bytes, so just 1, 2, 4 and 8 have a letter.
  static constexpr char sizes[] = {'?', 'b', 'h', '?', 'w', '?', '?', '?', 'x'};
  w.comment("crc32{}{} w{}, w{}, w{}", i.castagnoli ? "c" : "", i.size <= 8 ? sizes[i.size] : '?', i.rd, i.rn, i.rm);
  // The castagnoli flag selects the polynomial constant; the size tells the helper how many bytes
  // of rm to take in.
  w.linef("{{ qv_u64 r_ = qv_crc32({}, {}, {}, {}); {} }}", read_x(i.rn), read_x(i.rm), i.size,
          i.castagnoli ? "0x82F63B78u" : "0xEDB88320u", write_x(i.rd, "r_"));
}

}  // namespace

// A kind without a case leaves the writer untouched, with neither comment nor code.
void emit_integer(Writer& w, const Instruction& i) {
  switch (i.kind) {
    case Kind::Adr: return emit_adr(w, i);
    case Kind::MovWide: return emit_move_wide(w, i);
    case Kind::AddSubImm: return emit_add_sub_imm(w, i);
    case Kind::AddSubShifted: return emit_add_sub(w, i, false);
    case Kind::AddSubExtended: return emit_add_sub(w, i, true);
    case Kind::AddSubCarry: return emit_add_sub_carry(w, i);
    case Kind::LogicalImm: return emit_logical_imm(w, i);
    case Kind::LogicalShifted: return emit_logical_shifted(w, i);
    case Kind::MulAdd: return emit_mul_add(w, i);
    case Kind::MulAddLong: return emit_mul_add_long(w, i);
    case Kind::MulHigh: return emit_mul_high(w, i);
    case Kind::CondSelect: return emit_cond_select(w, i);
    case Kind::CondCompare: return emit_cond_compare(w, i);
    case Kind::Bitfield: return emit_bitfield(w, i);
    case Kind::DataProc2: return emit_dp2(w, i);
    case Kind::DataProc1: return emit_dp1(w, i);
    case Kind::Crc32: return emit_crc32(w, i);
    case Kind::Extr: return emit_extr(w, i);
    default: return;
  }
}

}  // namespace qv::lift::emit_detail
