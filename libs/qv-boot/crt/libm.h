#pragma once
// The guest's math library: each handler runs musl's own function of its
// name (taken from Debian's static musl at build time, see musl_math.cmake)
// on the s/d argument registers and leaves the result in v0, the other bits
// of v0 cleared and x0 unchanged. fmaxf, fminf and fdimf follow their own
// simpler rules; scalbnf shares ldexpf's handler. register_libm adds the
// rows; a build without musl's objects (QV_HAVE_MUSL_MATH unset) has no
// handlers and adds none.

#include "qv-boot/hle/registry.h"

// The 76 guest names, in registration order, with the handler serving each.
#define QV_LIBM_ROWS(X)                                                                                        \
  X(cosf, cosf) X(sinf, sinf) X(tanf, tanf) X(acosf, acosf) X(asinf, asinf) X(atanf, atanf) X(sqrtf, sqrtf)      \
  X(fabsf, fabsf) X(floorf, floorf) X(ceilf, ceilf) X(truncf, truncf) X(roundf, roundf) X(rintf, rintf)         \
  X(expf, expf) X(logf, logf) X(log2f, log2f) X(log10f, log10f) X(cbrtf, cbrtf) X(exp2f, exp2f) X(sinhf, sinhf) \
  X(coshf, coshf) X(tanhf, tanhf) X(asinhf, asinhf) X(acoshf, acoshf) X(atanhf, atanhf) X(expm1f, expm1f)      \
  X(log1pf, log1pf) X(logbf, logbf) X(erff, erff) X(erfcf, erfcf) X(tgammaf, tgammaf) X(lgammaf, lgammaf)      \
  X(j0f, j0f) X(j1f, j1f) X(y0f, y0f) X(y1f, y1f) X(jnf, jnf) X(ynf, ynf) X(powf, powf) X(atan2f, atan2f)       \
  X(fmodf, fmodf) X(fmaxf, fmaxf) X(fminf, fminf) X(copysignf, copysignf) X(hypotf, hypotf)                    \
  X(remainderf, remainderf) X(nextafterf, nextafterf) X(fdimf, fdimf) X(fmaf, fmaf) X(ldexpf, ldexpf)          \
  X(scalbnf, ldexpf) X(ilogbf, ilogbf) X(frexpf, frexpf) X(modff, modff) X(remquof, remquof) X(nanf, nanf)      \
  X(cos, cos) X(sin, sin) X(tan, tan) X(acos, acos) X(asin, asin) X(atan, atan) X(sqrt, sqrt) X(fabs, fabs)     \
  X(floor, floor) X(ceil, ceil) X(trunc, trunc) X(round, round) X(exp, exp) X(exp2, exp2) X(log, log)           \
  X(log2, log2) X(log10, log10) X(pow, pow) X(fmod, fmod) X(atan2, atan2)

namespace qv::boot::libm {

#if QV_HAVE_MUSL_MATH
#define QV_LIBM_DECLARE(name, handler) void handler##_handler(HleResult& result, lift::Interpreter& interp);
QV_LIBM_ROWS(QV_LIBM_DECLARE)
#undef QV_LIBM_DECLARE
#endif

}  // namespace qv::boot::libm
