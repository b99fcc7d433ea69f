#include "qv-lift/emit.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <vector>

#include <fmt/format.h>

namespace qv::lift {
namespace {

constexpr std::string_view kDispatchHeader =
    "/* Dispatch interface shared by generated modules and qv-runtime. */\n"
    "#ifndef QV_DISPATCH_H\n"
    "#define QV_DISPATCH_H\n"
    "\n"
    "#include \"qv_aarch64.h\"\n"
    "\n"
    "typedef struct qv_func_entry {\n"
    "    qv_u64 address;\n"
    "    int (*fn)(Cpu *cpu);\n"
    "} qv_func_entry;\n"
    "\n"
    "#endif /* QV_DISPATCH_H */\n";

// Text pieces shared by every kind.
std::string reg(unsigned n, bool spok) { return fmt::format("QV_R(cpu, {}, {})", n, spok ? 1 : 0); }
std::string R(unsigned n) { return reg(n, false); }
std::string R1(unsigned n) { return reg(n, true); }
std::string wr(unsigned n, bool spok, std::string_view value) {
  return fmt::format("QV_W(cpu, {}, {}, {});", n, spok ? 1 : 0, value);
}
std::string W(unsigned n, std::string_view v) { return wr(n, false, v); }
std::string W1(unsigned n, std::string_view v) { return wr(n, true, v); }
std::string M(bool is64, std::string_view e) { return is64 ? std::string(e) : fmt::format("QV_M32({})", e); }
std::string hex(uint64_t v) { return fmt::format("0x{:x}ULL", v); }
std::string b01(bool v) { return v ? "1" : "0"; }
std::string tf(bool v) { return v ? "true" : "false"; }
std::string_view cond_text(Cond c) { return cond_suffix(c); }

class Writer {
 public:
  Writer(std::string& out, uint64_t pc) : out_(out), pc_(pc) {}
  template <typename... Args>
  void comment(fmt::format_string<Args...> f, Args&&... args) {
    std::string text = fmt::format(f, std::forward<Args>(args)...);
    for (size_t at; (at = text.find("*/")) != std::string::npos;) text.replace(at, 2, "* /");
    fmt::format_to(std::back_inserter(out_), "    /* 0x{:x}: {} */\n", pc_, text);
  }
  void line(std::string_view text) {
    out_ += "    ";
    out_ += text;
    out_ += '\n';
  }
  template <typename... Args>
  void linef(fmt::format_string<Args...> f, Args&&... args) {
    line(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  std::string& out_;
  uint64_t pc_;
};

std::string continue_or_leave(const ScannedFunction& fn, uint64_t target) {
  return fn.has_block(target) ? "continue;" : "return 1;";
}

std::string branch_to(const ScannedFunction& fn, uint64_t target) {
  return fmt::format("cpu->pc = {}; {}", hex(target), continue_or_leave(fn, target));
}

std::string mask_of(unsigned bytes) {
  return bytes >= 8 ? "~0ULL" : hex((uint64_t{1} << (bytes * 8)) - 1);
}

// ---- loads and stores -----------------------------------------------------------------------

// Address text and write-back of the immediate-offset forms. The base is captured before the
// access, so a transfer register equal to the base cannot change what is written back.
struct Addressing {
  std::string base;  // statement capturing the base
  std::string ea;    // address expression
  std::string wb;    // write-back statement or empty
};

Addressing immediate_addressing(const Instruction& i) {
  Addressing a;
  a.base = fmt::format("qv_u64 base_ = {};", R1(i.rn));
  a.ea = i.mode == 2 ? "base_" : fmt::format("(base_ + {})", i.offset);
  if (i.mode == 1 || i.mode == 2) a.wb = fmt::format("QV_W(cpu, {}, 1, (base_ + {}));", i.rn, i.offset);
  return a;
}

std::string register_address(const Instruction& i) {
  return fmt::format("({} + (qv_extend({}, {}) << {}))", R1(i.rn), R(i.rm), i.option, i.amount);
}

std::string vector_element(const Instruction& i, unsigned v, std::string_view x, unsigned size) {
  if (i.load) {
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

void load_store(Writer& w, const Instruction& i, const std::string& ea, const std::string& pre,
                const std::string& wb) {
  const unsigned size = i.size;
  std::string body = pre + fmt::format("qv_u64 ea_ = {};", ea);
  if (i.load) {
    const std::string v = i.signed_ ? fmt::format("qv_sext(v_, {}, {})", size * 8 - 1, b01(i.is64)) : "v_";
    body += fmt::format(" qv_u64 v_ = qv_load(cpu, ea_, {}); {}", size, W(i.rt, M(i.is64, v)));
  } else {
    body += fmt::format(" qv_store(cpu, ea_, {}, {});", M(size == 8, R(i.rt)), size);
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
  load_store(w, i, register_address(i), "", "");
}

void emit_pair(Writer& w, const Instruction& i) {
  const unsigned size = i.is64 ? 8 : 4;
  w.comment("{} x{}, x{}, [x{}, #{}]", i.load ? "ldp" : "stp", i.rt, i.rt2, i.rn, i.offset);
  const Addressing a = immediate_addressing(i);
  w.line("{ " + a.base + fmt::format(" qv_u64 ea_ = {};", a.ea));
  if (i.load) {
    w.linef("    qv_u64 v1_ = qv_load(cpu, ea_, {0}); qv_u64 v2_ = qv_load(cpu, ea_ + {0}, {0});", size);
    w.linef("    {} {}", W(i.rt, M(i.is64, "v1_")), W(i.rt2, M(i.is64, "v2_")));
  } else {
    w.linef("    qv_store(cpu, ea_, {1}, {0}); qv_store(cpu, ea_ + {0}, {2}, {0});", size, M(i.is64, R(i.rt)),
            M(i.is64, R(i.rt2)));
  }
  if (!a.wb.empty()) w.line("    " + a.wb);
  w.line("}");
}

void emit_ldpsw(Writer& w, const Instruction& i) {
  w.comment("ldpsw x{}, x{}, [x{}, #{}]", i.rt, i.rt2, i.rn, i.offset);
  const Addressing a = immediate_addressing(i);
  w.line("{ " + a.base + fmt::format(" qv_u64 ea_ = {};", a.ea));
  w.line("    qv_u64 v1_ = qv_sext(qv_load(cpu, ea_, 4), 31, 1);");
  w.line("    qv_u64 v2_ = qv_sext(qv_load(cpu, ea_ + 4, 4), 31, 1);");
  w.linef("    {} {}", W(i.rt, "v1_"), W(i.rt2, "v2_"));
  if (!a.wb.empty()) w.line("    " + a.wb);
  w.line("}");
}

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

void emit_fp_pair(Writer& w, const Instruction& i) {
  w.comment("{} x{}, x{}, [x{}] ({} bytes each)", i.load ? "ldp" : "stp", i.rt, i.rt2, i.rn, i.size);
  const Addressing a = immediate_addressing(i);
  w.line("{ " + a.base + fmt::format(" qv_u64 ea_ = {};", a.ea));
  w.line("    " + vector_element(i, i.rt, "ea_", i.size));
  w.line("    " + vector_element(i, i.rt2, fmt::format("ea_ + {}", i.size), i.size));
  if (!a.wb.empty()) w.line("    " + a.wb);
  w.line("}");
}

constexpr std::string_view kAtomicNames[] = {"add", "clr", "eor", "set", "smax", "smin", "umax", "umin", "swp"};

void emit_atomic(Writer& w, const Instruction& i) {
  const unsigned size = i.size, bits = size * 8;
  const std::string_view name = i.op < 9 ? kAtomicNames[i.op] : "?";
  const std::string_view order = i.acquire && i.release ? "al" : i.acquire ? "a" : i.release ? "l" : "";
  w.comment("{}{}{} x{}, x{}, [x{}] ({} bytes)", i.op == 8 ? "" : "ld", name, order, i.rs, i.rt, i.rn, size);
  // Signed order compares the sign-extended values with the sign bit flipped (no signed types).
  const std::string sa = fmt::format("(qv_sext(old_, {0}, 1) ^ 0x8000000000000000ULL)", bits - 1);
  const std::string sb = fmt::format("(qv_sext(v_, {0}, 1) ^ 0x8000000000000000ULL)", bits - 1);
  std::string n;
  switch (i.op) {
    case 0: n = "old_ + v_"; break;
    case 1: n = "old_ & ~v_"; break;
    case 2: n = "old_ ^ v_"; break;
    case 3: n = "old_ | v_"; break;
    case 4: n = fmt::format("({} > {}) ? old_ : v_", sa, sb); break;
    case 5: n = fmt::format("({} < {}) ? old_ : v_", sa, sb); break;
    case 6: n = "(old_ > v_) ? old_ : v_"; break;
    case 7: n = "(old_ < v_) ? old_ : v_"; break;
    default: n = "v_"; break;
  }
  w.linef("{{ qv_u64 ea_ = {}; qv_u64 old_ = qv_load(cpu, ea_, {}); qv_u64 v_ = ({}) & {}; qv_u64 new_ = {}; "
          "qv_store(cpu, ea_, new_, {}); {} }}",
          R1(i.rn), size, R(i.rs), mask_of(size), n, size, W(i.rt, "old_"));
}

void emit_exclusive(Writer& w, const Instruction& i) {
  const unsigned size = i.size;
  if (i.load) {
    w.comment("{} x{}{}, [x{}] ({} bytes)", i.pair ? "ldxp" : "ldxr", i.rt,
              i.pair ? fmt::format(", x{}", i.rt2) : std::string(), i.rn, size);
    w.linef("{{ qv_u64 ea_ = {};", R1(i.rn));
    w.line("    " + W(i.rt, fmt::format("qv_load(cpu, ea_, {})", size)));
    if (i.pair) w.line("    " + W(i.rt2, fmt::format("qv_load(cpu, ea_ + {0}, {0})", size)));
    w.line("    cpu->excl_addr = ea_; cpu->excl_valid = 1; }");
    return;
  }
  w.comment("{} w{}, x{}{}, [x{}] ({} bytes)", i.pair ? "stxp" : "stxr", i.rs, i.rt,
            i.pair ? fmt::format(", x{}", i.rt2) : std::string(), i.rn, size);
  w.linef("{{ qv_u64 ea_ = {};", R1(i.rn));
  w.line("    int ok_ = cpu->excl_valid && cpu->excl_addr == ea_;");
  w.line("    if (ok_) {");
  w.linef("        qv_store(cpu, ea_, {}, {});", M(size == 8, R(i.rt)), size);
  if (i.pair) w.linef("        qv_store(cpu, ea_ + {0}, {1}, {0});", size, M(size == 8, R(i.rt2)));
  w.line("    }");
  w.line("    " + W(i.rs, "ok_ ? 0 : 1"));
  w.line("    cpu->excl_valid = 0; }");
}

void emit_cas(Writer& w, const Instruction& i) {
  const unsigned size = i.size;
  const auto C = [&](unsigned n) {
    return size < 8 ? fmt::format("(({}) & {})", R(n), mask_of(size)) : R(n);
  };
  w.comment("{} x{}, x{}, [x{}] ({} bytes)", i.pair ? "casp" : "cas", i.rs, i.rt, i.rn, size);
  w.linef("{{ qv_u64 ea_ = {};", R1(i.rn));
  w.linef("    qv_u64 old_ = qv_load(cpu, ea_, {});", size);
  if (!i.pair) {
    w.linef("    if (old_ == {}) qv_store(cpu, ea_, {}, {});", C(i.rs), C(i.rt), size);
    w.line("    " + W(i.rs, "old_") + " }");
    return;
  }
  w.linef("    qv_u64 old2_ = qv_load(cpu, ea_ + {0}, {0});", size);
  w.linef("    if (old_ == {} && old2_ == {}) {{ qv_store(cpu, ea_, {}, {}); qv_store(cpu, ea_ + {}, {}, {}); }}",
          C(i.rs), C(i.rs + 1), C(i.rt), size, size, C(i.rt + 1), size);
  w.line("    " + W(i.rs, "old_"));
  w.line("    " + W(i.rs + 1, "old2_") + " }");
}

// ---- integer data processing ----------------------------------------------------------------

constexpr std::string_view kShiftNames[] = {"lsl", "lsr", "asr", "ror"};
constexpr std::string_view kLogicalNames[] = {"and", "orr", "eor", "ands"};
constexpr std::string_view kLogicalOps[] = {"&", "|", "^", "&"};

void emit_add_sub(Writer& w, const Instruction& i, bool extended) {
  const std::string_view name = i.sub ? (i.set_flags ? "subs" : "sub") : (i.set_flags ? "adds" : "add");
  const char op = i.sub ? '-' : '+';
  std::string a, b;
  if (extended) {
    w.comment("{} x{}, x{}, x{}, extend {}, lsl #{}", name, i.rd, i.rn, i.rm, i.option, i.amount);
    a = R1(i.rn);
    b = fmt::format("(qv_extend({}, {}) << {})", R(i.rm), i.option, i.amount);
  } else {
    w.comment("{} x{}, x{}, x{}, {} #{}", name, i.rd, i.rn, i.rm, kShiftNames[i.shift & 3], i.amount);
    a = R(i.rn);
    b = fmt::format("qv_shift({}, {}, {}, {})", R(i.rm), i.shift, i.amount, b01(i.sf));
  }
  std::string body = fmt::format("qv_u64 a_ = {}; qv_u64 b_ = {}; qv_u64 r_ = {};", a, b,
                                 M(i.sf, fmt::format("(a_ {} b_)", op)));
  if (i.set_flags) {
    body += fmt::format(" qv_flags_{}(cpu, a_, b_, r_, {}); {}", i.sub ? "sub" : "add", b01(i.sf), W(i.rd, "r_"));
  } else {
    body += " " + (extended ? W1(i.rd, "r_") : W(i.rd, "r_"));
  }
  w.line("{ " + body + " }");
}

void emit_add_sub_imm(Writer& w, const Instruction& i) {
  const std::string_view name = i.sub ? (i.set_flags ? "subs" : "sub") : (i.set_flags ? "adds" : "add");
  const char op = i.sub ? '-' : '+';
  w.comment("{} x{}, x{}, #0x{:x}", name, i.rd, i.rn, i.imm);
  const std::string r = M(i.sf, fmt::format("({} {} {})", R1(i.rn), op, hex(i.imm)));
  if (!i.set_flags) {
    w.linef("{{ qv_u64 r_ = {}; {} }}", r, W1(i.rd, "r_"));
    return;
  }
  w.linef("{{ qv_u64 a_ = {}; qv_u64 r_ = {}; qv_flags_{}(cpu, a_, {}, r_, {}); {} }}", R1(i.rn), r,
          i.sub ? "sub" : "add", hex(i.imm), b01(i.sf), W(i.rd, "r_"));
}

void emit_add_sub_carry(Writer& w, const Instruction& i) {
  const std::string_view name = i.sub ? (i.set_flags ? "sbcs" : "sbc") : (i.set_flags ? "adcs" : "adc");
  w.comment("{} x{}, x{}, x{}", name, i.rd, i.rn, i.rm);
  w.linef("{{ qv_u64 a_ = {}; qv_u64 b_ = {}{}; qv_u64 r_ = qv_adc(cpu, a_, b_, {}, {}); {} }}", R(i.rn),
          i.sub ? "~" : "", R(i.rm), b01(i.set_flags), b01(i.sf), W(i.rd, "r_"));
}

void emit_logical_imm(Writer& w, const Instruction& i) {
  const unsigned op = i.op & 3;
  w.comment("{} x{}, x{}, #0x{:x}", kLogicalNames[op], i.rd, i.rn, i.imm);
  std::string body = fmt::format("qv_u64 a_ = {}; qv_u64 r_ = {};", R(i.rn),
                                 M(i.sf, fmt::format("(a_ {} {})", kLogicalOps[op], hex(i.imm))));
  if (op == 3) body += fmt::format(" qv_flags_nz(cpu, r_, {}); {}", b01(i.sf), W(i.rd, "r_"));
  else body += " " + W1(i.rd, "r_");
  w.line("{ " + body + " }");
}

void emit_logical_shifted(Writer& w, const Instruction& i) {
  const unsigned op = i.op & 3;
  w.comment("{} x{}, x{}, x{}", kLogicalNames[op], i.rd, i.rn, i.rm);
  const std::string shifted = fmt::format("qv_shift({}, {}, {}, {})", R(i.rm), i.shift, i.amount, b01(i.sf));
  const std::string b = i.invert ? M(i.sf, "(~" + shifted + ")") : shifted;
  std::string body = fmt::format("qv_u64 a_ = {}; qv_u64 b_ = {}; qv_u64 r_ = {};", R(i.rn), b,
                                 M(i.sf, fmt::format("(a_ {} b_)", kLogicalOps[op])));
  if (op == 3) body += fmt::format(" qv_flags_nz(cpu, r_, {});", b01(i.sf));
  body += " " + W(i.rd, "r_");
  w.line("{ " + body + " }");
}

constexpr std::string_view kDp2Names[] = {"udiv", "sdiv", "lslv", "lsrv", "asrv", "rorv"};
constexpr std::string_view kDp1Names[] = {"rbit", "rev16", "rev32", "rev", "clz", "cls"};

void emit_dp2(Writer& w, const Instruction& i) {
  w.comment("{} x{}, x{}, x{}", i.op < 6 ? kDp2Names[i.op] : "?", i.rd, i.rn, i.rm);
  std::string e;
  if (i.op == 0) e = fmt::format("qv_udiv({}, {})", M(i.sf, R(i.rn)), M(i.sf, R(i.rm)));
  else if (i.op == 1) e = fmt::format("qv_sdiv({}, {}, {})", R(i.rn), R(i.rm), b01(i.sf));
  else e = fmt::format("qv_shift({}, {}, (unsigned){}, {})", R(i.rn), (i.op - 2) & 3, R(i.rm), b01(i.sf));
  w.linef("{{ qv_u64 r_ = {}; {} }}", M(i.sf, e), W(i.rd, "r_"));
}

void emit_dp1(Writer& w, const Instruction& i) {
  w.comment("{} x{}, x{}", i.op < 6 ? kDp1Names[i.op] : "?", i.rd, i.rn);
  const std::string n = R(i.rn), sf = b01(i.sf);
  std::string e;
  switch (i.op) {
    case 0: e = fmt::format("qv_rbit({}, {})", n, sf); break;
    case 1: e = fmt::format("qv_rev_within({}, 2, {})", n, sf); break;
    case 2: e = fmt::format("qv_rev_within({}, 4, {})", n, sf); break;
    case 3: e = i.sf ? fmt::format("qv_rev_within({}, 8, 1)", n) : fmt::format("qv_rev_within({}, 4, 0)", n); break;
    case 4: e = fmt::format("qv_clz({}, {})", n, sf); break;
    default: e = fmt::format("qv_cls({}, {})", n, sf); break;
  }
  w.linef("{{ qv_u64 r_ = {}; {} }}", M(i.sf, e), W(i.rd, "r_"));
}

void emit_extr(Writer& w, const Instruction& i) {
  w.comment("extr x{}, x{}, x{}, #{}", i.rd, i.rn, i.rm, i.lsb);
  if (i.sf) {
    if (i.lsb == 0) w.line(W(i.rd, R(i.rm)));
    else w.line(W(i.rd, fmt::format("(({} >> {}) | ({} << {}))", R(i.rm), i.lsb, R(i.rn), 64 - i.lsb)));
    return;
  }
  w.line(W(i.rd, fmt::format("(((((QV_M32({})) << 32) | QV_M32({})) >> {}) & 0xFFFFFFFFULL)", R(i.rn), R(i.rm),
                             i.lsb)));
}

// ---- scalar floating point -------------------------------------------------------------------

char prefix(bool dbl) { return dbl ? 'd' : 's'; }
unsigned fp_bytes(bool dbl) { return dbl ? 8 : 4; }
std::string V(unsigned n, bool dbl) { return fmt::format("qv_vget(cpu, {}, {})", n, fp_bytes(dbl)); }
std::string F(unsigned n, bool dbl) {
  return dbl ? fmt::format("qv_fp_in64(cpu, qv_dget(cpu, {}))", n)
             : fmt::format("(double)qv_fp_in32(cpu, qv_sget(cpu, {}))", n);
}

constexpr std::string_view kFpUnaryNames[] = {"fneg",   "fabs",   "fsqrt",  "frintn", "frintp", "frintm",
                                              "frintz", "frinta", "frintx", "frinti", "fcvt"};
// Header codes of the decoder's FpUnary ops 0 to 7 (FRINTX and FRINTI choose at run time).
constexpr int kFpUnaryCodes[] = {0, 1, 2, 3, 5, 6, 7, 4};
constexpr std::string_view kFpBinaryNames[] = {"fmul", "fdiv", "fadd", "fsub", "fmax",
                                               "fmin", "fmaxnm", "fminnm", "fnmul"};
// FMAXNM and FMINNM keep codes of their own: their NaN rule differs from FMAX and FMIN.
constexpr int kFpBinaryCodes[] = {2, 3, 0, 1, 5, 6, 7, 8, 4};
constexpr std::string_view kRoundingLetters[] = {"n", "a", "p", "m", "z"};

void emit_fp_unary(Writer& w, const Instruction& i) {
  const bool d = i.double_;
  if (i.op == 10) {
    w.comment("fcvt {}{}, {}{}", prefix(!d), i.rd, prefix(d), i.rn);
    w.linef("qv_vset(cpu, {}, {}, qv_fp_cvt_bits(cpu, qv_vget(cpu, {}, {}), {}));", i.rd, fp_bytes(!d), i.rn,
            fp_bytes(d), tf(d));
    return;
  }
  w.comment("{} {}{}, {}{}", i.op < 11 ? kFpUnaryNames[i.op] : "?", prefix(d), i.rd, prefix(d), i.rn);
  const std::string code =
      i.op < 8 ? fmt::format("{}", kFpUnaryCodes[i.op]) : "(qv_fp_rmode(cpu) == 0 ? 3 : qv_fp_rmode(cpu) + 4)";
  w.linef("qv_vset(cpu, {}, {}, qv_fp_un_bits(cpu, {}, {}, {}));", i.rd, fp_bytes(d), code, V(i.rn, d), tf(d));
}

void emit_fp(Writer& w, const Instruction& i) {
  const bool d = i.double_;
  const char p = prefix(d);
  switch (i.kind) {
    case Kind::MoviZero:
      if (i.q) w.comment("movi v{}.2d, #0", i.rd);
      else w.comment("movi d{}, #0", i.rd);
      w.linef("qv_vset128(cpu, {}, 0, 0);", i.rd);
      break;
    case Kind::FmovGeneral: {
      const char gp = i.sf ? 'x' : 'w', fp = i.sf ? 'd' : 's';
      if (i.to_fp) {
        w.comment("fmov {}{}, {}{}", fp, i.fp, gp, i.gp);
        w.linef("qv_vset(cpu, {}, {}, {});", i.fp, i.sf ? 8 : 4, R(i.gp));
      } else {
        w.comment("fmov {}{}, {}{}", gp, i.gp, fp, i.fp);
        w.linef("{{ qv_u64 r_ = {}; {} }}", M(i.sf, V(i.fp, i.sf)), W(i.gp, "r_"));
      }
      break;
    }
    case Kind::FmovReg:
      w.comment("fmov {}{}, {}{}", p, i.rd, p, i.rn);
      w.linef("qv_vset(cpu, {}, {}, {});", i.rd, fp_bytes(d), V(i.rn, d));
      break;
    case Kind::FpUnary: emit_fp_unary(w, i); break;
    case Kind::FpBinary:
      w.comment("{} {}{}, {}{}, {}{}", i.op < 9 ? kFpBinaryNames[i.op] : "?", p, i.rd, p, i.rn, p, i.rm);
      w.linef("qv_vset(cpu, {}, {}, qv_fp_bin_bits(cpu, {}, {}, {}, {}));", i.rd, fp_bytes(d),
              i.op < 9 ? kFpBinaryCodes[i.op] : 0, V(i.rn, d), V(i.rm, d), tf(d));
      break;
    case Kind::Fcmp:
      w.comment("{} {}{}, {}{}", i.signaling ? "fcmpe" : "fcmp", p, i.rn, p, i.rm);
      w.linef("qv_fp_flags_bits(cpu, {}, {}, {});", V(i.rn, d), V(i.rm, d), tf(d));
      break;
    case Kind::FcmpZero:
      w.comment("{} {}{}, #0.0", i.signaling ? "fcmpe" : "fcmp", p, i.rn);
      w.linef("qv_fp_flags_bits(cpu, {}, 0, {});", V(i.rn, d), tf(d));
      break;
    case Kind::Fccmp:
      w.comment("fccmp {}{}, {}{}, #{}, cond{}", p, i.rn, p, i.rm, i.nzcv, cond_name(i.cond));
      w.linef("if (qv_cond(cpu, {})) {{", static_cast<unsigned>(i.cond));
      w.linef("    qv_fp_flags_bits(cpu, {}, {}, {});", V(i.rn, d), V(i.rm, d), tf(d));
      w.line("} else {");
      w.linef("    cpu->nzcv = {}u;", i.nzcv);
      w.line("}");
      break;
    case Kind::Fcsel:
      w.comment("fcsel {}{}, {}{}, {}{}, cond{}", p, i.rd, p, i.rn, p, i.rm, cond_name(i.cond));
      // Bit patterns, not C floats: a NaN payload must pass unchanged.
      w.linef("qv_vset(cpu, {}, {}, qv_cond(cpu, {}) ? {} : {});", i.rd, fp_bytes(d), static_cast<unsigned>(i.cond),
              V(i.rn, d), V(i.rm, d));
      break;
    case Kind::FcvtToInt:
      w.comment("fcvt{}{} {}{}, {}{}", kRoundingLetters[i.rounding % 5], i.unsigned_ ? 'u' : 's', i.sf ? 'x' : 'w',
                i.rd, p, i.rn);
      w.linef("{{ qv_u64 r_ = qv_fp_to_int({}, {}, {}, {});", F(i.rn, d), i.rounding, b01(i.sf), b01(i.unsigned_));
      w.line("    " + W(i.rd, "r_") + " }");
      break;
    case Kind::FcvtToIntSimd:
      w.comment("fcvt{}s {}{}, {}{}", kRoundingLetters[i.rounding % 5], p, i.rd, p, i.rn);
      w.linef("qv_vset(cpu, {}, {}, qv_fp_to_int({}, {}, {}, 0));", i.rd, fp_bytes(d), F(i.rn, d), i.rounding, tf(d));
      break;
    case Kind::IntToFp:
    case Kind::FixedToFp: {
      const bool fixed = i.kind == Kind::FixedToFp;
      if (fixed)
        w.comment("fixed-point {}cvtf {}{}, {}{}, #{}", i.unsigned_ ? 'u' : 's', p, i.rd, i.sf ? 'x' : 'w', i.rn,
                  i.fbits);
      else w.comment("{}cvtf {}{}, {}{}", i.unsigned_ ? 'u' : 's', p, i.rd, i.sf ? 'x' : 'w', i.rn);
      w.linef("qv_vset(cpu, {}, {}, qv_int_to_fp_bits(cpu, {}, {}, {}, {}, {}));", i.rd, fp_bytes(d), R(i.rn),
              b01(i.sf), b01(i.unsigned_), tf(d), fixed ? static_cast<int>(i.fbits) : -1);
      break;
    }
    case Kind::FpToFixed:
      w.comment("fixed-point fcvtz{} {}{}, {}{}, #{}", i.unsigned_ ? 'u' : 's', i.sf ? 'x' : 'w', i.rd, p, i.rn,
                i.fbits);
      w.linef("{{ qv_u64 r_ = qv_fp_to_int(ldexp({}, {}), 4, {}, {});", F(i.rn, d), i.fbits, b01(i.sf),
              b01(i.unsigned_));
      w.line("    " + W(i.rd, "r_") + " }");
      break;
    case Kind::FmovImm:
      w.comment("fmov {}{}, #0x{:02x}", p, i.rd, i.imm8);
      w.linef("qv_vset(cpu, {}, {}, qv_fmov_imm(0x{:02x}, {}));", i.rd, fp_bytes(d), i.imm8, tf(d));
      break;
    case Kind::FpMulAdd: {
      // o1 (negate) and o0 (sub): FMADD 00, FMSUB 01, FNMADD 10, FNMSUB 11.
      const bool negp = i.sub != i.negate, nega = i.negate;
      const std::string_view name = i.negate ? (i.sub ? "fnmsub" : "fnmadd") : (i.sub ? "fmsub" : "fmadd");
      w.comment("{} {}{}, {}{}, {}{}, {}{}", name, p, i.rd, p, i.rn, p, i.rm, p, i.ra);
      w.linef("qv_vset(cpu, {}, {}, qv_fp_fma_bits(cpu, {}, {}, {}, {}, {}, {}));", i.rd, fp_bytes(d), V(i.rn, d),
              V(i.rm, d), V(i.ra, d), b01(negp), b01(nega), tf(d));
      break;
    }
    default: break;
  }
}

// ---- Advanced SIMD -------------------------------------------------------------------------

constexpr std::string_view kSimdEntry[] = {
    "qv_v_dup_elem", "qv_v_dup_gen", "qv_v_ins_gen", "qv_v_ins_elem", "qv_v_to_gp", "qv_v_dup_scalar",
    "qv_v_ext",      "qv_v_imm",     "qv_v_three",   "qv_v_two",      "qv_v_shift", "qv_v_long",
    "qv_v_perm",     "qv_v_elem",    "qv_v_across",  "qv_v_pair",     "qv_v_tbl"};

unsigned num(bool v) { return v ? 1 : 0; }
template <typename E>
unsigned code(E e) {
  return static_cast<unsigned>(e);
}

std::string simd_arguments(const SimdOp& op) {
  using namespace simd;
  struct Args {
    std::string operator()(const DupElem& o) const { return fmt::format("{}, {}, {}, {}, {}", o.rd, o.rn, o.esize, o.index, num(o.q)); }
    std::string operator()(const DupGen& o) const { return fmt::format("{}, {}, {}, {}", o.rd, o.rn, o.esize, num(o.q)); }
    std::string operator()(const InsGen& o) const { return fmt::format("{}, {}, {}, {}", o.rd, o.rn, o.esize, o.index); }
    std::string operator()(const InsElem& o) const { return fmt::format("{}, {}, {}, {}, {}", o.rd, o.rn, o.esize, o.dst, o.src); }
    std::string operator()(const ToGp& o) const {
      return fmt::format("{}, {}, {}, {}, {}, {}", o.rd, o.rn, o.esize, o.index, num(o.signed_), num(o.is64));
    }
    std::string operator()(const DupScalar& o) const { return fmt::format("{}, {}, {}, {}", o.rd, o.rn, o.esize, o.index); }
    std::string operator()(const Ext& o) const { return fmt::format("{}, {}, {}, {}, {}", o.rd, o.rn, o.rm, o.pos, num(o.q)); }
    std::string operator()(const Imm& o) const { return fmt::format("{}, 0x{:x}ULL, {}, {}", o.rd, o.imm, code(o.kind), num(o.q)); }
    std::string operator()(const Three& o) const {
      return fmt::format("{}, {}, {}, {}, {}, {}, {}", o.rd, o.rn, o.rm, code(o.op), o.esize, num(o.q), num(o.scalar));
    }
    std::string operator()(const Two& o) const {
      return fmt::format("{}, {}, {}, {}, {}, {}", o.rd, o.rn, code(o.op), o.esize, num(o.q), num(o.scalar));
    }
    std::string operator()(const Shift& o) const {
      return fmt::format("{}, {}, {}, {}, {}, {}, {}", o.rd, o.rn, code(o.op), o.esize, o.shift, num(o.q), num(o.scalar));
    }
    std::string operator()(const Long& o) const {
      return fmt::format("{}, {}, {}, {}, {}, {}, {}", o.rd, o.rn, o.rm, code(o.op), num(o.signed_), o.esize, num(o.q));
    }
    std::string operator()(const Perm& o) const {
      return fmt::format("{}, {}, {}, {}, {}, {}", o.rd, o.rn, o.rm, code(o.op), o.esize, num(o.q));
    }
    std::string operator()(const Elem& o) const {
      return fmt::format("{}, {}, {}, {}, {}, {}, {}, {}", o.rd, o.rn, o.rm, o.index, code(o.op), o.esize, num(o.q),
                         num(o.scalar));
    }
    std::string operator()(const Across& o) const {
      return fmt::format("{}, {}, {}, {}, {}", o.rd, o.rn, code(o.op), o.esize, num(o.q));
    }
    std::string operator()(const Pair& o) const { return fmt::format("{}, {}, {}, {}", o.rd, o.rn, code(o.op), o.esize); }
    std::string operator()(const Tbl& o) const {
      return fmt::format("{}, {}, {}, {}, {}, {}", o.rd, o.rn, o.rm, o.len, num(o.tbx), num(o.q));
    }
  };
  return std::visit(Args{}, op);
}

void emit_simd(Writer& w, const Instruction& i) {
  w.comment("{}", simd_op_text(i.simd));
  w.linef("{}(cpu, {});", kSimdEntry[i.simd.index()], simd_arguments(i.simd));
}

void emit_simd_mem(Writer& w, const Instruction& i) {
  const SimdMem& m = i.simd_mem;
  w.comment("{}{} {{v{}..+{}}}, [x{}] {}", m.load ? "ld" : "st", m.selem, m.rt, m.regs, m.rn,
            struct_shape_text(m.shape, m.lane));
  w.linef("qv_v_mem(cpu, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}ULL);", m.rt, m.rn, m.regs, m.selem, m.esize,
          num(m.q), num(m.load), code(m.shape), m.shape == StructShape::Lane ? m.lane : 0, m.post, m.post_value);
}

// ---- branches and system ---------------------------------------------------------------------

void emit_branch(Writer& w, const Instruction& i, uint64_t pc, const ScannedFunction& fn, const JumpTable* table) {
  switch (i.kind) {
    case Kind::B:
      w.comment("b 0x{:x}", i.target);
      w.line(branch_to(fn, i.target));
      break;
    case Kind::Bl:
      w.comment("bl 0x{:x}", i.target);
      w.linef("cpu->x[30] = {};", hex(pc + 4));
      w.linef("cpu->pc = {};", hex(i.target));
      w.line("return 1;");
      break;
    case Kind::BCond:
      w.comment("b.{} 0x{:x}", cond_text(i.cond), i.target);
      w.linef("if (qv_cond(cpu, {})) {{ {} }}", static_cast<unsigned>(i.cond), branch_to(fn, i.target));
      break;
    case Kind::Cbz:
      w.comment("{} x{}, 0x{:x}", i.nonzero ? "cbnz" : "cbz", i.rt, i.target);
      w.linef("if (({} {} 0ULL)) {{ {} }}", M(i.sf, R(i.rt)), i.nonzero ? "!=" : "==", branch_to(fn, i.target));
      break;
    case Kind::Tbz:
      w.comment("{} x{}, #{}, 0x{:x}", i.nonzero ? "tbnz" : "tbz", i.rt, i.bit, i.target);
      w.linef("if (((({} >> {}) & 1ULL) {} 0ULL)) {{ {} }}", R(i.rt), i.bit, i.nonzero ? "!=" : "==",
              branch_to(fn, i.target));
      break;
    case Kind::Br:
      if (table) {
        w.comment("br x{} via jump table 0x{:x}, {} entries", i.rn, table->table, table->entries);
        w.linef("switch ({}) {{", R(i.rn));
        for (uint64_t t : table->targets) w.linef("case {}: {}", hex(t), branch_to(fn, t));
        w.linef("default: cpu->pc = {}; return 1; /* table target not recovered */", R(i.rn));
        w.line("}");
      } else {
        w.comment("br x{} (unresolved)", i.rn);
        w.linef("cpu->pc = {};", R(i.rn));
        w.line("return 1;");
      }
      break;
    case Kind::Blr:
      w.comment("blr x{}", i.rn);
      w.linef("cpu->pc = {};", R(i.rn));
      w.linef("cpu->x[30] = {};", hex(pc + 4));
      w.line("return 1;");
      break;
    case Kind::Ret:
      w.comment("ret x{}", i.rn);
      w.linef("cpu->pc = {};", R(i.rn));
      w.line("return 1;");
      break;
    default: break;
  }
}

void emit_unsupported(Writer& w, const Instruction& i, uint64_t pc) {
  w.comment("UNSUPPORTED 0x{:08x}", i.word);
  w.linef("qv_halt(cpu, {}, \"unsupported instruction 0x{:08x}\");", hex(pc), i.word);
  w.line("return 0;");
}

}  // namespace

std::string_view dispatch_header_text() { return kDispatchHeader; }

bool is_c_identifier(std::string_view name) {
  if (name.empty()) return false;
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!alpha(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); });
}

void emit_instruction(std::string& out, const Instruction& i, uint64_t pc, const ScannedFunction& fn,
                      const JumpTable* table) {
  Writer w(out, pc);
  switch (i.kind) {
    case Kind::Nop: w.comment("nop"); break;
    case Kind::B:
    case Kind::Bl:
    case Kind::BCond:
    case Kind::Cbz:
    case Kind::Tbz:
    case Kind::Br:
    case Kind::Blr:
    case Kind::Ret: emit_branch(w, i, pc, fn, table); break;
    case Kind::Mrs:
      w.comment("mrs");
      w.linef("{{ qv_u64 qv_t0 = 0; if (!qv_mrs(cpu, {}, {}u, &qv_t0)) return 0; {} }}", hex(pc), i.sysreg,
              W(i.rt, "qv_t0"));
      break;
    case Kind::Msr:
      w.comment("msr");
      w.linef("if (!qv_msr(cpu, {}, {}u, {})) return 0;", hex(pc), i.sysreg, R(i.rt));
      break;
    case Kind::Svc:
      w.comment("svc");
      w.linef("cpu->svc = {};", i.imm);
      w.linef("cpu->pc = {};", hex(pc + 4));
      w.line("return 0;");
      break;
    case Kind::Adr:
      w.comment("adr x{}, 0x{:x}", i.rd, i.address);
      w.line(W(i.rd, hex(i.address)));
      break;
    case Kind::MovWide: {
      static constexpr std::string_view names[] = {"movz", "movn", "movk"};
      w.comment("{} x{}, #0x{:x}, lsl #{}", i.op < 3 ? names[i.op] : "?", i.rd, i.imm16, i.shift);
      const uint64_t shifted = uint64_t{i.imm16} << (i.shift & 63);
      std::string e;
      if (i.op == 0) e = hex(shifted);
      else if (i.op == 1) e = "~" + hex(shifted);
      else e = fmt::format("(({} & ~(0xFFFFULL << {})) | (0x{:x}ULL << {}))", R(i.rd), i.shift, i.imm16, i.shift);
      w.line(W(i.rd, M(i.sf, e)));
      break;
    }
    case Kind::AddSubImm: emit_add_sub_imm(w, i); break;
    case Kind::AddSubShifted: emit_add_sub(w, i, false); break;
    case Kind::AddSubExtended: emit_add_sub(w, i, true); break;
    case Kind::AddSubCarry: emit_add_sub_carry(w, i); break;
    case Kind::LogicalImm: emit_logical_imm(w, i); break;
    case Kind::LogicalShifted: emit_logical_shifted(w, i); break;
    case Kind::MulAdd:
      w.comment("{} x{}, x{}, x{}, x{}", i.sub ? "msub" : "madd", i.rd, i.rn, i.rm, i.ra);
      w.linef("{{ qv_u64 prod_ = {} * {}; qv_u64 acc_ = {}; qv_u64 r_ = {}; {} }}", R(i.rn), R(i.rm), R(i.ra),
              M(i.sf, fmt::format("(acc_ {} prod_)", i.sub ? '-' : '+')), W(i.rd, "r_"));
      break;
    case Kind::MulAddLong: {
      const std::string_view name = i.unsigned_ ? (i.sub ? "umsubl" : "umaddl") : (i.sub ? "smsubl" : "smaddl");
      w.comment("{} x{}, w{}, w{}, x{}", name, i.rd, i.rn, i.rm, i.ra);
      const std::string p =
          i.unsigned_ ? fmt::format("(QV_M32({}) * QV_M32({}))", R(i.rn), R(i.rm))
                      : fmt::format("(qv_sext({}, 31, 1) * qv_sext({}, 31, 1))", R(i.rn), R(i.rm));
      w.linef("{{ qv_u64 acc_ = {}; qv_u64 p_ = {}; {} }}", R(i.ra), p,
              W(i.rd, fmt::format("(acc_ {} p_)", i.sub ? '-' : '+')));
      break;
    }
    case Kind::MulHigh:
      w.comment("{} x{}, x{}, x{}", i.unsigned_ ? "umulh" : "smulh", i.rd, i.rn, i.rm);
      w.line(W(i.rd, fmt::format("{}({}, {})", i.unsigned_ ? "qv_umulh" : "qv_smulh", R(i.rn), R(i.rm))));
      break;
    case Kind::CondSelect: {
      const unsigned kind = (i.op & 3) + 1;
      w.comment("cs{} ({}) x{}, x{}, x{}, {}", cond_text(i.cond), kind, i.rd, i.rn, i.rm, cond_text(i.cond));
      w.linef("{{ qv_u64 a_ = {}; qv_u64 b_ = {}; qv_u64 r_ = qv_condsel(cpu, {}, a_, b_, {}, {}); {} }}", R(i.rn),
              R(i.rm), static_cast<unsigned>(i.cond), kind, b01(i.sf), W(i.rd, "r_"));
      break;
    }
    case Kind::CondCompare: {
      if (i.is_imm)
        w.comment("{} x{}, #{}, #{}, {}", i.sub ? "ccmp" : "ccmn", i.rn, i.imm5, i.nzcv, cond_text(i.cond));
      else w.comment("{} x{}, x{}, #{}, {}", i.sub ? "ccmp" : "ccmn", i.rn, i.rm, i.nzcv, cond_text(i.cond));
      const std::string b = i.is_imm ? fmt::format("{}ULL", i.imm5) : R(i.rm);
      w.linef("{{ qv_u64 a_ = {}; qv_u64 b_ = {}; qv_u64 r_ = QV_M({}, a_ {} b_); if (qv_cond(cpu, {})) {{ "
              "qv_flags_{}(cpu, a_, b_, r_, {}); }} else {{ cpu->nzcv = {}u; }} }}",
              R(i.rn), b, b01(i.sf), i.sub ? '-' : '+', static_cast<unsigned>(i.cond), i.sub ? "sub" : "add",
              b01(i.sf), i.nzcv);
      break;
    }
    case Kind::Bitfield: {
      static constexpr std::string_view names[] = {"sbfm", "bfm", "ubfm"};
      w.comment("{} x{}, x{}, #immr {}, #imms {}", i.op < 3 ? names[i.op] : "?", i.rd, i.rn, i.immr, i.imms);
      w.linef("{{ qv_u64 src_ = {}; qv_u64 dst_ = {}; {} }}", R(i.rn), R(i.rd),
              W(i.rd, fmt::format("qv_bitfield(src_, dst_, {}, {}, {}, {})", i.immr, i.imms, i.op, b01(i.sf))));
      break;
    }
    case Kind::DataProc2: emit_dp2(w, i); break;
    case Kind::DataProc1: emit_dp1(w, i); break;
    case Kind::Crc32: {
      static constexpr char sizes[] = {'?', 'b', 'h', '?', 'w', '?', '?', '?', 'x'};
      w.comment("crc32{}{} w{}, w{}, w{}", i.castagnoli ? "c" : "", i.size <= 8 ? sizes[i.size] : '?', i.rd, i.rn,
                i.rm);
      w.linef("{{ qv_u64 r_ = qv_crc32({}, {}, {}, {}); {} }}", R(i.rn), R(i.rm), i.size,
              i.castagnoli ? "0x82F63B78u" : "0xEDB88320u", W(i.rd, "r_"));
      break;
    }
    case Kind::Extr: emit_extr(w, i); break;
    case Kind::LoadStore: emit_load_store(w, i); break;
    case Kind::LoadStoreReg: emit_load_store_reg(w, i); break;
    case Kind::LoadStorePair: emit_pair(w, i); break;
    case Kind::Ldpsw: emit_ldpsw(w, i); break;
    case Kind::LoadLiteral:
      w.comment("ldr x{}, =0x{:x}", i.rt, i.address);
      w.linef("{{ qv_u64 v_ = qv_load(cpu, {}, {}); {} }}", hex(i.address), i.is64 ? 8 : 4, W(i.rt, M(i.is64, "v_")));
      break;
    case Kind::AtomicOp: emit_atomic(w, i); break;
    case Kind::Exclusive: emit_exclusive(w, i); break;
    case Kind::Cas: emit_cas(w, i); break;
    case Kind::FpLoadStore: emit_fp_load_store(w, i, false); break;
    case Kind::FpLoadStoreReg: emit_fp_load_store(w, i, true); break;
    case Kind::FpLoadStorePair: emit_fp_pair(w, i); break;
    case Kind::MoviZero:
    case Kind::FmovGeneral:
    case Kind::FmovReg:
    case Kind::FpUnary:
    case Kind::FpBinary:
    case Kind::Fcmp:
    case Kind::FcmpZero:
    case Kind::Fccmp:
    case Kind::Fcsel:
    case Kind::FcvtToInt:
    case Kind::IntToFp:
    case Kind::FixedToFp:
    case Kind::FpToFixed:
    case Kind::FcvtToIntSimd:
    case Kind::FmovImm:
    case Kind::FpMulAdd: emit_fp(w, i); break;
    case Kind::Simd: emit_simd(w, i); break;
    case Kind::SimdMem: emit_simd_mem(w, i); break;
    case Kind::Unallocated:
    case Kind::Unsupported:
    case Kind::None: emit_unsupported(w, i, pc); break;
  }
}

std::string function_name(uint64_t entry) { return fmt::format("qv_fn_{:08x}", entry); }

namespace {

bool is_call(Kind k) { return k == Kind::Bl || k == Kind::Blr; }
bool is_conditional(Kind k) { return k == Kind::BCond || k == Kind::Cbz || k == Kind::Tbz; }

std::vector<uint64_t> case_addresses(const ScannedFunction& fn) {
  std::vector<uint64_t> out;
  for (const auto& block : fn.blocks) {
    out.push_back(block.start);
    for (size_t k = 0; k + 1 < block.instructions.size(); ++k)
      if (is_call(block.instructions[k].instruction.kind)) out.push_back(block.instructions[k].address + 4);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void emit_block_end(std::string& out, const ScannedBlock& block) {
  if (!block.instructions.empty() && is_conditional(block.instructions.back().instruction.kind)) {
    const auto fall = std::find_if(block.edges.begin(), block.edges.end(),
                                   [](const Edge& e) { return e.kind == EdgeKind::FallThrough; });
    if (fall != block.edges.end() && fall->target) {
      fmt::format_to(std::back_inserter(out), "    cpu->pc = {}; continue;\n", hex(*fall->target));
    } else {
      fmt::format_to(std::back_inserter(out), "    cpu->pc = {};\n    return 1;\n",
                     hex(block.instructions.back().address + 4));
    }
    return;
  }
  if (block.terminated) return;
  const uint64_t at = block.instructions.empty() ? block.start : block.instructions.back().address + 4;
  fmt::format_to(std::back_inserter(out), "    qv_halt(cpu, {}, \"block ended before a terminator\");\n", hex(at));
  out += "    return 0;\n";
}

void emit_function(std::string& out, const ScannedFunction& fn, std::span<const uint64_t> cases) {
  size_t instructions = 0;
  for (const auto& b : fn.blocks) instructions += b.instructions.size();
  const std::string name = function_name(fn.entry);
  fmt::format_to(std::back_inserter(out),
                 "/* guest 0x{:x}: {} block(s), {} instruction(s), {}, {} jump table(s) */\n"
                 "int {}(Cpu *cpu)\n{{\n"
                 "    /* Entered at cpu->pc: 0x{:x} or any block below it. */\n"
                 "    for (;;) {{\n"
                 "        switch (cpu->pc) {{\n",
                 fn.entry, fn.blocks.size(), instructions, fn.complete ? "complete" : "partial", fn.jump_tables, name,
                 fn.entry);
  for (uint64_t a : cases) fmt::format_to(std::back_inserter(out), "        case 0x{0:x}ULL: goto L_{0:x};\n", a);
  out += "        default: return 1; /* pc left this function */\n        }\n";

  std::map<uint64_t, unsigned> labels;
  std::vector<std::string> repeated;  // labels no case line reaches
  const auto segment_start = [&](uint64_t pc, size_t length) {
    unsigned& count = labels[pc];
    std::string label = fmt::format("L_{:x}", pc);
    if (count > 0) {
      label += fmt::format("__{}", count);
      repeated.push_back(label);
    }
    ++count;
    fmt::format_to(std::back_inserter(out),
                   "    {0}:\n    if ((cpu->budget -= {1}) < 0) {{ cpu->budget += {1}; cpu->pc = {2}; cpu->svc = -2; "
                   "return 1; }}\n",
                   label, length, hex(pc));
  };
  for (const auto& block : fn.blocks) {
    const auto& ins = block.instructions;
    if (ins.empty()) segment_start(block.start, 0);
    for (size_t k = 0; k < ins.size(); ++k) {
      if (k == 0 || is_call(ins[k - 1].instruction.kind)) {
        size_t end = k;
        while (end < ins.size() && !is_call(ins[end].instruction.kind)) ++end;
        const size_t length = (end < ins.size() ? end + 1 : end) - k;
        segment_start(ins[k].address, length);
      }
      const JumpTable* table = block.jump_table ? &*block.jump_table : nullptr;
      emit_instruction(out, ins[k].instruction, ins[k].address, fn, table);
    }
    emit_block_end(out, block);
  }
  // C compilers warn about labels nothing jumps to; these keep the repeats referenced.
  for (const auto& label : repeated) fmt::format_to(std::back_inserter(out), "    if (0) goto {};\n", label);
  out += "    }\n}\n\n";
}

}  // namespace

Result<std::string> emit_c_module(std::string_view name, std::span<const ScannedFunction> functions) {
  if (!is_c_identifier(name)) return fail("module name \"{}\" is not a C identifier", name);
  size_t blocks = 0, instructions = 0;
  for (const auto& fn : functions) {
    blocks += fn.blocks.size();
    for (const auto& b : fn.blocks) instructions += b.instructions.size();
  }
  // Each function's entry points feed both its switch and the module's block table.
  std::vector<std::vector<uint64_t>> cases;
  cases.reserve(functions.size());
  for (const auto& fn : functions) cases.push_back(case_addresses(fn));
  std::string out;
  fmt::format_to(std::back_inserter(out),
                 "/* {}_lift.c - machine-generated by qv-lift 0.1.40 - do not edit.\n"
                 "*\n"
                 "* Every function returns 1 to continue dispatch and 0 after a trap.\n"
                 "* Blocks: {}, instructions: {}\n"
                 "*/\n"
                 "\n"
                 "#include \"qv_aarch64.h\"\n"
                 "#include \"qv_dispatch.h\"\n"
                 "\n",
                 name, blocks, instructions);
  for (size_t f = 0; f < functions.size(); ++f) emit_function(out, functions[f], cases[f]);

  fmt::format_to(std::back_inserter(out), "const qv_func_entry {}_functions[] = {{\n", name);
  for (const auto& fn : functions)
    fmt::format_to(std::back_inserter(out), "    {{ 0x{:x}ULL, {} }},\n", fn.entry, function_name(fn.entry));
  fmt::format_to(std::back_inserter(out), "    {{ 0ULL, 0 }}\n}};\nconst unsigned {}_function_count = {}u;\n", name,
                 functions.size());

  size_t rows = 0;
  fmt::format_to(std::back_inserter(out), "const qv_func_entry {}_blocks[] = {{\n", name);
  for (size_t f = 0; f < functions.size(); ++f) {
    const std::string fn_name = function_name(functions[f].entry);
    for (uint64_t a : cases[f]) fmt::format_to(std::back_inserter(out), "    {{ 0x{:x}ULL, {} }},\n", a, fn_name);
    rows += cases[f].size();
  }
  fmt::format_to(std::back_inserter(out), "    {{ 0ULL, 0 }}\n}};\nconst unsigned {}_block_count = {}u;\n", name,
                 rows);
  return out;
}

}  // namespace qv::lift
