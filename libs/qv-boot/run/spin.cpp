#include "qv-boot/run/spin.h"

#include <unordered_set>

#include "qv-lift/decoder.h"

namespace qv::boot::detail {
namespace {

// One value per distinct memory operand: the literal's pc, else base register and, for
// register offsets, the offset register, as they were before the step.
std::optional<uint64_t> operand_key(uint64_t pc, const std::array<uint64_t, 31>& x, uint64_t sp, ByteSpan code) {
  if (pc > code.size() || code.size() - pc < 4) return std::nullopt;
  const lift::Instruction insn = lift::decode_a64(load_le<uint32_t>(code.data() + pc), pc);
  if (!lift::kind_info(insn.kind).memory_access()) return std::nullopt;
  if (insn.kind == lift::Kind::LoadLiteral) return pc;
  const uint64_t base = insn.rn >= 31 ? sp : x[insn.rn];
  const bool register_offset = insn.kind == lift::Kind::LoadStoreReg || insn.kind == lift::Kind::FpLoadStoreReg;
  const uint64_t offset = register_offset && insn.rm < 31 ? x[insn.rm] : 0;
  return base ^ (offset * 0x9E3779B97F4A7C15ull);
}

}  // namespace

bool probe_shows_spin(const lift::CpuState& start, std::span<const lift::TraceEntry> steps,
                      std::span<const lift::JournalEntry> stores, ByteSpan code) {
  std::unordered_set<uint64_t> stored;
  for (const auto& s : stores)
    if (stored.insert(s.address).second && stored.size() > kSpinStoreLimit) return false;
  std::unordered_set<uint64_t> operands;
  const std::array<uint64_t, 31>* x = &start.x;
  uint64_t sp = start.sp;
  for (const auto& step : steps) {
    if (auto key = operand_key(step.pc, *x, sp, code))
      if (operands.insert(*key).second && operands.size() > kSpinOperandLimit) return false;
    x = &step.x;
    sp = step.sp;
  }
  return true;
}

}  // namespace qv::boot::detail
