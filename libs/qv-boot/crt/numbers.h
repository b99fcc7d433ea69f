#pragma once
// The guest C library's numbers, characters, errno, rand, locale and
// floating-point environment on the host, and the scanners that stdio's
// neighbours (printf, sscanf) share with strtol and strtod.

#include <cstdint>
#include <string_view>

#include "qv-boot/hle/registry.h"
#include "qv-core/error.h"
#include "qv-lift/interpreter.h"

namespace qv::boot::libc {

inline constexpr uint32_t kEnoent = 2;
inline constexpr uint32_t kEnomem = 12;
inline constexpr uint32_t kEinval = 22;
inline constexpr uint32_t kErange = 34;
inline constexpr uint32_t kEoverflow = 75;
inline constexpr uint32_t kEilseq = 84;

// The running guest thread's errno word, made (16 zeroed bytes from the page
// arena) on the thread's first request.
Result<uint64_t> errno_word_address(lift::Interpreter& interp);
Result<void> set_errno(lift::Interpreter& interp, uint32_t code);

// strtol's scanner: white space, a sign, a base prefix, digits. The magnitude
// is exact up to 128 bits and then sticks at all ones with `overflow` set;
// `consumed` is 0 when no digit was found.
struct CInteger {
  unsigned __int128 magnitude = 0;
  bool negative = false;
  bool overflow = false;
  size_t consumed = 0;
};
CInteger parse_c_integer(std::string_view bytes, unsigned base);

// strtod's scanner: white space, a sign, then inf, infinity, nan, or a
// decimal or "0x" number rounded once to the target type. `erange` is set
// where the C library reports ERANGE: for decimal text a finite text that
// overflows, or an inexact result below the smallest normal number; for
// hexadecimal text musl's own rule. `hexadecimal` tells the "0x" form.
struct CFloat {
  double value = 0;  // rounded to double
  float single = 0;  // rounded to float from the text, not via the double
  bool erange_double = false;
  bool erange_single = false;
  bool hexadecimal = false;
  // scanf cannot put back what strtod leaves unread here (an "x" without
  // digits, an exponent without digits, a partial "infinity", an unclosed
  // "nan("): its conversion fails instead.
  bool scan_refused = false;
  size_t consumed = 0;
};
// `want_single`: fill `single` too (strtof, sscanf's float stores).
CFloat parse_c_float(std::string_view bytes, bool want_single = false);

}  // namespace qv::boot::libc
