#pragma once
// AdvSIMD and floating-point data-processing decoder: the SimdOp and SimdMem
// records carried by Instruction kinds 57 (Simd) and 58 (SimdMem).
//
// The operation numbers are shared with the generated runtime header and the
// interpreter's executor, which switch on them; they are fixed, gaps included
// (0 to 63 integer, 64 and up floating point). Never renumber.
//
// Fields are named as the executors read them; `signed` is a keyword, so that
// field is spelled `signed_` (its text form still prints "signed").

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <variant>

#include "qv-lift/instruction_kind.h"

namespace qv::lift {

enum class ThreeOp : std::uint8_t {
  Add = 0, Sub = 1, Mul = 2, Mla = 3, Mls = 4, And = 5, Bic = 6, Orr = 7, Orn = 8, Eor = 9,
  Bsl = 10, Bit = 11, Bif = 12, CmEq = 13, CmGt = 14, CmGe = 15, CmHi = 16, CmHs = 17,
  CmTst = 18, SMax = 19, SMin = 20, UMax = 21, UMin = 22, SAbd = 23, UAbd = 24, SShl = 25,
  UShl = 26, AddP = 27, SMaxP = 28, SMinP = 29, UMaxP = 30, UMinP = 31,
  FAdd = 64, FSub = 65, FMul = 66, FDiv = 67, FMax = 68, FMin = 69, FMaxNm = 70, FMinNm = 71,
  FMla = 72, FMls = 73, FAbd = 74, FMulX = 75, FCmEq = 76, FCmGe = 77, FCmGt = 78,
  FAcGe = 79, FAcGt = 80, FRecps = 81, FRsqrts = 82, FAddP = 83, FMaxP = 84, FMinP = 85,
  FMaxNmP = 86, FMinNmP = 87,
};

enum class TwoOp : std::uint8_t {
  Rev16 = 0, Rev32 = 1, Rev64 = 2, Cnt = 3, Not = 4, Rbit = 5, Clz = 6, Cls = 7, Abs = 8,
  Neg = 9, CmGt0 = 10, CmGe0 = 11, CmEq0 = 12, CmLe0 = 13, CmLt0 = 14, Xtn = 15, SAddLp = 16,
  UAddLp = 17,
  FAbs = 64, FNeg = 65, FSqrt = 66, FRintN = 67, FRintP = 68, FRintM = 69, FRintZ = 70,
  FRintA = 71, FRintX = 72, FRintI = 73, FCvtNs = 74, FCvtPs = 75, FCvtMs = 76, FCvtZs = 77,
  FCvtAs = 78, FCvtNu = 79, FCvtPu = 80, FCvtMu = 81, FCvtZu = 82, FCvtAu = 83, SCvtF = 84,
  UCvtF = 85, FCmGt0 = 86, FCmGe0 = 87, FCmEq0 = 88, FCmLe0 = 89, FCmLt0 = 90, FCvtN = 91,
  FCvtL = 92, FRecpE = 93, FRsqrtE = 94,
};

enum class ShiftOp : std::uint8_t {
  SShr = 0, UShr = 1, SSra = 2, USra = 3, Shl = 4, Sri = 5, Sli = 6, Shrn = 7, SShll = 8,
  UShll = 9, SCvtF = 10, UCvtF = 11, FCvtZs = 12, FCvtZu = 13,
};

// Signedness of a LongOp sits in the `signed_` field of simd::Long.
enum class LongOp : std::uint8_t {
  AddL = 0, AddW = 1, SubL = 2, SubW = 3, AbdL = 4, MlaL = 5, MlsL = 6, MulL = 7,
};

enum class PermOp : std::uint8_t { Uzp1 = 0, Uzp2 = 1, Trn1 = 2, Trn2 = 3, Zip1 = 4, Zip2 = 5 };

enum class ElemOp : std::uint8_t {
  Mul = 0, Mla = 1, Mls = 2, SMull = 3, UMull = 4, SMlal = 5, UMlal = 6,
  FMul = 64, FMla = 65, FMls = 66, FMulX = 67,
};

enum class AcrossOp : std::uint8_t {
  AddV = 0, SMaxV = 1, SMinV = 2, UMaxV = 3, UMinV = 4, SAddLv = 5, UAddLv = 6,
  FMaxV = 64, FMinV = 65, FMaxNmV = 66, FMinNmV = 67,
};

enum class ImmKind : std::uint8_t { Mov = 0, Orr = 1, Bic = 2 };

// Variant names of the enumerations ("Add", "FCvtNs"); "?" for a number outside the enumeration.
std::string_view op_name(ThreeOp op);
std::string_view op_name(TwoOp op);
std::string_view op_name(ShiftOp op);
std::string_view op_name(LongOp op);
std::string_view op_name(PermOp op);
std::string_view op_name(ElemOp op);
std::string_view op_name(AcrossOp op);
std::string_view op_name(ImmKind kind);

// The SimdOp variants, fields in their shared order. esize is an element size
// in bytes, q selects a 16-byte operation, scalar the one-element form.
namespace simd {

struct DupElem { std::uint8_t rd, rn, esize, index; bool q; };
struct DupGen { std::uint8_t rd, rn, esize; bool q; };
struct InsGen { std::uint8_t rd, rn, esize, index; };
struct InsElem { std::uint8_t rd, rn, esize, dst, src; };
struct ToGp { std::uint8_t rd, rn, esize, index; bool signed_, is64; };
struct DupScalar { std::uint8_t rd, rn, esize, index; };
struct Ext { std::uint8_t rd, rn, rm, pos; bool q; };
// imm is the expanded 64-bit pattern, applied to each 64-bit half.
struct Imm { std::uint8_t rd; std::uint64_t imm; ImmKind kind; bool q; };
struct Three { std::uint8_t rd, rn, rm; ThreeOp op; std::uint8_t esize; bool q, scalar; };
struct Two { std::uint8_t rd, rn; TwoOp op; std::uint8_t esize; bool q, scalar; };
struct Shift { std::uint8_t rd, rn; ShiftOp op; std::uint8_t esize, shift; bool q, scalar; };
struct Long { std::uint8_t rd, rn, rm; LongOp op; bool signed_; std::uint8_t esize; bool q; };
struct Perm { std::uint8_t rd, rn, rm; PermOp op; std::uint8_t esize; bool q; };
struct Elem { std::uint8_t rd, rn, rm, index; ElemOp op; std::uint8_t esize; bool q, scalar; };
struct Across { std::uint8_t rd, rn; AcrossOp op; std::uint8_t esize; bool q; };
struct Pair { std::uint8_t rd, rn; ThreeOp op; std::uint8_t esize; };
struct Tbl { std::uint8_t rd, rn, rm, len; bool tbx, q; };

}  // namespace simd

// The variant index is the shared discriminant, 0 (DupElem) to 16 (Tbl).
using SimdOp = std::variant<simd::DupElem, simd::DupGen, simd::InsGen, simd::InsElem, simd::ToGp,
                            simd::DupScalar, simd::Ext, simd::Imm, simd::Three, simd::Two,
                            simd::Shift, simd::Long, simd::Perm, simd::Elem, simd::Across,
                            simd::Pair, simd::Tbl>;

// One descriptor row per SimdOp variant, in variant order.
struct SimdVariantInfo {
  std::string_view name;              // "Three"
  std::string_view runtime_function;  // the runtime header's executor of the variant ("qv_v_three")
};
inline constexpr SimdVariantInfo kSimdVariants[] = {
    {"DupElem", "qv_v_dup_elem"}, {"DupGen", "qv_v_dup_gen"},       {"InsGen", "qv_v_ins_gen"},
    {"InsElem", "qv_v_ins_elem"}, {"ToGp", "qv_v_to_gp"},           {"DupScalar", "qv_v_dup_scalar"},
    {"Ext", "qv_v_ext"},          {"Imm", "qv_v_imm"},              {"Three", "qv_v_three"},
    {"Two", "qv_v_two"},          {"Shift", "qv_v_shift"},          {"Long", "qv_v_long"},
    {"Perm", "qv_v_perm"},        {"Elem", "qv_v_elem"},            {"Across", "qv_v_across"},
    {"Pair", "qv_v_pair"},        {"Tbl", "qv_v_tbl"},
};
static_assert(std::size(kSimdVariants) == std::variant_size_v<SimdOp>, "one descriptor row per SimdOp variant");
inline const SimdVariantInfo& simd_variant_info(const SimdOp& op) { return kSimdVariants[op.index()]; }

// "Three { rd: 0, rn: 1, rm: 2, op: Add, esize: 4, q: true, scalar: false }"
std::string simd_op_text(const SimdOp& op);
// The variant name alone ("Three").
std::string_view simd_op_name(const SimdOp& op);

enum class StructShape : std::uint8_t { Multi = 0, Lane = 1, Replicate = 2 };

// "Multi", "Replicate" or "Lane(3)".
std::string struct_shape_text(StructShape shape, std::uint8_t lane);

// AdvSIMD structure load or store (LD1-LD4/ST1-ST4, single lane, LD1R-LD4R).
struct SimdMem {
  bool q;                   // 16-byte registers
  bool load;                // LD (set) or ST
  StructShape shape;
  std::uint8_t lane;        // element index of a Lane shape, 0 otherwise
  std::uint8_t post;        // 0 no write-back, 1 post-index by immediate, 2 by register
  std::uint8_t post_value;  // byte count (post 1) or Rm (post 2); 0 with post 0
  std::uint8_t rt;          // first register of the list
  std::uint8_t rn;          // base register, 31 is SP
  std::uint8_t regs;        // registers in the list, 1 to 4
  std::uint8_t selem;       // elements per structure, 1 to 4
  std::uint8_t esize;       // element size in bytes
};

struct SimdDecode {
  Kind kind = Kind::None;  // Simd, SimdMem or None (no instruction)
  SimdOp op{};             // meaningful with Simd
  SimdMem mem{};           // meaningful with SimdMem
};

// Decodes one AdvSIMD word that no scalar Instruction kind took. Pure and
// total: words outside the covered subset answer Kind::None.
SimdDecode decode_simd(std::uint32_t word);

// AdvSIMDExpandImm(op, cmode, imm8) as a 64-bit pattern.
std::uint64_t advsimd_expand_imm(unsigned op, unsigned cmode, std::uint8_t imm8);
// Each bit of imm8 becomes a byte of 0x00 or 0xFF (bit 0 -> byte 0).
std::uint64_t expand_byte_mask(std::uint8_t imm8);

}  // namespace qv::lift
