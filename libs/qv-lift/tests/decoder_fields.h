/*
 * Maps field names to accessors on Instruction and renders a record as one line of text, so
 * decoder results can be filled in, compared and printed without naming members in code. One
 * accessor table serves both directions: find_field looks a name up for setting or reading, and
 * describe walks the same table to print. Several names read one shared 64-bit slot, so describe
 * asks wide_field which of them belongs to the record's kind and skips the rest.
 */
#pragma once
// Test-side access to Instruction fields by name: the corpus files name fields as text, and
// failures print the record's non-zero fields.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "qv-lift/decoder.h"

namespace qv::lift::testing {

struct FieldAccess {
  std::string_view name;
  void (*set)(Instruction&, int64_t);
  int64_t (*get)(const Instruction&);
};

// Captureless lambdas convert to plain function pointers, which lets the table be constexpr. The
// setter narrows to the field's own type, so 300 put into an 8-bit unsigned field becomes 44. The
// getter returns a 64-bit value with its top bit set as a negative number.
#define QV_FIELD(f)                                                                      \
  FieldAccess{#f, [](Instruction& i, int64_t v) { i.f = static_cast<decltype(i.f)>(v); }, \
              [](const Instruction& i) { return static_cast<int64_t>(i.f); }}

// Table order is the order of fields in describe's text. A scalar field left out here would not be
// printed, so comparing described records would miss a difference in it.
inline constexpr FieldAccess kFields[] = {
    QV_FIELD(rd),        QV_FIELD(rn),        QV_FIELD(rm),      QV_FIELD(ra),        QV_FIELD(rt),
    QV_FIELD(rt2),       QV_FIELD(rs),        QV_FIELD(fp),      QV_FIELD(gp),        QV_FIELD(op),
    QV_FIELD(shift),     QV_FIELD(amount),    QV_FIELD(option),  QV_FIELD(size),      QV_FIELD(mode),
    QV_FIELD(bit),       QV_FIELD(cond),      QV_FIELD(immr),    QV_FIELD(imms),      QV_FIELD(lsb),
    QV_FIELD(imm5),      QV_FIELD(nzcv),      QV_FIELD(rounding), QV_FIELD(fbits),    QV_FIELD(imm8),
    QV_FIELD(size_field), QV_FIELD(nonzero),  QV_FIELD(sf),      QV_FIELD(sub),       QV_FIELD(set_flags),
    QV_FIELD(invert),    QV_FIELD(load),      QV_FIELD(signed_), QV_FIELD(is64),      QV_FIELD(unsigned_),
    QV_FIELD(double_),   QV_FIELD(castagnoli), QV_FIELD(is_imm), QV_FIELD(pair),      QV_FIELD(acquire),
    QV_FIELD(release),   QV_FIELD(to_fp),     QV_FIELD(negate),  QV_FIELD(signaling), QV_FIELD(q),
    QV_FIELD(imm16),     QV_FIELD(sysreg),    QV_FIELD(word),    QV_FIELD(target),    QV_FIELD(address),
    QV_FIELD(imm),       QV_FIELD(offset),
};

#undef QV_FIELD

inline const FieldAccess* find_field(std::string_view name) {
  for (const auto& f : kFields)
    if (f.name == name) return &f;
  return nullptr;
}

inline std::optional<Kind> kind_by_name(std::string_view name) {
  for (int k = 0; k < kKindCount; ++k)
    if (kind_name(static_cast<Kind>(k)) == name) return static_cast<Kind>(k);
  return std::nullopt;
}

inline std::string describe_simd_mem(const SimdMem& m) {
  return fmt::format("SimdMem {{ q: {}, load: {}, shape: {}, post: {}, post_value: {}, rt: {}, rn: {}, regs: {}, "
                     "selem: {}, esize: {} }}",
                     m.q, m.load, struct_shape_text(m.shape, m.lane), m.post, m.post_value, m.rt, m.rn, m.regs,
                     m.selem, m.esize);
}

// The name under which a kind reads the shared slot, or nothing.
inline std::string_view wide_field(Kind k) {
  switch (k) {
    case Kind::B: case Kind::Bl: case Kind::BCond: case Kind::Cbz: case Kind::Tbz:
      return "target";
    case Kind::Adr: case Kind::LoadLiteral:
      return "address";
    case Kind::AddSubImm: case Kind::LogicalImm: case Kind::Svc:
      return "imm";
    case Kind::LoadStore: case Kind::LoadStorePair: case Kind::FpLoadStore: case Kind::FpLoadStorePair:
    case Kind::Ldpsw:
      return "offset";
    case Kind::MovWide:
      return "imm16";
    case Kind::Mrs: case Kind::Msr:
      return "sysreg";
    case Kind::Unsupported: case Kind::Unallocated:
      return "word";
    default:
      // The empty name equals no table entry, so describe prints none of the shared names for
      // these kinds.
      return {};
  }
}

inline bool is_wide(std::string_view name) {
  return name == "target" || name == "address" || name == "imm" || name == "offset" || name == "imm16" ||
         name == "sysreg" || name == "word";
}

// "Kind field=value ..." with the non-zero fields, addresses and masks in hex.
inline std::string describe(const Instruction& i) {
  std::string out(kind_name(i.kind));
  for (const auto& f : kFields) {
    // Without this skip, a Bl to 0x1040 would show the same bits again under address, imm and the
    // slot's other names.
    if (is_wide(f.name) && f.name != wide_field(i.kind)) continue;
    const int64_t v = f.get(i);
    if (v == 0) continue;
    const bool hex = f.name == "target" || f.name == "address" || f.name == "imm" || f.name == "word";
    // The unsigned cast keeps a mask with its top bit set from printing with a minus sign. An
    // offset stays signed decimal, so -16 prints as offset=-16.
    out += hex ? fmt::format(" {}={:#x}", f.name, static_cast<uint64_t>(v)) : fmt::format(" {}={}", f.name, v);
  }
  if (i.kind == Kind::Simd) out += " " + simd_op_text(i.simd);
  if (i.kind == Kind::SimdMem) out += " " + describe_simd_mem(i.simd_mem);
  return out;
}

}  // namespace qv::lift::testing

namespace qv::lift {
// GoogleTest finds PrintTo by argument-dependent lookup, so it must sit in Instruction's own
// namespace rather than in testing.
inline void PrintTo(const Instruction& i, std::ostream* os) { *os << testing::describe(i); }
}  // namespace qv::lift
