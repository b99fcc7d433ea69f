// The scalar A64 decoder: the top-level encoding groups (op0, bits 28:25) each hold a short
// table of {mask, value, decode} class rows; a class decoder fills the record or refuses the
// word, which then goes to the AdvSIMD hand-off.
//
//   data processing, immediate          dp_immediate rows
//   branches, exceptions, system        branch rows
//   loads and stores                    load_store rows
//   data processing, register           dp_register rows
//   scalar floating point               fp rows
//   the group table, decode_a64, decode_bit_masks
#include "qv-lift/decoder.h"

#include <array>
#include <bit>
#include <iterator>

#include "qv-lift/a64_fields.h"

namespace qv::lift {
namespace {

using a64::bit;
using a64::field;
using a64::reg_at;
using a64::sign_extend;

// A class decoder: fills the record and answers true, or refuses the word (possibly after
// setting some fields; the hand-off starts from a clean record).
using ClassDecoder = bool (*)(Instruction& i, uint32_t w, uint64_t pc);
using Row = a64::ClassRow<ClassDecoder>;

// pc plus a sign-extended word offset of `width` bits at `lo`.
uint64_t pc_relative(uint32_t w, unsigned hi, unsigned lo, uint64_t pc) {
  return pc + static_cast<uint64_t>(sign_extend(field(w, hi, lo), hi - lo + 1) * 4);
}

// The AdvSIMD hand-off for every word the scalar classes did not take.
void simd_handoff(Instruction& i, uint32_t w) {
  i = Instruction{};
  const SimdDecode d = decode_simd(w);
  if (d.kind == Kind::Simd) {
    i.kind = Kind::Simd;
    i.simd = d.op;
  } else if (d.kind == Kind::SimdMem) {
    i.kind = Kind::SimdMem;
    i.simd_mem = d.mem;
  } else {
    i.kind = Kind::Unsupported;
    i.word = w;
  }
}

// Rd, Rn (and Rm) at their standard positions, bits 4:0, 9:5 and 20:16.
void set_rd_rn(Instruction& i, uint32_t w) {
  i.rd = reg_at(w, 0);
  i.rn = reg_at(w, 5);
}
void set_rd_rn_rm(Instruction& i, uint32_t w) {
  set_rd_rn(i, w);
  i.rm = reg_at(w, 16);
}

bool nop(Instruction& i, uint32_t, uint64_t) {
  i.kind = Kind::Nop;
  return true;
}

// ---- data processing, immediate --------------------------------------------------------------

bool adr(Instruction& i, uint32_t w, uint64_t pc) {  // ADR, ADRP
  i.kind = Kind::Adr;
  i.rd = reg_at(w, 0);
  const int64_t imm = sign_extend((field(w, 23, 5) << 2) | field(w, 30, 29), 21);
  i.address = bit(w, 31) ? (pc & ~uint64_t{0xFFF}) + static_cast<uint64_t>(imm * 4096) : pc + static_cast<uint64_t>(imm);
  return true;
}

bool add_sub_imm(Instruction& i, uint32_t w, uint64_t) {
  i.kind = Kind::AddSubImm;
  set_rd_rn(i, w);
  i.imm = field(w, 21, 10) << (bit(w, 22) ? 12 : 0);
  i.sub = bit(w, 30);
  i.set_flags = bit(w, 29);
  i.sf = bit(w, 31);
  return true;
}

bool logical_imm(Instruction& i, uint32_t w, uint64_t) {
  const bool sf = bit(w, 31);
  const auto mask = decode_bit_masks(bit(w, 22), field(w, 15, 10), field(w, 21, 16), sf);
  if (!mask) return false;
  i.kind = Kind::LogicalImm;
  set_rd_rn(i, w);
  i.imm = *mask;
  i.op = field(w, 30, 29);
  i.set_flags = i.op_as<LogicalOp>() == LogicalOp::Ands;
  i.sf = sf;
  return true;
}

bool move_wide(Instruction& i, uint32_t w, uint64_t) {
  const bool sf = bit(w, 31);
  const uint32_t opc = field(w, 30, 29), hw = field(w, 22, 21);
  if (opc == 1 || (!sf && hw >= 2)) return false;
  static constexpr MovWideOp kOps[4] = {MovWideOp::Movn, MovWideOp::Movn, MovWideOp::Movz, MovWideOp::Movk};
  i.kind = Kind::MovWide;
  i.rd = reg_at(w, 0);
  i.imm16 = field(w, 20, 5);
  i.shift = hw * 16;
  i.set_op(kOps[opc]);
  i.sf = sf;
  return true;
}

bool bitfield(Instruction& i, uint32_t w, uint64_t) {
  const bool sf = bit(w, 31), n = bit(w, 22);
  const uint32_t opc = field(w, 30, 29), immr = field(w, 21, 16), imms = field(w, 15, 10);
  if (opc == 3) return false;
  // 32-bit forms with a 6-bit field beyond the register are unallocated as well.
  if (sf != n || (!sf && (immr >= 32 || imms >= 32))) {
    i.kind = Kind::Unallocated;
    i.word = w;
    return true;
  }
  i.kind = Kind::Bitfield;
  set_rd_rn(i, w);
  i.immr = immr;
  i.imms = imms;
  i.op = opc;
  i.sf = sf;
  return true;
}

bool extr(Instruction& i, uint32_t w, uint64_t) {
  const bool sf = bit(w, 31);
  const uint32_t imms = field(w, 15, 10);
  if (field(w, 30, 29) != 0 || bit(w, 21) || bit(w, 22) != sf || (!sf && imms >= 32)) return false;
  i.kind = Kind::Extr;
  set_rd_rn_rm(i, w);
  i.lsb = imms;
  i.sf = sf;
  return true;
}

constexpr Row kDpImmediate[] = {
    {0x1F800000, 0x11000000, add_sub_imm},
    {0x1F000000, 0x10000000, adr},
    {0x1F800000, 0x12800000, move_wide},
    {0x1F800000, 0x13000000, bitfield},
    {0x1F800000, 0x12000000, logical_imm},
    {0x1F800000, 0x13800000, extr},
};

// ---- branches, exception generation and system -----------------------------------------------

bool branch(Instruction& i, uint32_t w, uint64_t pc) {  // B, BL
  i.kind = bit(w, 31) ? Kind::Bl : Kind::B;
  i.target = pc_relative(w, 25, 0, pc);
  return true;
}

bool compare_branch(Instruction& i, uint32_t w, uint64_t pc) {  // CBZ, CBNZ
  i.kind = Kind::Cbz;
  i.rt = reg_at(w, 0);
  i.nonzero = bit(w, 24);
  i.sf = bit(w, 31);
  i.target = pc_relative(w, 23, 5, pc);
  return true;
}

bool test_branch(Instruction& i, uint32_t w, uint64_t pc) {  // TBZ, TBNZ
  i.kind = Kind::Tbz;
  i.rt = reg_at(w, 0);
  i.bit = static_cast<uint8_t>((bit(w, 31) << 5) | field(w, 23, 19));
  i.nonzero = bit(w, 24);
  i.target = pc_relative(w, 18, 5, pc);
  return true;
}

bool conditional_branch(Instruction& i, uint32_t w, uint64_t pc) {  // B.cond (o0 = 0; BC.cond stays undecoded)
  i.kind = Kind::BCond;
  i.cond = static_cast<Cond>(field(w, 3, 0));
  i.target = pc_relative(w, 23, 5, pc);
  return true;
}

bool svc(Instruction& i, uint32_t w, uint64_t) {
  i.kind = Kind::Svc;
  i.imm = field(w, 20, 5);
  return true;
}

bool barrier(Instruction& i, uint32_t w, uint64_t pc) {  // CLREX, DSB, DMB, ISB, SB; op2 3 is not taken
  const uint32_t op2 = field(w, 7, 5);
  return (op2 == 2 || op2 >= 4) && nop(i, w, pc);
}

bool system_register(Instruction& i, uint32_t w, uint64_t) {  // MRS, MSR (register), op0 2 or 3
  i.kind = bit(w, 21) ? Kind::Mrs : Kind::Msr;
  i.rt = reg_at(w, 0);
  i.sysreg = field(w, 19, 5);
  return true;
}

bool cache_maintenance(Instruction& i, uint32_t w, uint64_t pc) {  // the SYS forms the lifter treats as Nop
  const uint32_t op1 = field(w, 18, 16), crn = field(w, 15, 12), crm = field(w, 11, 8), op2 = field(w, 7, 5);
  const bool taken = op1 == 3 && crn == 7 && op2 == 1 &&
                     (crm == 5 || crm == 10 || crm == 11 || crm == 12 || crm == 13 || crm == 14);
  return taken && nop(i, w, pc);
}

bool branch_register(Instruction& i, uint32_t w, uint64_t) {  // BR, BLR, RET with the plain encoding
  static constexpr Kind kKinds[3] = {Kind::Br, Kind::Blr, Kind::Ret};
  i.kind = kKinds[field(w, 22, 21)];
  i.rn = reg_at(w, 5);
  return true;
}

bool return_authenticated(Instruction& i, uint32_t, uint64_t) {  // RETAA, RETAB as RET X30
  i.kind = Kind::Ret;
  i.rn = 30;
  return true;
}

constexpr Row kBranch[] = {
    {0x7C000000, 0x14000000, branch},
    {0xFF000010, 0x54000000, conditional_branch},
    {0x7E000000, 0x34000000, compare_branch},
    {0x7E000000, 0x36000000, test_branch},
    {0xFFFFFC1F, 0xD65F0000, branch_register},  // RET
    {0xFFFFFC1F, 0xD61F0000, branch_register},  // BR
    {0xFFFFFC1F, 0xD63F0000, branch_register},  // BLR
    {0xFFFFFBFF, 0xD65F0BFF, return_authenticated},
    {0xFFE0001F, 0xD4000001, svc},
    {0xFFFFF01F, 0xD503201F, nop},  // the whole HINT space
    {0xFFFFF01F, 0xD503301F, barrier},
    {0xFFD00000, 0xD5100000, system_register},
    {0xFFF80000, 0xD5080000, cache_maintenance},
};

// ---- loads and stores ------------------------------------------------------------------------

// Load/store exclusive, ordered and compare-and-swap (bits 29:24 = 001000).
bool exclusive(Instruction& i, uint32_t w, uint64_t) {
  const uint32_t size = field(w, 31, 30);
  const bool o2 = bit(w, 23), l = bit(w, 22), o1 = bit(w, 21);
  const uint8_t rs = reg_at(w, 16), rt2 = reg_at(w, 10), rt = reg_at(w, 0), rn = reg_at(w, 5);
  if (o2 && o1) {  // CAS
    if (rt2 != 31) return false;
    i.kind = Kind::Cas;
    i.rs = rs;
    i.rt = rt;
    i.rn = rn;
    i.size = static_cast<uint8_t>(1u << size);
    i.size_field = size;
    return true;
  }
  if (o2) {  // LDAR/STLR, LDLAR/STLLR
    if (rs != 31 || rt2 != 31) return false;
    i.kind = Kind::LoadStore;
    i.rt = rt;
    i.rn = rn;
    i.size = static_cast<uint8_t>(1u << size);
    i.load = l;
    i.is64 = size == 3;
    return true;
  }
  if (o1 && !bit(w, 31)) {  // CASP
    if (rt2 != 31 || (rs & 1) || (rt & 1)) return false;
    i.kind = Kind::Cas;
    i.rs = rs;
    i.rt = rt;
    i.rn = rn;
    i.size = bit(w, 30) ? 8 : 4;
    i.pair = true;
    i.size_field = size;
    return true;
  }
  // Single exclusives and exclusive pairs. Loads carry no status register and single
  // exclusives no second register: those fields must hold 31.
  if (l && rs != 31) return false;
  if (!o1 && rt2 != 31) return false;
  i.kind = Kind::Exclusive;
  i.rs = rs;
  i.rt = rt;
  i.rt2 = rt2;
  i.rn = rn;
  i.load = l;
  i.pair = o1;
  i.size = o1 ? (bit(w, 30) ? 8 : 4) : static_cast<uint8_t>(1u << size);
  return true;
}

bool load_literal(Instruction& i, uint32_t w, uint64_t pc) {  // LDR (literal), V = 0
  const uint32_t opc = field(w, 31, 30);
  if (opc == 3) return nop(i, w, pc);  // PRFM (literal)
  if (opc == 2) return false;           // LDRSW (literal)
  i.kind = Kind::LoadLiteral;
  i.rt = reg_at(w, 0);
  i.is64 = opc == 1;
  i.address = pc_relative(w, 23, 5, pc);
  return true;
}

// Pairs (bits 29:27 = 101): integer, LDPSW and SIMD&FP.
bool load_store_pair(Instruction& i, uint32_t w, uint64_t) {
  const uint32_t opc = field(w, 31, 30), index = field(w, 24, 23);
  const bool v = bit(w, 26), l = bit(w, 22);
  static constexpr uint8_t kMode[4] = {0, 2, 0, 1};  // non-temporal, post, offset, pre
  if (v) {
    if (opc == 3) return false;
    i.kind = Kind::FpLoadStorePair;
    i.size = static_cast<uint8_t>(4u << opc);
    i.load = l;
  } else if (opc == 1) {
    if (!l || index == 0) return false;  // STGP, and LDPSW has no non-temporal form
    i.kind = Kind::Ldpsw;
    i.size = 4;
  } else if (opc == 0 || opc == 2) {
    i.kind = Kind::LoadStorePair;
    i.size = opc == 2 ? 8 : 4;
    i.load = l;
    i.is64 = opc == 2;
  } else {
    return false;
  }
  i.rt = reg_at(w, 0);
  i.rt2 = reg_at(w, 10);
  i.rn = reg_at(w, 5);
  i.offset = sign_extend(field(w, 21, 15), 7) * i.size;
  i.mode = kMode[index];
  if (i.kind != Kind::FpLoadStorePair) i.size = 0;  // integer pairs carry is64 instead
  return true;
}

// Kind, size and direction of a one-register access; false when (size, opc) is unallocated.
bool set_register_access(Instruction& i, uint32_t w, Kind fp_kind, Kind integer_kind) {
  const uint32_t size = field(w, 31, 30), opc = field(w, 23, 22);
  if (bit(w, 26)) {  // SIMD&FP: 16 bytes when opc bit 1 is set, and only with size 0
    const uint8_t bytes = (opc & 2) ? (size == 0 ? 16 : 0) : static_cast<uint8_t>(1u << size);
    if (!bytes) return false;
    i.kind = fp_kind;
    i.size = bytes;
    i.load = opc & 1;
    return true;
  }
  if (!(opc < 2 || size < 2 || (size == 2 && opc == 2))) return false;
  i.kind = integer_kind;
  i.size = static_cast<uint8_t>(1u << size);
  i.load = opc != 0;
  i.signed_ = opc & 2;
  i.is64 = i.signed_ ? opc == 2 : size == 3;
  return true;
}

// PRFM shares the integer load space: size 3, opc 2, V clear.
constexpr bool is_prfm(uint32_t w) { return (w & 0xC4C00000) == 0xC0800000; }

bool load_store_unsigned_offset(Instruction& i, uint32_t w, uint64_t pc) {
  if (is_prfm(w)) return nop(i, w, pc);
  if (!set_register_access(i, w, Kind::FpLoadStore, Kind::LoadStore)) return false;
  i.rt = reg_at(w, 0);
  i.rn = reg_at(w, 5);
  i.offset = static_cast<int64_t>(field(w, 21, 10)) * i.size;
  return true;
}

bool load_store_register_offset(Instruction& i, uint32_t w, uint64_t pc) {
  const uint32_t option = field(w, 15, 13);
  if (!(option & 2)) return false;
  if (is_prfm(w)) return nop(i, w, pc);
  if (!set_register_access(i, w, Kind::FpLoadStoreReg, Kind::LoadStoreReg)) return false;
  i.rt = reg_at(w, 0);
  i.rn = reg_at(w, 5);
  i.rm = reg_at(w, 16);
  i.option = option;
  i.amount = bit(w, 12) ? static_cast<uint8_t>(std::countr_zero(i.size)) : 0;
  return true;
}

// The atomic memory operations and LDAPR, which shares their space and is tested first.
bool atomic(Instruction& i, uint32_t w, uint64_t) {
  const uint32_t size = field(w, 31, 30), op = field(w, 14, 12);
  const bool a = bit(w, 23), r = bit(w, 22), o3 = bit(w, 15);
  const uint8_t rs = reg_at(w, 16), rt = reg_at(w, 0), rn = reg_at(w, 5);
  if (o3 && op == 4) {  // LDAPR
    if (!a || r || rs != 31) return false;
    i.kind = Kind::LoadStore;
    i.rt = rt;
    i.rn = rn;
    i.size = static_cast<uint8_t>(1u << size);
    i.load = true;
    i.is64 = size == 3;
    return true;
  }
  if (o3 && op != 0) return false;  // o3 is only SWP
  i.kind = Kind::AtomicOp;
  i.rs = rs;
  i.rt = rt;
  i.rn = rn;
  i.size = static_cast<uint8_t>(1u << size);
  i.set_op(o3 ? AtomicOperation::Swp : static_cast<AtomicOperation>(op));
  i.acquire = a;
  i.release = r;
  return true;
}

// Unscaled, post-index, unprivileged and pre-index (bits 11:10 00, 01, 10, 11).
bool load_store_imm9(Instruction& i, uint32_t w, uint64_t pc) {
  const uint32_t form = field(w, 11, 10);
  if (form == 0b10) return false;  // LDTR/STTR
  if (is_prfm(w)) return form == 0b00 && nop(i, w, pc);  // PRFUM
  if (!set_register_access(i, w, Kind::FpLoadStore, Kind::LoadStore)) return false;
  i.rt = reg_at(w, 0);
  i.rn = reg_at(w, 5);
  i.offset = sign_extend(field(w, 20, 12), 9);
  i.mode = form == 0b00 ? 0 : form == 0b11 ? 1 : 2;
  return true;
}

constexpr Row kLoadStore[] = {
    {0x39000000, 0x39000000, load_store_unsigned_offset},
    {0x38000000, 0x28000000, load_store_pair},
    {0x39200000, 0x38000000, load_store_imm9},
    {0x39200C00, 0x38200800, load_store_register_offset},
    {0x3D200C00, 0x38200000, atomic},
    {0x3F000000, 0x08000000, exclusive},
    {0x3F000000, 0x18000000, load_literal},
};

// ---- data processing, register ---------------------------------------------------------------

bool logical_shifted(Instruction& i, uint32_t w, uint64_t) {
  const bool sf = bit(w, 31);
  const uint32_t imm6 = field(w, 15, 10);
  if (!sf && imm6 >= 32) return false;
  i.kind = Kind::LogicalShifted;
  set_rd_rn_rm(i, w);
  i.shift = field(w, 23, 22);
  i.amount = imm6;
  i.op = field(w, 30, 29);
  i.set_flags = i.op_as<LogicalOp>() == LogicalOp::Ands;
  i.invert = bit(w, 21);
  i.sf = sf;
  return true;
}

// The register and flag fields the add/sub forms share.
void set_add_sub(Instruction& i, uint32_t w, Kind kind) {
  i.kind = kind;
  set_rd_rn_rm(i, w);
  i.sub = bit(w, 30);
  i.set_flags = bit(w, 29);
  i.sf = bit(w, 31);
}

bool add_sub_shifted(Instruction& i, uint32_t w, uint64_t) {
  const uint32_t shift = field(w, 23, 22), imm6 = field(w, 15, 10);
  if (shift == 3 || (!bit(w, 31) && imm6 >= 32)) return false;
  set_add_sub(i, w, Kind::AddSubShifted);
  i.shift = shift;
  i.amount = imm6;
  return true;
}

bool add_sub_extended(Instruction& i, uint32_t w, uint64_t) {
  const uint32_t imm3 = field(w, 12, 10);
  if (field(w, 23, 22) != 0 || imm3 > 4) return false;
  set_add_sub(i, w, Kind::AddSubExtended);
  i.option = field(w, 15, 13);
  i.amount = imm3;
  return true;
}

bool add_sub_carry(Instruction& i, uint32_t w, uint64_t) {
  set_add_sub(i, w, Kind::AddSubCarry);
  return true;
}

// Data processing, 3 source: MADD/MSUB, the long forms and the high multiplies (64-bit only).
bool multiply(Instruction& i, uint32_t w, uint64_t) {
  const uint32_t op31 = field(w, 23, 21);
  const bool sf = bit(w, 31), o0 = bit(w, 15);
  const uint8_t ra = reg_at(w, 10);
  set_rd_rn_rm(i, w);
  if (op31 == 0) {
    i.kind = Kind::MulAdd;
    i.ra = ra;
    i.sub = o0;
    i.sf = sf;
    return true;
  }
  if (!sf) return false;
  if (op31 == 1 || op31 == 5) {
    i.kind = Kind::MulAddLong;
    i.ra = ra;
    i.sub = o0;
    i.unsigned_ = op31 == 5;
    return true;
  }
  if ((op31 == 2 || op31 == 6) && !o0 && ra == 31) {
    i.kind = Kind::MulHigh;
    i.unsigned_ = op31 == 6;
    return true;
  }
  return false;
}

bool cond_compare(Instruction& i, uint32_t w, uint64_t) {  // CCMN, CCMP (register and immediate)
  i.kind = Kind::CondCompare;
  i.rn = reg_at(w, 5);
  i.is_imm = bit(w, 11);
  if (i.is_imm) i.imm5 = field(w, 20, 16);
  else i.rm = reg_at(w, 16);
  i.nzcv = field(w, 3, 0);
  i.cond = static_cast<Cond>(field(w, 15, 12));
  i.sub = bit(w, 30);
  i.sf = bit(w, 31);
  return true;
}

bool cond_select(Instruction& i, uint32_t w, uint64_t) {
  i.kind = Kind::CondSelect;
  set_rd_rn_rm(i, w);
  i.cond = static_cast<Cond>(field(w, 15, 12));
  i.op = static_cast<uint8_t>((bit(w, 30) << 1) | bit(w, 10));
  i.sf = bit(w, 31);
  return true;
}

bool data_proc1(Instruction& i, uint32_t w, uint64_t) {
  const bool sf = bit(w, 31);
  const uint32_t opcode = field(w, 15, 10);
  if (field(w, 20, 16) != 0 || opcode > 5 || (!sf && opcode == 3)) return false;
  i.kind = Kind::DataProc1;
  set_rd_rn(i, w);
  i.op = opcode;
  i.sf = sf;
  return true;
}

bool data_proc2(Instruction& i, uint32_t w, uint64_t) {  // UDIV, SDIV (2, 3), LSLV to RORV (8 to 11)
  const uint32_t opcode = field(w, 15, 10);
  if (!(opcode == 2 || opcode == 3 || (opcode >= 8 && opcode <= 11))) return false;
  i.kind = Kind::DataProc2;
  set_rd_rn_rm(i, w);
  i.op = opcode <= 3 ? opcode - 2 : opcode - 6;
  i.sf = bit(w, 31);
  return true;
}

bool crc32(Instruction& i, uint32_t w, uint64_t) {  // CRC32, CRC32C: data processing 2 source, opcode 010xxx
  const uint32_t sz = field(w, 11, 10);
  if (bit(w, 31) != (sz == 3)) return false;
  i.kind = Kind::Crc32;
  set_rd_rn_rm(i, w);
  i.size = static_cast<uint8_t>(1u << sz);
  i.castagnoli = bit(w, 12);
  return true;
}

constexpr Row kDpRegister[] = {
    {0x1F000000, 0x0A000000, logical_shifted},
    {0x1F200000, 0x0B000000, add_sub_shifted},
    {0x1F200000, 0x0B200000, add_sub_extended},
    {0x3FE00800, 0x1A800000, cond_select},
    {0x7F000000, 0x1B000000, multiply},
    {0x1FE0FC00, 0x1A000000, add_sub_carry},
    {0x3FE00410, 0x3A400000, cond_compare},
    {0x7FE00000, 0x5AC00000, data_proc1},
    {0x7FE0E000, 0x1AC04000, crc32},
    {0x7FE00000, 0x1AC00000, data_proc2},
};

// ---- scalar floating point and the AdvSIMD words that stay kinds of their own ----------------

constexpr uint8_t kRoundingOfRmode[4] = {0, 2, 3, 4};  // N, P, M, Z

bool fp_int_conversion(Instruction& i, uint32_t w, uint64_t) {
  const bool sf = bit(w, 31), dbl = bit(w, 22);
  const uint32_t rmode = field(w, 20, 19), opcode = field(w, 18, 16);
  const uint8_t rd = reg_at(w, 0), rn = reg_at(w, 5);
  if (opcode <= 1 || ((opcode == 4 || opcode == 5) && rmode == 0)) {
    i.kind = Kind::FcvtToInt;
    i.rd = rd;
    i.rn = rn;
    i.rounding = opcode <= 1 ? kRoundingOfRmode[rmode] : 1;
    i.unsigned_ = opcode & 1;
    i.double_ = dbl;
    i.sf = sf;
    return true;
  }
  if (rmode != 0) return false;
  if (opcode == 2 || opcode == 3) {
    i.kind = Kind::IntToFp;
    i.rd = rd;
    i.rn = rn;
    i.unsigned_ = opcode & 1;
    i.sf = sf;
    i.double_ = dbl;
    return true;
  }
  // FMOV between general and FP registers: W<->S and X<->D only.
  if (sf != dbl) return false;
  i.kind = Kind::FmovGeneral;
  i.to_fp = opcode == 7;
  i.fp = i.to_fp ? rd : rn;
  i.gp = i.to_fp ? rn : rd;
  i.sf = sf;
  return true;
}

bool fp_fixed_conversion(Instruction& i, uint32_t w, uint64_t) {
  const bool sf = bit(w, 31);
  const uint32_t rmode = field(w, 20, 19), opcode = field(w, 18, 16), scale = field(w, 15, 10);
  if (!sf && scale < 32) return false;
  if (rmode == 0 && (opcode == 2 || opcode == 3)) i.kind = Kind::FixedToFp;
  else if (rmode == 3 && opcode <= 1) i.kind = Kind::FpToFixed;
  else return false;
  set_rd_rn(i, w);
  i.fbits = static_cast<uint8_t>(64 - scale);
  i.unsigned_ = opcode & 1;
  i.sf = sf;
  i.double_ = bit(w, 22);
  return true;
}

// The register fields and precision every other scalar floating-point class shares.
void set_fp(Instruction& i, uint32_t w, Kind kind) {
  i.kind = kind;
  set_rd_rn_rm(i, w);
  i.double_ = bit(w, 22);
}

bool fp_mul_add(Instruction& i, uint32_t w, uint64_t) {  // FMADD, FMSUB, FNMADD, FNMSUB
  set_fp(i, w, Kind::FpMulAdd);
  i.ra = reg_at(w, 10);
  i.negate = bit(w, 21);
  i.sub = bit(w, 15);
  return true;
}

bool fp_cond_compare(Instruction& i, uint32_t w, uint64_t) {  // FCCMP, FCCMPE
  set_fp(i, w, Kind::Fccmp);
  i.rd = 0;
  i.nzcv = field(w, 3, 0);
  i.cond = static_cast<Cond>(field(w, 15, 12));
  return true;
}

bool fp_two_source(Instruction& i, uint32_t w, uint64_t) {
  const uint32_t opcode = field(w, 15, 12);
  if (opcode > 8) return false;
  set_fp(i, w, Kind::FpBinary);
  i.op = opcode;
  return true;
}

bool fp_cond_select(Instruction& i, uint32_t w, uint64_t) {  // FCSEL
  set_fp(i, w, Kind::Fcsel);
  i.cond = static_cast<Cond>(field(w, 15, 12));
  return true;
}

// FP data processing 1 source: opcode to FpUnary op (255: not decoded); FMOV and FCVT apart.
constexpr std::array<uint8_t, 16> kFpUnaryOp = {255, 1, 0, 2, 255, 255, 255, 255,
                                                 3,   4, 5, 6, 7,   255, 8,   9};

bool fp_one_source(Instruction& i, uint32_t w, uint64_t) {
  const uint32_t opcode = field(w, 20, 15);
  const bool dbl = bit(w, 22);
  if (opcode == 0) {
    i.kind = Kind::FmovReg;
  } else if (opcode == 4 || opcode == 5) {  // FCVT to S (4) or D (5): only when the precision changes
    if ((opcode == 5) == dbl) return false;
    i.kind = Kind::FpUnary;
    i.set_op(FpUnaryOp::Fcvt);
  } else {
    if (opcode >= 16 || kFpUnaryOp[opcode] == 255) return false;
    i.kind = Kind::FpUnary;
    i.op = kFpUnaryOp[opcode];
  }
  set_rd_rn(i, w);
  i.double_ = dbl;
  return true;
}

bool fp_compare(Instruction& i, uint32_t w, uint64_t) {  // FCMP, FCMPE
  if (field(w, 15, 14) != 0 || field(w, 2, 0) != 0) return false;
  // The zero form's Rm field should be zero; like the hardware, compare with zero regardless.
  const bool zero = bit(w, 3);
  i.kind = zero ? Kind::FcmpZero : Kind::Fcmp;
  i.rn = reg_at(w, 5);
  if (!zero) i.rm = reg_at(w, 16);
  i.double_ = bit(w, 22);
  i.signaling = bit(w, 4);
  return true;
}

bool fp_move_imm(Instruction& i, uint32_t w, uint64_t) {  // FMOV (immediate)
  i.kind = Kind::FmovImm;
  i.rd = reg_at(w, 0);
  i.imm8 = field(w, 20, 13);
  i.double_ = bit(w, 22);
  return true;
}

bool movi_zero(Instruction& i, uint32_t w, uint64_t) {  // MOVI #0, byte (op 0) and 64-bit (op 1) forms
  i.kind = Kind::MoviZero;
  i.rd = reg_at(w, 0);
  i.q = bit(w, 30);
  return true;
}

bool fcvt_to_int_simd(Instruction& i, uint32_t w, uint64_t) {  // scalar AdvSIMD FCVT{N,M,A,P,Z}S
  const uint32_t opcode = field(w, 16, 12);
  const bool hi = bit(w, 23);
  int rounding = -1;
  if (!hi && opcode == 0b11010) rounding = 0;       // FCVTNS
  else if (!hi && opcode == 0b11011) rounding = 3;  // FCVTMS
  else if (!hi && opcode == 0b11100) rounding = 1;  // FCVTAS
  else if (hi && opcode == 0b11010) rounding = 2;   // FCVTPS
  else if (hi && opcode == 0b11011) rounding = 4;   // FCVTZS
  if (rounding < 0) return false;
  i.kind = Kind::FcvtToIntSimd;
  set_rd_rn(i, w);
  i.rounding = static_cast<uint8_t>(rounding);
  i.double_ = bit(w, 22);
  return true;
}

// Scalar floating point: M (bit 31) and S (bit 29) clear unless a row says otherwise, bits 28:25
// 1111, ftype single or double (bit 23 clear).
constexpr Row kFp[] = {
    {0x9FFFFFE0, 0x0F00E400, movi_zero},
    {0xFFA07C00, 0x1E204000, fp_one_source},
    {0xFFA00C00, 0x1E200800, fp_two_source},
    {0xFF800000, 0x1F000000, fp_mul_add},
    {0x7FA0FC00, 0x1E200000, fp_int_conversion},
    {0x7FA00000, 0x1E000000, fp_fixed_conversion},
    {0xFFA03C00, 0x1E202000, fp_compare},
    {0xFFA00C00, 0x1E200C00, fp_cond_select},
    {0xFFA00C00, 0x1E200400, fp_cond_compare},
    {0xFFA01FE0, 0x1E201000, fp_move_imm},
    {0xFF3E0C00, 0x5E200800, fcvt_to_int_simd},
};

// ---- the group table -------------------------------------------------------------------------

// One group's rows, tried in order from row K; the first row that matches decides (the Arm
// classes are disjoint) and a refusal hands off. Unrolled at compile time, so that every test is
// a constant mask and every class decoder a direct call the compiler may inline.
template <const auto& Rows, size_t K = 0>
void decode_group(Instruction& i, uint32_t w, uint64_t pc) {
  if constexpr (K == std::size(Rows)) {
    simd_handoff(i, w);
  } else {
    constexpr Row row = Rows[K];
    if (!row.matches(w)) return decode_group<Rows, K + 1>(i, w, pc);
    if (!row.decode(i, w, pc)) simd_handoff(i, w);
  }
}

void reserved(Instruction& i, uint32_t w, uint64_t) { simd_handoff(i, w); }

using GroupDecoder = void (*)(Instruction&, uint32_t, uint64_t);

// The A64 top-level encoding groups by op0 (bits 28:25).
constexpr std::array<GroupDecoder, 16> kGroups = {
    reserved,                     // 0000 reserved, SME
    reserved,                     // 0001
    reserved,                     // 0010 SVE
    reserved,                     // 0011
    decode_group<kLoadStore>,     // 0100
    decode_group<kDpRegister>,    // 0101
    decode_group<kLoadStore>,     // 0110
    decode_group<kFp>,            // 0111
    decode_group<kDpImmediate>,   // 1000
    decode_group<kDpImmediate>,   // 1001
    decode_group<kBranch>,        // 1010
    decode_group<kBranch>,        // 1011
    decode_group<kLoadStore>,     // 1100
    decode_group<kDpRegister>,    // 1101
    decode_group<kLoadStore>,     // 1110
    decode_group<kFp>,            // 1111
};

constexpr std::array<std::string_view, 16> kCondNames = {"Eq", "Ne", "Cs", "Cc", "Mi", "Pl", "Vs", "Vc",
                                                         "Hi", "Ls", "Ge", "Lt", "Gt", "Le", "Al", "Nv"};
constexpr std::array<std::string_view, 16> kCondSuffixes = {"eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc",
                                                            "hi", "ls", "ge", "lt", "gt", "le", "al", "nv"};

}  // namespace

Instruction decode_a64(uint32_t word, uint64_t pc) {
  Instruction i;
  kGroups[field(word, 28, 25)](i, word, pc);
  return i;
}

std::optional<uint64_t> decode_bit_masks(bool n, uint8_t imms, uint8_t immr, bool sf) {
  if (n && !sf) return std::nullopt;
  const uint32_t combined = (uint32_t{n} << 6) | (~imms & 0x3Fu);
  if (combined == 0) return std::nullopt;
  const int len = 31 - std::countl_zero(combined);
  if (len < 1) return std::nullopt;
  const uint32_t esize = 1u << len;
  const uint32_t levels = esize - 1;
  const uint32_t s = imms & levels, r = immr & levels;
  if (s == levels) return std::nullopt;
  const uint64_t emask = esize == 64 ? ~uint64_t{0} : (uint64_t{1} << esize) - 1;
  uint64_t elem = (uint64_t{1} << (s + 1)) - 1;  // s + 1 <= 63 here
  if (r != 0) elem = ((elem >> r) | (elem << (esize - r))) & emask;
  uint64_t mask = elem;
  for (uint32_t e = esize; e < 64; e *= 2) mask |= mask << e;
  return sf ? mask : mask & 0xFFFFFFFFu;
}

std::string_view cond_name(Cond cond) { return kCondNames[static_cast<uint8_t>(cond) & 15]; }
std::string_view cond_suffix(Cond cond) { return kCondSuffixes[static_cast<uint8_t>(cond) & 15]; }

}  // namespace qv::lift
