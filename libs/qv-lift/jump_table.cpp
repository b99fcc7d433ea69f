#include "qv-lift/jump_table.h"

#include <algorithm>

namespace qv::lift {
namespace {

bool in_writer_range(Kind kind) { return kind >= Kind::AddSubShifted && kind <= Kind::DataProc2; }

// The register named first by the kinds 12 to 24: rt for the loads and stores, else rd.
uint8_t first_register(const Instruction& in) {
  switch (in.kind) {
    case Kind::LoadStore:
    case Kind::LoadLiteral:
    case Kind::LoadStoreReg:
      return in.rt;
    default:
      return in.rd;
  }
}

bool is_plain_add_imm(const Instruction& in) {
  return in.kind == Kind::AddSubImm && !in.sub && !in.set_flags;
}

// MOV Wd, Wm / Xd, Xm in its ORR form.
bool is_register_move(const Instruction& in) {
  return in.kind == Kind::LogicalShifted && in.op_as<LogicalOp>() == LogicalOp::Orr && in.rn == 31 && in.shift == 0 &&
         in.amount == 0 && !in.set_flags && !in.invert;
}

bool is_cmp_imm(const Instruction& in) {
  return in.kind == Kind::AddSubImm && in.rd == 31 && in.sub && in.set_flags;
}

// Instructions that cannot branch and cannot change NZCV.
bool keeps_flags(const Instruction& in) {
  switch (in.kind) {
    case Kind::Nop:
    case Kind::Adr:
    case Kind::MovWide:
    case Kind::LoadStore:
    case Kind::LoadStorePair:
    case Kind::LoadLiteral:
    case Kind::LoadStoreReg:
    case Kind::Ldpsw:
    case Kind::FpLoadStore:
    case Kind::FpLoadStoreReg:
    case Kind::FpLoadStorePair:
    case Kind::MulAdd:
    case Kind::MulAddLong:
    case Kind::MulHigh:
    case Kind::CondSelect:
    case Kind::Bitfield:
    case Kind::Extr:
    case Kind::DataProc1:
    case Kind::DataProc2:
      return true;
    case Kind::AddSubImm:
    case Kind::AddSubShifted:
    case Kind::AddSubExtended:
    case Kind::LogicalImm:
    case Kind::LogicalShifted:
      return !in.set_flags;
    default:
      return false;
  }
}

// Whether `in` may leave a new value in general register `reg` (0 to 30). Errs on the side of
// yes: a bound found past such a write would check a value the table load never sees.
bool writes_general(const Instruction& in, uint8_t reg) {
  const bool writeback = in.mode == 1 || in.mode == 2;
  switch (in.kind) {
    case Kind::Bl:
    case Kind::Blr:
      return reg <= 18 || reg == 30;  // the callee may change every caller-saved register
    case Kind::Adr:
    case Kind::MovWide:
    case Kind::AddSubImm:
    case Kind::AddSubShifted:
    case Kind::LogicalImm:
    case Kind::LogicalShifted:
    case Kind::MulAdd:
    case Kind::CondSelect:
    case Kind::AddSubExtended:
    case Kind::Bitfield:
    case Kind::MulAddLong:
    case Kind::DataProc2:
    case Kind::DataProc1:
    case Kind::Crc32:
    case Kind::Extr:
    case Kind::MulHigh:
    case Kind::AddSubCarry:
    case Kind::FcvtToInt:
    case Kind::FpToFixed:
      return in.rd == reg;
    case Kind::FmovGeneral:
      return !in.to_fp && in.gp == reg;
    case Kind::Mrs:
    case Kind::LoadLiteral:
    case Kind::AtomicOp:
      return in.rt == reg;
    case Kind::LoadStore:
    case Kind::LoadStoreReg:
      return (in.load && in.rt == reg) || (writeback && in.rn == reg);
    case Kind::LoadStorePair:
    case Kind::Ldpsw:
      return ((in.load || in.kind == Kind::Ldpsw) && (in.rt == reg || in.rt2 == reg)) ||
             (writeback && in.rn == reg);
    case Kind::FpLoadStore:
    case Kind::FpLoadStorePair:
      return writeback && in.rn == reg;
    case Kind::Exclusive:
      return in.load ? in.rt == reg || (in.pair && in.rt2 == reg) : in.rs == reg;
    case Kind::Cas:
      return in.rs == reg || (in.pair && in.rs + 1 == reg);
    case Kind::SimdMem:
      return in.simd_mem.post != 0 && in.simd_mem.rn == reg;
    case Kind::Simd:
      if (const auto* to_gp = std::get_if<simd::ToGp>(&in.simd)) return to_gp->rd == reg;
      return false;
    default:
      return false;
  }
}

}  // namespace

std::vector<ScannedInstruction> decode_window(ByteSpan text, uint64_t from, uint64_t to) {
  const uint64_t start = from >= kJumpTableWindowBytes ? from - kJumpTableWindowBytes : 0;
  std::vector<ScannedInstruction> window;
  if (start > to) return window;
  window.reserve(static_cast<size_t>(std::min<uint64_t>((to - start) / 4 + 1, 4096)));
  for (uint64_t address = start;; address += 4) {
    if (const auto word = read_word(text, address))
      window.push_back({decode_a64(*word, address), address, *word});
    if (to - address < 4) break;
  }
  return window;
}

RegisterConstants register_constants(ByteSpan text, uint64_t start, uint64_t count) {
  RegisterConstants table;
  uint64_t address = start;
  for (uint64_t n = 0; n < count; ++n, address += 4) {
    const auto word = read_word(text, address);
    if (!word) break;
    const Instruction in = decode_a64(*word, address);
    switch (in.kind) {
      case Kind::Adr:
        table.set(in.rd, in.address);
        break;
      case Kind::MovWide:
        if (in.op_as<MovWideOp>() == MovWideOp::Movz) {
          const uint64_t value = uint64_t{in.imm16} << in.shift;
          table.set(in.rd, in.sf ? value : value & 0xFFFFFFFFu);
        } else {
          table.forget(in.rd);
        }
        break;
      case Kind::AddSubImm:
        if (!in.sub && in.rd == in.rn && table.get(in.rn)) table.set(in.rd, *table.get(in.rn) + in.imm);
        else table.forget(in.rd);
        break;
      case Kind::LoadStorePair:
        table.forget(in.rt);
        table.forget(in.rt2);
        break;
      case Kind::Bitfield:
        break;
      default:
        if (in_writer_range(in.kind)) table.forget(first_register(in));
        break;
    }
    table.set_end(address + 4);
    if (address > UINT64_MAX - 4) break;
  }
  return table;
}

std::optional<uint64_t> value_before(std::span<const ScannedInstruction> window, size_t position,
                                     uint8_t reg, const RegisterConstants& constants) {
  if (reg == 31) return std::nullopt;
  uint8_t followed = reg;
  uint64_t offset = 0;
  uint64_t offset_after_table = 0;  // from ADDs the constant table has not seen
  for (size_t i = std::min(position, window.size()); i-- > 0;) {
    const Instruction& in = window[i].instruction;
    switch (in.kind) {
      case Kind::Adr:
        if (in.rd == followed) return in.address + offset;
        break;
      case Kind::MovWide:
        if (in.rd == followed) {
          if (in.op_as<MovWideOp>() != MovWideOp::Movz) return std::nullopt;
          return (uint64_t{in.imm16} << in.shift) + offset;
        }
        break;
      case Kind::AddSubImm:
        if (in.rd == followed) {
          if (!is_plain_add_imm(in) || in.rn == 31) return std::nullopt;
          followed = in.rn;
          offset += in.imm;
          if (window[i].address >= constants.end()) offset_after_table += in.imm;
        }
        break;
      case Kind::LoadStorePair:
        if (in.rt == followed || in.rt2 == followed) return std::nullopt;
        break;
      case Kind::Bitfield:
        break;
      default:
        if (in_writer_range(in.kind) && first_register(in) == followed) return std::nullopt;
        break;
    }
  }
  // The table holds values after the function's first instructions, so an ADD found both there
  // and in the window is already part of the asked register's entry; an ADD of the register to
  // itself after those instructions is not.
  if (const auto value = constants.get(reg)) return followed == reg ? *value + offset_after_table : *value;
  if (followed != reg) {
    if (const auto value = constants.get(followed)) return *value + offset;
  }
  return std::nullopt;
}

std::optional<uint64_t> read_table_entry(ByteSpan text, std::span<const Segment> segments,
                                         uint64_t address, uint8_t size) {
  if (size != 1 && size != 2 && size != 4) return std::nullopt;
  const uint8_t* p = nullptr;
  if (address <= text.size() && text.size() - address >= size) {
    p = text.data() + address;
  } else {
    for (const Segment& s : segments) {
      if (s.base <= address && s.bytes.size() >= size && address - s.base <= s.bytes.size() - size) {
        p = s.bytes.data() + (address - s.base);
        break;
      }
    }
  }
  if (!p) return std::nullopt;
  switch (size) {
    case 1: return p[0];
    case 2: return load_le<uint16_t>(p);
    default: return load_le<uint32_t>(p);
  }
}

namespace {

// Where an in-range index continues after the range check at window[cmp_pos], with the default
// target and the entry count, or nothing when no B.HI/B.HS/B.LS/B.LO reads the CMP's flags.
struct RangeCheck {
  size_t check_pos;       // the conditional branch
  uint64_t in_range;      // where in-range indices go
  uint64_t default_target;
  uint64_t entries;
  bool masked = false;    // an AND bounds the index: nothing is out of range, there is no default
};

// AND Rd, Rn, #(2^k - 1) writing `reg`: clang's x % 2^k, which needs no range check after it.
std::optional<RangeCheck> mask_bound(const ScannedInstruction& si, size_t pos, uint8_t reg) {
  const Instruction& in = si.instruction;
  if (in.kind != Kind::LogicalImm || in.rd != reg) return std::nullopt;
  const auto op = in.op_as<LogicalOp>();
  if (op != LogicalOp::And && op != LogicalOp::Ands) return std::nullopt;
  if (in.imm == ~uint64_t{0} || (in.imm & (in.imm + 1)) != 0) return std::nullopt;
  return RangeCheck{pos, si.address + 4, 0, in.imm + 1, true};
}

std::optional<RangeCheck> range_check_at(std::span<const ScannedInstruction> window, size_t cmp_pos,
                                         size_t load_pos) {
  // clang schedules frame setup between the CMP and its branch, so instructions that neither
  // branch nor set flags may stand in between.
  size_t check_pos = cmp_pos + 1;
  while (check_pos < load_pos && keeps_flags(window[check_pos].instruction)) ++check_pos;
  const ScannedInstruction& check = window[check_pos];
  if (check.instruction.kind != Kind::BCond) return std::nullopt;
  const uint64_t limit = window[cmp_pos].instruction.imm;
  const uint64_t next = check.address + 4;
  // B.HI/B.HS branch to the default. gcc also emits the inverted B.LS/B.LO that branches to the
  // table code, leaving the default as the fall-through.
  switch (check.instruction.cond) {
    case Cond::Hi: return RangeCheck{check_pos, next, check.instruction.target, limit + 1};
    case Cond::Cs: return RangeCheck{check_pos, next, check.instruction.target, limit};
    case Cond::Ls: return RangeCheck{check_pos, check.instruction.target, next, limit + 1};
    case Cond::Cc: return RangeCheck{check_pos, check.instruction.target, next, limit};
    default: return std::nullopt;
  }
}

bool ends_straight_line(Kind kind) { return kind == Kind::B || kind == Kind::Br || kind == Kind::Ret; }

bool written_between(std::span<const ScannedInstruction> window, size_t after, size_t before, uint8_t reg) {
  for (size_t j = after + 1; j < before; ++j)
    if (writes_general(window[j].instruction, reg)) return true;
  return false;
}

// Whether `in` makes `other` a copy of the value in `followed`, or the other way round, so that
// a later compare of `other` bounds the index too: a MOV either way; or, when the index is
// `followed` under `mask`, an AND of `followed` into `other` that keeps every bit the mask keeps
// (clang's zero-extension of a remainder into the register it compares).
bool relates(const Instruction& in, uint8_t followed, uint8_t other, const std::optional<RangeCheck>& mask) {
  if (is_register_move(in) && in.rm != 31)
    return (in.rd == other && in.rm == followed) || (in.rd == followed && in.rm == other);
  if (!mask || in.kind != Kind::LogicalImm || in.rd != other || in.rn != followed) return false;
  const auto op = in.op_as<LogicalOp>();
  return (op == LogicalOp::And || op == LogicalOp::Ands) && ((mask->entries - 1) & ~in.imm) == 0;
}

// The tighter of a compare's bound and a mask's on the same value; the compare's default stays.
RangeCheck tightest(RangeCheck check, const std::optional<RangeCheck>& mask) {
  if (mask && mask->entries < check.entries) check.entries = mask->entries;
  return check;
}

// The range check guarding the load at window[load_pos], whose index register is `index`.
// Followed back from the load, the straight line of code that reaches it must keep the index (a
// write of it, or of the register a MOV copied it from, leaves the table unbounded), and ends at
// the first B, BR or RET, or at the function's entry at window[first]. Past that end only a
// range check whose in-range branch leads into the straight line counts. Control flow is
// otherwise not followed, as everywhere in the recognition.
//
// An AND with a low mask bounds the index by itself only when no compare on the line bounds the
// same value more tightly: clang also masks an index its compare has bounded already, to
// zero-extend it. The walk goes on past the mask with the value it masked. A range check on the
// line, tighter than the mask, whose register is neither that value nor a proven copy of it
// (see relates; neither written in between) leaves the bound uncertain, and the table is refused.
std::optional<RangeCheck> find_range_check(std::span<const ScannedInstruction> window, size_t first,
                                           size_t load_pos, uint8_t index) {
  const uint64_t load_address = window[load_pos].address;
  uint8_t followed = index;
  std::optional<uint64_t> copy_at;  // address of the MOV that copied the index, when on the line
  uint8_t copied_from = 31;
  std::optional<RangeCheck> mask;   // the tightest mask met on the line
  // The nearest range check on the line of some other register, until a MOV relates it.
  struct OtherCheck {
    uint8_t reg;
    size_t cmp_pos;
    RangeCheck check;
  };
  std::optional<OtherCheck> other;
  bool straight = true;
  uint64_t line_start = load_address;  // lowest address of the straight line
  // Where the line's walk ends without a compare of the value: the mask alone bounds it, unless
  // a tighter compare of some other register guards the load.
  const auto line_ends = [&]() -> std::optional<RangeCheck> {
    if (mask && other && other->check.entries < mask->entries) return std::nullopt;
    return mask;
  };
  for (size_t i = load_pos; i-- > 0;) {
    const ScannedInstruction& si = window[i];
    const Instruction& in = si.instruction;
    if (straight && i + 1 == first) {
      straight = false;  // the function starts here: nothing in front falls into it
      if (mask) return line_ends();
    }
    if (straight) {
      line_start = si.address;
      if (ends_straight_line(in.kind)) {
        straight = false;
        line_start = si.address + 4;
        if (mask) return line_ends();
        continue;
      }
      if (is_cmp_imm(in) && in.rn == followed) {
        const auto check = range_check_at(window, i, load_pos);
        if (!check) return std::nullopt;
        if (written_between(window, i, check->check_pos, followed)) return std::nullopt;
        if (check->in_range < si.address || check->in_range > load_address) return std::nullopt;
        return tightest(*check, mask);
      }
      if (is_cmp_imm(in) && !other) {
        const auto check = range_check_at(window, i, load_pos);
        if (check && check->in_range >= si.address && check->in_range <= load_address &&
            !written_between(window, i, check->check_pos, in.rn))
          other = OtherCheck{in.rn, i, *check};
        continue;
      }
      if (other && relates(in, followed, other->reg, mask) && !written_between(window, i, other->cmp_pos, other->reg))
        return tightest(other->check, mask);
      if (is_register_move(in) && in.rd == followed && in.rm != 31 && !copy_at) {
        copy_at = si.address;
        copied_from = in.rm;
        followed = in.rm;
        continue;
      }
      if (const auto masked = mask_bound(si, i, followed)) {
        if (!mask || masked->entries < mask->entries) mask = masked;
        if (in.rn == 31) return line_ends();
        followed = in.rn;  // the value before the mask, which a compare may have bounded
        continue;
      }
      if (writes_general(in, followed)) {
        if (mask) return line_ends();
        return std::nullopt;
      }
      continue;
    }
    // In front of the straight line: only a check that branches into it.
    if (!is_cmp_imm(in)) continue;
    const auto check = range_check_at(window, i, load_pos);
    if (!check || check->in_range < line_start || check->in_range > load_address) continue;
    const uint8_t checked = copy_at && check->in_range <= *copy_at ? copied_from : index;
    if (in.rn != checked) continue;
    if (!written_between(window, i, check->check_pos, checked)) return check;
  }
  if (mask) return line_ends();
  return std::nullopt;
}

}  // namespace

std::optional<JumpTable> recover_jump_table(ByteSpan text, std::span<const Segment> segments,
                                            const RegisterConstants& constants,
                                            std::span<const ScannedInstruction> window, uint64_t entry) {
  if (window.empty() || window.back().instruction.kind != Kind::Br) return std::nullopt;
  const size_t br_pos = window.size() - 1;
  const uint8_t target_reg = window.back().instruction.rn;
  // The sequence lies behind the function's entry; what stands in front belongs to another function.
  size_t first = 0;
  if (entry <= window.back().address) {
    while (first < br_pos && window[first].address < entry) ++first;
  }
  const auto own = window.subspan(first);

  // The ADD that forms the target from the base and the loaded entry.
  size_t add_pos = br_pos;
  for (size_t i = br_pos; i-- > first;) {
    const Instruction& in = window[i].instruction;
    const bool extended = in.kind == Kind::AddSubExtended && !in.sub && !in.set_flags;
    const bool shifted = in.kind == Kind::AddSubShifted && !in.sub && !in.set_flags && in.shift == 0;
    if ((extended || shifted) && in.rd == target_reg && in.rn != 31) {
      add_pos = i;
      break;
    }
  }
  if (add_pos == br_pos) return std::nullopt;
  const Instruction& add = window[add_pos].instruction;
  JumpTable jt;
  jt.shift = add.amount;
  jt.signed_ = add.kind == Kind::AddSubExtended && add.option >= 4;  // SXTB, SXTH, SXTW, SXTX
  const auto base = value_before(own, add_pos - first, add.rn, constants);
  if (!base) return std::nullopt;
  jt.base = *base;

  // The entry load through the table register.
  size_t load_pos = add_pos;
  for (size_t i = add_pos; i-- > first;) {
    const Instruction& in = window[i].instruction;
    if (in.kind == Kind::LoadStoreReg && in.load && in.rt == add.rm) {
      load_pos = i;
      break;
    }
  }
  if (load_pos == add_pos) return std::nullopt;
  const Instruction& load = window[load_pos].instruction;
  jt.entry_size = load.size;
  const auto table = value_before(own, load_pos - first, load.rn, constants);
  if (!table) return std::nullopt;
  jt.table = *table;

  const auto check = find_range_check(window, first, load_pos, load.rm);
  if (!check) return std::nullopt;
  const uint64_t entries = check->entries;
  jt.default_target = check->default_target;
  if (entries == 0 || entries > kMaxJumpTableEntries) return std::nullopt;
  jt.entries = static_cast<uint32_t>(entries);
  if (!check->masked && !read_word(text, jt.default_target)) return std::nullopt;

  jt.targets.reserve(jt.entries);
  const unsigned sign_bits = 64 - 8u * jt.entry_size;
  for (uint64_t j = 0; j < entries; ++j) {
    const uint64_t step = jt.entry_size * j;
    if (jt.table > UINT64_MAX - step) return std::nullopt;
    const auto raw = read_table_entry(text, segments, jt.table + step, jt.entry_size);
    if (!raw) return std::nullopt;
    uint64_t value = *raw;
    if (jt.signed_) value = static_cast<uint64_t>(static_cast<int64_t>(value << sign_bits) >> sign_bits);
    uint64_t target = (value << jt.shift) + jt.base;
    if (static_cast<int64_t>(target) <= 0) target = 0;
    const auto word = read_word(text, target);
    if (!word || *word == 0) return std::nullopt;
    jt.targets.push_back(target);
  }
  std::sort(jt.targets.begin(), jt.targets.end());
  jt.targets.erase(std::unique(jt.targets.begin(), jt.targets.end()), jt.targets.end());
  return jt;
}

std::vector<uint64_t> jump_targets_at(ByteSpan text, std::span<const Segment> segments,
                                      uint64_t br_address) {
  const auto window = decode_window(text, br_address, br_address);
  const auto found = recover_jump_table(text, segments, RegisterConstants{}, window);
  if (!found) return {};
  return std::move(found->targets);
}

}  // namespace qv::lift
