/*
 * Runs natively compiled guest functions on a NativeCpu block filled from an interpreter and turns
 * the way they end into a result. Both kinds of run go through fill_cpu, a CounterScope, the
 * native call and copy_registers. The plain call writes registers and steps back and may chain
 * through the table; the checked one captures writes in a map and puts the interpreter back as it
 * was. Faults don't interrupt native code: callbacks note them in a context that is examined after
 * the call. Native code receives only the NativeCpu pointer, so native_counter finds its call
 * through a thread-local block.
 */
#include "qv-boot/run/native.h"

#include <cstddef>
#include <cstring>
#include <optional>

#include "qv-core/utf8.h"
#include "qv-lift/runtime_header.h"

namespace qv::boot {

namespace {

// An unknown name gives SIZE_MAX, which no offsetof can equal, so a field missing from the
// emitter's list stops the build.
constexpr size_t offset_named(std::string_view name) {
  for (const auto& f : lift::kCpuFieldOffsets)
    if (f.name == name) return f.offset;
  return SIZE_MAX;
}

#define QV_CPU_FIELD(field) \
  static_assert(offsetof(NativeCpu, field) == offset_named(#field), "NativeCpu." #field " is not where Cpu has it")
QV_CPU_FIELD(x);
QV_CPU_FIELD(v);
QV_CPU_FIELD(sp);
QV_CPU_FIELD(pc);
QV_CPU_FIELD(nzcv);
QV_CPU_FIELD(halted);
QV_CPU_FIELD(halt_reason);
QV_CPU_FIELD(tpidrro);
QV_CPU_FIELD(tpidr);
QV_CPU_FIELD(fpcr);
QV_CPU_FIELD(fpsr);
QV_CPU_FIELD(counter);
QV_CPU_FIELD(svc);
QV_CPU_FIELD(excl_addr);
QV_CPU_FIELD(excl_valid);
QV_CPU_FIELD(mem_read);
QV_CPU_FIELD(mem_write);
QV_CPU_FIELD(mem_ctx);
QV_CPU_FIELD(mem_base);
QV_CPU_FIELD(mem_size);
QV_CPU_FIELD(budget);
#undef QV_CPU_FIELD
// The offset checks alone would miss a field appended to the end of only one of the two records.
static_assert(sizeof(NativeCpu) == lift::kCpuBytes);

// What native_counter needs of the call that is running on this host thread:
// the Cpu pointer carries no context of its own.
struct CounterBlock {
  lift::Interpreter* interp = nullptr;
  const NativeCpu* cpu = nullptr;
  uint64_t steps_at_entry = 0;
  uint64_t budget_given = 0;
};
// A null interp means that no native call is running on this thread.
thread_local CounterBlock t_counter;

// Installs the block for one call and puts the previous one back afterwards.
class CounterScope {
 public:
  // saved_ is taken in the initialiser list, before the body overwrites the block. A native call
  // nested inside a counter callback therefore returns to the outer call's block.
  CounterScope(lift::Interpreter& interp, const NativeCpu& cpu, uint64_t steps, uint64_t budget)
      : saved_(t_counter) {
    t_counter = {&interp, &cpu, steps, budget};
  }
  ~CounterScope() { t_counter = saved_; }
  CounterScope(const CounterScope&) = delete;
  CounterScope& operator=(const CounterScope&) = delete;

 private:
  CounterBlock saved_;
};

// The budget counts down and may end below zero, which counts as fully used. With 100 given, 30
// left means 70 consumed, -5 left means 100, and more left than was given means 0.
uint64_t consumed_of(uint64_t given, int64_t remaining) {
  const uint64_t left = remaining < 0 ? 0 : static_cast<uint64_t>(remaining);
  return left > given ? 0 : given - left;
}

// The first fault of a call; its pc is filled in when the call has ended.
struct FaultSlot {
  std::optional<lift::MemoryFault> fault;
  // Later faults are dropped, since they may merely follow from the zero that the first faulting
  // read returned.
  void record(bool write, unsigned size, uint64_t address) {
    if (!fault) fault = lift::MemoryFault{.pc = 0, .address = address, .width = static_cast<uint8_t>(size), .write = write};
  }
};

struct CheckContext {
  FaultSlot fault;
  const lift::GuestMemory* memory = nullptr;
  std::map<uint64_t, uint8_t> writes;
};

// Fills everything but the memory fields, which stay zero until the caller sets its callbacks and
// context.
void fill_cpu(NativeCpu& cpu, const lift::Interpreter& interp, uint64_t budget) {
  std::memset(&cpu, 0, sizeof cpu);
  std::memcpy(cpu.x, interp.cpu.x.data(), sizeof cpu.x);
  for (size_t i = 0; i < 32; ++i) {
    cpu.v[i][0] = interp.cpu.v[i][0];
    cpu.v[i][1] = interp.cpu.v[i][1];
  }
  cpu.sp = interp.cpu.sp;
  cpu.pc = interp.cpu.pc;
  cpu.nzcv = interp.cpu.nzcv;
  cpu.tpidrro = interp.cpu.tpidrro;
  cpu.tpidr = interp.cpu.tpidr;
  cpu.fpcr = interp.cpu.fpcr;
  cpu.fpsr = interp.cpu.fpsr;
  cpu.counter = native_counter;
  // Zero is a valid SVC immediate, so the cleared field has to be set to "none" explicitly.
  cpu.svc = -1;
  cpu.excl_valid = interp.execution.exclusive_valid ? 1 : 0;
  cpu.excl_addr = interp.execution.exclusive_valid ? interp.execution.exclusive_address : 0;
  // Without the cap, a budget of UINT64_MAX would turn into -1 in the signed field.
  cpu.budget = static_cast<int64_t>(std::min(budget, kNativeBudgetCap));
}

// Copies just the registers that a comparison looks at; call_native writes the remaining ones back
// itself.
void copy_registers(lift::CpuState& to, const NativeCpu& cpu) {
  std::memcpy(to.x.data(), cpu.x, sizeof cpu.x);
  for (size_t i = 0; i < 32; ++i) to.v[i] = {cpu.v[i][0], cpu.v[i][1]};
  to.sp = cpu.sp;
  to.pc = cpu.pc;
  to.nzcv = cpu.nzcv;
}

// The reason up to its first 0 byte (all 128 bytes without one), as valid text.
std::string halt_text(const NativeCpu& cpu) {
  const void* end = std::memchr(cpu.halt_reason, 0, sizeof cpu.halt_reason);
  const size_t length = end ? static_cast<const char*>(end) - cpu.halt_reason : sizeof cpu.halt_reason;
  return utf8_lossy(std::string_view(cpu.halt_reason, length));
}

}  // namespace

uint64_t native_counter() {
  const CounterBlock& block = t_counter;
  if (!block.interp) return 0;
  // The steps native code has been charged so far: the counter moves while a
  // native loop polls it, as the interpreter's does.
  const uint64_t now = block.steps_at_entry + consumed_of(block.budget_given, block.cpu->budget);
  // Entered at step 1000 with a budget of 500 of which 380 is left, now is 1120.
  if (!block.interp->execution.counter) return now;
  // The callback is handed the interpreter, so its step count has to be current first. Both
  // callers set steps again from their own saved value afterwards.
  block.interp->execution.steps = now;
  return block.interp->execution.counter(*block.interp, 1);
}

// The native function carries on with 0 as the value read; call_native sees the fault once the
// function returns.
uint64_t native_mem_read_fault(void* ctx, uint64_t address, unsigned size) {
  static_cast<FaultSlot*>(ctx)->record(false, size, address);
  return 0;
}

void native_mem_write_fault(void* ctx, uint64_t address, uint64_t, unsigned size) {
  static_cast<FaultSlot*>(ctx)->record(true, size, address);
}

// Builds the value byte by byte, so one read may mix the run's own writes with guest memory. A
// byte found in neither reads as 0 and records a fault for the whole access: four bytes at 0xFFE
// in a memory of 0x1000 bytes give a fault with address 0xFFE and width 4.
uint64_t check_mem_read(void* ctx, uint64_t address, unsigned size) {
  auto& c = *static_cast<CheckContext*>(ctx);
  uint64_t value = 0;
  // The limit of 8 keeps the shift below 64 bits.
  for (unsigned k = 0; k < size && k < 8; ++k) {
    const uint64_t at = address + k;
    uint8_t byte = 0;
    if (auto written = c.writes.find(at); written != c.writes.end()) {
      byte = written->second;
    } else if (at < c.memory->size()) {
      byte = c.memory->data()[at];
    } else {
      c.fault.record(false, size, address);
    }
    value |= uint64_t{byte} << (8 * k);
  }
  return value;
}

void check_mem_write(void* ctx, uint64_t address, uint64_t value, unsigned size) {
  auto& c = *static_cast<CheckContext*>(ctx);
  // Low byte first: 0x1234 with size 2 at 0x100 stores 0x34 at 0x100 and 0x12 at 0x101. A second
  // write to an address replaces the first.
  for (unsigned k = 0; k < size && k < 8; ++k) c.writes[address + k] = static_cast<uint8_t>(value >> (8 * k));
}

NativeOutcome call_native(const NativeTable& table, NativeFunction first, lift::Interpreter& interp, uint64_t budget) {
  NativeCpu cpu;
  fill_cpu(cpu, interp, budget);
  FaultSlot fault;
  cpu.mem_read = native_mem_read_fault;
  cpu.mem_write = native_mem_write_fault;
  cpu.mem_ctx = &fault;
  cpu.mem_base = interp.machine.memory.data();
  cpu.mem_size = interp.machine.memory.size();
  // Read back from the block because fill_cpu may have capped the budget.
  const uint64_t given = static_cast<uint64_t>(cpu.budget);
  const uint64_t steps_at_entry = interp.execution.steps;
  // Kept for the BudgetExhausted outcome, as copy_registers overwrites the interpreter's pc.
  const uint64_t entry = interp.cpu.pc;

  int r;
  {
    CounterScope scope(interp, cpu, steps_at_entry, given);
    r = first(&cpu);
    const bool chaining = !table.functions.empty() && table.chain;
    // The fault test is needed because the callbacks simply return, so a function that faulted can
    // still answer 1. A pc without a table entry ends the loop too, and the caller goes on from
    // there.
    while (chaining && r == 1 && cpu.halted == 0 && cpu.svc == -1 && !fault.fault) {
      const auto next = table.functions.find(cpu.pc);
      if (next == table.functions.end()) break;
      r = next->second(&cpu);
    }
  }

  copy_registers(interp.cpu, cpu);
  interp.cpu.tpidr = cpu.tpidr;
  interp.cpu.fpcr = cpu.fpcr;
  interp.cpu.fpsr = cpu.fpsr;
  interp.execution.exclusive_valid = cpu.excl_valid != 0;
  interp.execution.exclusive_address = cpu.excl_addr;
  // Counts from the saved value, since native_counter may have moved execution.steps during the
  // call.
  interp.execution.steps = steps_at_entry + consumed_of(given, cpu.budget);

  // A fault outranks a halt, an SVC and a spent budget, because whatever followed it ran on a
  // made-up value.
  if (fault.fault) {
    fault.fault->pc = interp.cpu.pc;
    return {*fault.fault};
  }
  if (cpu.halted != 0) return {NativeOutcome::Halted{halt_text(cpu)}};
  if (r == 0 && cpu.svc >= 0) {
    // Native code leaves pc behind the four-byte SVC: 0x1004 becomes 0x1000, the address of the
    // SVC itself.
    interp.cpu.pc -= 4;
    return {lift::SupervisorCall{interp.cpu.pc, static_cast<uint16_t>(cpu.svc)}};
  }
  if (cpu.svc == -2) return {lift::BudgetExhausted{interp.cpu.pc, entry, budget}};
  return {NativeOutcome::Returned{}};
}

// Runs exactly one function, without chaining. The interpreter's state is saved first because
// native_counter updates its steps and hands it to the counter callback.
CheckedNativeRun call_native_checked(NativeFunction function, lift::Interpreter& interp, uint64_t budget) {
  const lift::CpuState saved_cpu = interp.cpu;
  const bool saved_valid = interp.execution.exclusive_valid;
  const uint64_t saved_address = interp.execution.exclusive_address;
  const uint64_t saved_steps = interp.execution.steps;

  NativeCpu cpu;
  fill_cpu(cpu, interp, budget);
  CheckContext context;
  context.memory = &interp.machine.memory;
  // mem_base and mem_size keep their zeros from fill_cpu, so the block holds no direct pointer
  // into guest memory.
  cpu.mem_read = check_mem_read;
  cpu.mem_write = check_mem_write;
  cpu.mem_ctx = &context;
  const uint64_t given = static_cast<uint64_t>(cpu.budget);

  int r;
  {
    CounterScope scope(interp, cpu, saved_steps, given);
    r = function(&cpu);
  }

  CheckedNativeRun run;
  if (context.fault.fault) {
    run.tag = NativeOutcome::kMemoryFault;
    run.fault = *context.fault.fault;
    run.fault.pc = cpu.pc;
  } else if (cpu.halted != 0) {
    run.tag = NativeOutcome::kHalted;
  } else if (r == 0 && cpu.svc >= 0) {
    run.tag = NativeOutcome::kSvc;
    // Has to happen before copy_registers, so that run.cpu.pc is the address of the SVC.
    cpu.pc -= 4;
  } else if (cpu.svc == -2) {
    run.tag = NativeOutcome::kOutOfBudget;
  }
  copy_registers(run.cpu, cpu);
  run.writes = std::move(context.writes);
  run.consumed = consumed_of(given, cpu.budget);

  // The comparison run changes neither the interpreter nor guest memory.
  interp.cpu = saved_cpu;
  interp.execution.exclusive_valid = saved_valid;
  interp.execution.exclusive_address = saved_address;
  interp.execution.steps = saved_steps;
  return run;
}

// The table's function pointers lead into the library, so the two travel together in NativeModule
// and the table must not outlive it.
Result<NativeModule> load_native_module(const std::filesystem::path& path, const std::string& module_name) {
  NativeModule module;
  module.library = QV_TRY(platform::SharedLibrary::open(path));
  // Has to match the row layout of the table that the library exports.
  struct Row {
    uint64_t address;
    NativeFunction fn;
  };
  const auto* rows = static_cast<const Row*>(module.library.symbol(module_name + "_blocks"));
  const auto* count = static_cast<const unsigned*>(module.library.symbol(module_name + "_block_count"));
  if (!rows || !count)
    return fail("{} does not hold the block table of module {} ({}_blocks and {}_block_count)", path.string(),
                module_name, module_name, module_name);
  for (unsigned i = 0; i < *count; ++i) {
    if (!rows[i].fn) return fail("{}: row {} of {}_blocks has no function", path.string(), i, module_name);
    // For a repeated address, emplace keeps the first row.
    module.table.functions.emplace(rows[i].address, rows[i].fn);
  }
  return module;
}

}  // namespace qv::boot
