#include "qv-lift/verification_state.h"

#include <iterator>

#include <fmt/format.h>

namespace qv::lift {

Result<Interpreter> verification_start_state() {
  Interpreter interp = QV_TRY(Interpreter::create(kVerificationMemoryBytes));
  for (unsigned i = 0; i < 31; ++i) interp.x[i] = 0x1000 + 0x20 * i;
  for (unsigned i = 0; i < 32; ++i) interp.v[i] = {0x2000 + 0x10 * i, 0x3000 + 0x10 * i};
  interp.sp = kVerificationSp;
  return interp;
}

std::string verification_line(uint64_t entry, const Interpreter& interp) {
  std::string out;
  auto it = std::back_inserter(out);
  fmt::format_to(it, "fn=0x{:x} halted={} pc={:x} nzcv={:x}", entry, interp.halted ? 1 : 0, interp.pc, interp.nzcv);
  for (unsigned i = 0; i < 31; ++i) fmt::format_to(it, " x{}={:x}", i, interp.x[i]);
  fmt::format_to(it, " sp={:x}", interp.sp);
  for (unsigned i = 0; i < 32; ++i) fmt::format_to(it, " v{}={:x}:{:x}", i, interp.v[i][1], interp.v[i][0]);
  return out;
}

}  // namespace qv::lift
