// C text of the AdvSIMD kinds: one call into the runtime header's qv_v_* executor per record.
#include <fmt/format.h>

#include "qv-lift/emit_text.h"

namespace qv::lift::emit_detail {
namespace {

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

void emit_simd_op(Writer& w, const Instruction& i) {
  w.comment("{}", simd_op_text(i.simd));
  w.linef("{}(cpu, {});", simd_variant_info(i.simd).runtime_function, simd_arguments(i.simd));
}

void emit_simd_mem(Writer& w, const Instruction& i) {
  const SimdMem& m = i.simd_mem;
  w.comment("{}{} {{v{}..+{}}}, [x{}] {}", m.load ? "ld" : "st", m.selem, m.rt, m.regs, m.rn,
            struct_shape_text(m.shape, m.lane));
  w.linef("qv_v_mem(cpu, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}ULL);", m.rt, m.rn, m.regs, m.selem, m.esize,
          flag_text(m.q), flag_text(m.load), enum_value(m.shape), m.shape == StructShape::Lane ? m.lane : 0, m.post, m.post_value);
}

}  // namespace

void emit_simd(Writer& w, const Instruction& i) {
  if (i.kind == Kind::SimdMem) return emit_simd_mem(w, i);
  emit_simd_op(w, i);
}

}  // namespace qv::lift::emit_detail
