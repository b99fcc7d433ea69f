/*
 * Detects a repeat by comparing the interpreter's registers and exclusive monitor with one saved
 * snapshot, then checking through the store journal that memory is back too. The saved snapshot
 * and its journal length move together, since the length marks where the stores to check begin.
 */
#include "qv-boot/run/spin.h"

#include <algorithm>
#include <vector>

namespace qv::boot::detail {

SpinState SpinState::of(const lift::Interpreter& interp) {
  return {interp.cpu, interp.execution.exclusive_valid, interp.execution.exclusive_address};
}

// A state field left out here would let two different states pass as a repeat.
bool SpinState::operator==(const SpinState& o) const {
  const lift::CpuState& a = cpu;
  const lift::CpuState& b = o.cpu;
  return a.pc == b.pc && a.x == b.x && a.sp == b.sp && a.nzcv == b.nzcv && a.v == b.v && a.tpidr == b.tpidr &&
         a.tpidrro == b.tpidrro && a.fpcr == b.fpcr && a.fpsr == b.fpsr && exclusive_valid == o.exclusive_valid &&
         exclusive_address == o.exclusive_address;
}

namespace {

// Whether the bytes journalled from `first` on all hold again what the earliest entry of each
// address says they held before. A journal longer than kSpinStoreLimit is taken as a change.
bool memory_as_before(const lift::Interpreter& interp, size_t first) {
  const auto& journal = *interp.machine.journal;
  if (journal.size() - first > kSpinStoreLimit) return false;
  std::vector<lift::JournalEntry> stored(journal.begin() + static_cast<std::ptrdiff_t>(first), journal.end());
  // Stability keeps journal order within an address, so the first entry holds the byte as of the
  // save. For 5 -> 7 -> 5 the entries hold 5 and 7, and only 5 is compared.
  std::ranges::stable_sort(stored, {}, &lift::JournalEntry::address);
  const uint8_t* memory = interp.machine.memory.data();
  for (size_t i = 0; i < stored.size(); ++i) {
    if (i > 0 && stored[i].address == stored[i - 1].address) continue;
    if (memory[stored[i].address] != stored[i].previous) return false;
  }
  return true;
}

}  // namespace

bool RepeatFinder::repeats(const lift::Interpreter& interp) {
  const size_t journal = interp.machine.journal ? interp.machine.journal->size() : 0;
  if (samples_ > 0 && saved_.cpu.pc == interp.cpu.pc && SpinState::of(interp) == saved_ &&
      (journal == saved_journal_ || (interp.machine.journal && memory_as_before(interp, saved_journal_))))
    return true;
  // Samples 1, 2, 4, 8 are saved, each after its own comparison.
  if (++samples_ == next_move_) {
    saved_ = SpinState::of(interp);
    saved_journal_ = journal;
    next_move_ *= 2;
  }
  return false;
}

}  // namespace qv::boot::detail
