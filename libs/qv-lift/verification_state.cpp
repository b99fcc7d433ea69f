#include "qv-lift/verification_state.h"

#include <iterator>

#include <fmt/format.h>

namespace qv::lift {

Result<Interpreter> verification_start_state() {
  Interpreter interp = QV_TRY(Interpreter::create(kVerificationMemoryBytes));
  for (unsigned i = 0; i < 31; ++i) interp.cpu.x[i] = 0x1000 + 0x20 * i;
  for (unsigned i = 0; i < 32; ++i) interp.cpu.v[i] = {0x2000 + 0x10 * i, 0x3000 + 0x10 * i};
  interp.cpu.sp = kVerificationSp;
  // The verification program runs with no counter, where CNTPCT and CNTVCT read 0; the step
  // count would differ from it in every function that reads the counter.
  interp.execution.counter = [](Interpreter&, unsigned) { return uint64_t{0}; };
  return interp;
}

std::string verification_line(uint64_t entry, const Interpreter& interp) {
  std::string out;
  auto it = std::back_inserter(out);
  const CpuState& cpu = interp.cpu;
  fmt::format_to(it, "fn=0x{:x} halted={} pc={:x} nzcv={:x}", entry, interp.execution.halted ? 1 : 0, cpu.pc, cpu.nzcv);
  for (unsigned i = 0; i < 31; ++i) fmt::format_to(it, " x{}={:x}", i, cpu.x[i]);
  fmt::format_to(it, " sp={:x}", cpu.sp);
  for (unsigned i = 0; i < 32; ++i) fmt::format_to(it, " v{}={:x}:{:x}", i, cpu.v[i][1], cpu.v[i][0]);
  return out;
}

}  // namespace qv::lift
