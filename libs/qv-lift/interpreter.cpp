/*
 * Builds the interpreter's machine and keeps its two optional logs: overwritten bytes, replayed to
 * undo a run, and register snapshots.
 */
#include "qv-lift/interpreter.h"

namespace qv::lift {

Result<Interpreter> Interpreter::create(uint64_t memory_bytes) {
  Interpreter interp;
  interp.machine.memory = QV_TRY(GuestMemory::create(memory_bytes));
  return interp;
}

void Interpreter::rollback_writes() {
  if (!machine.journal) return;
  std::vector<JournalEntry> entries = std::move(*machine.journal);
  machine.journal.reset();
  uint8_t* bytes = machine.memory.data();
  // Newest first: if a byte went 1, 2, 3, the entries hold 1 then 2, and 1 must land last.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    // Memory may have been replaced since the write; skip what no longer exists.
    if (it->address < machine.memory.size()) bytes[it->address] = it->previous;
  }
}

void Interpreter::record_trace(uint64_t executed_pc) {
  if (!execution.trace || execution.trace->size() >= execution.trace_limit) return;
  execution.trace->push_back(TraceEntry{cpu.v, executed_pc, cpu.x, cpu.sp, cpu.nzcv});
}

namespace detail {

// Must run before the write, with the range already checked and the journal on.
void journal_bytes(GuestMachine& machine, uint64_t address, unsigned width) {
  const uint8_t* bytes = machine.memory.data() + address;
  for (unsigned i = 0; i < width; ++i) machine.journal->push_back({address + i, bytes[i]});
}

}  // namespace detail
}  // namespace qv::lift
