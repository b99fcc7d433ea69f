// Interpreter::step and the two runners over it.
//
//   integer helpers ....... shifts, extends, flags, bit fields, CRC
//   execute ............... one record, by kind (loads and stores, system, branches inline)
//   step, runners ......... the public entry points; the runners share one loop
//   describe .............. an outcome's text
//
// The runners and step share one inlined `execute`, so the hot loop is a fetch from the
// current run of records, one switch over the kind and the work of that kind.
#include <bit>

#include <fmt/format.h>

#include "qv-lift/decoded_text.h"
#include "qv-lift/interpreter.h"
#include "qv-lift/scalar_fp.h"
#include "qv-lift/simd.h"
#include "qv-lift/simd_memory.h"

namespace qv::lift {
namespace {

// ---- integer helpers ---------------------------------------------------------------------------

inline uint64_t cut(bool is64, uint64_t v) { return is64 ? v : static_cast<uint32_t>(v); }

inline uint64_t sign_extend(uint64_t v, unsigned bits) {
  const unsigned shift = 64 - bits;
  return static_cast<uint64_t>(static_cast<int64_t>(v << shift) >> shift);
}

inline uint64_t ones(unsigned n) { return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

// shift(value, type, amount) of the shifted-register forms: LSL, LSR, ASR, ROR.
inline uint64_t shifted(uint64_t v, unsigned type, unsigned amount, bool is64) {
  if (is64) {
    amount &= 63;
    switch (type & 3) {
      case 0: return v << amount;
      case 1: return v >> amount;
      case 2: return static_cast<uint64_t>(static_cast<int64_t>(v) >> amount);
      default: return std::rotr(v, static_cast<int>(amount));
    }
  }
  const uint32_t w = static_cast<uint32_t>(v);
  amount &= 31;
  switch (type & 3) {
    case 0: return static_cast<uint32_t>(w << amount);
    case 1: return w >> amount;
    case 2: return static_cast<uint32_t>(static_cast<int32_t>(w) >> amount);
    default: return std::rotr(w, static_cast<int>(amount));
  }
}

inline uint64_t extended(uint64_t v, unsigned option) {
  switch (option & 7) {
    case 0: return static_cast<uint8_t>(v);
    case 1: return static_cast<uint16_t>(v);
    case 2: return static_cast<uint32_t>(v);
    case 4: return sign_extend(v, 8);
    case 5: return sign_extend(v, 16);
    case 6: return sign_extend(v, 32);
    default: return v;
  }
}

inline uint32_t nz_bits(uint64_t r, bool is64) {
  const uint64_t n = is64 ? r >> 63 : (r >> 31) & 1;
  const bool z = is64 ? r == 0 : static_cast<uint32_t>(r) == 0;
  return static_cast<uint32_t>(n << 3) | (z ? 4u : 0u);
}

inline uint32_t add_flags(uint64_t a, uint64_t b, uint64_t r, bool is64) {
  if (!is64) {
    a = static_cast<uint32_t>(a), b = static_cast<uint32_t>(b), r = static_cast<uint32_t>(r);
    return nz_bits(r, false) | (r < a ? 2u : 0u) | static_cast<uint32_t>((((a ^ r) & (b ^ r)) >> 31) & 1);
  }
  return nz_bits(r, true) | (r < a ? 2u : 0u) | static_cast<uint32_t>(((a ^ r) & (b ^ r)) >> 63);
}

inline uint32_t sub_flags(uint64_t a, uint64_t b, uint64_t r, bool is64) {
  if (!is64) {
    a = static_cast<uint32_t>(a), b = static_cast<uint32_t>(b), r = static_cast<uint32_t>(r);
    return nz_bits(r, false) | (a >= b ? 2u : 0u) | static_cast<uint32_t>((((a ^ b) & (a ^ r)) >> 31) & 1);
  }
  return nz_bits(r, true) | (a >= b ? 2u : 0u) | static_cast<uint32_t>(((a ^ b) & (a ^ r)) >> 63);
}

// ADC, ADCS, SBC, SBCS: a + b + C, where SBC passes NOT b.
inline uint64_t add_with_carry(Interpreter& m, uint64_t a, uint64_t b, bool set_flags, bool is64) {
  const uint64_t carry = (m.cpu.nzcv >> 1) & 1;
  if (!is64) {
    a = static_cast<uint32_t>(a), b = static_cast<uint32_t>(b);
    const uint64_t full = a + b + carry;
    const uint64_t r = static_cast<uint32_t>(full);
    if (set_flags) m.cpu.nzcv = nz_bits(r, false) | static_cast<uint32_t>((full >> 32) << 1) |
                            static_cast<uint32_t>((((a ^ r) & (b ^ r)) >> 31) & 1);
    return r;
  }
  uint64_t r;
  const bool c1 = __builtin_add_overflow(a, b, &r);
  const bool c2 = __builtin_add_overflow(r, carry, &r);
  if (set_flags) m.cpu.nzcv = nz_bits(r, true) | ((c1 || c2) ? 2u : 0u) | static_cast<uint32_t>(((a ^ r) & (b ^ r)) >> 63);
  return r;
}

// SBFM, BFM, UBFM (op 0, 1 or 3, 2) of width 64 or 32.
inline uint64_t bitfield_move(uint64_t src, uint64_t dst, unsigned immr, unsigned imms, unsigned op, bool is64) {
  const unsigned width = is64 ? 64 : 32, r = immr % width, s = imms % width;
  unsigned length, position;
  uint64_t field;
  if (s >= r) {
    length = s - r + 1;
    field = (src >> r) & ones(length);
    position = 0;
  } else {
    length = s + 1;
    field = src & ones(length);
    position = width - r;
  }
  const uint64_t placed = field << position;
  uint64_t result;
  if (op == 0) result = sign_extend(placed, position + length);
  else if (op == 2) result = placed;
  else result = (dst & ~(ones(length) << position)) | placed;
  return cut(is64, result);
}

inline uint64_t reverse_bytes_within(uint64_t v, unsigned group) {
  const uint64_t swapped = std::byteswap(v);  // reverses all eight bytes; undo the group order
  if (group == 8) return swapped;
  if (group == 4) return std::rotl(swapped, 32);
  // Bytes of every 16-bit unit.
  return ((v & 0x00ff00ff00ff00ffull) << 8) | ((v >> 8) & 0x00ff00ff00ff00ffull);
}

inline uint64_t bit_reverse(uint64_t v) {
  v = ((v >> 1) & 0x5555555555555555ull) | ((v & 0x5555555555555555ull) << 1);
  v = ((v >> 2) & 0x3333333333333333ull) | ((v & 0x3333333333333333ull) << 2);
  v = ((v >> 4) & 0x0f0f0f0f0f0f0f0full) | ((v & 0x0f0f0f0f0f0f0f0full) << 4);
  return std::byteswap(v);
}

// RBIT, REV16, REV32, REV, CLZ, CLS.
inline uint64_t data_proc1(unsigned op, uint64_t v, bool is64) {
  if (!is64) v = static_cast<uint32_t>(v);
  switch (op) {
    case 0: return is64 ? bit_reverse(v) : bit_reverse(v) >> 32;
    case 1: return reverse_bytes_within(v, 2);
    case 2: return is64 ? reverse_bytes_within(v, 4) : std::byteswap(static_cast<uint32_t>(v));
    case 3: return is64 ? std::byteswap(v) : std::byteswap(static_cast<uint32_t>(v));
    case 4: return is64 ? std::countl_zero(v) : std::countl_zero(static_cast<uint32_t>(v));
    default: {
      if (is64) return std::countl_zero(v ^ static_cast<uint64_t>(static_cast<int64_t>(v) >> 1)) - 1;
      const uint32_t w = static_cast<uint32_t>(v);
      return std::countl_zero(w ^ static_cast<uint32_t>(static_cast<int32_t>(w) >> 1)) - 1;
    }
  }
}

// UDIV, SDIV, LSLV, LSRV, ASRV, RORV.
inline uint64_t data_proc2(unsigned op, uint64_t a, uint64_t b, bool is64) {
  a = cut(is64, a), b = cut(is64, b);
  switch (op) {
    case 0: return b == 0 ? 0 : a / b;
    case 1: {
      if (b == 0) return 0;
      if (is64) {
        const int64_t x = static_cast<int64_t>(a), y = static_cast<int64_t>(b);
        if (x == INT64_MIN && y == -1) return a;
        return static_cast<uint64_t>(x / y);
      }
      const int32_t x = static_cast<int32_t>(a), y = static_cast<int32_t>(b);
      if (x == INT32_MIN && y == -1) return a;
      return static_cast<uint32_t>(x / y);
    }
    default: return shifted(a, op - 2, static_cast<unsigned>(b), is64);
  }
}

inline uint64_t crc32_update(uint64_t crc_in, uint64_t data, unsigned bytes, bool castagnoli) {
  const uint32_t poly = castagnoli ? 0x82F63B78u : 0xEDB88320u;
  uint32_t crc = static_cast<uint32_t>(crc_in);
  for (unsigned i = 0; i < bytes; ++i) {
    crc ^= static_cast<uint8_t>(data >> (8 * i));
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
  }
  return crc;
}

inline uint64_t atomic_value(unsigned op, uint64_t old, uint64_t s, unsigned size) {
  const unsigned bits = size * 8;
  const uint64_t mask = ones(bits);
  old &= mask, s &= mask;
  const int64_t so = static_cast<int64_t>(sign_extend(old, bits)), ss = static_cast<int64_t>(sign_extend(s, bits));
  switch (op) {
    case 0: return (old + s) & mask;
    case 1: return old & ~s;
    case 2: return old ^ s;
    case 3: return old | s;
    case 4: return so > ss ? old : s;
    case 5: return so < ss ? old : s;
    case 6: return old > s ? old : s;
    case 7: return old < s ? old : s;
    default: return s;
  }
}

// ---- execute -----------------------------------------------------------------------------------

// What ended an instruction early, packed to come back in two registers: the hot loop tests one
// byte per step and only a stop builds a RunOutcome.
struct Trap {
  enum Kind : uint8_t { kNone, kSvc, kUnsupported, kRead, kWrite, kMrs, kMsr };
  uint64_t value = 0;  // the faulting address, or the system register
  Kind kind = kNone;
  uint8_t width = 0;  // of the faulting access

  explicit operator bool() const { return kind != kNone; }
};
static_assert(sizeof(Trap) == 16);

#define QV_TRAP(expr)                   \
  do {                                  \
    if (const Trap trap_ = (expr)) [[unlikely]] \
      return trap_;                     \
  } while (0)

inline Trap load(const Interpreter& m, uint64_t address, unsigned width, uint64_t& value) {
  const GuestMemory& memory = m.machine.memory;
  if (width > 8 || !memory.fits(address, width)) [[unlikely]]
    return {address, Trap::kRead, static_cast<uint8_t>(width)};
  value = 0;
  std::memcpy(&value, memory.data() + address, width);
  return {};
}

// write_guest's store with the step's trap: the same journal, and a failed write changes nothing.
inline Trap store(Interpreter& m, uint64_t address, uint64_t value, unsigned width) {
  GuestMachine& machine = m.machine;
  if (width > 8 || !machine.memory.fits(address, width)) [[unlikely]]
    return {address, Trap::kWrite, static_cast<uint8_t>(width)};
  if (machine.journal && width != 0) [[unlikely]]
    detail::journal_bytes(machine, address, width);
  std::memcpy(machine.memory.data() + address, &value, width);
  return {};
}

// A vector register of `size` bytes (1 to 16) loaded at `address`; the rest of it cleared.
inline Trap load_vector(const Interpreter& m, uint64_t address, unsigned size, VReg& out) {
  if (size == 16) {
    uint64_t lo, hi;
    QV_TRAP(load(m, address, 8, lo));
    QV_TRAP(load(m, address + 8, 8, hi));
    out = {lo, hi};
    return {};
  }
  uint64_t v;
  QV_TRAP(load(m, address, size, v));
  out = {v, 0};
  return {};
}

inline Trap store_vector(Interpreter& m, uint64_t address, const VReg& v, unsigned size) {
  if (size == 16) {
    QV_TRAP(store(m, address, v[0], 8));
    return store(m, address + 8, v[1], 8);
  }
  return store(m, address, v[0], size);
}

// The effective address of the immediate forms, and the base written back after the access.
struct Address {
  uint64_t access;
  uint64_t writeback;
};
inline Address immediate_address(const Interpreter& m, const Instruction& i) {
  const uint64_t base = m.cpu.xsp(i.rn);
  const uint64_t moved = base + static_cast<uint64_t>(i.offset);
  return {i.mode == 2 ? base : moved, moved};
}
inline void write_back(Interpreter& m, const Instruction& i, const Address& a) {
  if (i.mode == 1 || i.mode == 2) m.cpu.set_xsp(i.rn, a.writeback);
}
inline uint64_t register_address(const Interpreter& m, const Instruction& i) {
  return m.cpu.xsp(i.rn) + (extended(m.cpu.xzr(i.rm), i.option) << i.amount);
}

inline Trap load_store_integer(Interpreter& m, const Instruction& i, uint64_t address) {
  if (i.load) {
    uint64_t value;
    QV_TRAP(load(m, address, i.size, value));
    if (i.signed_) value = sign_extend(value, i.size * 8u);
    m.cpu.set_xzr(i.rt, cut(i.is64, value));
    return {};
  }
  return store(m, address, m.cpu.xzr(i.rt), i.size);
}

inline Trap load_store_vector(Interpreter& m, const Instruction& i, uint64_t address) {
  if (i.load) {
    VReg v;
    QV_TRAP(load_vector(m, address, i.size, v));
    m.cpu.v[i.rt & 31] = v;
    return {};
  }
  return store_vector(m, address, m.cpu.v[i.rt & 31], i.size);
}

Trap load_store_pair(Interpreter& m, const Instruction& i) {
  const Address a = immediate_address(m, i);
  const unsigned size = i.is64 ? 8 : 4;
  if (i.load) {
    uint64_t first, second;
    QV_TRAP(load(m, a.access, size, first));
    QV_TRAP(load(m, a.access + size, size, second));
    m.cpu.set_xzr(i.rt, first);
    m.cpu.set_xzr(i.rt2, second);
  } else {
    const uint64_t first = m.cpu.xzr(i.rt), second = m.cpu.xzr(i.rt2);
    QV_TRAP(store(m, a.access, first, size));
    QV_TRAP(store(m, a.access + size, second, size));
  }
  write_back(m, i, a);
  return {};
}

Trap load_pair_signed_word(Interpreter& m, const Instruction& i) {
  const Address a = immediate_address(m, i);
  uint64_t first, second;
  QV_TRAP(load(m, a.access, 4, first));
  QV_TRAP(load(m, a.access + 4, 4, second));
  m.cpu.set_xzr(i.rt, sign_extend(first, 32));
  m.cpu.set_xzr(i.rt2, sign_extend(second, 32));
  write_back(m, i, a);
  return {};
}

Trap fp_load_store_pair(Interpreter& m, const Instruction& i) {
  const Address a = immediate_address(m, i);
  if (i.load) {
    QV_TRAP(load_vector(m, a.access, i.size, m.cpu.v[i.rt & 31]));
    QV_TRAP(load_vector(m, a.access + i.size, i.size, m.cpu.v[i.rt2 & 31]));
  } else {
    const VReg first = m.cpu.v[i.rt & 31], second = m.cpu.v[i.rt2 & 31];
    QV_TRAP(store_vector(m, a.access, first, i.size));
    QV_TRAP(store_vector(m, a.access + i.size, second, i.size));
  }
  write_back(m, i, a);
  return {};
}

Trap exclusive(Interpreter& m, const Instruction& i) {
  const uint64_t base = m.cpu.xsp(i.rn);
  if (i.load) {
    uint64_t first;
    QV_TRAP(load(m, base, i.size, first));
    m.cpu.set_xzr(i.rt, first);
    if (i.pair) {
      uint64_t second;
      QV_TRAP(load(m, base + i.size, i.size, second));
      m.cpu.set_xzr(i.rt2, second);
    }
    m.execution.exclusive_valid = true;
    m.execution.exclusive_address = base;
    return {};
  }
  const bool success = m.execution.exclusive_valid && m.execution.exclusive_address == base;
  m.execution.exclusive_valid = false;
  if (success) {
    QV_TRAP(store(m, base, m.cpu.xzr(i.rt), i.size));
    if (i.pair) QV_TRAP(store(m, base + i.size, m.cpu.xzr(i.rt2), i.size));
  }
  m.cpu.set_xzr(i.rs, success ? 0 : 1);
  return {};
}

Trap atomic(Interpreter& m, const Instruction& i) {
  const uint64_t base = m.cpu.xsp(i.rn);
  uint64_t old;
  QV_TRAP(load(m, base, i.size, old));
  const uint64_t next = atomic_value(i.op, old, m.cpu.xzr(i.rs), i.size);
  QV_TRAP(store(m, base, next, i.size));
  m.cpu.set_xzr(i.rt, old);
  return {};
}

Trap compare_and_swap(Interpreter& m, const Instruction& i) {
  const uint64_t base = m.cpu.xsp(i.rn), mask = ones(i.size * 8u);
  uint64_t old;
  QV_TRAP(load(m, base, i.size, old));
  if (!i.pair) {
    if (old == (m.cpu.xzr(i.rs) & mask)) QV_TRAP(store(m, base, m.cpu.xzr(i.rt) & mask, i.size));
    m.cpu.set_xzr(i.rs, old);
    return {};
  }
  uint64_t old2;
  QV_TRAP(load(m, base + i.size, i.size, old2));
  if (old == (m.cpu.xzr(i.rs) & mask) && old2 == (m.cpu.xzr(i.rs + 1u) & mask)) {
    QV_TRAP(store(m, base, m.cpu.xzr(i.rt) & mask, i.size));
    QV_TRAP(store(m, base + i.size, m.cpu.xzr(i.rt + 1u) & mask, i.size));
  }
  m.cpu.set_xzr(i.rs, old);
  if (i.rs + 1u < 31) m.cpu.set_xzr(i.rs + 1u, old2);
  return {};
}

Trap simd_structure(Interpreter& m, const Instruction& i) {
  if (const auto fault = simd_memory(m, i.simd_mem)) [[unlikely]]
    return {fault->address, fault->write ? Trap::kWrite : Trap::kRead, fault->width};
  return {};
}

Trap system_register_read(Interpreter& m, const Instruction& i) {
  const auto value = read_sysreg(m, i.sysreg);
  if (!value) [[unlikely]]
    return {i.sysreg, Trap::kMrs};
  m.cpu.set_xzr(i.rt, *value);
  return {};
}

Trap system_register_write(Interpreter& m, const Instruction& i) {
  const uint64_t value = m.cpu.xzr(i.rt);
  switch (i.sysreg) {
    case 0x5E82: m.cpu.tpidr = value; return {};
    case 0x5A20: m.cpu.fpcr = value; return {};
    case 0x5A21: m.cpu.fpsr = value; return {};
    case 0x5A10: m.cpu.nzcv = static_cast<uint32_t>((value >> 28) & 0xF); return {};
    default: return {i.sysreg, Trap::kMsr};
  }
}

// The outcome of a trap of `i` at pc, off the hot path.
[[gnu::noinline, gnu::cold]] RunOutcome trap_outcome(const Instruction& i, uint64_t pc, Trap trap) {
  switch (trap.kind) {
    case Trap::kSvc: return SupervisorCall{pc, static_cast<uint16_t>(i.imm)};
    case Trap::kRead:
    case Trap::kWrite: return MemoryFault{pc, trap.value, trap.width, trap.kind == Trap::kWrite};
    case Trap::kMrs:
    case Trap::kMsr: return UnmodelledRegister{pc, static_cast<uint16_t>(trap.value), trap.kind == Trap::kMsr};
    default: return Unsupported{pc, i.word};
  }
}

// Executes `i` at m.cpu.pc (the step count already counted) and moves pc on success.
[[gnu::always_inline]] inline Trap execute(Interpreter& m, const Instruction& i) {
  const uint64_t pc = m.cpu.pc;
  uint64_t next = pc + 4;
  switch (i.kind) {
    case Kind::Nop: break;
    case Kind::B: next = i.target; break;
    case Kind::Bl:
      m.cpu.x[30] = pc + 4;
      next = i.target;
      break;
    case Kind::BCond:
      if (condition_holds(m.cpu.nzcv, i.cond)) next = i.target;
      break;
    case Kind::Cbz:
      if ((cut(i.sf, m.cpu.xzr(i.rt)) == 0) != i.nonzero) next = i.target;
      break;
    case Kind::Tbz:
      if (((m.cpu.xzr(i.rt) >> i.bit) & 1) == static_cast<uint64_t>(i.nonzero)) next = i.target;
      break;
    case Kind::Br:
    case Kind::Ret: next = m.cpu.xzr(i.rn); break;
    case Kind::Blr:
      next = m.cpu.xzr(i.rn);
      m.cpu.x[30] = pc + 4;
      break;

    case Kind::Adr: m.cpu.set_xzr(i.rd, i.address); break;
    case Kind::MovWide: {
      const uint64_t part = uint64_t{i.imm16} << (i.shift & 63);
      uint64_t r;
      if (i.op == 0) r = part;
      else if (i.op == 1) r = ~part;
      else r = (m.cpu.xzr(i.rd) & ~(uint64_t{0xFFFF} << (i.shift & 63))) | part;
      m.cpu.set_xzr(i.rd, cut(i.sf, r));
      break;
    }
    case Kind::AddSubImm: {
      const uint64_t a = m.cpu.xsp(i.rn);
      const uint64_t r = cut(i.sf, i.sub ? a - i.imm : a + i.imm);
      if (i.set_flags) {
        m.cpu.nzcv = i.sub ? sub_flags(a, i.imm, r, i.sf) : add_flags(a, i.imm, r, i.sf);
        m.cpu.set_xzr(i.rd, r);
      } else {
        m.cpu.set_xsp(i.rd, r);
      }
      break;
    }
    case Kind::AddSubShifted: {
      const uint64_t a = m.cpu.xzr(i.rn), b = shifted(m.cpu.xzr(i.rm), i.shift, i.amount, i.sf);
      const uint64_t r = cut(i.sf, i.sub ? a - b : a + b);
      if (i.set_flags) m.cpu.nzcv = i.sub ? sub_flags(a, b, r, i.sf) : add_flags(a, b, r, i.sf);
      m.cpu.set_xzr(i.rd, r);
      break;
    }
    case Kind::AddSubExtended: {
      const uint64_t a = m.cpu.xsp(i.rn), b = extended(m.cpu.xzr(i.rm), i.option) << i.amount;
      const uint64_t r = cut(i.sf, i.sub ? a - b : a + b);
      if (i.set_flags) {
        m.cpu.nzcv = i.sub ? sub_flags(a, b, r, i.sf) : add_flags(a, b, r, i.sf);
        m.cpu.set_xzr(i.rd, r);
      } else {
        m.cpu.set_xsp(i.rd, r);
      }
      break;
    }
    case Kind::AddSubCarry: {
      const uint64_t b = m.cpu.xzr(i.rm);
      m.cpu.set_xzr(i.rd, add_with_carry(m, m.cpu.xzr(i.rn), i.sub ? ~b : b, i.set_flags, i.sf));
      break;
    }
    case Kind::LogicalImm: {
      const uint64_t a = m.cpu.xzr(i.rn);
      uint64_t r;
      switch (i.op & 3) {
        case 0: r = a & i.imm; break;
        case 1: r = a | i.imm; break;
        case 2: r = a ^ i.imm; break;
        default: r = a & i.imm; break;
      }
      r = cut(i.sf, r);
      if ((i.op & 3) == 3) {
        m.cpu.nzcv = nz_bits(r, i.sf);
        m.cpu.set_xzr(i.rd, r);
      } else {
        m.cpu.set_xsp(i.rd, r);
      }
      break;
    }
    case Kind::LogicalShifted: {
      const uint64_t a = m.cpu.xzr(i.rn);
      uint64_t b = shifted(m.cpu.xzr(i.rm), i.shift, i.amount, i.sf);
      if (i.invert) b = ~b;
      uint64_t r;
      switch (i.op & 3) {
        case 1: r = a | b; break;
        case 2: r = a ^ b; break;
        default: r = a & b; break;
      }
      r = cut(i.sf, r);
      if ((i.op & 3) == 3) m.cpu.nzcv = nz_bits(r, i.sf);
      m.cpu.set_xzr(i.rd, r);
      break;
    }
    case Kind::MulAdd: {
      const uint64_t p = m.cpu.xzr(i.rn) * m.cpu.xzr(i.rm), acc = m.cpu.xzr(i.ra);
      m.cpu.set_xzr(i.rd, cut(i.sf, i.sub ? acc - p : acc + p));
      break;
    }
    case Kind::MulAddLong: {
      const uint64_t a = m.cpu.xzr(i.rn), b = m.cpu.xzr(i.rm);
      const uint64_t p = i.unsigned_ ? uint64_t{static_cast<uint32_t>(a)} * static_cast<uint32_t>(b)
                                     : sign_extend(a, 32) * sign_extend(b, 32);
      const uint64_t acc = m.cpu.xzr(i.ra);
      m.cpu.set_xzr(i.rd, i.sub ? acc - p : acc + p);
      break;
    }
    case Kind::MulHigh: {
      const uint64_t a = m.cpu.xzr(i.rn), b = m.cpu.xzr(i.rm);
      uint64_t r;
      if (i.unsigned_) r = static_cast<uint64_t>((static_cast<unsigned __int128>(a) * b) >> 64);
      else r = static_cast<uint64_t>((static_cast<__int128>(static_cast<int64_t>(a)) * static_cast<int64_t>(b)) >> 64);
      m.cpu.set_xzr(i.rd, r);
      break;
    }
    case Kind::CondSelect: {
      uint64_t r;
      if (condition_holds(m.cpu.nzcv, i.cond)) {
        r = m.cpu.xzr(i.rn);
      } else {
        const uint64_t b = m.cpu.xzr(i.rm);
        switch (i.op & 3) {
          case 0: r = b; break;
          case 1: r = b + 1; break;
          case 2: r = ~b; break;
          default: r = 0 - b; break;
        }
      }
      m.cpu.set_xzr(i.rd, cut(i.sf, r));
      break;
    }
    case Kind::CondCompare:
      if (condition_holds(m.cpu.nzcv, i.cond)) {
        const uint64_t a = m.cpu.xzr(i.rn), b = i.is_imm ? uint64_t{i.imm5} : m.cpu.xzr(i.rm);
        const uint64_t r = cut(i.sf, i.sub ? a - b : a + b);
        m.cpu.nzcv = i.sub ? sub_flags(a, b, r, i.sf) : add_flags(a, b, r, i.sf);
      } else {
        m.cpu.nzcv = i.nzcv & 15;
      }
      break;
    case Kind::Bitfield:
      m.cpu.set_xzr(i.rd, bitfield_move(m.cpu.xzr(i.rn), m.cpu.xzr(i.rd), i.immr, i.imms, i.op, i.sf));
      break;
    case Kind::Extr: {
      const uint64_t n = m.cpu.xzr(i.rn), mm = m.cpu.xzr(i.rm);
      uint64_t r;
      if (!i.sf) r = ((static_cast<uint64_t>(static_cast<uint32_t>(n)) << 32) | static_cast<uint32_t>(mm)) >> (i.lsb & 31);
      else r = i.lsb == 0 ? mm : (mm >> (i.lsb & 63)) | (n << (64 - (i.lsb & 63)));
      m.cpu.set_xzr(i.rd, cut(i.sf, r));
      break;
    }
    case Kind::DataProc2: m.cpu.set_xzr(i.rd, data_proc2(i.op, m.cpu.xzr(i.rn), m.cpu.xzr(i.rm), i.sf)); break;
    case Kind::DataProc1: m.cpu.set_xzr(i.rd, data_proc1(i.op, m.cpu.xzr(i.rn), i.sf)); break;
    case Kind::Crc32: m.cpu.set_xzr(i.rd, crc32_update(m.cpu.xzr(i.rn), m.cpu.xzr(i.rm), i.size, i.castagnoli)); break;

    case Kind::LoadStore: {
      const Address a = immediate_address(m, i);
      QV_TRAP(load_store_integer(m, i, a.access));
      write_back(m, i, a);
      break;
    }
    case Kind::LoadStoreReg: QV_TRAP(load_store_integer(m, i, register_address(m, i))); break;
    case Kind::LoadStorePair: QV_TRAP(load_store_pair(m, i)); break;
    case Kind::LoadLiteral: {
      uint64_t v;
      QV_TRAP(load(m, i.address, i.is64 ? 8 : 4, v));
      m.cpu.set_xzr(i.rt, v);
      break;
    }
    case Kind::Ldpsw: QV_TRAP(load_pair_signed_word(m, i)); break;
    case Kind::FpLoadStore: {
      const Address a = immediate_address(m, i);
      QV_TRAP(load_store_vector(m, i, a.access));
      write_back(m, i, a);
      break;
    }
    case Kind::FpLoadStoreReg: QV_TRAP(load_store_vector(m, i, register_address(m, i))); break;
    case Kind::FpLoadStorePair: QV_TRAP(fp_load_store_pair(m, i)); break;
    case Kind::Exclusive: QV_TRAP(exclusive(m, i)); break;
    case Kind::AtomicOp: QV_TRAP(atomic(m, i)); break;
    case Kind::Cas: QV_TRAP(compare_and_swap(m, i)); break;

    case Kind::MoviZero: m.cpu.v[i.rd & 31] = {0, 0}; break;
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
    case Kind::FpMulAdd: execute_scalar_fp(m, i); break;
    case Kind::Simd: simd_execute(m, i.simd); break;
    case Kind::SimdMem: QV_TRAP(simd_structure(m, i)); break;

    case Kind::Mrs: QV_TRAP(system_register_read(m, i)); break;
    case Kind::Msr: QV_TRAP(system_register_write(m, i)); break;
    case Kind::Svc: return {0, Trap::kSvc};
    case Kind::Unallocated:
    case Kind::Unsupported:
    case Kind::None:
    default: return {0, Trap::kUnsupported};
  }
  m.cpu.pc = next;
  return {};
}

// ---- runners -----------------------------------------------------------------------------------

// The loop both runners share. `Stretch::find(pc)` gives the record at pc or nullptr.
template <typename Stretch>
RunOutcome run_stretch(Interpreter& m, Stretch& stretch, uint64_t start, uint64_t max_steps) {
  m.cpu.pc = start;
  if (max_steps == 0) return BudgetExhausted{start, start, 0};
  const Instruction* record = stretch.find(start);
  if (!record) return LeftText{start, start};
  uint64_t left = max_steps;
  for (;;) {
    const uint64_t executed = m.cpu.pc;
    ++m.execution.steps;
    if (const Trap trap = execute(m, *record)) [[unlikely]]
      return trap_outcome(*record, executed, trap);
    if (m.execution.trace) [[unlikely]]
      m.record_trace(executed);
    if constexpr (Stretch::kCallsLeave) {
      const Kind kind = record->kind;
      if (kind == Kind::Bl || kind == Kind::Blr) return LeftText{executed, m.cpu.pc};
    }
    record = stretch.find(m.cpu.pc);
    if (!record) return LeftText{executed, m.cpu.pc};
    if (--left == 0) return BudgetExhausted{m.cpu.pc, start, max_steps};
  }
}

// A DecodedText seen through the run that held the last pc: loops stay in one run.
struct TextStretch {
  static constexpr bool kCallsLeave = false;
  const DecodedText& text;
  const DecodedText::Run* run = nullptr;

  [[gnu::always_inline]] const Instruction* find(uint64_t pc) {
    if (run) {
      const uint64_t offset = pc - run->start;
      if (offset < run->end - run->start && (offset & 3) == 0) [[likely]]
        return run->records + offset / 4;
    }
    if (pc & 3) return nullptr;
    run = text.run_of(pc);
    return run ? run->records + (pc - run->start) / 4 : nullptr;
  }
};

// A function ends at every call, also one to itself, as its lifted C does (a call returns to
// the dispatcher): a recursive function would otherwise run on where the C has stopped.
struct FunctionStretch {
  static constexpr bool kCallsLeave = true;
  const FunctionView& function;

  const Instruction* find(uint64_t pc) const {
    const auto it = function.instructions.find(pc);
    return it == function.instructions.end() ? nullptr : &it->second;
  }
};

}  // namespace

void flags_add(Interpreter& interp, uint64_t a, uint64_t b, uint64_t result, bool is64) {
  interp.cpu.nzcv = add_flags(a, b, result, is64);
}

void flags_sub(Interpreter& interp, uint64_t a, uint64_t b, uint64_t result, bool is64) {
  interp.cpu.nzcv = sub_flags(a, b, result, is64);
}

std::optional<uint64_t> read_sysreg(Interpreter& interp, uint16_t number) {
  switch (number) {
    case 0x5801: return 0x8444C004;  // CTR_EL0
    case 0x5807: return 4;           // DCZID_EL0
    case 0x5A10: return uint64_t{interp.cpu.nzcv} << 28;
    case 0x5A20: return interp.cpu.fpcr;
    case 0x5A21: return interp.cpu.fpsr;
    case 0x5E82: return interp.cpu.tpidr;
    case 0x5E83: return interp.cpu.tpidrro;
    case 0x5F00: return 19200000;  // CNTFRQ_EL0
    case 0x5F01:                   // CNTPCT_EL0
    case 0x5F02:                   // CNTVCT_EL0
      if (interp.execution.counter) return interp.execution.counter(interp, number == 0x5F01 ? 0u : 1u);
      return interp.execution.steps;
    default: return std::nullopt;
  }
}

RunOutcome Interpreter::step(const Instruction& instruction) {
  ++execution.steps;
  const uint64_t pc = cpu.pc;
  if (const Trap trap = execute(*this, instruction)) return trap_outcome(instruction, pc, trap);
  return LeftText{pc, cpu.pc};
}

RunOutcome Interpreter::run_text(const DecodedText& text, uint64_t max_steps) {
  TextStretch stretch{text};
  return run_stretch(*this, stretch, text.entry(), max_steps);
}

RunOutcome Interpreter::run_function(const FunctionView& function, uint64_t max_steps) {
  FunctionStretch stretch{function};
  return run_stretch(*this, stretch, function.entry, max_steps);
}

std::string describe(const RunOutcome& outcome) {
  struct Text {
    std::string operator()(const LeftText& o) const { return fmt::format("left for {:#x}", o.pc); }
    std::string operator()(const SupervisorCall& o) const { return fmt::format("svc 0x{:x}", o.imm); }
    std::string operator()(const BudgetExhausted& o) const {
      return fmt::format("step budget {} exhausted in function 0x{:x}", o.steps, o.entry);
    }
    std::string operator()(const Unsupported& o) const { return fmt::format("unsupported instruction 0x{:08x}", o.word); }
    std::string operator()(const MemoryFault& o) const {
      return fmt::format("guest {} of {} byte(s) at {:#x} is outside guest memory", o.write ? "write" : "read",
                         o.width, o.address);
    }
    std::string operator()(const UnmodelledRegister& o) const {
      return fmt::format("{} system register 0x{:x} is not modelled", o.write ? "msr to" : "mrs from", o.number);
    }
  };
  return std::visit(Text{}, outcome);
}

}  // namespace qv::lift
