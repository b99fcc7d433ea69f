#pragma once
// The scalar floating-point kinds (FmovGeneral to FpMulAdd) of Interpreter::step, under the
// guest's FPCR: rounding mode, flush-to-zero and default NaN.

#include "qv-lift/decoder.h"
#include "qv-lift/interpreter.h"

namespace qv::lift {

// Writes a vector register, a general register or nzcv. Never fails.
void execute_scalar_fp(Interpreter& interp, const Instruction& instruction);

}  // namespace qv::lift
