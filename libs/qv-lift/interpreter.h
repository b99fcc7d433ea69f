#pragma once
// One guest AArch64 machine: the CPU state, the execution bookkeeping, the
// guest machine (memory, arena, journal), the host hooks the runtime serves
// calls through, and an opaque pointer to the runtime's own host state.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qv-core/error.h"
#include "qv-lift/decoder.h"
#include "qv-lift/extension_slots.h"
#include "qv-lift/guest_memory.h"
#include "qv-lift/host_functions.h"
#include "qv-lift/page_arena.h"

namespace qv::lift {

// A 128-bit vector register: [0] the low eight bytes, [1] the high eight.
using VReg = std::array<uint64_t, 2>;

// One executed instruction, registers as they were after it.
struct TraceEntry {
  std::array<VReg, 32> v{};
  uint64_t pc = 0;
  std::array<uint64_t, 31> x{};
  uint64_t sp = 0;
  uint32_t nzcv = 0;
};

// The previous value of one journalled byte.
struct JournalEntry {
  uint64_t address;
  uint8_t previous;
};

class Interpreter;
class DecodedText;
struct FunctionView;

// ---- Run outcomes: how a step or a runner ended. None is an error of the host. ----------------

// Control left the stretch of code a runner was given (a step's stretch is its one instruction):
// `from` is the last instruction executed (the start address when nothing ran), `pc` where it arrived.
struct LeftText {
  uint64_t from = 0;
  uint64_t pc = 0;
  bool operator==(const LeftText&) const = default;
};
// An SVC at `pc`; pc stays on it until the call is served.
struct SupervisorCall {
  uint64_t pc = 0;
  uint16_t imm = 0;
  bool operator==(const SupervisorCall&) const = default;
};
// `steps` instructions ran from `entry` without leaving; `pc` is the next one.
struct BudgetExhausted {
  uint64_t pc = 0;
  uint64_t entry = 0;
  uint64_t steps = 0;
  bool operator==(const BudgetExhausted&) const = default;
};
// An instruction the interpreter does not execute; `word` as decoded.
struct Unsupported {
  uint64_t pc = 0;
  uint32_t word = 0;
  bool operator==(const Unsupported&) const = default;
};
// The first access of the instruction at `pc` that lies outside guest memory.
struct MemoryFault {
  uint64_t pc = 0;
  uint64_t address = 0;
  uint8_t width = 0;  // bytes
  bool write = false;
  bool operator==(const MemoryFault&) const = default;
};
// MRS or MSR of a system register that is not modelled; `number` is o0:op1:CRn:CRm:op2.
struct UnmodelledRegister {
  uint64_t pc = 0;
  uint16_t number = 0;
  bool write = false;
  bool operator==(const UnmodelledRegister&) const = default;
};
using RunOutcome = std::variant<LeftText, SupervisorCall, BudgetExhausted, Unsupported, MemoryFault, UnmodelledRegister>;

// The outcome in the interpreter's words: "svc 0x70", "unsupported instruction 0x00000000",
// "step budget 5 exhausted in function 0x1000", "guest read of 8 byte(s) at 0x1000 is outside
// guest memory", "mrs from system register 0x4000 is not modelled"; a LeftText as "left for 0x{}".
std::string describe(const RunOutcome& outcome);

// Where run_text goes on when control leaves its text, so that the run driver's next dispatches
// (a host call, a call or return into another block set) are served without the run ending.
// `next` is called with the machine settled (pc at the target, steps counted) and the LeftText
// the run would end with; it answers the text to run next from its entry, with `budget` set to
// that run's budget, or nullptr to end the run with that LeftText.
struct TextChain {
  const DecodedText* (*next)(void* context, const LeftText& left, uint64_t& budget) = nullptr;
  void* context = nullptr;
};

// The guest's system counter; selector 0 physical, 1 virtual.
using CounterCallback = std::function<uint64_t(Interpreter&, unsigned selector)>;

// Guest CPU state: what an instruction reads and writes besides memory.
// Register 31 is never stored: it is XZR or sp by operand.
struct CpuState {
  std::array<uint64_t, 31> x{};
  std::array<VReg, 32> v{};
  uint64_t sp = 0;
  uint64_t pc = 0;    // the instruction about to execute
  uint32_t nzcv = 0;  // bit 3 N, bit 2 Z, bit 1 C, bit 0 V
  uint64_t tpidr = 0;    // thread pointer, writable by the guest
  uint64_t tpidrro = 0;  // read-only thread pointer, set by the run driver
  uint64_t fpcr = 0;
  uint64_t fpsr = 0;

  // Read of X register `n` where 31 is the zero register.
  uint64_t xzr(unsigned n) const { return n >= 31 ? 0 : x[n]; }
  // Write to X register `n` where 31 drops the value.
  void set_xzr(unsigned n, uint64_t value) {
    if (n < 31) x[n] = value;
  }
  // Read and write of X register `n` where 31 is sp.
  uint64_t xsp(unsigned n) const { return n >= 31 ? sp : x[n]; }
  void set_xsp(unsigned n, uint64_t value) { (n >= 31 ? sp : x[n]) = value; }
};

// What the step and the run driver keep about the execution itself.
struct ExecutionState {
  // Exclusive monitor: set by exclusive loads, consumed by exclusive stores.
  bool exclusive_valid = false;
  uint64_t exclusive_address = 0;
  bool halted = false;  // never set by an instruction
  std::string halt_reason;
  uint64_t steps = 0;     // counted at the start of every step
  CounterCallback counter;  // absent until the run driver installs one
  std::optional<std::vector<TraceEntry>> trace;  // absent: trace off
  uint64_t trace_limit = 0;                      // most entries recorded
};

// The guest machine: flat memory, the arena handlers allocate from, and the
// journal of overwritten bytes while a run may have to be undone.
struct GuestMachine {
  GuestMemory memory;
  PageArena arena;
  // What the memory queries report beside the arena; the run driver sets the two sizes.
  uint64_t program_bytes = 0;  // the loaded modules
  uint64_t stack_bytes = 0;    // the main thread's stack
  uint64_t heap_size = 0;      // as last recorded by SetMemoryHeapSize
  std::optional<std::vector<JournalEntry>> journal;  // absent: journal off
};

// What the runtime reaches through the interpreter's handle: the run-time host
// functions handed to the guest and the handler families' typed state.
struct HostHooks {
  HostFunctionTable host_functions;
  std::shared_ptr<ExtensionSlots> extensions = std::make_shared<ExtensionSlots>();
};

// One guest AArch64 machine. The step works on `cpu`, `execution` and
// `machine`; the handler families on `machine`, `hooks` and the runtime's
// state behind `host_context`.
class Interpreter {
 public:
  static constexpr uint64_t kDefaultMemoryBytes = 0x200000;  // 2 MiB

  // A machine with every register zero and `memory_bytes` of zeroed memory.
  static Result<Interpreter> create(uint64_t memory_bytes = kDefaultMemoryBytes);

  Interpreter(Interpreter&&) = default;
  Interpreter& operator=(Interpreter&&) = default;

  CpuState cpu;
  ExecutionState execution;
  GuestMachine machine;
  HostHooks hooks;
  void* host_context = nullptr;  // the runtime's host state, set by the runtime; never read here

  // Undoes every journalled write, newest first, and switches the journal off.
  void rollback_writes();

  // Appends the registers as they are now, while the trace is on and not full.
  void record_trace(uint64_t executed_pc);

  // Executes the instruction at pc: the step count goes up first, then the instruction runs
  // and pc moves to the next one (LeftText{pc, next}). On any other outcome pc stays on it.
  RunOutcome step(const Instruction& instruction);
  // Steps from the text's entry until control leaves the text, a step ends otherwise or
  // `max_steps` instructions have run. With a `chain`, leaving the text asks it where to go on;
  // the outcome is then that of the last text run. The trace on runs unchained.
  RunOutcome run_text(const DecodedText& text, uint64_t max_steps, const TextChain* chain = nullptr);
  // The same over one function's instructions, from its entry; a call (BL, BLR) leaves the
  // function wherever it goes, as in the function's lifted C.
  RunOutcome run_function(const FunctionView& function, uint64_t max_steps);

 private:
  Interpreter() = default;
};

// The Arm condition test of `cond` (0 EQ to 15 NV, 14 and 15 always true) on N Z C V bits 3..0.
inline bool condition_holds(uint32_t nzcv, Cond cond) {
  // Bit `nzcv` of row `cond` says whether the condition holds for those flags.
  static constexpr uint16_t kHolds[16] = {0xf0f0, 0x0f0f, 0xcccc, 0x3333, 0xff00, 0x00ff, 0xaaaa, 0x5555,
                                          0x0c0c, 0xf3f3, 0xaa55, 0x55aa, 0x0a05, 0xf5fa, 0xffff, 0xffff};
  return (kHolds[static_cast<unsigned>(cond) & 15] >> (nzcv & 15)) & 1;
}

// NZCV of result = a + b and of result = a - b, on 64 bits or on the low 32.
void flags_add(Interpreter& interp, uint64_t a, uint64_t b, uint64_t result, bool is64);
void flags_sub(Interpreter& interp, uint64_t a, uint64_t b, uint64_t result, bool is64);

// MRS: the value of system register `number` (o0:op1:CRn:CRm:op2); nothing when it is not modelled.
std::optional<uint64_t> read_sysreg(Interpreter& interp, uint16_t number);

namespace detail {
void journal_bytes(GuestMachine& machine, uint64_t address, unsigned width);
}

// Writes the low `width` (0 to 8) bytes of `value` little-endian, journalling
// the old bytes first when the journal is on. A failed write changes nothing.
inline Result<void> write_guest(Interpreter& interp, uint64_t address, uint64_t value, unsigned width) {
  if (width > 8) [[unlikely]]
    return detail::unsupported_width(width);
  GuestMachine& machine = interp.machine;
  if (!machine.memory.fits(address, width)) [[unlikely]]
    return detail::outside_memory("write", width, address);
  if (machine.journal && width != 0) [[unlikely]]
    detail::journal_bytes(machine, address, width);
  std::memcpy(machine.memory.data() + address, &value, width);
  return {};
}

}  // namespace qv::lift
