// Scalar floating point. The arithmetic is the AdvSIMD executor's lane rules (simd_fp), which
// follow Arm's FPAdd, FPMulAdd, FPMax and friends and round once in FPCR's mode on the host's
// unit; this file maps each scalar kind onto them and adds the conversions to and from
// general registers, which have no lane form of the same shape.
#include <bit>
#include <cmath>
#include <limits>

#include "qv-lift/fp_env.h"
#include "qv-lift/scalar_fp.h"
#include "qv-lift/simd.h"

namespace qv::lift {
namespace {

constexpr uint64_t kSign64 = 0x8000000000000000ull;
constexpr uint32_t kSign32 = 0x80000000u;

unsigned width_of(bool dbl) { return dbl ? 8 : 4; }
uint64_t sign_of(bool dbl) { return dbl ? kSign64 : kSign32; }
uint64_t low_bits(const VReg& v, bool dbl) { return dbl ? v[0] : static_cast<uint32_t>(v[0]); }
// A scalar result: the low bytes written, the rest of the register cleared.
void put(Interpreter& m, unsigned rd, uint64_t bits) { m.cpu.v[rd & 31] = {bits, 0}; }

uint64_t flush(uint64_t bits, bool dbl, FpEnv env) {
  if (!env.flush) return bits;
  const uint64_t exponent = dbl ? 0x7ff0000000000000ull : 0x7f800000u;
  return (bits & exponent) == 0 ? bits & sign_of(dbl) : bits;
}
// The operand as an exact double, after the input flush.
double widened(uint64_t bits, bool dbl, FpEnv env) {
  bits = flush(bits, dbl, env);
  return dbl ? std::bit_cast<double>(bits) : static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(bits)));
}

// FpBinary op numbers 0 to 8 on the lane rules; FNMUL is FMUL's result negated (FPNeg of any
// result, NaNs included).
constexpr ThreeOp kBinary[9] = {ThreeOp::FMul, ThreeOp::FDiv, ThreeOp::FAdd,  ThreeOp::FSub, ThreeOp::FMax,
                                ThreeOp::FMin, ThreeOp::FMaxNm, ThreeOp::FMinNm, ThreeOp::FMul};

// FpUnary op numbers 2 to 9 (FNEG, FABS and FCVT apart).
constexpr TwoOp kUnary[10] = {TwoOp::FNeg,   TwoOp::FAbs,   TwoOp::FSqrt,  TwoOp::FRintN, TwoOp::FRintP,
                              TwoOp::FRintM, TwoOp::FRintZ, TwoOp::FRintA, TwoOp::FRintX, TwoOp::FRintI};

// A double rounded to an integral value by the record's rounding field (0 nearest even,
// 1 nearest away, 2 up, 3 down, 4 toward zero), then saturated to the integer type. NaN gives 0.
uint64_t to_integer(double x, unsigned rounding, bool is_signed, bool is64) {
  if (std::isnan(x)) return 0;
  static constexpr TwoOp kRint[5] = {TwoOp::FRintN, TwoOp::FRintA, TwoOp::FRintP, TwoOp::FRintM, TwoOp::FRintZ};
  const double r = std::bit_cast<double>(simd_fp::two(kRint[rounding % 5], 8,
                                                      std::bit_cast<uint64_t>(x), FpEnv{}));
  if (is_signed) {
    const double top = is64 ? 9223372036854775808.0 : 2147483648.0;
    const int64_t max = is64 ? INT64_MAX : INT32_MAX, min = is64 ? INT64_MIN : INT32_MIN;
    const int64_t v = r >= top ? max : r < -top ? min : static_cast<int64_t>(r);
    return is64 ? static_cast<uint64_t>(v) : static_cast<uint32_t>(v);
  }
  const double top = is64 ? 18446744073709551616.0 : 4294967296.0;
  if (r >= top) return is64 ? ~uint64_t{0} : 0xffffffffu;
  if (!(r > 0)) return 0;
  return static_cast<uint64_t>(r);
}

// SCVTF and UCVTF in FPCR's rounding mode (the host's conversion under HostFpScope), divided
// by 2^fbits afterwards: scaling by a power of two commutes with the one rounding, because
// an integer over at most 2^64 stays far from the subnormal range.
uint64_t from_integer(uint64_t raw, bool src64, bool is_unsigned, bool dbl, unsigned fbits, FpEnv env) {
  HostFpScope scope(env);
  const uint64_t v = src64 ? raw : static_cast<uint32_t>(raw);
  if (dbl) {
    volatile double d;
    if (is_unsigned) d = static_cast<double>(v);
    else d = src64 ? static_cast<double>(static_cast<int64_t>(v)) : static_cast<double>(static_cast<int32_t>(v));
    return std::bit_cast<uint64_t>(d * std::ldexp(1.0, -static_cast<int>(fbits)));
  }
  volatile float f;
  if (is_unsigned) f = static_cast<float>(v);
  else f = src64 ? static_cast<float>(static_cast<int64_t>(v)) : static_cast<float>(static_cast<int32_t>(v));
  return std::bit_cast<uint32_t>(f * std::ldexp(1.0f, -static_cast<int>(fbits)));
}

uint32_t compare(uint64_t a, uint64_t b, bool dbl, FpEnv env) {
  const double x = widened(a, dbl, env), y = widened(b, dbl, env);
  if (std::isnan(x) || std::isnan(y)) return 0b0011;
  if (x == y) return 0b0110;
  return x < y ? 0b1000 : 0b0010;
}

uint64_t fmov_immediate(unsigned imm8, bool dbl) {
  const uint64_t sign = (imm8 >> 7) & 1, b6 = (imm8 >> 6) & 1, e54 = (imm8 >> 4) & 3, frac = imm8 & 15;
  if (dbl) return (sign << 63) | (((b6 ^ 1) << 10 | (b6 ? 0x3FCu : 0u) | e54) << 52) | (frac << 48);
  return (sign << 31) | (((b6 ^ 1) << 7 | (b6 ? 0x7Cu : 0u) | e54) << 23) | (frac << 19);
}

}  // namespace

void execute_scalar_fp(Interpreter& m, const Instruction& i) {
  const FpEnv env = FpEnv::from_fpcr(m.cpu.fpcr);
  const bool dbl = i.double_;
  const unsigned esize = width_of(dbl);
  const uint64_t n = low_bits(m.cpu.v[i.rn & 31], dbl);
  switch (i.kind) {
    case Kind::FmovGeneral:
      if (i.to_fp) put(m, i.fp, i.sf ? m.cpu.xzr(i.gp) : static_cast<uint32_t>(m.cpu.xzr(i.gp)));
      else m.cpu.set_xzr(i.gp, low_bits(m.cpu.v[i.fp & 31], i.sf));
      return;
    case Kind::FmovReg: put(m, i.rd, n); return;
    case Kind::FpUnary: {
      if (i.op == 10) {
        HostFpScope scope(env);  // the narrowing rounds in FPCR's mode
        if (dbl) put(m, i.rd, simd_fp::narrow_to_single(n, env));
        else put(m, i.rd, simd_fp::widen_to_double(static_cast<uint32_t>(n), env));
        return;
      }
      if (i.op >= 10) return;
      HostFpScope scope(env);
      put(m, i.rd, simd_fp::two(kUnary[i.op], esize, n, env) & (dbl ? ~uint64_t{0} : 0xffffffffu));
      return;
    }
    case Kind::FpBinary: {
      if (i.op > 8) return;
      HostFpScope scope(env);
      uint64_t r = simd_fp::three(kBinary[i.op], esize, n, low_bits(m.cpu.v[i.rm & 31], dbl), 0, env);
      if (i.op == 8) r ^= sign_of(dbl);
      put(m, i.rd, r);
      return;
    }
    case Kind::Fcmp: m.cpu.nzcv = compare(n, low_bits(m.cpu.v[i.rm & 31], dbl), dbl, env); return;
    case Kind::FcmpZero: m.cpu.nzcv = compare(n, 0, dbl, env); return;
    case Kind::Fccmp:
      if (condition_holds(m.cpu.nzcv, i.cond)) m.cpu.nzcv = compare(n, low_bits(m.cpu.v[i.rm & 31], dbl), dbl, env);
      else m.cpu.nzcv = i.nzcv & 15;
      return;
    case Kind::Fcsel: put(m, i.rd, condition_holds(m.cpu.nzcv, i.cond) ? n : low_bits(m.cpu.v[i.rm & 31], dbl)); return;
    case Kind::FcvtToInt:
      m.cpu.set_xzr(i.rd, to_integer(widened(n, dbl, env), i.rounding, !i.unsigned_, i.sf));
      return;
    case Kind::FcvtToIntSimd: put(m, i.rd, to_integer(widened(n, dbl, env), i.rounding, true, dbl)); return;
    case Kind::FpToFixed:
      // Scaling up by a power of two is exact; an overflow to infinity saturates all the same.
      m.cpu.set_xzr(i.rd, to_integer(std::ldexp(widened(n, dbl, env), i.fbits), 4, !i.unsigned_, i.sf));
      return;
    case Kind::IntToFp: put(m, i.rd, from_integer(m.cpu.xzr(i.rn), i.sf, i.unsigned_, dbl, 0, env)); return;
    case Kind::FixedToFp: put(m, i.rd, from_integer(m.cpu.xzr(i.rn), i.sf, i.unsigned_, dbl, i.fbits, env)); return;
    case Kind::FmovImm: put(m, i.rd, fmov_immediate(i.imm8, dbl)); return;
    case Kind::FpMulAdd: {
      // FMADD ra + rn*rm, FMSUB ra - rn*rm, FNMADD -ra - rn*rm, FNMSUB -ra + rn*rm: the Arm
      // forms negate the operands (NaNs too) before the one fused operation.
      const uint64_t s = sign_of(dbl);
      const uint64_t product_sign = i.sub != i.negate ? s : 0, addend_sign = i.negate ? s : 0;
      HostFpScope scope(env);
      put(m, i.rd,
          simd_fp::three(ThreeOp::FMla, esize, n ^ product_sign, low_bits(m.cpu.v[i.rm & 31], dbl),
                         low_bits(m.cpu.v[i.ra & 31], dbl) ^ addend_sign, env));
      return;
    }
    default: return;
  }
}

}  // namespace qv::lift
