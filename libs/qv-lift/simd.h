#pragma once
// The AdvSIMD and floating-point executor: carries out one SimdOp record on
// the interpreter's registers, as the Arm architecture defines it, under the
// rounding mode, flush-to-zero and default-NaN settings of FPCR.

#include <cstddef>
#include <cstdint>

#include "qv-lift/fp_env.h"
#include "qv-lift/interpreter.h"
#include "qv-lift/simd_decode.h"

namespace qv::lift {

// Executes one record: writes one V register (or one X register for ToGp).
// Never fails; touches neither memory, pc, sp, NZCV nor FPSR.
void simd_execute(Interpreter& interp, const SimdOp& op);
// The same for one alternative already picked out (the interpreter's pre-decoded loop): defined
// for simd::Three, Two, Shift and Elem.
template <typename Alternative>
void simd_execute_one(Interpreter& interp, const Alternative& op);
// A vector Three of an operation simd_fp::has_three_vector names, esize 4 or 8, under FPCR.
void simd_execute_fp_three(Interpreter& interp, ThreeOp op, unsigned esize, bool q, unsigned rd, unsigned rn,
                           unsigned rm);

// Lane rule of the Three operations on one lane of `esize` bytes: a from rn,
// b from rm, d the old rd lane. The floating-point operations are passed to simd_fp_lane_op.
uint64_t simd_int_lane_op(ThreeOp op, unsigned esize, uint64_t a, uint64_t b, uint64_t d, FpEnv env = {});
// Floating-point Three rule on a single (esize 4) or double (8) lane.
uint64_t simd_fp_lane_op(ThreeOp op, unsigned esize, uint64_t a, uint64_t b, uint64_t d, FpEnv env = {});

using LaneCombine = uint64_t (*)(uint64_t a, uint64_t b, unsigned esize, FpEnv env);
// Balanced-tree reduction of the floating-point across-lane forms, the
// lower half always the first operand.
uint64_t simd_reduce_halves(const uint64_t* lanes, size_t count, LaneCombine combine, unsigned esize, FpEnv env);

namespace simd_fp {
// Each assumes a HostFpScope for `env` is active.
uint64_t three(ThreeOp op, unsigned esize, uint64_t a, uint64_t b, uint64_t d, FpEnv env);
// The vector form (not pairwise) of `op` on `lanes` lanes of `esize` (4 or 8) bytes as three()
// computes each, the lanes above them zero; d is read before it is written. False, and d
// untouched, for an operation has_three_vector does not name.
bool three_vector(ThreeOp op, unsigned esize, unsigned lanes, const VReg& n, const VReg& m, VReg& d, FpEnv env);
bool has_three_vector(ThreeOp op);
uint64_t two(TwoOp op, unsigned esize, uint64_t x, FpEnv env);
uint64_t fixed_point(ShiftOp op, unsigned esize, uint64_t x, unsigned fbits, FpEnv env);
uint32_t narrow_to_single(uint64_t x, FpEnv env);  // FCVTN lane
uint64_t widen_to_double(uint32_t x, FpEnv env);   // FCVTL lane
}  // namespace simd_fp

}  // namespace qv::lift
