#pragma once
// The fixed machine state from which the verification program and the interpreter both run
// each lifted function, and the one-line register dump both sides print, so that the launcher
// compares two readings of the architecture line by line. Change both sides together.

#include <cstdint>
#include <string>

#include "qv-core/error.h"
#include "qv-lift/interpreter.h"

namespace qv::lift {

inline constexpr uint64_t kVerificationMemoryBytes = 0x200000;  // 2 MiB, zeroed
inline constexpr uint64_t kVerificationSp = 0x100000;

// x_i = 0x1000 + 0x20 i, v_i = {0x2000 + 0x10 i, 0x3000 + 0x10 i}, sp 0x100000, all else zero;
// the system counter reads 0, as in the verification program.
Result<Interpreter> verification_start_state();

// The verification program's line for the function at `entry` (without the newline):
// "fn=0x.. halted=.. pc=.. nzcv=.." then " x0=.." to " x30=..", " sp=..", " v0=hi:lo" to " v31=hi:lo".
std::string verification_line(uint64_t entry, const Interpreter& interp);

}  // namespace qv::lift
