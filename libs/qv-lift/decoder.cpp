#include "qv-lift/decoder.h"

#include <array>
#include <bit>

namespace qv::lift {
namespace {

constexpr uint32_t bits(uint32_t w, int hi, int lo) { return (w >> lo) & ((1u << (hi - lo + 1)) - 1u); }
constexpr bool bit(uint32_t w, int n) { return (w >> n) & 1u; }
constexpr uint8_t reg(uint32_t w, int lo) { return static_cast<uint8_t>((w >> lo) & 31u); }

// Sign-extends the low `width` bits of v.
constexpr int64_t sext(uint64_t v, int width) {
  const int s = 64 - width;
  return static_cast<int64_t>(v << s) >> s;
}

// The class decoders fill one record in place. A decoder that refuses a word may have set some
// fields already; the hand-off starts from a clean record.
void set_kind(Instruction& i, Kind k) { i.kind = k; }

// The AdvSIMD hand-off for every word the scalar classes did not take.
void simd_handoff(Instruction& i, uint32_t w) {
  i = Instruction{};
  const SimdDecode d = decode_simd(w);
  if (d.kind == Kind::Simd) {
    set_kind(i, Kind::Simd);
    i.simd = d.op;
    return;
  }
  if (d.kind == Kind::SimdMem) {
    set_kind(i, Kind::SimdMem);
    i.simd_mem = d.mem;
    return;
  }
  i.kind = Kind::Unsupported;
  i.word = w;
}

// ---------------------------------------------------------------------------------------------
// Data processing, immediate (bits 28:26 = 100)

void dp_immediate(Instruction& i, uint32_t w, uint64_t pc) {
  const bool sf = bit(w, 31);
  switch (bits(w, 25, 23)) {
    case 0b000:
    case 0b001: {  // ADR, ADRP
      set_kind(i, Kind::Adr);
      i.rd = reg(w, 0);
      const int64_t imm = sext((bits(w, 23, 5) << 2) | bits(w, 30, 29), 21);
      if (bit(w, 31))
        i.address = (pc & ~uint64_t{0xFFF}) + static_cast<uint64_t>(imm * 4096);
      else
        i.address = pc + static_cast<uint64_t>(imm);
      return;
    }
    case 0b010: {  // ADD/SUB (immediate)
      set_kind(i, Kind::AddSubImm);
      i.rd = reg(w, 0);
      i.rn = reg(w, 5);
      i.imm = bits(w, 21, 10) << (bit(w, 22) ? 12 : 0);
      i.sub = bit(w, 30);
      i.set_flags = bit(w, 29);
      i.sf = sf;
      return;
    }
    case 0b100: {  // logical (immediate)
      const auto mask = decode_bit_masks(bit(w, 22), bits(w, 15, 10), bits(w, 21, 16), sf);
      if (!mask) break;
      set_kind(i, Kind::LogicalImm);
      i.rd = reg(w, 0);
      i.rn = reg(w, 5);
      i.imm = *mask;
      i.op = bits(w, 30, 29);
      i.set_flags = i.op == 3;
      i.sf = sf;
      return;
    }
    case 0b101: {  // move wide
      const uint32_t opc = bits(w, 30, 29);
      const uint32_t hw = bits(w, 22, 21);
      if (opc == 1 || (!sf && hw >= 2)) break;
      set_kind(i, Kind::MovWide);
      i.rd = reg(w, 0);
      i.imm16 = bits(w, 20, 5);
      i.shift = hw * 16;
      i.op = opc == 0 ? 1 : opc == 2 ? 0 : 2;  // MOVN, MOVZ, MOVK
      i.sf = sf;
      return;
    }
    case 0b110: {  // bitfield
      const uint32_t opc = bits(w, 30, 29);
      if (opc == 3) break;
      const bool n = bit(w, 22);
      const uint32_t immr = bits(w, 21, 16), imms = bits(w, 15, 10);
      // 32-bit forms with a 6-bit field beyond the register are unallocated as well.
      if (sf != n || (!sf && (immr >= 32 || imms >= 32))) {
        set_kind(i, Kind::Unallocated);
        i.word = w;
        return;
      }
      set_kind(i, Kind::Bitfield);
      i.rd = reg(w, 0);
      i.rn = reg(w, 5);
      i.immr = immr;
      i.imms = imms;
      i.op = opc;
      i.sf = sf;
      return;
    }
    case 0b111: {  // EXTR
      const uint32_t imms = bits(w, 15, 10);
      if (bits(w, 30, 29) != 0 || bit(w, 21) || bit(w, 22) != sf || (!sf && imms >= 32)) break;
      set_kind(i, Kind::Extr);
      i.rd = reg(w, 0);
      i.rn = reg(w, 5);
      i.rm = reg(w, 16);
      i.lsb = imms;
      i.sf = sf;
      return;
    }
    default:
      break;
  }
  return simd_handoff(i, w);
}

// ---------------------------------------------------------------------------------------------
// Branches, exception generation and system instructions (bits 28:26 = 101)

void system(Instruction& i, uint32_t w) {
  // HINT space, barriers, SYS and MRS/MSR share bits 31:22 = 1101010100.
  if ((w & 0xFFFFF01F) == 0xD503201F) return set_kind(i, Kind::Nop);  // every HINT
  if ((w & 0xFFFFF01F) == 0xD503301F) {
    switch (bits(w, 7, 5)) {
      case 2: case 4: case 5: case 6: case 7: return set_kind(i, Kind::Nop);  // CLREX DSB DMB ISB SB
      default: break;
    }
    return simd_handoff(i, w);
  }
  const bool l = bit(w, 21);
  if (bit(w, 20)) {  // MRS / MSR (register), op0 2 or 3
    set_kind(i, l ? Kind::Mrs : Kind::Msr);
    i.rt = reg(w, 0);
    i.sysreg = bits(w, 19, 5);
    return;
  }
  if (!l && bits(w, 20, 19) == 0b01) {  // SYS: the cache maintenance the lifter treats as Nop
    const uint32_t op1 = bits(w, 18, 16), crn = bits(w, 15, 12), crm = bits(w, 11, 8), op2 = bits(w, 7, 5);
    if (op1 == 3 && crn == 7 && op2 == 1 &&
        (crm == 5 || crm == 10 || crm == 11 || crm == 12 || crm == 13 || crm == 14))
      return set_kind(i, Kind::Nop);
  }
  return simd_handoff(i, w);
}

void branch_register(Instruction& i, uint32_t w) {
  const uint32_t opc = bits(w, 24, 21);
  if (bits(w, 20, 16) != 31) return simd_handoff(i, w);
  if (bits(w, 15, 10) == 0 && bits(w, 4, 0) == 0 && opc <= 2) {
    set_kind(i, opc == 0 ? Kind::Br : opc == 1 ? Kind::Blr : Kind::Ret);
    i.rn = reg(w, 5);
    return;
  }
  if (w == 0xD65F0BFF || w == 0xD65F0FFF) {  // RETAA, RETAB
    set_kind(i, Kind::Ret);
    i.rn = 30;
    return;
  }
  return simd_handoff(i, w);
}

void branch_system(Instruction& i, uint32_t w, uint64_t pc) {
  const uint32_t top = bits(w, 31, 29);
  // Bit 26 is set throughout this group.
  if ((top & 3) == 0) {  // B, BL: x00101
    set_kind(i, bit(w, 31) ? Kind::Bl : Kind::B);
    i.target = pc + static_cast<uint64_t>(sext(bits(w, 25, 0), 26) * 4);
    return;
  }
  if ((top & 3) == 1) {
    if (bit(w, 25) == 0) {  // CBZ/CBNZ: x011010
      set_kind(i, Kind::Cbz);
      i.rt = reg(w, 0);
      i.nonzero = bit(w, 24);
      i.sf = bit(w, 31);
      i.target = pc + static_cast<uint64_t>(sext(bits(w, 23, 5), 19) * 4);
      return;
    }
    set_kind(i, Kind::Tbz);  // TBZ/TBNZ: x011011
    i.rt = reg(w, 0);
    i.bit = static_cast<uint8_t>((bit(w, 31) << 5) | bits(w, 23, 19));
    i.nonzero = bit(w, 24);
    i.target = pc + static_cast<uint64_t>(sext(bits(w, 18, 5), 14) * 4);
    return;
  }
  if (top == 0b010) {  // B.cond: 01010100 ... o0 = 0
    if (bits(w, 25, 24) != 0 || bit(w, 4)) return simd_handoff(i, w);
    set_kind(i, Kind::BCond);
    i.cond = static_cast<Cond>(bits(w, 3, 0));
    i.target = pc + static_cast<uint64_t>(sext(bits(w, 23, 5), 19) * 4);
    return;
  }
  if (top == 0b110) {
    switch (bits(w, 25, 24)) {
      case 0b00:  // exception generation: only SVC
        if ((w & 0xFFE0001F) == 0xD4000001) {
          set_kind(i, Kind::Svc);
          i.imm = bits(w, 20, 5);
          return;
        }
        break;
      case 0b01:
        if (bits(w, 23, 22) == 0) return system(i, w);
        break;
      default:
        return branch_register(i, w);
    }
  }
  return simd_handoff(i, w);
}

// ---------------------------------------------------------------------------------------------
// Loads and stores (bit 27 = 1, bit 25 = 0)

// Load/store exclusive, ordered and compare-and-swap (bits 29:24 = 001000).
void exclusive(Instruction& i, uint32_t w) {
  const uint32_t size = bits(w, 31, 30);
  const bool o2 = bit(w, 23), l = bit(w, 22), o1 = bit(w, 21);
  const uint8_t rs = reg(w, 16), rt2 = reg(w, 10), rt = reg(w, 0), rn = reg(w, 5);
  if (o2 && o1) {  // CAS
    if (rt2 != 31) return simd_handoff(i, w);
    set_kind(i, Kind::Cas);
    i.rs = rs;
    i.rt = rt;
    i.rn = rn;
    i.size = static_cast<uint8_t>(1u << size);
    i.size_field = size;
    return;
  }
  if (o2) {  // LDAR/STLR, LDLAR/STLLR
    if (rs != 31 || rt2 != 31) return simd_handoff(i, w);
    set_kind(i, Kind::LoadStore);
    i.rt = rt;
    i.rn = rn;
    i.size = static_cast<uint8_t>(1u << size);
    i.load = l;
    i.is64 = size == 3;
    return;
  }
  if (o1 && !bit(w, 31)) {  // CASP
    if (rt2 != 31 || (rs & 1) || (rt & 1)) return simd_handoff(i, w);
    set_kind(i, Kind::Cas);
    i.rs = rs;
    i.rt = rt;
    i.rn = rn;
    i.size = bit(w, 30) ? 8 : 4;
    i.pair = true;
    i.size_field = size;
    return;
  }
  // Single exclusives and exclusive pairs. Loads carry no status register and single
  // exclusives no second register: those fields must hold 31.
  if (l && rs != 31) return simd_handoff(i, w);
  if (!o1 && rt2 != 31) return simd_handoff(i, w);
  set_kind(i, Kind::Exclusive);
  i.rs = rs;
  i.rt = rt;
  i.rt2 = rt2;
  i.rn = rn;
  i.load = l;
  i.pair = o1;
  i.size = o1 ? (bit(w, 30) ? 8 : 4) : static_cast<uint8_t>(1u << size);
  return;
}

// Pairs (bits 29:27 = 101): integer, LDPSW and SIMD&FP.
void load_store_pair(Instruction& i, uint32_t w) {
  const uint32_t opc = bits(w, 31, 30);
  const bool v = bit(w, 26), l = bit(w, 22);
  const uint32_t index = bits(w, 24, 23);
  static constexpr uint8_t kMode[4] = {0, 2, 0, 1};  // non-temporal, post, offset, pre
  if (v) {
    if (opc == 3) return simd_handoff(i, w);
    set_kind(i, Kind::FpLoadStorePair);
    i.size = static_cast<uint8_t>(4u << opc);
    i.load = l;
  } else if (opc == 1) {
    if (!l || index == 0) return simd_handoff(i, w);  // STGP, and LDPSW has no non-temporal form
    set_kind(i, Kind::Ldpsw);
    i.size = 4;
  } else if (opc == 0 || opc == 2) {
    set_kind(i, Kind::LoadStorePair);
    i.size = opc == 2 ? 8 : 4;
    i.load = l;
    i.is64 = opc == 2;
  } else {
    return simd_handoff(i, w);
  }
  i.rt = reg(w, 0);
  i.rt2 = reg(w, 10);
  i.rn = reg(w, 5);
  i.offset = sext(bits(w, 21, 15), 7) * i.size;
  i.mode = kMode[index];
  if (i.kind != Kind::FpLoadStorePair) i.size = 0;  // integer pairs carry is64 instead
  return;
}

// Whether an integer (size, opc) pair names a defined load or store; PRFM is handled apart.
constexpr bool integer_access_valid(uint32_t size, uint32_t opc) {
  return opc < 2 || size < 2 || (size == 2 && opc == 2);
}

void set_integer_access(Instruction& i, uint32_t size, uint32_t opc) {
  i.size = static_cast<uint8_t>(1u << size);
  i.load = opc != 0;
  i.signed_ = opc & 2;
  i.is64 = i.signed_ ? opc == 2 : size == 3;
}

// SIMD&FP access size, or 0 when (size, opc) is unallocated.
constexpr uint8_t fp_access_size(uint32_t size, uint32_t opc) {
  if (opc & 2) return size == 0 ? 16 : 0;
  return static_cast<uint8_t>(1u << size);
}

// Kind, size and direction of a one-register access; false when (size, opc) is unallocated.
bool set_register_access(Instruction& i, bool v, uint32_t size, uint32_t opc, Kind fp_kind, Kind integer_kind) {
  if (v) {
    const uint8_t bytes = fp_access_size(size, opc);
    if (!bytes) return false;
    set_kind(i, fp_kind);
    i.size = bytes;
    i.load = opc & 1;
  } else {
    if (!integer_access_valid(size, opc)) return false;
    set_kind(i, integer_kind);
    set_integer_access(i, size, opc);
  }
  return true;
}

// The register classes of bits 29:27 = 111 (unsigned offset, immediate index, register offset, atomics).
void load_store_register(Instruction& i, uint32_t w) {
  const uint32_t size = bits(w, 31, 30), opc = bits(w, 23, 22);
  const bool v = bit(w, 26);
  const uint8_t rt = reg(w, 0), rn = reg(w, 5);
  const bool prfm = !v && size == 3 && opc == 2;

  if (bit(w, 24)) {  // unsigned offset
    if (prfm) return set_kind(i, Kind::Nop);
    if (!set_register_access(i, v, size, opc, Kind::FpLoadStore, Kind::LoadStore)) return simd_handoff(i, w);
    i.rt = rt;
    i.rn = rn;
    i.offset = static_cast<int64_t>(bits(w, 21, 10)) * i.size;
    return;
  }

  if (bit(w, 21)) {
    const uint32_t kind = bits(w, 11, 10);
    if (kind == 0b10) {  // register offset
      const uint32_t option = bits(w, 15, 13);
      if (!(option & 2)) return simd_handoff(i, w);
      if (prfm) return set_kind(i, Kind::Nop);
      if (!set_register_access(i, v, size, opc, Kind::FpLoadStoreReg, Kind::LoadStoreReg)) return simd_handoff(i, w);
      i.rt = rt;
      i.rn = rn;
      i.rm = reg(w, 16);
      i.option = option;
      i.amount = bit(w, 12) ? static_cast<uint8_t>(std::countr_zero(i.size)) : 0;
      return;
    }
    if (kind == 0b00 && !v) {  // atomic memory operations, LDAPR
      const bool a = bit(w, 23), r = bit(w, 22), o3 = bit(w, 15);
      const uint32_t op = bits(w, 14, 12);
      const uint8_t rs = reg(w, 16);
      if (o3 && op == 4) {  // LDAPR
        if (!a || r || rs != 31) return simd_handoff(i, w);
        set_kind(i, Kind::LoadStore);
        i.rt = rt;
        i.rn = rn;
        i.size = static_cast<uint8_t>(1u << size);
        i.load = true;
        i.is64 = size == 3;
        return;
      }
      if (o3 && op != 0) return simd_handoff(i, w);
      set_kind(i, Kind::AtomicOp);
      i.rs = rs;
      i.rt = rt;
      i.rn = rn;
      i.size = static_cast<uint8_t>(1u << size);
      i.op = o3 ? 8 : op;
      i.acquire = a;
      i.release = r;
      return;
    }
    return simd_handoff(i, w);
  }

  // Unscaled, post-index, unprivileged, pre-index.
  const uint32_t kind = bits(w, 11, 10);
  if (kind == 0b10) return simd_handoff(i, w);  // LDTR/STTR
  if (prfm) return kind == 0b00 ? set_kind(i, Kind::Nop) : simd_handoff(i, w);  // PRFUM
  if (!set_register_access(i, v, size, opc, Kind::FpLoadStore, Kind::LoadStore)) return simd_handoff(i, w);
  i.rt = rt;
  i.rn = rn;
  i.offset = sext(bits(w, 20, 12), 9);
  i.mode = kind == 0b00 ? 0 : kind == 0b11 ? 1 : 2;
  return;
}

void loads_stores(Instruction& i, uint32_t w, uint64_t pc) {
  switch (bits(w, 29, 27)) {
    case 0b001:
      if (bits(w, 26, 24) == 0) return exclusive(i, w);
      break;
    case 0b011:  // load register (literal)
      if (bits(w, 25, 24) == 0 && !bit(w, 26)) {
        const uint32_t opc = bits(w, 31, 30);
        if (opc == 3) return set_kind(i, Kind::Nop);  // PRFM (literal)
        if (opc == 2) break;                   // LDRSW (literal)
        set_kind(i, Kind::LoadLiteral);
        i.rt = reg(w, 0);
        i.is64 = opc == 1;
        i.address = pc + static_cast<uint64_t>(sext(bits(w, 23, 5), 19) * 4);
        return;
      }
      break;
    case 0b101:
      return load_store_pair(i, w);
    case 0b111:
      if (!bit(w, 25)) return load_store_register(i, w);
      break;
    default:
      break;
  }
  return simd_handoff(i, w);
}

// ---------------------------------------------------------------------------------------------
// Data processing, register (bits 27:25 = 101)

void dp_register(Instruction& i, uint32_t w) {
  const bool sf = bit(w, 31);
  const uint8_t rd = reg(w, 0), rn = reg(w, 5), rm = reg(w, 16);
  if (!bit(w, 28)) {
    const uint32_t imm6 = bits(w, 15, 10);
    if (!bit(w, 24)) {  // logical (shifted register)
      if (!sf && imm6 >= 32) return simd_handoff(i, w);
      set_kind(i, Kind::LogicalShifted);
      i.rd = rd;
      i.rn = rn;
      i.rm = rm;
      i.shift = bits(w, 23, 22);
      i.amount = imm6;
      i.op = bits(w, 30, 29);
      i.set_flags = i.op == 3;
      i.invert = bit(w, 21);
      i.sf = sf;
      return;
    }
    if (!bit(w, 21)) {  // add/sub (shifted register)
      const uint32_t shift = bits(w, 23, 22);
      if (shift == 3 || (!sf && imm6 >= 32)) return simd_handoff(i, w);
      set_kind(i, Kind::AddSubShifted);
      i.rd = rd;
      i.rn = rn;
      i.rm = rm;
      i.shift = shift;
      i.amount = imm6;
      i.sub = bit(w, 30);
      i.set_flags = bit(w, 29);
      i.sf = sf;
      return;
    }
    // add/sub (extended register)
    const uint32_t imm3 = bits(w, 12, 10);
    if (bits(w, 23, 22) != 0 || imm3 > 4) return simd_handoff(i, w);
    set_kind(i, Kind::AddSubExtended);
    i.rd = rd;
    i.rn = rn;
    i.rm = rm;
    i.option = bits(w, 15, 13);
    i.amount = imm3;
    i.sub = bit(w, 30);
    i.set_flags = bit(w, 29);
    i.sf = sf;
    return;
  }

  if (bit(w, 24)) {  // data processing (3 source)
    if (bits(w, 30, 29) != 0) return simd_handoff(i, w);
    const uint32_t op31 = bits(w, 23, 21);
    const bool o0 = bit(w, 15);
    const uint8_t ra = reg(w, 10);
    if (op31 == 0) {
      set_kind(i, Kind::MulAdd);
      i.rd = rd;
      i.rn = rn;
      i.rm = rm;
      i.ra = ra;
      i.sub = o0;
      i.sf = sf;
      return;
    }
    if (!sf) return simd_handoff(i, w);
    if (op31 == 1 || op31 == 5) {
      set_kind(i, Kind::MulAddLong);
      i.rd = rd;
      i.rn = rn;
      i.rm = rm;
      i.ra = ra;
      i.sub = o0;
      i.unsigned_ = op31 == 5;
      return;
    }
    if ((op31 == 2 || op31 == 6) && !o0 && ra == 31) {
      set_kind(i, Kind::MulHigh);
      i.rd = rd;
      i.rn = rn;
      i.rm = rm;
      i.unsigned_ = op31 == 6;
      return;
    }
    return simd_handoff(i, w);
  }

  switch (bits(w, 23, 21)) {
    case 0b000:  // add/sub with carry
      if (bits(w, 15, 10) != 0) break;
      {
        set_kind(i, Kind::AddSubCarry);
        i.rd = rd;
        i.rn = rn;
        i.rm = rm;
        i.sub = bit(w, 30);
        i.set_flags = bit(w, 29);
        i.sf = sf;
        return;
      }
    case 0b010:  // conditional compare (register, immediate)
      if (!bit(w, 29) || bit(w, 10) || bit(w, 4)) break;
      {
        set_kind(i, Kind::CondCompare);
        i.rn = rn;
        i.is_imm = bit(w, 11);
        if (i.is_imm)
          i.imm5 = bits(w, 20, 16);
        else
          i.rm = rm;
        i.nzcv = bits(w, 3, 0);
        i.cond = static_cast<Cond>(bits(w, 15, 12));
        i.sub = bit(w, 30);
        i.sf = sf;
        return;
      }
    case 0b100:  // conditional select
      if (bit(w, 29) || bit(w, 11)) break;
      {
        set_kind(i, Kind::CondSelect);
        i.rd = rd;
        i.rn = rn;
        i.rm = rm;
        i.cond = static_cast<Cond>(bits(w, 15, 12));
        i.op = static_cast<uint8_t>((bit(w, 30) << 1) | bit(w, 10));
        i.sf = sf;
        return;
      }
    case 0b110:
      if (bit(w, 29)) break;
      if (bit(w, 30)) {  // data processing (1 source)
        const uint32_t opcode = bits(w, 15, 10);
        if (bits(w, 20, 16) != 0 || opcode > 5 || (!sf && opcode == 3)) break;
        set_kind(i, Kind::DataProc1);
        i.rd = rd;
        i.rn = rn;
        i.op = opcode;
        i.sf = sf;
        return;
      } else {  // data processing (2 source)
        const uint32_t opcode = bits(w, 15, 10);
        if (opcode == 2 || opcode == 3 || (opcode >= 8 && opcode <= 11)) {
          set_kind(i, Kind::DataProc2);
          i.rd = rd;
          i.rn = rn;
          i.rm = rm;
          i.op = opcode <= 3 ? opcode - 2 : opcode - 6;
          i.sf = sf;
          return;
        }
        if ((opcode & 0b111000) == 0b010000) {  // CRC32, CRC32C
          const uint32_t sz = opcode & 3;
          if (sf != (sz == 3)) break;
          set_kind(i, Kind::Crc32);
          i.rd = rd;
          i.rn = rn;
          i.rm = rm;
          i.size = static_cast<uint8_t>(1u << sz);
          i.castagnoli = opcode & 4;
          return;
        }
      }
      break;
    default:
      break;
  }
  return simd_handoff(i, w);
}

// ---------------------------------------------------------------------------------------------
// Scalar floating point and the AdvSIMD words that stay kinds of their own (bits 27:25 = 111)

constexpr uint8_t kRoundingOfRmode[4] = {0, 2, 3, 4};  // N, P, M, Z

void fp_int_conversion(Instruction& i, uint32_t w) {
  const bool sf = bit(w, 31), dbl = bit(w, 22);
  const uint32_t rmode = bits(w, 20, 19), opcode = bits(w, 18, 16);
  const uint8_t rd = reg(w, 0), rn = reg(w, 5);
  if (opcode <= 1 || ((opcode == 4 || opcode == 5) && rmode == 0)) {
    set_kind(i, Kind::FcvtToInt);
    i.rd = rd;
    i.rn = rn;
    i.rounding = opcode <= 1 ? kRoundingOfRmode[rmode] : 1;
    i.unsigned_ = opcode & 1;
    i.double_ = dbl;
    i.sf = sf;
    return;
  }
  if (rmode != 0) return simd_handoff(i, w);
  if (opcode == 2 || opcode == 3) {
    set_kind(i, Kind::IntToFp);
    i.rd = rd;
    i.rn = rn;
    i.unsigned_ = opcode & 1;
    i.sf = sf;
    i.double_ = dbl;
    return;
  }
  // FMOV between general and FP registers: W<->S and X<->D only.
  if (sf != dbl) return simd_handoff(i, w);
  set_kind(i, Kind::FmovGeneral);
  i.to_fp = opcode == 7;
  i.fp = i.to_fp ? rd : rn;
  i.gp = i.to_fp ? rn : rd;
  i.sf = sf;
  return;
}

void fp_fixed_conversion(Instruction& i, uint32_t w) {
  const bool sf = bit(w, 31);
  const uint32_t rmode = bits(w, 20, 19), opcode = bits(w, 18, 16), scale = bits(w, 15, 10);
  if (!sf && scale < 32) return simd_handoff(i, w);
  Kind k;
  if (rmode == 0 && (opcode == 2 || opcode == 3))
    k = Kind::FixedToFp;
  else if (rmode == 3 && opcode <= 1)
    k = Kind::FpToFixed;
  else
    return simd_handoff(i, w);
  set_kind(i, k);
  i.rd = reg(w, 0);
  i.rn = reg(w, 5);
  i.fbits = static_cast<uint8_t>(64 - scale);
  i.unsigned_ = opcode & 1;
  i.sf = sf;
  i.double_ = bit(w, 22);
  return;
}

// FP data processing 1 source: opcode to FpUnary op (255: not decoded); FMOV and FCVT apart.
constexpr std::array<uint8_t, 16> kFpUnaryOp = {255, 1, 0, 2, 255, 255, 255, 255,
                                                 3,   4, 5, 6, 7,   255, 8,   9};

void fp_one_source(Instruction& i, uint32_t w) {
  const uint32_t opcode = bits(w, 20, 15);
  const bool dbl = bit(w, 22);
  const uint8_t rd = reg(w, 0), rn = reg(w, 5);
  if (opcode == 0) {
    set_kind(i, Kind::FmovReg);
    i.rd = rd;
    i.rn = rn;
    i.double_ = dbl;
    return;
  }
  if (opcode == 4 || opcode == 5) {  // FCVT to S (4) or D (5): only when the precision changes
    if ((opcode == 5) == dbl) return simd_handoff(i, w);
    set_kind(i, Kind::FpUnary);
    i.rd = rd;
    i.rn = rn;
    i.op = 10;
    i.double_ = dbl;
    return;
  }
  if (opcode >= 16 || kFpUnaryOp[opcode] == 255) return simd_handoff(i, w);
  set_kind(i, Kind::FpUnary);
  i.rd = rd;
  i.rn = rn;
  i.op = kFpUnaryOp[opcode];
  i.double_ = dbl;
  return;
}

void scalar_fp(Instruction& i, uint32_t w) {
  if (bit(w, 29)) return simd_handoff(i, w);  // S set is unallocated throughout
  const bool dbl = bit(w, 22);
  const uint8_t rd = reg(w, 0), rn = reg(w, 5), rm = reg(w, 16);
  if (bit(w, 24)) {  // FMADD, FMSUB, FNMADD, FNMSUB
    if (bit(w, 31)) return simd_handoff(i, w);
    set_kind(i, Kind::FpMulAdd);
    i.rd = rd;
    i.rn = rn;
    i.rm = rm;
    i.ra = reg(w, 10);
    i.negate = bit(w, 21);
    i.sub = bit(w, 15);
    i.double_ = dbl;
    return;
  }
  if (!bit(w, 21)) return fp_fixed_conversion(i, w);
  if (bits(w, 15, 10) == 0) return fp_int_conversion(i, w);
  if (bit(w, 31)) return simd_handoff(i, w);  // the remaining forms have M = 0
  switch (bits(w, 11, 10)) {
    case 0b01: {  // FCCMP, FCCMPE
      set_kind(i, Kind::Fccmp);
      i.rn = rn;
      i.rm = rm;
      i.nzcv = bits(w, 3, 0);
      i.cond = static_cast<Cond>(bits(w, 15, 12));
      i.double_ = dbl;
      return;
    }
    case 0b10: {  // two source
      const uint32_t opcode = bits(w, 15, 12);
      if (opcode > 8) return simd_handoff(i, w);
      set_kind(i, Kind::FpBinary);
      i.rd = rd;
      i.rn = rn;
      i.rm = rm;
      i.op = opcode;
      i.double_ = dbl;
      return;
    }
    case 0b11: {  // FCSEL
      set_kind(i, Kind::Fcsel);
      i.rd = rd;
      i.rn = rn;
      i.rm = rm;
      i.cond = static_cast<Cond>(bits(w, 15, 12));
      i.double_ = dbl;
      return;
    }
    default:
      break;
  }
  if (bits(w, 14, 10) == 0b10000) return fp_one_source(i, w);
  if (bits(w, 13, 10) == 0b1000) {  // FCMP, FCMPE
    if (bits(w, 15, 14) != 0 || bits(w, 2, 0) != 0) return simd_handoff(i, w);
    // The zero form's Rm field should be zero; like the hardware, compare with zero regardless.
    const bool zero = bit(w, 3);
    set_kind(i, zero ? Kind::FcmpZero : Kind::Fcmp);
    i.rn = rn;
    if (!zero) i.rm = rm;
    i.double_ = dbl;
    i.signaling = bit(w, 4);
    return;
  }
  if (bits(w, 12, 10) == 0b100 && bits(w, 9, 5) == 0) {  // FMOV (immediate)
    set_kind(i, Kind::FmovImm);
    i.rd = rd;
    i.imm8 = bits(w, 20, 13);
    i.double_ = dbl;
    return;
  }
  return simd_handoff(i, w);
}

void dp_simd_fp(Instruction& i, uint32_t w) {
  // MOVI #0: byte form (op 0) and 64-bit form (op 1), any Q.
  if ((w & 0x9FFFFFE0) == 0x0F00E400) {
    set_kind(i, Kind::MoviZero);
    i.rd = reg(w, 0);
    i.q = bit(w, 30);
    return;
  }
  // Scalar FP: bit 30 clear, bits 28:25 = 1111, ftype single or double.
  if (!bit(w, 30) && bits(w, 28, 25) == 0b1111 && bits(w, 23, 22) <= 1) return scalar_fp(i, w);
  // Scalar AdvSIMD FCVT{N,M,A,P,Z}S: 01 0 11110 size 10000 opcode 10.
  if ((w & 0xFF3E0C00) == 0x5E200800) {
    const uint32_t opcode = bits(w, 16, 12);
    const bool hi = bit(w, 23);
    int rounding = -1;
    if (!hi && opcode == 0b11010) rounding = 0;       // FCVTNS
    else if (!hi && opcode == 0b11011) rounding = 3;  // FCVTMS
    else if (!hi && opcode == 0b11100) rounding = 1;  // FCVTAS
    else if (hi && opcode == 0b11010) rounding = 2;   // FCVTPS
    else if (hi && opcode == 0b11011) rounding = 4;   // FCVTZS
    if (rounding >= 0) {
      set_kind(i, Kind::FcvtToIntSimd);
      i.rd = reg(w, 0);
      i.rn = reg(w, 5);
      i.rounding = static_cast<uint8_t>(rounding);
      i.double_ = bit(w, 22);
      return;
    }
  }
  return simd_handoff(i, w);
}

// ---------------------------------------------------------------------------------------------

void reserved(Instruction& i, uint32_t w, uint64_t) { simd_handoff(i, w); }
void dp_imm_group(Instruction& i, uint32_t w, uint64_t pc) { dp_immediate(i, w, pc); }
void branch_group(Instruction& i, uint32_t w, uint64_t pc) { branch_system(i, w, pc); }
void ldst_group(Instruction& i, uint32_t w, uint64_t pc) { loads_stores(i, w, pc); }
void dp_reg_group(Instruction& i, uint32_t w, uint64_t) { dp_register(i, w); }
void simd_group(Instruction& i, uint32_t w, uint64_t) { dp_simd_fp(i, w); }

using GroupDecoder = void (*)(Instruction&, uint32_t, uint64_t);

// The A64 top-level encoding groups by op0 (bits 28:25).
constexpr std::array<GroupDecoder, 16> kGroups = {
    reserved,      // 0000 reserved, SME
    reserved,      // 0001
    reserved,      // 0010 SVE
    reserved,      // 0011
    ldst_group,    // 0100
    dp_reg_group,  // 0101
    ldst_group,    // 0110
    simd_group,    // 0111
    dp_imm_group,  // 1000
    dp_imm_group,  // 1001
    branch_group,  // 1010
    branch_group,  // 1011
    ldst_group,    // 1100
    dp_reg_group,  // 1101
    ldst_group,    // 1110
    simd_group,    // 1111
};

constexpr std::array<std::string_view, 16> kCondNames = {"Eq", "Ne", "Cs", "Cc", "Mi", "Pl", "Vs", "Vc",
                                                         "Hi", "Ls", "Ge", "Lt", "Gt", "Le", "Al", "Nv"};
constexpr std::array<std::string_view, 16> kCondSuffixes = {"eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc",
                                                            "hi", "ls", "ge", "lt", "gt", "le", "al", "nv"};

}  // namespace

Instruction decode_a64(uint32_t word, uint64_t pc) {
  Instruction i;
  kGroups[bits(word, 28, 25)](i, word, pc);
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
