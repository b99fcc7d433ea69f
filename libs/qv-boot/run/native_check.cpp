// Comparison runs: a native function and the interpreter start from the same
// registers over the same code; their registers and the bytes the native side
// wrote must agree. On a difference, a search with growing budgets finds after
// how many instructions the two first part.

#include <fmt/format.h>

#include "qv-boot/run/trace.h"

namespace qv::boot::detail {

namespace {

constexpr size_t kMaxDifferenceLines = 12;
constexpr uint64_t kSearchAttempts = 0x10000;

// The registers a comparison starts from and compares.
struct StartState {
  lift::CpuState cpu;
  bool exclusive_valid = false;
  uint64_t exclusive_address = 0;
  uint64_t steps = 0;
};

StartState keep(const lift::Interpreter& interp) {
  return {interp.cpu, interp.execution.exclusive_valid, interp.execution.exclusive_address, interp.execution.steps};
}

void restore(lift::Interpreter& interp, const StartState& s) {
  interp.cpu = s.cpu;
  interp.execution.exclusive_valid = s.exclusive_valid;
  interp.execution.exclusive_address = s.exclusive_address;
  interp.execution.steps = s.steps;
}

// Register lines, then a line per native write whose byte guest memory does not hold.
std::vector<std::string> difference_lines(const CheckedNativeRun& native, const lift::Interpreter& interp) {
  std::vector<std::string> lines = diff_cpu_states(native.cpu, interp.cpu);
  const auto& memory = interp.machine.memory;
  for (const auto& [address, byte] : native.writes) {
    if (lines.size() >= kMaxDifferenceLines) break;
    const uint8_t held = address < memory.size() ? memory.data()[address] : 0;
    if (held != byte || address >= memory.size())
      lines.push_back(fmt::format("memory {:#x}: native {:02x} interpreter {:02x}", address, byte, held));
  }
  return lines;
}

// Runs the interpreter from `start` with the journal on over `text` for `budget` steps,
// and gives the lines against `native`, leaving memory and registers as they were.
std::vector<std::string> interpreter_lines(lift::Interpreter& interp, const StartState& start,
                                           const lift::DecodedText& text, uint64_t budget,
                                           const CheckedNativeRun& native) {
  interp.machine.journal.emplace();
  (void)interp.run_text(text, budget);
  auto lines = difference_lines(native, interp);
  interp.rollback_writes();
  restore(interp, start);
  return lines;
}

// " First difference after {} instructions, in the block at 0x{}: {}", or nothing.
std::string first_difference(lift::Interpreter& interp, NativeFunction function, const StartState& start,
                             const lift::DecodedText& text) {
  uint64_t block = start.cpu.pc;
  for (uint64_t k = 1; k < kSearchAttempts;) {
    restore(interp, start);
    CheckedNativeRun attempt = call_native_checked(function, interp, k);
    const uint64_t s = attempt.consumed;
    if (s == 0) {
      ++k;
      continue;
    }
    const auto lines = interpreter_lines(interp, start, text, s, attempt);
    if (!lines.empty())
      return fmt::format(" First difference after {} instructions, in the block at {:#x}: {}", s, block,
                         fmt::join(lines, "; "));
    if (attempt.tag != NativeOutcome::kOutOfBudget) return {};  // not out of budget: nothing further to see
    k = s + 1;
    block = attempt.cpu.pc;
  }
  restore(interp, start);
  return {};
}

}  // namespace

std::vector<std::string> diff_cpu_states(const lift::CpuState& native, const lift::CpuState& interp) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < native.x.size(); ++i)
    if (native.x[i] != interp.x[i])
      lines.push_back(fmt::format("x{} native {:#x} interpreter {:#x}", i, native.x[i], interp.x[i]));
  for (size_t i = 0; i < native.v.size(); ++i)
    if (native.v[i] != interp.v[i])
      lines.push_back(fmt::format("v{} native {:x}:{:x} interpreter {:x}:{:x}", i, native.v[i][1], native.v[i][0],
                                  interp.v[i][1], interp.v[i][0]));
  if (native.sp != interp.sp) lines.push_back(fmt::format("sp native {:#x} interpreter {:#x}", native.sp, interp.sp));
  if (native.pc != interp.pc) lines.push_back(fmt::format("pc native {:#x} interpreter {:#x}", native.pc, interp.pc));
  if (native.nzcv != interp.nzcv) lines.push_back(fmt::format("nzcv native {} interpreter {}", native.nzcv, interp.nzcv));
  return lines;
}

ComparisonResult compare_native(lift::Interpreter& interp, NativeFunction function, const lift::DecodedText& text,
                                uint64_t budget, uint64_t& comparisons) {
  const StartState start = keep(interp);
  const CheckedNativeRun native = call_native_checked(function, interp, budget);

  interp.machine.journal.emplace();
  ComparisonResult result{interp.run_text(text, budget), std::nullopt};
  const bool interpreter_ok =
      std::holds_alternative<lift::LeftText>(result.outcome) || std::holds_alternative<lift::SupervisorCall>(result.outcome);
  const bool native_comparable = native.tag != NativeOutcome::kOutOfBudget && native.tag != NativeOutcome::kHalted;
  if (!native_comparable || !interpreter_ok || interp.cpu.pc != native.cpu.pc) {
    interp.machine.journal.reset();
    return result;
  }
  ++comparisons;
  const auto lines = difference_lines(native, interp);
  if (lines.empty()) {
    interp.machine.journal.reset();
    return result;
  }
  interp.rollback_writes();
  const std::string search = first_difference(interp, function, start, text);
  restore(interp, start);
  result.stop = stops::Fault{
      .pc = start.cpu.pc,
      .message = fmt::format("native code differs from the interpreter in the function entered at {:#x} (comparison {}): {}.{}",
                             start.cpu.pc, comparisons, fmt::join(lines, "; "), search)};
  return result;
}

}  // namespace qv::boot::detail
