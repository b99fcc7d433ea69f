// The math handlers. musl's functions run on the host's SSE unit, which stays
// in round-to-nearest whatever the guest's fpcr holds; the host's exception
// flags are never copied to the guest's fpsr. NaN results are given the bits
// AArch64 would give them (as_guest_nan). Out pointers are checked before
// the function runs, so a bad one leaves v0 as it was.

#include "qv-boot/crt/libm.h"

#if QV_HAVE_MUSL_MATH

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <type_traits>

#include "qv-boot/hle/abi.h"

// musl's functions under the prefix musl_math.cmake gives them.
extern "C" {
#define QV_MUSL_F1(name) float qv_musl_##name(float);
#define QV_MUSL_D1(name) double qv_musl_##name(double);
#define QV_MUSL_F2(name) float qv_musl_##name(float, float);
#define QV_MUSL_D2(name) double qv_musl_##name(double, double);
#define QV_MUSL_IF(name) float qv_musl_##name(int, float);
#define QV_FLOAT_UNARY(X)                                                                                      \
  X(cosf) X(sinf) X(tanf) X(acosf) X(asinf) X(atanf) X(sqrtf) X(fabsf) X(floorf) X(ceilf) X(truncf) X(roundf)   \
  X(rintf) X(expf) X(logf) X(log2f) X(log10f) X(cbrtf) X(exp2f) X(sinhf) X(coshf) X(tanhf) X(asinhf) X(acoshf) \
  X(atanhf) X(expm1f) X(log1pf) X(logbf) X(erff) X(erfcf) X(tgammaf) X(lgammaf) X(j0f) X(j1f) X(y0f) X(y1f)
#define QV_FLOAT_BINARY(X) X(powf) X(atan2f) X(fmodf) X(copysignf) X(hypotf) X(remainderf) X(nextafterf)
#define QV_DOUBLE_UNARY(X)                                                                                     \
  X(cos) X(sin) X(tan) X(acos) X(asin) X(atan) X(sqrt) X(fabs) X(floor) X(ceil) X(trunc) X(round) X(exp)        \
  X(exp2) X(log) X(log2) X(log10)
#define QV_DOUBLE_BINARY(X) X(pow) X(fmod) X(atan2)
QV_FLOAT_UNARY(QV_MUSL_F1)
QV_FLOAT_BINARY(QV_MUSL_F2)
QV_DOUBLE_UNARY(QV_MUSL_D1)
QV_DOUBLE_BINARY(QV_MUSL_D2)
QV_MUSL_IF(jnf)
QV_MUSL_IF(ynf)
float qv_musl_fmaf(float, float, float);
float qv_musl_scalbnf(float, int);
int qv_musl_ilogbf(float);
float qv_musl_frexpf(float, int*);
float qv_musl_modff(float, float*);
float qv_musl_remquof(float, float, int*);
}

namespace qv::boot::libm {
namespace {

using lift::Interpreter;

// NaNs as the game's AArch64 musl gives them. Host SSE makes a new NaN with
// the sign set (0xFFC00000), AArch64 without it (0x7FC00000), so a result
// that is a host-made default NaN of either sign, not one of the arguments,
// changes sign; a NaN argument passes through as it does on both. The
// AArch64 musl rounds with frint instructions, which quiet a signalling NaN
// that the host's C code returns as it came.
template <typename T>
struct NanBits;
template <>
struct NanBits<float> {
  using Bits = uint32_t;
  static constexpr Bits sign = 0x80000000, quiet = 0x00400000, exponent = 0x7F800000;
};
template <>
struct NanBits<double> {
  using Bits = uint64_t;
  static constexpr Bits sign = 0x8000000000000000, quiet = 0x0008000000000000, exponent = 0x7FF0000000000000;
};

template <typename T>
T as_guest_nan(T result, std::initializer_list<T> args) {
  using N = NanBits<T>;
  if (!std::isnan(result)) [[likely]]
    return result;
  const auto bits = std::bit_cast<typename N::Bits>(result);
  for (T a : args)
    if (std::bit_cast<typename N::Bits>(a) == bits) return result;
  if ((bits & ~(N::sign | N::quiet)) == N::exponent) return std::bit_cast<T>(bits ^ N::sign);
  return result;
}
template <typename T>
T quieted(T result) {
  using N = NanBits<T>;
  return std::isnan(result) ? std::bit_cast<T>(std::bit_cast<typename N::Bits>(result) | N::quiet) : result;
}

consteval bool is_rounding(std::string_view name) {
  for (std::string_view r : {"floorf", "ceilf", "truncf", "roundf", "rintf", "floor", "ceil", "trunc", "round"})
    if (name == r) return true;
  return false;
}

float s(const Interpreter& interp, unsigned n) { return arg_float(interp, n); }
double d(const Interpreter& interp, unsigned n) { return arg_double(interp, n); }

// frexpf, modff and remquof with their 4-byte out value: the range is
// checked first, so a bad pointer changes neither v0 nor memory.
template <typename Out, typename Compute>
void with_out(HleResult& result, Interpreter& interp, Compute compute) {
  const uint64_t at = arg_u64(interp, 0);
  auto out = guest_write_view(interp.machine.memory, at, 4);
  if (!out) {
    result = hle_error(out.error());
    return;
  }
  // What musl leaves unwritten (frexpf of an infinity or a NaN) stays as the guest had it.
  Out stored;
  std::memcpy(&stored, out->data(), 4);
  const float value = compute(stored);
  const auto bytes = std::bit_cast<std::array<uint8_t, 4>>(stored);
  std::copy(bytes.begin(), bytes.end(), out->begin());
  result = float_result(interp, value);
}

}  // namespace

#define QV_DEFINE_F1(name)                                        \
  void name##_handler(HleResult& r, Interpreter& i) {             \
    const float x = s(i, 0);                                      \
    r = float_result(i, QV_GUEST_NAN(name, qv_musl_##name(x), x)); \
  }
#define QV_DEFINE_F2(name)                                                \
  void name##_handler(HleResult& r, Interpreter& i) {                     \
    const float x = s(i, 0), y = s(i, 1);                                 \
    r = float_result(i, as_guest_nan(qv_musl_##name(x, y), {x, y}));      \
  }
#define QV_DEFINE_D1(name)                                         \
  void name##_handler(HleResult& r, Interpreter& i) {              \
    const double x = d(i, 0);                                      \
    r = double_result(i, QV_GUEST_NAN(name, qv_musl_##name(x), x)); \
  }
#define QV_DEFINE_D2(name)                                                \
  void name##_handler(HleResult& r, Interpreter& i) {                     \
    const double x = d(i, 0), y = d(i, 1);                                \
    r = double_result(i, as_guest_nan(qv_musl_##name(x, y), {x, y}));     \
  }
// The rounding functions quiet a signalling NaN; the others follow as_guest_nan.
#define QV_GUEST_NAN(name, value, x) (is_rounding(#name) ? quieted(value) : as_guest_nan(value, {x}))
QV_FLOAT_UNARY(QV_DEFINE_F1)
QV_FLOAT_BINARY(QV_DEFINE_F2)
QV_DOUBLE_UNARY(QV_DEFINE_D1)
QV_DOUBLE_BINARY(QV_DEFINE_D2)

void jnf_handler(HleResult& r, Interpreter& i) {
  r = float_result(i, as_guest_nan(qv_musl_jnf(arg_i32(i, 0), s(i, 0)), {s(i, 0)}));
}
void ynf_handler(HleResult& r, Interpreter& i) {
  r = float_result(i, as_guest_nan(qv_musl_ynf(arg_i32(i, 0), s(i, 0)), {s(i, 0)}));
}
void fmaf_handler(HleResult& r, Interpreter& i) {
  const float x = s(i, 0), y = s(i, 1), z = s(i, 2);
  r = float_result(i, as_guest_nan(qv_musl_fmaf(x, y, z), {x, y, z}));
}
void ldexpf_handler(HleResult& r, Interpreter& i) {
  r = float_result(i, as_guest_nan(qv_musl_scalbnf(s(i, 0), arg_i32(i, 0)), {s(i, 0)}));
}
void ilogbf_handler(HleResult& r, Interpreter& i) { r = c_int_result(qv_musl_ilogbf(s(i, 0))); }
void nanf_handler(HleResult& r, Interpreter& i) { r = float_result(i, std::bit_cast<float>(0x7FC00000u)); }

// The guest's own rules: comparisons only, so the maximum of -0 and +0 is -0
// and the minimum +0, and a NaN gives way to the other argument.
void fmaxf_handler(HleResult& r, Interpreter& i) {
  const float x = s(i, 0), y = s(i, 1);
  r = float_result(i, std::isnan(x) || x < y ? y : x);
}
void fminf_handler(HleResult& r, Interpreter& i) {
  const float x = s(i, 0), y = s(i, 1);
  r = float_result(i, std::isnan(y) || y > x ? x : y);
}
void fdimf_handler(HleResult& r, Interpreter& i) {
  const float x = s(i, 0), y = s(i, 1);
  r = float_result(i, x <= y ? 0.0f : as_guest_nan(x - y, {x, y}));
}

void frexpf_handler(HleResult& r, Interpreter& i) {
  const float x = s(i, 0);
  with_out<int32_t>(r, i, [&](int32_t& exponent) { return as_guest_nan(qv_musl_frexpf(x, &exponent), {x}); });
}
void modff_handler(HleResult& r, Interpreter& i) {
  const float x = s(i, 0);
  with_out<float>(r, i, [&](float& integral) {
    const float fraction = qv_musl_modff(x, &integral);
    integral = as_guest_nan(integral, {x});
    return as_guest_nan(fraction, {x});
  });
}
void remquof_handler(HleResult& r, Interpreter& i) {
  const float x = s(i, 0), y = s(i, 1);
  with_out<int32_t>(r, i, [&](int32_t& quotient) { return as_guest_nan(qv_musl_remquof(x, y, &quotient), {x, y}); });
}

}  // namespace qv::boot::libm

#endif  // QV_HAVE_MUSL_MATH

namespace qv::boot {

void register_libm([[maybe_unused]] HleRegistry& registry) {
#if QV_HAVE_MUSL_MATH
  static constexpr std::string_view kMath = "musl math library algorithms; args arrive in s/d registers, result in v0";
#define QV_MATH_ROW(name, handler) {#name, libm::handler##_handler, kMath},
  static constexpr HleTableRow kMathRows[] = {QV_LIBM_ROWS(QV_MATH_ROW)};
#undef QV_MATH_ROW
  registry_add_rows(registry, kMathRows);
#endif
}

}  // namespace qv::boot
