// Floating-point lane rules of the AdvSIMD executor. NaN selection, flushing
// of inputs and the special cases are done on bits; finite arithmetic runs on
// the host's unit, which the caller has put into FPCR's rounding and FZ state.
#include <bit>
#include <cmath>
#include <cstring>

#include "qv-lift/simd.h"
#include "qv-lift/simd_internal.h"
#include "qv-platform/system.h"

namespace qv::lift::simd_fp {
namespace {

// How far `op` lies past `first` of its run of operations (FRINTN to FRINTI, FCVTNS to FCVTAS ...).
unsigned distance(TwoOp op, TwoOp first) { return static_cast<unsigned>(op) - static_cast<unsigned>(first); }

#if defined(__MINGW32__) && !defined(__FMA__)
// mingw-w64's fma and fmaf do not always round once (results an ulp off are
// common); the FMA3 instruction does, in the MXCSR mode.
__attribute__((target("fma"))) double fma_instruction(double a, double b, double c) { return __builtin_fma(a, b, c); }
__attribute__((target("fma"))) float fma_instruction(float a, float b, float c) { return __builtin_fmaf(a, b, c); }
#endif

// a * b + c rounded once, in the host's current mode.
template <typename T>
T fused(T a, T b, T c) {
#if defined(__MINGW32__) && !defined(__FMA__)
  static const bool have_fma3 = platform::cpu_features().fma3;
  if (have_fma3) return fma_instruction(a, b, c);
#endif
  return std::fma(a, b, c);
}

template <typename T>
struct Fp;

template <>
struct Fp<float> {
  using U = uint32_t;
  static constexpr U kSign = 0x80000000u, kExp = 0x7f800000u, kQuiet = 0x00400000u, kFrac = 0x007fffffu;
  static constexpr U kDefaultNan = 0x7fc00000u, kMaxNormal = 0x7f7fffffu;
  static constexpr int kFracBits = 23, kExpBits = 8;
};

template <>
struct Fp<double> {
  using U = uint64_t;
  static constexpr U kSign = 0x8000000000000000u, kExp = 0x7ff0000000000000u, kQuiet = 0x0008000000000000u,
                     kFrac = 0x000fffffffffffffu;
  static constexpr U kDefaultNan = 0x7ff8000000000000u, kMaxNormal = 0x7fefffffffffffffu;
  static constexpr int kFracBits = 52, kExpBits = 11;
};

template <typename T>
struct Ops {
  using F = Fp<T>;
  using U = typename F::U;

  static T val(U u) { return std::bit_cast<T>(u); }
  static U bits(T t) { return std::bit_cast<U>(t); }
  static bool nan(U u) { return (u & ~F::kSign) > F::kExp; }
  static bool snan(U u) { return nan(u) && !(u & F::kQuiet); }
  static bool qnan(U u) { return nan(u) && (u & F::kQuiet); }
  static bool inf(U u) { return (u & ~F::kSign) == F::kExp; }
  static bool zero(U u) { return (u & ~F::kSign) == 0; }
  static U sign(U u) { return u & F::kSign; }
  static U infinity(U s) { return s | F::kExp; }
  static U constant(T t) { return bits(t); }

  static U flush(U u, FpEnv env) { return env.flush && (u & F::kExp) == 0 ? u & F::kSign : u; }
  // A NaN operand as the result: quieted, or the default NaN under DN.
  static U nan_out(U u, FpEnv env) { return env.default_nan ? F::kDefaultNan : (u | F::kQuiet); }
  // A NaN made by the computation itself is always the default NaN.
  static U computed(T r) {
    U u = bits(r);
    return nan(u) ? F::kDefaultNan : u;
  }
  static bool nans(U a, U b, FpEnv env, U& out) {
    if (snan(a)) out = nan_out(a, env);
    else if (snan(b)) out = nan_out(b, env);
    else if (qnan(a)) out = nan_out(a, env);
    else if (qnan(b)) out = nan_out(b, env);
    else return false;
    return true;
  }
  static U all_ones(bool t) { return t ? ~U{0} : U{0}; }

  static U max(U a, U b, FpEnv env) {
    a = flush(a, env), b = flush(b, env);
    U n;
    if (nans(a, b, env, n)) return n;
    T x = val(a), y = val(b);
    if (x == y) return zero(a) ? (a & b & F::kSign) : a;
    return x > y ? a : b;
  }
  static U min(U a, U b, FpEnv env) {
    a = flush(a, env), b = flush(b, env);
    U n;
    if (nans(a, b, env, n)) return n;
    T x = val(a), y = val(b);
    if (x == y) return zero(a) ? ((a | b) & F::kSign) : a;
    return x < y ? a : b;
  }
  // A lone quiet NaN loses against any number.
  static U max_num(U a, U b, FpEnv env) {
    if (qnan(a) && !qnan(b)) a = F::kSign | F::kExp;
    else if (!qnan(a) && qnan(b)) b = F::kSign | F::kExp;
    return max(a, b, env);
  }
  static U min_num(U a, U b, FpEnv env) {
    if (qnan(a) && !qnan(b)) a = F::kExp;
    else if (!qnan(a) && qnan(b)) b = F::kExp;
    return min(a, b, env);
  }

  // a * b + d with one rounding.
  static U mul_add(U a, U b, U d, FpEnv env) {
    a = flush(a, env), b = flush(b, env), d = flush(d, env);
    bool inf_times_zero = (inf(a) && zero(b)) || (zero(a) && inf(b));
    if (snan(d)) return nan_out(d, env);
    if (qnan(d) && inf_times_zero) return F::kDefaultNan;
    if (snan(a)) return nan_out(a, env);
    if (snan(b)) return nan_out(b, env);
    if (qnan(d)) return nan_out(d, env);
    if (qnan(a)) return nan_out(a, env);
    if (qnan(b)) return nan_out(b, env);
    return computed(fused(val(a), val(b), val(d)));
  }

  static U step(U a, U b, FpEnv env, bool rsqrt) {
    a = flush(a ^ F::kSign, env), b = flush(b, env);
    U n;
    if (nans(a, b, env, n)) return n;
    if ((inf(a) && zero(b)) || (zero(a) && inf(b))) return constant(rsqrt ? T(1.5) : T(2.0));
    if (inf(a) || inf(b)) return infinity((a ^ b) & F::kSign);
    T x = val(a), y = val(b);
    if (!rsqrt) return computed(fused(x, y, T(2.0)));
    // (3 + x*y) / 2 rounded once: halve an operand whose halving is exact.
    constexpr T kSmall = T(2) * std::numeric_limits<T>::min();
    if (std::fabs(x) >= kSmall) return computed(fused(x * T(0.5), y, T(1.5)));
    if (std::fabs(y) >= kSmall) return computed(fused(x, y * T(0.5), T(1.5)));
    return computed(fused(x, y, T(3.0)) * T(0.5));  // tiny product: no overflow, no underflow
  }

  template <typename Op>
  static U arith(U a, U b, FpEnv env, Op op) {
    a = flush(a, env), b = flush(b, env);
    U n;
    if (nans(a, b, env, n)) return n;
    return computed(op(val(a), val(b)));
  }

  static U three(ThreeOp op, U a, U b, U d, FpEnv env) {
    switch (op) {
      case ThreeOp::FAdd:
      case ThreeOp::FAddP: return arith(a, b, env, [](T x, T y) { return x + y; });
      case ThreeOp::FSub: return arith(a, b, env, [](T x, T y) { return x - y; });
      case ThreeOp::FMul: return arith(a, b, env, [](T x, T y) { return x * y; });
      case ThreeOp::FDiv: return arith(a, b, env, [](T x, T y) { return x / y; });
      case ThreeOp::FMax:
      case ThreeOp::FMaxP: return max(a, b, env);
      case ThreeOp::FMin:
      case ThreeOp::FMinP: return min(a, b, env);
      case ThreeOp::FMaxNm:
      case ThreeOp::FMaxNmP: return max_num(a, b, env);
      case ThreeOp::FMinNm:
      case ThreeOp::FMinNmP: return min_num(a, b, env);
      case ThreeOp::FMla: return mul_add(a, b, d, env);
      case ThreeOp::FMls: return mul_add(a ^ F::kSign, b, d, env);
      case ThreeOp::FAbd: return arith(a, b, env, [](T x, T y) { return x - y; }) & ~F::kSign;
      case ThreeOp::FMulX: {
        a = flush(a, env), b = flush(b, env);
        U n;
        if (nans(a, b, env, n)) return n;
        if ((inf(a) && zero(b)) || (zero(a) && inf(b))) return ((a ^ b) & F::kSign) | constant(T(2.0));
        return computed(val(a) * val(b));
      }
      case ThreeOp::FCmEq: return all_ones(val(flush(a, env)) == val(flush(b, env)));
      case ThreeOp::FCmGe: return all_ones(val(flush(a, env)) >= val(flush(b, env)));
      case ThreeOp::FCmGt: return all_ones(val(flush(a, env)) > val(flush(b, env)));
      case ThreeOp::FAcGe: return all_ones(std::fabs(val(flush(a, env))) >= std::fabs(val(flush(b, env))));
      case ThreeOp::FAcGt: return all_ones(std::fabs(val(flush(a, env))) > std::fabs(val(flush(b, env))));
      case ThreeOp::FRecps: return step(a, b, env, false);
      case ThreeOp::FRsqrts: return step(a, b, env, true);
      default: simd_unreachable("internal error: entered unreachable code");
    }
  }

  // The 52-bit fraction field of the estimates (a single's fraction moved up).
  static constexpr int kWide = 52 - F::kFracBits;

  static U recip_estimate(U x, FpEnv env) {
    x = flush(x, env);
    if (nan(x)) return nan_out(x, env);
    U s = sign(x);
    if (inf(x)) return s;
    if (zero(x)) return infinity(s);
    int64_t e = static_cast<int64_t>((x & F::kExp) >> F::kFracBits);
    uint64_t f = static_cast<uint64_t>(x & F::kFrac) << kWide;
    constexpr uint64_t kMask52 = (uint64_t{1} << 52) - 1;
    if (e == 0 && f < (uint64_t{1} << 50)) {
      // The reciprocal overflows: the rounding mode picks infinity or the largest number.
      bool to_inf = env.rounding == FpRounding::Nearest || (env.rounding == FpRounding::PlusInf && !s) ||
                    (env.rounding == FpRounding::MinusInf && s);
      return to_inf ? infinity(s) : (s | F::kMaxNormal);
    }
    const int64_t bias = (int64_t{1} << (F::kExpBits - 1)) - 1;
    if (env.flush && e >= 2 * bias - 1) return s;  // the estimate would be subnormal
    if (e == 0) {
      if (!(f >> 51 & 1)) {
        e = -1;
        f = (f << 2) & kMask52;
      } else {
        f = (f << 1) & kMask52;
      }
    }
    int64_t r = 2 * bias - 1 - e;  // 253 - e for single, 2045 - e for double
    uint64_t a = 2 * (256 + (f >> 44)) + 1;
    uint64_t b = (uint64_t{1} << 19) / a;
    uint64_t fraction = (((b + 1) / 2) & 0xff) << 44;
    if (r == 0) {
      fraction = (uint64_t{1} << 51) | (fraction >> 1);
    } else if (r == -1) {
      fraction = (uint64_t{1} << 50) | (fraction >> 2);
      r = 0;
    }
    return s | static_cast<U>(static_cast<uint64_t>(r) << F::kFracBits) | static_cast<U>(fraction >> kWide);
  }

  static U rsqrt_estimate(U x, FpEnv env) {
    x = flush(x, env);
    if (nan(x)) return nan_out(x, env);
    U s = sign(x);
    if (zero(x)) return infinity(s);
    if (s) return F::kDefaultNan;
    if (inf(x)) return 0;
    int64_t e = static_cast<int64_t>((x & F::kExp) >> F::kFracBits);
    uint64_t f = static_cast<uint64_t>(x & F::kFrac) << kWide;
    constexpr uint64_t kMask52 = (uint64_t{1} << 52) - 1;
    if (e == 0) {
      while (!(f >> 51 & 1)) {
        f = (f << 1) & kMask52;
        --e;
      }
      f = (f << 1) & kMask52;
    }
    uint64_t scaled = (e & 1) == 0 ? 256 + (f >> 44) : 128 + (f >> 45);
    uint64_t a = scaled < 256 ? 2 * scaled + 1 : 2 * (scaled & ~uint64_t{1}) + 2;
    uint64_t b = 512;
    while (a * (b + 1) * (b + 1) < (uint64_t{1} << 28)) ++b;
    uint64_t estimate = ((b + 1) / 2) & 0xff;
    const int64_t bias = (int64_t{1} << (F::kExpBits - 1)) - 1;
    int64_t r = (3 * bias - 1 - e) / 2;  // (380 - e) / 2 for single, (3068 - e) / 2 for double
    return static_cast<U>(static_cast<uint64_t>(r) << F::kFracBits) | static_cast<U>((estimate << 44) >> kWide);
  }

  // Mode 0-4: to nearest even, up, down, toward zero, to nearest away; any
  // other: FPCR's mode, spelled out rather than left to the host's nearbyint
  // (mingw-w64's reads the x87 mode, which FPCR never reaches).
  static T round_integral(T x, unsigned mode, FpEnv env) {
    switch (mode) {
      case 0: return roundeven_(x);
      case 1: return std::ceil(x);
      case 2: return std::floor(x);
      case 3: return std::trunc(x);
      case 4: return std::round(x);
      default: return round_integral(x, static_cast<unsigned>(env.rounding), env);  // RN, RP, RM, RZ as 0-3
    }
  }
  // Ties to even on the bits, whatever the host's rounding mode (not every C
  // library has roundeven).
  static T roundeven_(T x) {
    U u = bits(x);
    const int exp = static_cast<int>((u & F::kExp) >> F::kFracBits) - ((1 << (F::kExpBits - 1)) - 1);
    if (exp >= F::kFracBits) return x;  // already integral, or infinite or NaN
    if (exp < -1) return val(sign(u));   // below 0.5
    if (exp == -1) return val(sign(u) | ((u & ~F::kSign) == bits(T(0.5)) ? U{0} : bits(T(1))));
    const U one = U{1} << (F::kFracBits - exp), half = one >> 1, fraction = u & (one - 1);
    u &= ~(one - 1);
    if (fraction > half || (fraction == half && (u & one))) u += one;  // a carry moves into the exponent
    return val(u);
  }

  // Float to integer of `esize` bytes with saturation; NaN gives 0.
  static uint64_t to_int(U x, unsigned mode, bool is_signed, unsigned esize, FpEnv env) {
    x = flush(x, env);
    if (nan(x)) return 0;
    double r = static_cast<double>(round_integral(val(x), mode, env));
    const bool wide = esize == 8;
    if (is_signed) {
      const double top = wide ? 9223372036854775808.0 : 2147483648.0;
      const int64_t max = wide ? INT64_MAX : INT32_MAX;
      const int64_t min = wide ? INT64_MIN : INT32_MIN;
      int64_t v = r >= top ? max : r < -top ? min : static_cast<int64_t>(r);
      return static_cast<uint64_t>(v) & lane_mask(esize);
    }
    const double top = wide ? 18446744073709551616.0 : 4294967296.0;
    if (r >= top) return lane_mask(esize);
    if (r < 0) return 0;
    return static_cast<uint64_t>(r);
  }

  static U two(TwoOp op, U x, FpEnv env) {
    switch (op) {
      case TwoOp::FAbs: return x & ~F::kSign;
      case TwoOp::FNeg: return x ^ F::kSign;
      case TwoOp::FSqrt:
        x = flush(x, env);
        if (nan(x)) return nan_out(x, env);
        if (sign(x) && !zero(x)) return F::kDefaultNan;
        return bits(std::sqrt(val(x)));
      case TwoOp::FRintN:
      case TwoOp::FRintP:
      case TwoOp::FRintM:
      case TwoOp::FRintZ:
      case TwoOp::FRintA:
      case TwoOp::FRintX:
      case TwoOp::FRintI:
        x = flush(x, env);
        if (nan(x)) return nan_out(x, env);
        // An integral result keeps the input's sign, a zero one too; the host's
        // library may lose it under a directed rounding mode.
        return bits(std::copysign(round_integral(val(x), distance(op, TwoOp::FRintN), env), val(x)));
      case TwoOp::FCvtNs:
      case TwoOp::FCvtPs:
      case TwoOp::FCvtMs:
      case TwoOp::FCvtZs:
      case TwoOp::FCvtAs:
        return static_cast<U>(to_int(x, distance(op, TwoOp::FCvtNs), true, sizeof(U), env));
      case TwoOp::FCvtNu:
      case TwoOp::FCvtPu:
      case TwoOp::FCvtMu:
      case TwoOp::FCvtZu:
      case TwoOp::FCvtAu:
        return static_cast<U>(to_int(x, distance(op, TwoOp::FCvtNu), false, sizeof(U), env));
      case TwoOp::SCvtF:
        if constexpr (sizeof(U) == 4) return bits(static_cast<T>(static_cast<int32_t>(x)));
        else return bits(static_cast<T>(static_cast<int64_t>(x)));
      case TwoOp::UCvtF: return bits(static_cast<T>(x));
      case TwoOp::FCmGt0: return all_ones(val(flush(x, env)) > T(0));
      case TwoOp::FCmGe0: return all_ones(val(flush(x, env)) >= T(0));
      case TwoOp::FCmEq0: return all_ones(val(flush(x, env)) == T(0));
      case TwoOp::FCmLe0: return all_ones(val(flush(x, env)) <= T(0));
      case TwoOp::FCmLt0: return all_ones(val(flush(x, env)) < T(0));
      case TwoOp::FRecpE: return recip_estimate(x, env);
      case TwoOp::FRsqrtE: return rsqrt_estimate(x, env);
      default: simd_unreachable("internal error: entered unreachable code");
    }
  }

  static U fixed_point(ShiftOp op, U x, unsigned fbits, FpEnv env) {
    switch (op) {
      case ShiftOp::SCvtF:
      case ShiftOp::UCvtF: {
        bool is_signed = op == ShiftOp::SCvtF;
        const double scale = std::ldexp(1.0, -static_cast<int>(fbits));
        if constexpr (sizeof(U) == 4) {
          double exact = is_signed ? static_cast<double>(static_cast<int32_t>(x)) : static_cast<double>(x);
          return bits(static_cast<float>(exact * scale));
        } else {
          double rounded = is_signed ? static_cast<double>(static_cast<int64_t>(x)) : static_cast<double>(x);
          return bits(rounded * scale);
        }
      }
      case ShiftOp::FCvtZs:
      case ShiftOp::FCvtZu: {
        x = flush(x, env);
        if (nan(x)) return 0;
        // Scaling by a power of two is exact; the product stays a T.
        U scaled = bits(static_cast<T>(std::ldexp(val(x), static_cast<int>(fbits))));
        return static_cast<U>(to_int(scaled, 3, op == ShiftOp::FCvtZs, sizeof(U), FpEnv{}));
      }
      default: simd_unreachable("internal error: entered unreachable code");
    }
  }
};

using S = Ops<float>;
using D = Ops<double>;

}  // namespace

uint64_t three(ThreeOp op, unsigned esize, uint64_t a, uint64_t b, uint64_t d, FpEnv env) {
  if (esize == 4) return S::three(op, static_cast<uint32_t>(a), static_cast<uint32_t>(b), static_cast<uint32_t>(d), env);
  return D::three(op, a, b, d, env);
}

namespace {

// `rule` on each of `lanes` lanes of T, the lanes above them zero. Lanes lie in a VReg as in the
// guest's register (little-endian), so the loop needs no per-lane size switch.
template <typename T, unsigned Lanes, typename Rule>
VReg each_lane_of(const VReg& n, const VReg& m, const VReg& d, Rule rule) {
  using U = typename Fp<T>::U;
  constexpr unsigned kLanes = 16 / sizeof(U);
  U a[kLanes], b[kLanes], c[kLanes], r[kLanes] = {};
  std::memcpy(a, n.data(), 16);
  std::memcpy(b, m.data(), 16);
  std::memcpy(c, d.data(), 16);
  for (unsigned i = 0; i < Lanes; ++i) r[i] = rule(a[i], b[i], c[i]);
  VReg out;
  std::memcpy(out.data(), r, 16);
  return out;
}
// The lane count as a constant: a full register or its low half.
template <typename T, typename Rule>
VReg each_lane(const VReg& n, const VReg& m, const VReg& d, unsigned lanes, Rule rule) {
  constexpr unsigned kLanes = 16 / sizeof(typename Fp<T>::U);
  if (lanes == kLanes) return each_lane_of<T, kLanes>(n, m, d, rule);
  if (lanes == kLanes / 2 && kLanes > 2) return each_lane_of<T, (kLanes > 2 ? kLanes / 2 : 1)>(n, m, d, rule);
  return each_lane_of<T, 1>(n, m, d, rule);
}

// Flattened: each operation's lane rule is inlined into its own loop.
template <typename T>
#if defined(__GNUC__)
__attribute__((flatten))
#endif
bool three_vector_of(ThreeOp op, unsigned lanes, const VReg& n, const VReg& m, VReg& d, FpEnv env) {
  using O = Ops<T>;
  using U = typename O::U;
  switch (op) {
    case ThreeOp::FAdd: d = each_lane<T>(n, m, d, lanes, [env](U a, U b, U) { return O::arith(a, b, env, [](T x, T y) { return x + y; }); }); return true;
    case ThreeOp::FSub: d = each_lane<T>(n, m, d, lanes, [env](U a, U b, U) { return O::arith(a, b, env, [](T x, T y) { return x - y; }); }); return true;
    case ThreeOp::FMul: d = each_lane<T>(n, m, d, lanes, [env](U a, U b, U) { return O::arith(a, b, env, [](T x, T y) { return x * y; }); }); return true;
    case ThreeOp::FMax: d = each_lane<T>(n, m, d, lanes, [env](U a, U b, U) { return O::max(a, b, env); }); return true;
    case ThreeOp::FMin: d = each_lane<T>(n, m, d, lanes, [env](U a, U b, U) { return O::min(a, b, env); }); return true;
    case ThreeOp::FMaxNm: d = each_lane<T>(n, m, d, lanes, [env](U a, U b, U) { return O::max_num(a, b, env); }); return true;
    case ThreeOp::FMinNm: d = each_lane<T>(n, m, d, lanes, [env](U a, U b, U) { return O::min_num(a, b, env); }); return true;
    case ThreeOp::FMla: d = each_lane<T>(n, m, d, lanes, [env](U a, U b, U c) { return O::mul_add(a, b, c, env); }); return true;
    case ThreeOp::FMls: d = each_lane<T>(n, m, d, lanes, [env](U a, U b, U c) { return O::mul_add(a ^ O::F::kSign, b, c, env); }); return true;
    default: return false;
  }
}

}  // namespace

bool has_three_vector(ThreeOp op) {
  switch (op) {
    case ThreeOp::FAdd:
    case ThreeOp::FSub:
    case ThreeOp::FMul:
    case ThreeOp::FMax:
    case ThreeOp::FMin:
    case ThreeOp::FMaxNm:
    case ThreeOp::FMinNm:
    case ThreeOp::FMla:
    case ThreeOp::FMls: return true;
    default: return false;
  }
}

bool three_vector(ThreeOp op, unsigned esize, unsigned lanes, const VReg& n, const VReg& m, VReg& d, FpEnv env) {
  return esize == 4 ? three_vector_of<float>(op, lanes, n, m, d, env) : three_vector_of<double>(op, lanes, n, m, d, env);
}

uint64_t two(TwoOp op, unsigned esize, uint64_t x, FpEnv env) {
  if (esize == 4) return S::two(op, static_cast<uint32_t>(x), env);
  return D::two(op, x, env);
}

uint64_t fixed_point(ShiftOp op, unsigned esize, uint64_t x, unsigned fbits, FpEnv env) {
  if (esize == 4) return S::fixed_point(op, static_cast<uint32_t>(x), fbits, env);
  return D::fixed_point(op, x, fbits, env);
}

uint32_t narrow_to_single(uint64_t x, FpEnv env) {
  x = D::flush(x, env);
  if (D::nan(x)) {
    if (env.default_nan) return Fp<float>::kDefaultNan;
    return static_cast<uint32_t>(x >> 32 & 0x80000000u) | 0x7fc00000u | static_cast<uint32_t>(x >> 29 & 0x3fffffu);
  }
  // Tininess is judged before rounding, as Arm does; the host's conversion judges after.
  if (env.flush && (x & ~Fp<double>::kSign) < 0x3810000000000000u) return static_cast<uint32_t>(x >> 32) & Fp<float>::kSign;
  return S::bits(static_cast<float>(D::val(x)));
}

uint64_t widen_to_double(uint32_t x, FpEnv env) {
  x = S::flush(x, env);
  if (S::nan(x)) {
    if (env.default_nan) return Fp<double>::kDefaultNan;
    return (uint64_t{x & 0x80000000u} << 32) | 0x7ff8000000000000u | (uint64_t{x & 0x7fffffu} << 29);
  }
  return D::bits(static_cast<double>(S::val(x)));
}

}  // namespace qv::lift::simd_fp
