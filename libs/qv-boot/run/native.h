#pragma once
// Bridges between the interpreter and natively compiled guest functions (the
// lifted C built for the host): a native function takes the header's Cpu
// block and returns 1 to go on dispatching at cpu->pc or 0 after a trap.
//
// call_native runs native code on the interpreter's own registers and guest
// memory and follows native functions by address; call_native_checked runs one
// native function on a copy, reading guest memory overlaid by its own writes
// and capturing every write, so the caller can hold it against the interpreter.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <unordered_map>
#include <variant>

#include "qv-core/error.h"
#include "qv-lift/interpreter.h"
#include "qv-platform/shared_library.h"

namespace qv::boot {

// The header's Cpu record, field for field; its layout is checked against the
// emitter's offsets, which a test checks against the C compilers'.
struct NativeCpu {
  uint64_t x[31];
  uint64_t v[32][2];  // [0] the low eight bytes
  uint64_t sp;
  uint64_t pc;
  uint32_t nzcv;
  int32_t halted;
  char halt_reason[128];
  uint64_t tpidrro;
  uint64_t tpidr;
  uint64_t fpcr;
  uint64_t fpsr;
  uint64_t (*counter)();
  int32_t svc;  // -1 none, -2 out of budget, else the immediate
  uint64_t excl_addr;
  int32_t excl_valid;
  uint64_t (*mem_read)(void* ctx, uint64_t address, unsigned size);
  void (*mem_write)(void* ctx, uint64_t address, uint64_t value, unsigned size);
  void* mem_ctx;
  uint8_t* mem_base;
  uint64_t mem_size;
  int64_t budget;
};

using NativeFunction = int (*)(NativeCpu*);

// Natively compiled functions by guest address. Chaining follows them from
// address to address; without it every call runs exactly one.
struct NativeTable {
  std::unordered_map<uint64_t, NativeFunction> functions;
  bool chain = true;
};

// How a native call ended, in the interpreter's outcome types where they share one: an SVC
// (pc on it), a budget that ran out inside native code (`entry` the address called, `steps`
// the budget given), the call's first guest-memory fault (pc where the call ended).
struct NativeOutcome {
  struct Returned {};  // pc holds where to go on
  struct Halted {
    std::string text;
  };
  std::variant<Returned, lift::SupervisorCall, lift::BudgetExhausted, Halted, lift::MemoryFault> value;
  // The alternatives' indexes, which a CheckedNativeRun carries as its tag.
  static constexpr size_t kReturned = 0, kSvc = 1, kOutOfBudget = 2, kHalted = 3, kMemoryFault = 4;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  size_t tag() const { return value.index(); }
};

// One native function run on a copy of the registers, for comparison.
struct CheckedNativeRun {
  size_t tag = NativeOutcome::kReturned;
  lift::MemoryFault fault;  // with kMemoryFault
  lift::CpuState cpu;  // the native side's final x, v, sp, pc (the SVC's address with kSvc), nzcv
  std::map<uint64_t, uint8_t> writes;  // every byte written, by guest address
  uint64_t consumed = 0;  // budget used
};

inline constexpr uint64_t kNativeBudgetCap = (uint64_t{1} << 63) - 1;

NativeOutcome call_native(const NativeTable& table, NativeFunction first, lift::Interpreter& interp, uint64_t budget);
CheckedNativeRun call_native_checked(NativeFunction function, lift::Interpreter& interp, uint64_t budget);

// The Cpu's counter: the interpreter's counter callback when it has one, else
// its step count, both as they stand at this point of the native call.
uint64_t native_counter();
// Fault callbacks of plain calls: only the first fault of a call is kept.
uint64_t native_mem_read_fault(void* ctx, uint64_t address, unsigned size);
void native_mem_write_fault(void* ctx, uint64_t address, uint64_t value, unsigned size);
// Memory callbacks of comparison runs: reads see guest memory under the run's
// own writes; writes are only recorded.
uint64_t check_mem_read(void* ctx, uint64_t address, unsigned size);
void check_mem_write(void* ctx, uint64_t address, uint64_t value, unsigned size);

// A shared library built from lifted shards and the table of its entry points:
// every address of the module's block table `{name}_blocks` (function entries
// and the points calls return to), so chaining goes on after a return.
struct NativeModule {
  platform::SharedLibrary library;
  NativeTable table;
};
Result<NativeModule> load_native_module(const std::filesystem::path& path, const std::string& module_name);

}  // namespace qv::boot
