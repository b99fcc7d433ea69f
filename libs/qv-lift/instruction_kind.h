#pragma once
// Instruction kinds and one descriptor row per kind: the facts the scanner, the emitter, the
// coverage report and the executors ask about a kind, in one table instead of a switch per question.
// Kind numbers are shared with the interpreter's decoded text and the coverage figures: never renumber.

#include <array>
#include <cstdint>
#include <string_view>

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
  // Never produced by decode_a64: marks "no instruction" (empty decoded-text slots, a word the
  // AdvSIMD decoder does not take).
  None = 255,
};

inline constexpr int kKindCount = 61;

// The family of emitter and executor code that carries a kind out.
enum class KindFamily : uint8_t { Branch, System, Integer, Memory, Fp, Simd, Undecoded };

// Traits of a kind, one bit each.
enum KindTrait : uint8_t {
  kEndsBlock = 1 << 0,    // the last instruction of a basic block: every branch but BL
  kCall = 1 << 1,         // BL, BLR: a return comes back to the next instruction
  kConditional = 1 << 2,  // a branch that may fall through to the next instruction
  kMemory = 1 << 3,       // reads or writes guest memory
};

struct KindInfo {
  Kind kind;
  std::string_view name;  // as written in code ("AddSubImm")
  KindFamily family;
  uint8_t traits;  // KindTrait bits

  constexpr bool ends_block() const { return traits & kEndsBlock; }
  constexpr bool call() const { return traits & kCall; }
  constexpr bool conditional() const { return traits & kConditional; }
  constexpr bool memory_access() const { return traits & kMemory; }
  constexpr bool undecoded() const { return family == KindFamily::Undecoded; }
};

namespace kind_rows {
using enum KindFamily;
inline constexpr std::array<KindInfo, kKindCount> kKinds = {{
    {Kind::Nop, "Nop", System, 0},
    {Kind::B, "B", Branch, kEndsBlock},
    {Kind::Bl, "Bl", Branch, kCall},
    {Kind::BCond, "BCond", Branch, kEndsBlock | kConditional},
    {Kind::Cbz, "Cbz", Branch, kEndsBlock | kConditional},
    {Kind::Tbz, "Tbz", Branch, kEndsBlock | kConditional},
    {Kind::Br, "Br", Branch, kEndsBlock},
    {Kind::Blr, "Blr", Branch, kEndsBlock | kCall},
    {Kind::Ret, "Ret", Branch, kEndsBlock},
    {Kind::Adr, "Adr", Integer, 0},
    {Kind::MovWide, "MovWide", Integer, 0},
    {Kind::AddSubImm, "AddSubImm", Integer, 0},
    {Kind::AddSubShifted, "AddSubShifted", Integer, 0},
    {Kind::LogicalImm, "LogicalImm", Integer, 0},
    {Kind::LogicalShifted, "LogicalShifted", Integer, 0},
    {Kind::LoadStore, "LoadStore", Memory, kMemory},
    {Kind::LoadStorePair, "LoadStorePair", Memory, kMemory},
    {Kind::LoadLiteral, "LoadLiteral", Memory, kMemory},
    {Kind::MulAdd, "MulAdd", Integer, 0},
    {Kind::CondSelect, "CondSelect", Integer, 0},
    {Kind::AddSubExtended, "AddSubExtended", Integer, 0},
    {Kind::Bitfield, "Bitfield", Integer, 0},
    {Kind::LoadStoreReg, "LoadStoreReg", Memory, kMemory},
    {Kind::MulAddLong, "MulAddLong", Integer, 0},
    {Kind::DataProc2, "DataProc2", Integer, 0},
    {Kind::DataProc1, "DataProc1", Integer, 0},
    {Kind::Crc32, "Crc32", Integer, 0},
    {Kind::CondCompare, "CondCompare", Integer, 0},
    {Kind::AtomicOp, "AtomicOp", Memory, kMemory},
    {Kind::FpLoadStore, "FpLoadStore", Memory, kMemory},
    {Kind::FpLoadStoreReg, "FpLoadStoreReg", Memory, kMemory},
    {Kind::FpLoadStorePair, "FpLoadStorePair", Memory, kMemory},
    {Kind::MoviZero, "MoviZero", Fp, 0},
    {Kind::FmovGeneral, "FmovGeneral", Fp, 0},
    {Kind::FmovReg, "FmovReg", Fp, 0},
    {Kind::FpUnary, "FpUnary", Fp, 0},
    {Kind::FpBinary, "FpBinary", Fp, 0},
    {Kind::Fcmp, "Fcmp", Fp, 0},
    {Kind::FcmpZero, "FcmpZero", Fp, 0},
    {Kind::Fccmp, "Fccmp", Fp, 0},
    {Kind::Fcsel, "Fcsel", Fp, 0},
    {Kind::FcvtToInt, "FcvtToInt", Fp, 0},
    {Kind::IntToFp, "IntToFp", Fp, 0},
    {Kind::FixedToFp, "FixedToFp", Fp, 0},
    {Kind::FpToFixed, "FpToFixed", Fp, 0},
    {Kind::FcvtToIntSimd, "FcvtToIntSimd", Fp, 0},
    {Kind::FmovImm, "FmovImm", Fp, 0},
    {Kind::FpMulAdd, "FpMulAdd", Fp, 0},
    {Kind::Unallocated, "Unallocated", Undecoded, 0},
    {Kind::Extr, "Extr", Integer, 0},
    {Kind::Ldpsw, "Ldpsw", Memory, kMemory},
    {Kind::Mrs, "Mrs", System, 0},
    {Kind::Msr, "Msr", System, 0},
    {Kind::Svc, "Svc", System, 0},
    {Kind::MulHigh, "MulHigh", Integer, 0},
    {Kind::Exclusive, "Exclusive", Memory, kMemory},
    {Kind::Cas, "Cas", Memory, kMemory},
    {Kind::Simd, "Simd", Simd, 0},
    {Kind::SimdMem, "SimdMem", Simd, kMemory},
    {Kind::Unsupported, "Unsupported", Undecoded, 0},
    {Kind::AddSubCarry, "AddSubCarry", Integer, 0},
}};
inline constexpr KindInfo kNone = {Kind::None, "None", Undecoded, 0};
inline constexpr KindInfo kUnknown = {Kind::None, "?", Undecoded, 0};

constexpr bool rows_in_kind_order() {
  for (int k = 0; k < kKindCount; ++k)
    if (static_cast<int>(kKinds[k].kind) != k || kKinds[k].name.empty()) return false;
  return true;
}
static_assert(rows_in_kind_order(), "one descriptor row per kind, in kind order");
static_assert(static_cast<int>(Kind::AddSubCarry) + 1 == kKindCount, "kKindCount counts through the last kind");
}  // namespace kind_rows

// The descriptor of `kind`; 255 (None) and numbers outside the table describe no instruction.
constexpr const KindInfo& kind_info(Kind kind) {
  const auto n = static_cast<uint8_t>(kind);
  if (n < kKindCount) return kind_rows::kKinds[n];
  return kind == Kind::None ? kind_rows::kNone : kind_rows::kUnknown;
}

// The kind's name as written in code ("AddSubImm"); "None" for 255, "?" for unknown numbers.
constexpr std::string_view kind_name(Kind kind) { return kind_info(kind).name; }

}  // namespace qv::lift
