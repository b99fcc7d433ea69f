// Names and text form of SimdOp and SimdMem records.

#include <array>
#include <type_traits>

#include <fmt/format.h>

#include "qv-lift/simd_decode.h"

namespace qv::lift {
namespace {

// Ties an enumerator's numeric value to its printed name. The number is stored rather than implied
// by position, because operation numbers may jump from the integer range to 64.
struct NameRow {
  std::uint8_t number;
  std::string_view name;
};

// Scans linearly and returns the first match, so a duplicated number would hide the later row. A
// number without a row gives "?" instead of an error.
template <std::size_t N>
std::string_view lookup(const std::array<NameRow, N>& rows, std::uint8_t number) {
  for (const auto& row : rows)
    if (row.number == number) return row.name;
  return "?";
}

// Holds 32 integer rows (0 to 31) and 24 floating-point rows (64 to 87). The array size must
// follow the rows: too small fails to compile, while too large adds rows with number 0 and an
// empty name, which lookup passes over because the real row 0 comes first.
constexpr std::array<NameRow, 56> kThreeNames{{
    {0, "Add"},     {1, "Sub"},     {2, "Mul"},     {3, "Mla"},      {4, "Mls"},
    {5, "And"},     {6, "Bic"},     {7, "Orr"},     {8, "Orn"},      {9, "Eor"},
    {10, "Bsl"},    {11, "Bit"},    {12, "Bif"},    {13, "CmEq"},    {14, "CmGt"},
    {15, "CmGe"},   {16, "CmHi"},   {17, "CmHs"},   {18, "CmTst"},   {19, "SMax"},
    {20, "SMin"},   {21, "UMax"},   {22, "UMin"},   {23, "SAbd"},    {24, "UAbd"},
    {25, "SShl"},   {26, "UShl"},   {27, "AddP"},   {28, "SMaxP"},   {29, "SMinP"},
    {30, "UMaxP"},  {31, "UMinP"},  {64, "FAdd"},   {65, "FSub"},    {66, "FMul"},
    {67, "FDiv"},   {68, "FMax"},   {69, "FMin"},   {70, "FMaxNm"},  {71, "FMinNm"},
    {72, "FMla"},   {73, "FMls"},   {74, "FAbd"},   {75, "FMulX"},   {76, "FCmEq"},
    {77, "FCmGe"},  {78, "FCmGt"},  {79, "FAcGe"},  {80, "FAcGt"},   {81, "FRecps"},
    {82, "FRsqrts"}, {83, "FAddP"}, {84, "FMaxP"},  {85, "FMinP"},   {86, "FMaxNmP"},
    {87, "FMinNmP"},
}};

// Numbers are local to each table: 0 is Rev16 here but Add in kThreeNames, so a number means
// nothing without its enum type.
constexpr std::array<NameRow, 49> kTwoNames{{
    {0, "Rev16"},   {1, "Rev32"},   {2, "Rev64"},   {3, "Cnt"},     {4, "Not"},
    {5, "Rbit"},    {6, "Clz"},     {7, "Cls"},     {8, "Abs"},     {9, "Neg"},
    {10, "CmGt0"},  {11, "CmGe0"},  {12, "CmEq0"},  {13, "CmLe0"},  {14, "CmLt0"},
    {15, "Xtn"},    {16, "SAddLp"}, {17, "UAddLp"}, {64, "FAbs"},   {65, "FNeg"},
    {66, "FSqrt"},  {67, "FRintN"}, {68, "FRintP"}, {69, "FRintM"}, {70, "FRintZ"},
    {71, "FRintA"}, {72, "FRintX"}, {73, "FRintI"}, {74, "FCvtNs"}, {75, "FCvtPs"},
    {76, "FCvtMs"}, {77, "FCvtZs"}, {78, "FCvtAs"}, {79, "FCvtNu"}, {80, "FCvtPu"},
    {81, "FCvtMu"}, {82, "FCvtZu"}, {83, "FCvtAu"}, {84, "SCvtF"},  {85, "UCvtF"},
    {86, "FCmGt0"}, {87, "FCmGe0"}, {88, "FCmEq0"}, {89, "FCmLe0"}, {90, "FCmLt0"},
    {91, "FCvtN"},  {92, "FCvtL"},  {93, "FRecpE"}, {94, "FRsqrtE"},
}};

// The conversions sit at 10 to 13, below 64, so is_fp_op is false for them although they involve
// floating point.
constexpr std::array<NameRow, 14> kShiftNames{{
    {0, "SShr"}, {1, "UShr"}, {2, "SSra"},  {3, "USra"},  {4, "Shl"},     {5, "Sri"},
    {6, "Sli"},  {7, "Shrn"}, {8, "SShll"}, {9, "UShll"}, {10, "SCvtF"}, {11, "UCvtF"},
    {12, "FCvtZs"}, {13, "FCvtZu"},
}};

// These names carry no signedness; simd_op_text prints it as a separate "signed" field of the Long
// record.
constexpr std::array<NameRow, 8> kLongNames{{
    {0, "AddL"}, {1, "AddW"}, {2, "SubL"}, {3, "SubW"},
    {4, "AbdL"}, {5, "MlaL"}, {6, "MlsL"}, {7, "MulL"},
}};

constexpr std::array<NameRow, 6> kPermNames{{
    {0, "Uzp1"}, {1, "Uzp2"}, {2, "Trn1"}, {3, "Trn2"}, {4, "Zip1"}, {5, "Zip2"},
}};

// Unlike kLongNames, signed and unsigned widening forms have their own numbers here, so the Elem
// record prints no "signed" field.
constexpr std::array<NameRow, 11> kElemNames{{
    {0, "Mul"},   {1, "Mla"},   {2, "Mls"},   {3, "SMull"}, {4, "UMull"}, {5, "SMlal"},
    {6, "UMlal"}, {64, "FMul"}, {65, "FMla"}, {66, "FMls"}, {67, "FMulX"},
}};

constexpr std::array<NameRow, 11> kAcrossNames{{
    {0, "AddV"},   {1, "SMaxV"},  {2, "SMinV"},    {3, "UMaxV"},    {4, "UMinV"},  {5, "SAddLv"},
    {6, "UAddLv"}, {64, "FMaxV"}, {65, "FMinV"}, {66, "FMaxNmV"}, {67, "FMinNmV"},
}};

constexpr std::array<NameRow, 3> kImmKindNames{{{0, "Mov"}, {1, "Orr"}, {2, "Bic"}}};

// Builds "Name { a: 1, b: true }" field by field.
class FieldWriter {
 public:
  // The doubled brace is fmt's escape for a literal one, so the text starts as "Name {" and stays
  // open until done() closes it.
  explicit FieldWriter(std::string_view name) : text_(fmt::format("{} {{", name)) {}
  // Integer fields convert to 64 bits unsigned and print in decimal; a negative argument would
  // show up as a huge number.
  FieldWriter& num(std::string_view name, std::uint64_t v) { return put(name, fmt::format("{}", v)); }
  FieldWriter& flag(std::string_view name, bool v) { return put(name, v ? "true" : "false"); }
  // Overload resolution on the enum type chooses the name table, so a field can't be printed from
  // another enum's names.
  template <typename E>
  FieldWriter& op(std::string_view name, E v) { return put(name, op_name(v)); }
  // Callable on an rvalue only, because it moves the buffer out; the writer must not be used for
  // more fields afterwards.
  std::string done() && { return std::move(text_) + " }"; }

 private:
  // Each field supplies its own leading separator, a space for the first and a comma for later
  // ones, so no trailing comma has to be removed. The value may view a temporary string made by
  // num, which is sound because it is copied before the call returns.
  FieldWriter& put(std::string_view name, std::string_view value) {
    text_ += first_ ? " " : ", ";
    first_ = false;
    text_ += name;
    text_ += ": ";
    text_ += value;
    return *this;
  }
  std::string text_;
  bool first_ = true;
};

// Narrows to the 8 bits that NameRow stores; the highest number in the tables is 94, well within
// range.
template <typename E>
std::uint8_t number(E v) { return static_cast<std::uint8_t>(v); }

}  // namespace

// Each overload binds one enum to one table, so renumbering an enumerator requires the same change
// in its rows.
std::string_view op_name(ThreeOp op) { return lookup(kThreeNames, number(op)); }
std::string_view op_name(TwoOp op) { return lookup(kTwoNames, number(op)); }
std::string_view op_name(ShiftOp op) { return lookup(kShiftNames, number(op)); }
std::string_view op_name(LongOp op) { return lookup(kLongNames, number(op)); }
std::string_view op_name(PermOp op) { return lookup(kPermNames, number(op)); }
std::string_view op_name(ElemOp op) { return lookup(kElemNames, number(op)); }
std::string_view op_name(AcrossOp op) { return lookup(kAcrossNames, number(op)); }
std::string_view op_name(ImmKind kind) { return lookup(kImmKindNames, number(kind)); }

std::string_view simd_op_name(const SimdOp& op) { return simd_variant_info(op).name; }

// The field order in the text is the order of the chained calls in each branch, so reordering a
// chain changes the output.
std::string simd_op_text(const SimdOp& op) {
  FieldWriter w(simd_op_name(op));
  std::visit(
      [&w](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        // The branches are resolved at compile time, so each one may name members that exist in
        // its own record type only.
        if constexpr (std::is_same_v<T, simd::DupElem>) {
          w.num("rd", r.rd).num("rn", r.rn).num("esize", r.esize).num("index", r.index).flag("q", r.q);
        } else if constexpr (std::is_same_v<T, simd::DupGen>) {
          w.num("rd", r.rd).num("rn", r.rn).num("esize", r.esize).flag("q", r.q);
        } else if constexpr (std::is_same_v<T, simd::InsGen>) {
          w.num("rd", r.rd).num("rn", r.rn).num("esize", r.esize).num("index", r.index);
        } else if constexpr (std::is_same_v<T, simd::InsElem>) {
          w.num("rd", r.rd).num("rn", r.rn).num("esize", r.esize).num("dst", r.dst).num("src", r.src);
        } else if constexpr (std::is_same_v<T, simd::ToGp>) {
          w.num("rd", r.rd).num("rn", r.rn).num("esize", r.esize).num("index", r.index)
              .flag("signed", r.signed_).flag("is64", r.is64);
        } else if constexpr (std::is_same_v<T, simd::DupScalar>) {
          w.num("rd", r.rd).num("rn", r.rn).num("esize", r.esize).num("index", r.index);
        } else if constexpr (std::is_same_v<T, simd::Ext>) {
          w.num("rd", r.rd).num("rn", r.rn).num("rm", r.rm).num("pos", r.pos).flag("q", r.q);
        } else if constexpr (std::is_same_v<T, simd::Imm>) {
          w.num("rd", r.rd).num("imm", r.imm).op("kind", r.kind).flag("q", r.q);
        } else if constexpr (std::is_same_v<T, simd::Three>) {
          w.num("rd", r.rd).num("rn", r.rn).num("rm", r.rm).op("op", r.op).num("esize", r.esize)
              .flag("q", r.q).flag("scalar", r.scalar);
        } else if constexpr (std::is_same_v<T, simd::Two>) {
          w.num("rd", r.rd).num("rn", r.rn).op("op", r.op).num("esize", r.esize).flag("q", r.q)
              .flag("scalar", r.scalar);
        } else if constexpr (std::is_same_v<T, simd::Shift>) {
          w.num("rd", r.rd).num("rn", r.rn).op("op", r.op).num("esize", r.esize)
              .num("shift", r.shift).flag("q", r.q).flag("scalar", r.scalar);
        } else if constexpr (std::is_same_v<T, simd::Long>) {
          w.num("rd", r.rd).num("rn", r.rn).num("rm", r.rm).op("op", r.op).flag("signed", r.signed_)
              .num("esize", r.esize).flag("q", r.q);
        } else if constexpr (std::is_same_v<T, simd::Perm>) {
          w.num("rd", r.rd).num("rn", r.rn).num("rm", r.rm).op("op", r.op).num("esize", r.esize)
              .flag("q", r.q);
        } else if constexpr (std::is_same_v<T, simd::Elem>) {
          w.num("rd", r.rd).num("rn", r.rn).num("rm", r.rm).num("index", r.index).op("op", r.op)
              .num("esize", r.esize).flag("q", r.q).flag("scalar", r.scalar);
        } else if constexpr (std::is_same_v<T, simd::Across>) {
          w.num("rd", r.rd).num("rn", r.rn).op("op", r.op).num("esize", r.esize).flag("q", r.q);
        } else if constexpr (std::is_same_v<T, simd::Pair>) {
          w.num("rd", r.rd).num("rn", r.rn).op("op", r.op).num("esize", r.esize);
        } else {
          // Tbl is the one type left for this branch; a new alternative in the variant stops
          // compilation here until it gets its own branch.
          static_assert(std::is_same_v<T, simd::Tbl>);
          w.num("rd", r.rd).num("rn", r.rn).num("rm", r.rm).num("len", r.len).flag("tbx", r.tbx)
              .flag("q", r.q);
        }
      },
      op);
  // The cast is required because done() accepts only an rvalue writer.
  return std::move(w).done();
}

// The lane number matters for the Lane shape alone, such as "Lane(3)"; the other shapes ignore it.
std::string struct_shape_text(StructShape shape, std::uint8_t lane) {
  switch (shape) {
    case StructShape::Multi: return "Multi";
    case StructShape::Replicate: return "Replicate";
    case StructShape::Lane: return fmt::format("Lane({})", lane);
  }
  // Reached only by a value outside the three enumerators.
  return "?";
}

}  // namespace qv::lift
