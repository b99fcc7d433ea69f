#include "qv-lift/interpreter.h"

namespace qv::lift {

Result<Interpreter> Interpreter::create(uint64_t memory_bytes) {
  Interpreter interp;
  interp.memory = QV_TRY(GuestMemory::create(memory_bytes));
  return interp;
}

void Interpreter::rollback_writes() {
  if (!journal) return;
  std::vector<JournalEntry> entries = std::move(*journal);
  journal.reset();
  uint8_t* bytes = memory.data();
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    // Memory may have been replaced since the write; skip what no longer exists.
    if (it->address < memory.size()) bytes[it->address] = it->previous;
  }
}

void Interpreter::record_trace(uint64_t executed_pc) {
  if (!trace || trace->size() >= trace_limit) return;
  trace->push_back(TraceEntry{v, executed_pc, x, sp, nzcv});
}

namespace detail {

void journal_bytes(Interpreter& interp, uint64_t address, unsigned width) {
  const uint8_t* bytes = interp.memory.data() + address;
  for (unsigned i = 0; i < width; ++i) interp.journal->push_back({address + i, bytes[i]});
}

}  // namespace detail
}  // namespace qv::lift
