// C text of the loads, stores, atomics and exclusives, integer and SIMD&FP.
#include <fmt/format.h>

#include "qv-lift/emit_text.h"

namespace qv::lift::emit_detail {
namespace {

// Address text and write-back of the immediate-offset forms. The base is captured before the
// access, so a transfer register equal to the base cannot change what is written back.
struct Addressing {
  // Has to be emitted first, since the other two texts refer to base_.
  std::string base;  // statement capturing the base
  std::string ea;    // address expression
  // Has to be emitted after the access and within the same braces as base.
  std::string wb;    // write-back statement or empty
};

// Mode 1 is pre-index and mode 2 post-index; other modes leave the base register alone. With base
// 0x1000 and offset 16, mode 1 accesses 0x1010 and writes back 0x1010, while mode 2 accesses
// 0x1000 and writes back 0x1010. The addition is unsigned and wraps, so a negative offset steps
// backwards.
Addressing immediate_addressing(const Instruction& i) {
  Addressing a;
  a.base = fmt::format("qv_u64 base_ = {};", read_x_or_sp(i.rn));
  a.ea = i.mode == 2 ? "base_" : fmt::format("(base_ + {})", i.offset);
  if (i.mode == 1 || i.mode == 2) a.wb = fmt::format("QV_W(cpu, {}, 1, (base_ + {}));", i.rn, i.offset);
  return a;
}

// The index is extended, then scaled, then added: base 0x2000 with index 3 and amount 3 gives
// 0x2018. This form has no write-back.
std::string register_address(const Instruction& i) {
  return fmt::format("({} + (qv_extend({}, {}) << {}))", read_x_or_sp(i.rn), read_x(i.rm), i.option, i.amount);
}

// Returns statement text for one vector register and leaves emission to the caller. The address x
// is pasted as text and appears twice for 16-byte elements, so it must be an expression without
// side effects. The parentheses around it let a caller pass a sum such as ea_ + 16.
std::string vector_element(const Instruction& i, unsigned v, std::string_view x, unsigned size) {
  if (i.load) {
    // A q register travels as two 8-byte accesses, low half at the lower address. Both halves are
    // loaded before the register is set.
    if (size == 16)
      return fmt::format("{{ qv_u64 lo_ = qv_load(cpu, {0}, 8); qv_u64 hi_ = qv_load(cpu, ({0}) + 8, 8); "
                         "qv_vset128(cpu, {1}, lo_, hi_); }}",
                         x, v);
    return fmt::format("qv_vset(cpu, {}, {}, qv_load(cpu, {}, {}));", v, size, x, size);
  }
  if (size == 16)
    return fmt::format("{{ qv_u64 lo_ = cpu->v[{0} & 31u][0]; qv_u64 hi_ = cpu->v[{0} & 31u][1]; "
                       "qv_store(cpu, {1}, lo_, 8); qv_store(cpu, ({1}) + 8, hi_, 8); }}",
                       v, x);
  return fmt::format("qv_store(cpu, {}, qv_vget(cpu, {}, {}), {});", x, v, size, size);
}

// Shared by the immediate and register-offset forms. The emitted order is pre, address, access,
// write-back; pre must declare base_ whenever ea or wb mentions it.
void load_store(Writer& w, const Instruction& i, const std::string& ea, const std::string& pre,
                const std::string& wb) {
  const unsigned size = i.size;
  std::string body = pre + fmt::format("qv_u64 ea_ = {};", ea);
  if (i.load) {
    // The sign bit is the top bit of the loaded size, and is64 says how far to extend. A byte 0x80
    // becomes 0xFFFFFF80 for a w target and 0xFFFFFFFFFFFFFF80 for an x target.
    const std::string v = i.signed_ ? fmt::format("qv_sext(v_, {}, {})", size * 8 - 1, flag_text(i.is64)) : "v_";
    body += fmt::format(" qv_u64 v_ = qv_load(cpu, ea_, {}); {}", size, write_x(i.rt, cut_to_width(i.is64, v)));
  } else {
    // Just the 8-byte store passes the full register; smaller ones pass the low word and leave the
    // final narrowing to the size argument.
    body += fmt::format(" qv_store(cpu, ea_, {}, {});", cut_to_width(size == 8, read_x(i.rt)), size);
  }
  if (!wb.empty()) body += " " + wb;
  w.line("{ " + body + " }");
}

std::string_view ls_name(const Instruction& i) { return i.load ? (i.signed_ ? "ldrs" : "ldr") : "str"; }

void emit_load_store(Writer& w, const Instruction& i) {
  w.comment("{} x{}, [x{}, #{}] ({} bytes{})", ls_name(i), i.rt, i.rn, i.offset, i.size,
            i.signed_ ? ", sign extended" : "");
  const Addressing a = immediate_addressing(i);
  load_store(w, i, a.ea, a.base + " ", a.wb);
}

void emit_load_store_reg(Writer& w, const Instruction& i) {
  w.comment("{} x{}, [x{}, x{}, extend {}, lsl #{}] ({} bytes{})", ls_name(i), i.rt, i.rn, i.rm, i.option, i.amount,
            i.size, i.signed_ ? ", sign extended" : "");
  // The address text reads its registers directly, so no base statement or write-back is passed.
  load_store(w, i, register_address(i), "", "");
}

void emit_pair(Writer& w, const Instruction& i) {
  const unsigned size = i.is64 ? 8 : 4;
  w.comment("{} x{}, x{}, [x{}, #{}]", i.load ? "ldp" : "stp", i.rt, i.rt2, i.rn, i.offset);
  const Addressing a = immediate_addressing(i);
  w.line("{ " + a.base + fmt::format(" qv_u64 ea_ = {};", a.ea));
  if (i.load) {
    // Both values are loaded into locals through ea_ before a register changes, so a destination
    // equal to the base cannot disturb the second address. The element size is also the distance
    // between the two, 4 or 8 bytes.
    w.linef("    qv_u64 v1_ = qv_load(cpu, ea_, {0}); qv_u64 v2_ = qv_load(cpu, ea_ + {0}, {0});", size);
    w.linef("    {} {}", write_x(i.rt, cut_to_width(i.is64, "v1_")), write_x(i.rt2, cut_to_width(i.is64, "v2_")));
  } else {
    // The format arguments are used out of order: {0} is the size, {1} the first register and {2}
    // the second.
    w.linef("    qv_store(cpu, ea_, {1}, {0}); qv_store(cpu, ea_ + {0}, {2}, {0});", size, cut_to_width(i.is64, read_x(i.rt)),
            cut_to_width(i.is64, read_x(i.rt2)));
  }
  if (!a.wb.empty()) w.line("    " + a.wb);
  w.line("}");
}

void emit_ldpsw(Writer& w, const Instruction& i) {
  w.comment("ldpsw x{}, x{}, [x{}, #{}]", i.rt, i.rt2, i.rn, i.offset);
  const Addressing a = immediate_addressing(i);
  w.line("{ " + a.base + fmt::format(" qv_u64 ea_ = {};", a.ea));
  // Elements are 4 bytes wide whatever the flags say, and each is extended from bit 31 to 64 bits:
  // 0xFFFFFFFE becomes 0xFFFFFFFFFFFFFFFE, or -2.
  w.line("    qv_u64 v1_ = qv_sext(qv_load(cpu, ea_, 4), 31, 1);");
  w.line("    qv_u64 v2_ = qv_sext(qv_load(cpu, ea_ + 4, 4), 31, 1);");
  w.linef("    {} {}", write_x(i.rt, "v1_"), write_x(i.rt2, "v2_"));
  if (!a.wb.empty()) w.line("    " + a.wb);
  w.line("}");
}

// The register-offset form returns early because it has no base to capture and no write-back. In
// the other form vector_element sits between the address and the write-back.
void emit_fp_load_store(Writer& w, const Instruction& i, bool reg_offset) {
  if (reg_offset) {
    w.comment("{} v{}, [x{}, x{}, extend {}, lsl #{}] ({} bytes)", i.load ? "ldr" : "str", i.rt, i.rn, i.rm, i.option,
              i.amount, i.size);
    w.line(fmt::format("{{ qv_u64 ea_ = {}; ", register_address(i)) + vector_element(i, i.rt, "ea_", i.size) + " }");
    return;
  }
  w.comment("{} v{}, [x{}, #{}] ({} bytes)", i.load ? "ldr" : "str", i.rt, i.rn, i.offset, i.size);
  const Addressing a = immediate_addressing(i);
  std::string body = a.base + fmt::format(" qv_u64 ea_ = {}; ", a.ea) + vector_element(i, i.rt, "ea_", i.size);
  if (!a.wb.empty()) body += " " + a.wb;
  w.line("{ " + body + " }");
}

// The register names of a pair by its element size: s, d or q.
char fp_pair_register_class(unsigned size) { return size == 4 ? 's' : size == 8 ? 'd' : 'q'; }

void emit_fp_pair(Writer& w, const Instruction& i) {
  const char c = fp_pair_register_class(i.size);
  w.comment("{} {}{}, {}{}, [x{}] ({} bytes each)", i.load ? "ldp" : "stp", c, i.rt, c, i.rt2, i.rn, i.size);
  const Addressing a = immediate_addressing(i);
  w.line("{ " + a.base + fmt::format(" qv_u64 ea_ = {};", a.ea));
  w.line("    " + vector_element(i, i.rt, "ea_", i.size));
  // The first register may already be overwritten here, which is harmless as the address sits in
  // ea_ and does not depend on vector registers. For q pairs this element covers ea_ + 16 and,
  // through the inner split, ea_ + 24.
  w.line("    " + vector_element(i, i.rt2, fmt::format("ea_ + {}", i.size), i.size));
  if (!a.wb.empty()) w.line("    " + a.wb);
  w.line("}");
}

constexpr std::string_view kAtomicNames[] = {"add", "clr", "eor", "set", "smax", "smin", "umax", "umin", "swp"};

// Emits load, compute and store in sequence, then hands the old memory value to rt. Acquire and
// release show up just in the name written to the comment.
void emit_atomic(Writer& w, const Instruction& i) {
  const unsigned size = i.size, bits = size * 8;
  const AtomicOperation op = i.op_as<AtomicOperation>();
  const std::string_view name = i.op < std::size(kAtomicNames) ? kAtomicNames[i.op] : "?";
  const std::string_view order = i.acquire && i.release ? "al" : i.acquire ? "a" : i.release ? "l" : "";
  w.comment("{}{}{} x{}, x{}, [x{}] ({} bytes)", op == AtomicOperation::Swp ? "" : "ld", name, order, i.rs, i.rt, i.rn, size);
  // Signed order compares the sign-extended values with the sign bit flipped (no signed types).
  const std::string sa = fmt::format("(qv_sext(old_, {0}, 1) ^ 0x8000000000000000ULL)", bits - 1);
  // Flipping the sign bit maps signed order onto unsigned order. For bytes, 0xFF (-1) becomes
  // 0x7FFFFFFFFFFFFFFF and 0x01 becomes 0x8000000000000001, so -1 compares as smaller.
  const std::string sb = fmt::format("(qv_sext(v_, {0}, 1) ^ 0x8000000000000000ULL)", bits - 1);
  std::string n;
  // new_ is not masked after the operation. Adding 1 to a byte 0xFF gives 0x100, and the code
  // relies on qv_store writing just the low size bytes.
  switch (op) {
    case AtomicOperation::Add: n = "old_ + v_"; break;
    case AtomicOperation::Clr: n = "old_ & ~v_"; break;
    case AtomicOperation::Eor: n = "old_ ^ v_"; break;
    case AtomicOperation::Set: n = "old_ | v_"; break;
    case AtomicOperation::Smax: n = fmt::format("({} > {}) ? old_ : v_", sa, sb); break;
    case AtomicOperation::Smin: n = fmt::format("({} < {}) ? old_ : v_", sa, sb); break;
    case AtomicOperation::Umax: n = "(old_ > v_) ? old_ : v_"; break;
    case AtomicOperation::Umin: n = "(old_ < v_) ? old_ : v_"; break;
    default: n = "v_"; break;  // SWP
  }
  // v_ is masked to the access size so that the unsigned comparisons ignore higher register bits.
  // rs and the address are read before rt is written, so rt may be the same register as either.
  w.linef("{{ qv_u64 ea_ = {}; qv_u64 old_ = qv_load(cpu, ea_, {}); qv_u64 v_ = ({}) & {}; qv_u64 new_ = {}; "
          "qv_store(cpu, ea_, new_, {}); {} }}",
          read_x_or_sp(i.rn), size, read_x(i.rs), low_bytes_mask(size), n, size, write_x(i.rt, "old_"));
}

// The exclusive monitor is two fields of cpu: a load records its address and marks it valid, and a
// store succeeds just when the mark is set and the address is the same.
void emit_exclusive(Writer& w, const Instruction& i) {
  const unsigned size = i.size;
  if (i.load) {
    w.comment("{} x{}{}, [x{}] ({} bytes)", i.pair ? "ldxp" : "ldxr", i.rt,
              i.pair ? fmt::format(", x{}", i.rt2) : std::string(), i.rn, size);
    w.linef("{{ qv_u64 ea_ = {};", read_x_or_sp(i.rn));
    w.line("    " + write_x(i.rt, fmt::format("qv_load(cpu, ea_, {})", size)));
    if (i.pair) w.line("    " + write_x(i.rt2, fmt::format("qv_load(cpu, ea_ + {0}, {0})", size)));
    // The recorded address is the captured ea_, so it stays right even if rt or rt2 was the base
    // register.
    w.line("    cpu->excl_addr = ea_; cpu->excl_valid = 1; }");
    return;
  }
  w.comment("{} w{}, x{}{}, [x{}] ({} bytes)", i.pair ? "stxp" : "stxr", i.rs, i.rt,
            i.pair ? fmt::format(", x{}", i.rt2) : std::string(), i.rn, size);
  w.linef("{{ qv_u64 ea_ = {};", read_x_or_sp(i.rn));
  w.line("    int ok_ = cpu->excl_valid && cpu->excl_addr == ea_;");
  w.line("    if (ok_) {");
  w.linef("        qv_store(cpu, ea_, {}, {});", cut_to_width(size == 8, read_x(i.rt)), size);
  if (i.pair) w.linef("        qv_store(cpu, ea_ + {0}, {1}, {0});", size, cut_to_width(size == 8, read_x(i.rt2)));
  w.line("    }");
  // Status 0 means stored and 1 means refused. It is written after the stores, so they use the old
  // register values even if rs overlaps them.
  w.line("    " + write_x(i.rs, "ok_ ? 0 : 1"));
  // The mark is cleared whether or not the store happened, so a second exclusive store without a
  // new exclusive load reports 1.
  w.line("    cpu->excl_valid = 0; }");
}

void emit_cas(Writer& w, const Instruction& i) {
  const unsigned size = i.size;
  // Cuts a register operand to the access size, because higher register bits take no part in the
  // comparison: for a byte access, 0x1FF in rs matches 0xFF in memory.
  const auto C = [&](unsigned n) {
    return size < 8 ? fmt::format("(({}) & {})", read_x(n), low_bytes_mask(size)) : read_x(n);
  };
  w.comment("{} x{}, x{}, [x{}] ({} bytes)", i.pair ? "casp" : "cas", i.rs, i.rt, i.rn, size);
  w.linef("{{ qv_u64 ea_ = {};", read_x_or_sp(i.rn));
  w.linef("    qv_u64 old_ = qv_load(cpu, ea_, {});", size);
  if (!i.pair) {
    w.linef("    if (old_ == {}) qv_store(cpu, ea_, {}, {});", C(i.rs), C(i.rt), size);
    // rs receives the old memory value on success and on failure alike; the guest compares it with
    // what it expected to learn the outcome. Writing it last keeps the expected value available
    // for the test above.
    w.line("    " + write_x(i.rs, "old_") + " }");
    return;
  }
  w.linef("    qv_u64 old2_ = qv_load(cpu, ea_ + {0}, {0});", size);
  // A pair uses the consecutive registers rs, rs+1 and rt, rt+1. Both elements must match before
  // either is stored, so a half match leaves memory unchanged.
  w.linef("    if (old_ == {} && old2_ == {}) {{ qv_store(cpu, ea_, {}, {}); qv_store(cpu, ea_ + {}, {}, {}); }}",
          C(i.rs), C(i.rs + 1), C(i.rt), size, size, C(i.rt + 1), size);
  w.line("    " + write_x(i.rs, "old_"));
  w.line("    " + write_x(i.rs + 1, "old2_") + " }");
}

void emit_load_literal(Writer& w, const Instruction& i) {
  w.comment("ldr x{}, =0x{:x}", i.rt, i.address);
  // The address is a constant settled at decode time, so no base register is read.
  w.linef("{{ qv_u64 v_ = qv_load(cpu, {}, {}); {} }}", u64_text(i.address), i.is64 ? 8 : 4, write_x(i.rt, cut_to_width(i.is64, "v_")));
}

}  // namespace

// Routes each memory kind to its handler, which writes a comment and a braced block; a kind
// without a case emits nothing. The two single-register SIMD&FP kinds share one handler, and the
// flag tells it whether the offset is a register.
void emit_memory(Writer& w, const Instruction& i) {
  switch (i.kind) {
    case Kind::LoadStore: return emit_load_store(w, i);
    case Kind::LoadStoreReg: return emit_load_store_reg(w, i);
    case Kind::LoadStorePair: return emit_pair(w, i);
    case Kind::Ldpsw: return emit_ldpsw(w, i);
    case Kind::LoadLiteral: return emit_load_literal(w, i);
    case Kind::AtomicOp: return emit_atomic(w, i);
    case Kind::Exclusive: return emit_exclusive(w, i);
    case Kind::Cas: return emit_cas(w, i);
    case Kind::FpLoadStore: return emit_fp_load_store(w, i, false);
    case Kind::FpLoadStoreReg: return emit_fp_load_store(w, i, true);
    case Kind::FpLoadStorePair: return emit_fp_pair(w, i);
    default: return;
  }
}

}  // namespace qv::lift::emit_detail
