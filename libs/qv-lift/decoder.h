#pragma once
// The A64 decoder shared by the lifter, the interpreter, the run driver and the module loader.
//
// `decode_a64` turns one instruction word into a small `Instruction` record: a kind number and
// the named fields of that kind. Decoding is total and pure; a word that is not decoded keeps
// its raw bits in `word` and traps only when executed.

#include <cstdint>
#include <optional>
#include <string_view>

#include "qv-lift/instruction_kind.h"
#include "qv-lift/simd_decode.h"

namespace qv::lift {

// Arm condition codes, numbered as encoded.
enum class Cond : uint8_t { Eq, Ne, Cs, Cc, Mi, Pl, Vs, Vc, Hi, Ls, Ge, Lt, Gt, Le, Al, Nv };

std::string_view cond_name(Cond cond);    // "Eq" ... "Nv"
std::string_view cond_suffix(Cond cond);  // "eq" ... "nv"

// The meanings of `Instruction::op`, one enumeration per kind that has one, numbered as the
// kinds' field lists give them (the interpreter and the runtime header switch on the numbers).
enum class MovWideOp : uint8_t { Movz = 0, Movn = 1, Movk = 2 };
enum class LogicalOp : uint8_t { And = 0, Orr = 1, Eor = 2, Ands = 3 };  // LogicalImm, LogicalShifted
enum class CondSelectOp : uint8_t { Csel = 0, Csinc = 1, Csinv = 2, Csneg = 3 };
enum class BitfieldOp : uint8_t { Sbfm = 0, Bfm = 1, Ubfm = 2 };
enum class DataProc2Op : uint8_t { Udiv = 0, Sdiv = 1, Lslv = 2, Lsrv = 3, Asrv = 4, Rorv = 5 };
enum class DataProc1Op : uint8_t { Rbit = 0, Rev16 = 1, Rev32 = 2, Rev = 3, Clz = 4, Cls = 5 };
enum class AtomicOperation : uint8_t { Add = 0, Clr = 1, Eor = 2, Set = 3, Smax = 4, Smin = 5, Umax = 6, Umin = 7, Swp = 8 };
enum class FpUnaryOp : uint8_t {
  Fneg = 0, Fabs = 1, Fsqrt = 2, Frintn = 3, Frintp = 4, Frintm = 5, Frintz = 6, Frinta = 7, Frintx = 8, Frinti = 9,
  Fcvt = 10,
};
enum class FpBinaryOp : uint8_t { Fmul = 0, Fdiv = 1, Fadd = 2, Fsub = 3, Fmax = 4, Fmin = 5, Fmaxnm = 6, Fminnm = 7, Fnmul = 8 };

// One decoded instruction, small enough to copy by value. Only the fields of its kind are
// meaningful; the others are zero.
// Field names follow the kinds' field lists; `signed_`, `unsigned_` and `double_` carry a
// trailing underscore because the plain words are C++ keywords.
struct Instruction {
  Kind kind = Kind::Unsupported;

  // Register numbers 0 to 31 as encoded (31 is SP or the zero register by operand).
  uint8_t rd = 0, rn = 0, rm = 0, ra = 0, rt = 0, rt2 = 0, rs = 0, fp = 0, gp = 0;

  // Small operation fields.
  uint8_t op = 0;      // per-kind operation number, read and set through its kind's enum
  uint8_t shift = 0;   // shift type (0 LSL, 1 LSR, 2 ASR, 3 ROR); MovWide: 0, 16, 32 or 48
  uint8_t amount = 0;  // shift or extend amount
  uint8_t option = 0;  // extend option (0 UXTB to 7 SXTX)
  uint8_t size = 0;    // access or element size in bytes
  uint8_t mode = 0;    // 0 offset, 1 pre-index, 2 post-index
  uint8_t bit = 0;     // Tbz bit number 0 to 63
  Cond cond = Cond::Eq;
  uint8_t immr = 0, imms = 0, lsb = 0, imm5 = 0, nzcv = 0;
  uint8_t rounding = 0;  // 0 N, 1 A, 2 P, 3 M, 4 Z
  uint8_t fbits = 0;
  uint8_t imm8 = 0;
  uint8_t size_field = 0;

  // Flags, one bit each.
  bool nonzero : 1 = false;
  bool sf : 1 = false;
  bool sub : 1 = false;
  bool set_flags : 1 = false;
  bool invert : 1 = false;
  bool load : 1 = false;
  bool signed_ : 1 = false;
  bool is64 : 1 = false;
  bool unsigned_ : 1 = false;
  bool double_ : 1 = false;
  bool castagnoli : 1 = false;
  bool is_imm : 1 = false;
  bool pair : 1 = false;
  bool acquire : 1 = false;
  bool release : 1 = false;
  bool to_fp : 1 = false;
  bool negate : 1 = false;
  bool signaling : 1 = false;
  bool q : 1 = false;

  // No kind has more than one of these, so they share storage; read the one your kind names.
  union {
    uint64_t target = 0;  // absolute branch target
    uint64_t address;     // absolute ADR/ADRP/literal address
    uint64_t imm;         // AddSubImm (shifted), LogicalImm mask, Svc
    int64_t offset;       // byte offset, already scaled
    uint16_t imm16;       // MovWide
    uint16_t sysreg;      // Mrs, Msr: o0:op1:CRn:CRm:op2 (15 bits)
    uint32_t word;        // raw word of Unallocated and Unsupported
    SimdMem simd_mem;     // kind 58
  };
  SimdOp simd;  // kind 57

  // `op` as its kind's operation enum (MovWideOp, LogicalOp ...).
  template <typename Op>
  constexpr Op op_as() const {
    return static_cast<Op>(op);
  }
  template <typename Op>
  constexpr void set_op(Op operation) {
    op = static_cast<uint8_t>(operation);
  }
};

static_assert(sizeof(Instruction) <= 80, "the record is zeroed and copied on every decode");

// Decodes the word found at guest address `pc`. Total: never fails, never yields Kind::None.
Instruction decode_a64(uint32_t word, uint64_t pc);

// The Arm DecodeBitMasks wmask for a logical immediate, or nothing for an invalid combination.
// With sf clear the mask is cut to 32 bits.
std::optional<uint64_t> decode_bit_masks(bool n, uint8_t imms, uint8_t immr, bool sf);

}  // namespace qv::lift
