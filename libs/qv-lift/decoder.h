#pragma once
// The A64 decoder shared by the lifter, the interpreter, the run driver and the module loader.
//
// `decode_a64` turns one instruction word into a small `Instruction` record: a kind number and
// the named fields of that kind. Decoding is total and pure; a word that is not decoded keeps
// its raw bits in `word` and traps only when executed.

#include <cstdint>
#include <optional>
#include <string_view>

#include "qv-lift/simd_decode.h"

namespace qv::lift {

enum class Kind : uint8_t {
  Nop = 0,
  B = 1,
  Bl = 2,
  BCond = 3,
  Cbz = 4,
  Tbz = 5,
  Br = 6,
  Blr = 7,
  Ret = 8,
  Adr = 9,
  MovWide = 10,
  AddSubImm = 11,
  AddSubShifted = 12,
  LogicalImm = 13,
  LogicalShifted = 14,
  LoadStore = 15,
  LoadStorePair = 16,
  LoadLiteral = 17,
  MulAdd = 18,
  CondSelect = 19,
  AddSubExtended = 20,
  Bitfield = 21,
  LoadStoreReg = 22,
  MulAddLong = 23,
  DataProc2 = 24,
  DataProc1 = 25,
  Crc32 = 26,
  CondCompare = 27,
  AtomicOp = 28,
  FpLoadStore = 29,
  FpLoadStoreReg = 30,
  FpLoadStorePair = 31,
  MoviZero = 32,
  FmovGeneral = 33,
  FmovReg = 34,
  FpUnary = 35,
  FpBinary = 36,
  Fcmp = 37,
  FcmpZero = 38,
  Fccmp = 39,
  Fcsel = 40,
  FcvtToInt = 41,
  IntToFp = 42,
  FixedToFp = 43,
  FpToFixed = 44,
  FcvtToIntSimd = 45,
  FmovImm = 46,
  FpMulAdd = 47,
  Unallocated = 48,
  Extr = 49,
  Ldpsw = 50,
  Mrs = 51,
  Msr = 52,
  Svc = 53,
  MulHigh = 54,
  Exclusive = 55,
  Cas = 56,
  Simd = 57,
  SimdMem = 58,
  Unsupported = 59,
  AddSubCarry = 60,  // ADC, ADCS, SBC, SBCS (NGC, NGCS)
  // Never produced by decode_a64: marks "no instruction" (empty decoded-text slots).
  None = 255,
};

inline constexpr int kKindCount = 61;

// The kind's name as written in code ("AddSubImm"); "None" for 255, "?" for unknown numbers.
std::string_view kind_name(Kind kind);

// Arm condition codes, numbered as encoded.
enum class Cond : uint8_t { Eq, Ne, Cs, Cc, Mi, Pl, Vs, Vc, Hi, Ls, Ge, Lt, Gt, Le, Al, Nv };

std::string_view cond_name(Cond cond);    // "Eq" ... "Nv"
std::string_view cond_suffix(Cond cond);  // "eq" ... "nv"

// One decoded instruction, small enough to copy by value. Only the fields of its kind are
// meaningful; the others are zero.
// Field names follow the kinds' field lists; `signed_`, `unsigned_` and `double_` carry a
// trailing underscore because the plain words are C++ keywords.
struct Instruction {
  Kind kind = Kind::Unsupported;

  // Register numbers 0 to 31 as encoded (31 is SP or the zero register by operand).
  uint8_t rd = 0, rn = 0, rm = 0, ra = 0, rt = 0, rt2 = 0, rs = 0, fp = 0, gp = 0;

  // Small operation fields.
  uint8_t op = 0;      // per-kind operation number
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
};

static_assert(sizeof(Instruction) <= 80, "the record is zeroed and copied on every decode");

// Decodes the word found at guest address `pc`. Total: never fails, never yields Kind::None.
Instruction decode_a64(uint32_t word, uint64_t pc);

// The Arm DecodeBitMasks wmask for a logical immediate, or nothing for an invalid combination.
// With sf clear the mask is cut to 32 bits.
std::optional<uint64_t> decode_bit_masks(bool n, uint8_t imms, uint8_t immr, bool sf);

}  // namespace qv::lift
