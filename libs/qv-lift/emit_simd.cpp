// C text of the AdvSIMD kinds: one call into the runtime header per record, to the lane executor
// of the operation and element size where the header has one, else to the variant's generic
// executor, which takes the operation as a number.
#include <fmt/format.h>

#include "qv-lift/emit_text.h"

namespace qv::lift::emit_detail {
namespace {

// Spells what follows `cpu` in a call of the generic executor. std::visit picks the overload by
// the record's type, so a SimdOp alternative that no overload takes stops the build. The order of
// the values must match the runtime function's parameters exactly: they are plain numbers, so two
// swapped ones would still be accepted by a C compiler.
std::string simd_arguments(const SimdOp& op) {
  using namespace simd;
  struct Args {
    std::string operator()(const DupElem& o) const { return fmt::format("{}, {}, {}, {}, {}", o.rd, o.rn, o.esize, o.index, flag_text(o.q)); }
    std::string operator()(const DupGen& o) const { return fmt::format("{}, {}, {}, {}", o.rd, o.rn, o.esize, flag_text(o.q)); }
    std::string operator()(const InsGen& o) const { return fmt::format("{}, {}, {}, {}", o.rd, o.rn, o.esize, o.index); }
    std::string operator()(const InsElem& o) const { return fmt::format("{}, {}, {}, {}, {}", o.rd, o.rn, o.esize, o.dst, o.src); }
    std::string operator()(const ToGp& o) const {
      return fmt::format("{}, {}, {}, {}, {}, {}", o.rd, o.rn, o.esize, o.index, flag_text(o.signed_), flag_text(o.is64));
    }
    std::string operator()(const DupScalar& o) const { return fmt::format("{}, {}, {}, {}", o.rd, o.rn, o.esize, o.index); }
    std::string operator()(const Ext& o) const { return fmt::format("{}, {}, {}, {}, {}", o.rd, o.rn, o.rm, o.pos, flag_text(o.q)); }
    // The immediate goes out as an unsigned 64-bit literal, so its upper bits survive whatever
    // width the C compiler gives a plain constant.
    std::string operator()(const Imm& o) const { return fmt::format("{}, 0x{:x}ULL, {}, {}", o.rd, o.imm, enum_value(o.kind), flag_text(o.q)); }
    std::string operator()(const Three& o) const {
      return fmt::format("{}, {}, {}, {}, {}, {}, {}", o.rd, o.rn, o.rm, enum_value(o.op), o.esize, flag_text(o.q), flag_text(o.scalar));
    }
    std::string operator()(const Two& o) const {
      return fmt::format("{}, {}, {}, {}, {}, {}", o.rd, o.rn, enum_value(o.op), o.esize, flag_text(o.q), flag_text(o.scalar));
    }
    std::string operator()(const Shift& o) const {
      return fmt::format("{}, {}, {}, {}, {}, {}, {}", o.rd, o.rn, enum_value(o.op), o.esize, o.shift, flag_text(o.q), flag_text(o.scalar));
    }
    // Signedness stands between the operation and the element size here, while in Three those two
    // are neighbours.
    std::string operator()(const Long& o) const {
      return fmt::format("{}, {}, {}, {}, {}, {}, {}", o.rd, o.rn, o.rm, enum_value(o.op), flag_text(o.signed_), o.esize, flag_text(o.q));
    }
    std::string operator()(const Perm& o) const {
      return fmt::format("{}, {}, {}, {}, {}, {}", o.rd, o.rn, o.rm, enum_value(o.op), o.esize, flag_text(o.q));
    }
    std::string operator()(const Elem& o) const {
      return fmt::format("{}, {}, {}, {}, {}, {}, {}, {}", o.rd, o.rn, o.rm, o.index, enum_value(o.op), o.esize, flag_text(o.q),
                         flag_text(o.scalar));
    }
    std::string operator()(const Across& o) const {
      return fmt::format("{}, {}, {}, {}, {}", o.rd, o.rn, enum_value(o.op), o.esize, flag_text(o.q));
    }
    std::string operator()(const Pair& o) const { return fmt::format("{}, {}, {}, {}", o.rd, o.rn, enum_value(o.op), o.esize); }
    std::string operator()(const Tbl& o) const {
      return fmt::format("{}, {}, {}, {}, {}, {}", o.rd, o.rn, o.rm, o.len, flag_text(o.tbx), flag_text(o.q));
    }
  };
  return std::visit(Args{}, op);
}

// The header's lane executors: qv_v3_<stem>_<bits> for Three, qv_v2_ for Two, qv_vs_ for Shift.
template <typename Op>
struct LaneStem {
  Op op;
  // Middle part of the executor's name: "add" with prefix qv_v3 and 4-byte elements becomes
  // qv_v3_add_32.
  std::string_view stem;
};

// An operation without a row is no error, it just goes to the generic executor. A row is a
// promise, though: the name is built without asking the header, so the header must have that
// executor at each size lane_executor lets through.
constexpr LaneStem<ThreeOp> kThreeStems[] = {
    {ThreeOp::Add, "add"},     {ThreeOp::Sub, "sub"},       {ThreeOp::Mul, "mul"},       {ThreeOp::Mla, "mla"},
    {ThreeOp::Mls, "mls"},     {ThreeOp::And, "and"},       {ThreeOp::Bic, "bic"},       {ThreeOp::Orr, "orr"},
    {ThreeOp::Orn, "orn"},     {ThreeOp::Eor, "eor"},       {ThreeOp::Bsl, "bsl"},       {ThreeOp::Bit, "bit"},
    {ThreeOp::Bif, "bif"},     {ThreeOp::CmEq, "cmeq"},     {ThreeOp::CmGt, "cmgt"},     {ThreeOp::CmGe, "cmge"},
    {ThreeOp::CmHi, "cmhi"},   {ThreeOp::CmHs, "cmhs"},     {ThreeOp::CmTst, "cmtst"},   {ThreeOp::SMax, "smax"},
    {ThreeOp::SMin, "smin"},   {ThreeOp::UMax, "umax"},     {ThreeOp::UMin, "umin"},     {ThreeOp::SAbd, "sabd"},
    {ThreeOp::UAbd, "uabd"},   {ThreeOp::FAdd, "fadd"},     {ThreeOp::FSub, "fsub"},     {ThreeOp::FMul, "fmul"},
    {ThreeOp::FDiv, "fdiv"},   {ThreeOp::FMax, "fmax"},     {ThreeOp::FMin, "fmin"},     {ThreeOp::FMaxNm, "fmaxnm"},
    {ThreeOp::FMinNm, "fminnm"}, {ThreeOp::FMla, "fmla"},   {ThreeOp::FMls, "fmls"},     {ThreeOp::FAbd, "fabd"},
    {ThreeOp::FCmEq, "fcmeq"}, {ThreeOp::FCmGe, "fcmge"},   {ThreeOp::FCmGt, "fcmgt"},   {ThreeOp::FAcGe, "facge"},
    {ThreeOp::FAcGt, "facgt"},
};

constexpr LaneStem<TwoOp> kTwoStems[] = {
    {TwoOp::Not, "not"},     {TwoOp::Neg, "neg"},     {TwoOp::Abs, "abs"},     {TwoOp::CmGt0, "cmgt0"},
    {TwoOp::CmGe0, "cmge0"}, {TwoOp::CmEq0, "cmeq0"}, {TwoOp::CmLe0, "cmle0"}, {TwoOp::CmLt0, "cmlt0"},
    {TwoOp::FNeg, "fneg"},   {TwoOp::FAbs, "fabs"},
};

// lane_call treats the whole table as integer operations, so a row added here gets names for all
// four element sizes.
constexpr LaneStem<ShiftOp> kShiftStems[] = {
    {ShiftOp::Shl, "shl"}, {ShiftOp::UShr, "ushr"}, {ShiftOp::SShr, "sshr"}, {ShiftOp::USra, "usra"}, {ShiftOp::SSra, "ssra"},
};

// Linear search, so the rows may stand in any order. An operation without a row gives an empty
// stem, which lane_executor turns into an empty name.
template <typename Op, size_t N>
std::string_view stem_of(const LaneStem<Op> (&stems)[N], Op op) {
  for (const auto& s : stems)
    if (s.op == op) return s.stem;
  return {};
}

// The lane executor's name for an operation at an element size, or empty: floating-point
// executors exist for single and double lanes, integer ones for every size.
std::string lane_executor(std::string_view prefix, std::string_view stem, bool fp, unsigned esize) {
  // `esize` counts bytes while the name ends in bits: Add at 2 gives qv_v3_add_16, but FAdd at 2
  // gives nothing and so takes the generic path.
  if (stem.empty() || !(esize == 1 || esize == 2 || esize == 4 || esize == 8) || (fp && esize < 4)) return {};
  return fmt::format("{}_{}_{}", prefix, stem, esize * 8);
}

// Bytes the form writes before the register is cleared.
unsigned form_bytes(unsigned esize, bool q, bool scalar) { return scalar ? esize : q ? 16 : 8; }

// Returns the complete statement, or empty when the variant is none of these three or no executor
// name exists; emit_simd_op takes empty as the sign to use the generic call. An Add with rd 0, rn
// 1, rm 2, 4-byte elements and q set, not scalar, gives "qv_v3_add_32(cpu, 0, 1, 2, 16);".
std::string lane_call(const SimdOp& op) {
  using namespace simd;
  // The numbering of the operation enums matters here: values from 64 up count as floating point.
  // An integer operation numbered there would lose its 1- and 2-byte executors, and a
  // floating-point one numbered lower would be given names at those sizes.
  constexpr auto fp = [](auto o) { return enum_value(o) >= 64; };
  if (const auto* o = std::get_if<Three>(&op)) {
    const auto name = lane_executor("qv_v3", stem_of(kThreeStems, o->op), fp(o->op), o->esize);
    // q and scalar reach a lane executor only as the byte count: the element size for a scalar
    // form, otherwise 16 or 8.
    if (!name.empty()) return fmt::format("{}(cpu, {}, {}, {}, {});", name, o->rd, o->rn, o->rm, form_bytes(o->esize, o->q, o->scalar));
  } else if (const auto* o = std::get_if<Two>(&op)) {
    const auto name = lane_executor("qv_v2", stem_of(kTwoStems, o->op), fp(o->op), o->esize);
    if (!name.empty()) return fmt::format("{}(cpu, {}, {}, {});", name, o->rd, o->rn, form_bytes(o->esize, o->q, o->scalar));
  } else if (const auto* o = std::get_if<Shift>(&op)) {
    // A shift by the whole element width is not a C shift; the generic executor has it.
    const auto name = lane_executor("qv_vs", stem_of(kShiftStems, o->op), false, o->esize);
    // With 4-byte elements, shifts up to 31 take the lane executor, and 32 falls through to the
    // empty return.
    if (!name.empty() && o->shift < o->esize * 8u)
      return fmt::format("{}(cpu, {}, {}, {}, {});", name, o->rd, o->rn, o->shift, form_bytes(o->esize, o->q, o->scalar));
  }
  return {};
}

void emit_simd_op(Writer& w, const Instruction& i) {
  w.comment("{}", simd_op_text(i.simd));
  const std::string call = lane_call(i.simd);
  w.line(call.empty() ? simd_generic_call(i.simd) : call);
}

void emit_simd_mem(Writer& w, const Instruction& i) {
  const SimdMem& m = i.simd_mem;
  // Doubled braces print as single ones, so a load with selem 4, rt 0, regs 4 and rn 1 starts "ld4
  // {v0..+4}, [x1]". The number after the plus is the register count, not the last register.
  w.comment("{}{} {{v{}..+{}}}, [x{}] {}", m.load ? "ld" : "st", m.selem, m.rt, m.regs, m.rn,
            struct_shape_text(m.shape, m.lane));
  // `lane` counts only for the Lane shape; the other shapes pass 0, so the text never depends on
  // what that field holds for them.
  w.linef("qv_v_mem(cpu, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}ULL);", m.rt, m.rn, m.regs, m.selem, m.esize,
          flag_text(m.q), flag_text(m.load), enum_value(m.shape), m.shape == StructShape::Lane ? m.lane : 0, m.post, m.post_value);
}

}  // namespace

// The function name and the argument list both come from the variant held in `op`, so a runtime
// function named by simd_variant_info must take its parameters in the order of the matching
// overload in simd_arguments.
std::string simd_generic_call(const SimdOp& op) {
  return fmt::format("{}(cpu, {});", simd_variant_info(op).runtime_function, simd_arguments(op));
}

// Only SimdMem is tested for; whatever else arrives is read through i.simd, so callers must pass
// no kind outside these two.
void emit_simd(Writer& w, const Instruction& i) {
  if (i.kind == Kind::SimdMem) return emit_simd_mem(w, i);
  emit_simd_op(w, i);
}

}  // namespace qv::lift::emit_detail
