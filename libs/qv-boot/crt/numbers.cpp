// Numbers and characters of the guest C library. Decimal text is converted
// with std::from_chars, which rounds once and correctly; the C library's
// ERANGE rule for tiny results needs to know whether the rounding was exact,
// which an exact decimal expansion of the result answers. Hexadecimal text
// follows musl's own steps in binary128, the guest's long double.

#include "qv-boot/crt/numbers.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "qv-boot/fs/fs.h"
#include "qv-boot/hle/abi.h"
#include "qv-boot/hle/host_state.h"
#include "qv-core/utf8.h"

namespace qv::boot::libc {
namespace {

using lift::Interpreter;
using u128 = unsigned __int128;

// The range 9 to 13 covers tab, line feed, vertical tab, form feed and carriage return.
bool is_c_space(uint8_t c) { return c == ' ' || (c >= 9 && c <= 13); }

// Values run from 0 to 35 in either letter case. The 99 for anything else is above every legal
// base, so a caller's `d >= base` test also ends the scan at a non-digit.
unsigned digit_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// `word` must be lower-case letters, because only the text is folded with 0x20. `at` must not
// exceed `s.size()`, or the unsigned subtraction would wrap and let the loop read past the end.
bool starts_with_nocase(std::string_view s, size_t at, std::string_view word) {
  if (s.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if ((static_cast<uint8_t>(s[at + i]) | 0x20) != static_cast<uint8_t>(word[i])) return false;
  return true;
}

// A decimal number's significant digits D (no leading or trailing zeros) and
// exponent E, the value being 0.D x 10^E; D is empty for zero.
struct Decimal {
  // "0.00120" is held as digits "12" with exponent -2, that is 0.12 x 10^-2. This form is unique
  // for each value, which compare_decimal relies on.
  std::string digits;
  int64_t exponent = 0;
};

// Without leading zeros the larger exponent is the larger number. At equal exponents a plain
// string comparison is numeric, since a missing digit counts as zero: "12" sorts before "123".
// Zero has no digits and sorts below everything else.
int compare_decimal(const Decimal& a, const Decimal& b) {
  if (a.digits.empty() || b.digits.empty()) return a.digits.empty() ? (b.digits.empty() ? 0 : -1) : 1;
  if (a.exponent != b.exponent) return a.exponent < b.exponent ? -1 : 1;
  const int c = a.digits.compare(b.digits);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// `text` is digits, an optional point, digits, and an optional exponent.
Decimal decimal_of_text(std::string_view text) {
  // `position` counts digits only, not the point, and `first` is the position of the first nonzero
  // digit. In "0.00120" int_digits is 1 and first is 3, giving the exponent 1 - 3 = -2.
  Decimal d;
  int64_t int_digits = 0, position = 0, first = -1;
  bool seen_point = false;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      seen_point = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    if (!seen_point) ++int_digits;
    if (first < 0 && c != '0') first = position;
    if (first >= 0) d.digits += c;
    ++position;
  }
  // Zero returns before the exponent is read, so "0e999" is plain zero and compares equal to "0".
  if (first < 0) return {};
  int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool minus = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) minus = text[i++] == '-';
    // The cap of 10^12 is applied after each digit, so a very long exponent cannot overflow
    // int64_t, yet stays far outside the range of any double.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
      exponent = std::min<int64_t>(exponent * 10 + (text[i] - '0'), 1'000'000'000'000);
    if (minus) exponent = -exponent;
  }
  // Moves the point in front of the first nonzero digit. "120e3" has three integer digits and
  // first = 0, so E = 3 - 0 + 3 = 6, and 0.12 x 10^6 is 120000.
  d.exponent = int_digits - first + exponent;
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

// The exact decimal value of a finite, non-negative double.
Decimal decimal_of_binary(double value) {
  if (value == 0) return {};
  char buf[900];
  // No double has more than 767 significant decimal digits, so 800 places after the point print
  // the value exactly. One digit, the point, 800 places and the exponent fit in the 900 bytes.
  const auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, 800).ptr;
  const std::string_view s(buf, end - buf);
  const size_t e = s.find('e');
  Decimal d;
  d.digits += s[0];
  // Index 1 is the decimal point, so the remaining digits start at 2 and run up to the 'e'.
  d.digits.append(s.substr(2, e - 2));
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  int64_t x = 0;
  // std::from_chars accepts a minus but no plus, so a '+' is stepped over while a '-' stays in the
  // parsed range.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), x);
  // Scientific form is d.ddd x 10^x, and moving the point before the first digit adds one to the
  // exponent.
  d.exponent = x + 1;
  return d;
}

// Rounds `text` (unsigned decimal) to T once; `erange` as CFloat describes.
template <typename T>
T convert_decimal(std::string_view text, bool& erange) {
  T value{};
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  (void)ptr;
  // from_chars does not say whether it rounded, so the text is also expanded exactly. The
  // expansion serves the overflow decision and the exactness test below.
  const Decimal exact = decimal_of_text(text);
  erange = false;
  // The one error code covers both overflow and underflow, and the exact exponent tells them
  // apart: "1e400" has exponent 401 and becomes infinity, "1e-400" has -399 and becomes zero.
  if (ec == std::errc::result_out_of_range) {
    erange = true;
    return exact.exponent > 0 ? std::numeric_limits<T>::infinity() : T{0};
  }
  if (exact.digits.empty()) return value;
  if (std::isinf(value)) {
    erange = true;
  } else if (value < std::numeric_limits<T>::min()) {
    // Inexact below the normal range, except a power of two reached by
    // rounding up: musl's rule, which leaves those results unflagged.
    using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
    // The order is negative when rounding went up, zero when the result is exact. For a double,
    // "4.9e-324" rounds up to the smallest subnormal, whose bits are 1, and is not flagged;
    // "5e-324" rounds down to the same value and is. A result of zero has no bit set, so it is
    // flagged as well.
    const int order = value == 0 ? -1 : compare_decimal(exact, decimal_of_binary(value));
    erange = order != 0 && !(order < 0 && std::has_single_bit(std::bit_cast<Bits>(value)));
  }
  return value;
}

// musl's hexfloat, in the guest's binary128 long double: eight digits in a
// 32-bit word, the next ones in a binary128 tail (a sticky half past its
// precision), then one rounding to `bits` through a bias. Its corners come
// along: a value past the target's range that the word's exponent does not
// flag becomes infinity without ERANGE, and a result rounded to zero is
// flagged. `at` is just past the "0x"; `bits` and `emin` are the target's.
struct HexFloat {
  // The sign is already applied, also to zero and infinity. `end` is an index into the whole
  // string, not a length from `at`.
  __float128 value = 0;
  size_t end = 0;
  bool erange = false;
};

// Builds the number from its bits: the biased exponent sits above 112 zero fraction bits, so e = 0
// gives 1.0. `e` must lie in -16382 to 16383, or the field would leave the normal range.
__float128 power_of_two(int64_t e) {  // exact for the exponents reached here
  return std::bit_cast<__float128>(static_cast<u128>(e + 16383) << 112);
}

HexFloat hex_float(std::string_view s, size_t at, int bits, int emin, int sign) {
  constexpr int kLongDoubleDigits = 113;
  // Reading past the end yields 0, which is neither a digit, a point nor a 'p', so the loops below
  // stop there without bounds checks of their own.
  const auto ch = [&](size_t i) -> uint8_t { return i < s.size() ? static_cast<uint8_t>(s[i]) : 0; };
  const auto is_digit = [](uint8_t c) { return c >= '0' && c <= '9'; };
  uint32_t x = 0;
  __float128 y = 0, scale = 1;
  bool gottail = false, gotrad = false, gotdig = false;
  int64_t rp = 0, dc = 0, e2 = 0;
  size_t i = at;
  // Leading zeros are skipped without counting in `dc`, so they do not use up the eight digits
  // that fit in `x`.
  for (; ch(i) == '0'; ++i) gotdig = true;
  if (ch(i) == '.') {
    gotrad = true;
    // Each zero right after the point moves the radix position one hex digit down. "0x0.01" ends
    // with rp = -1 and x = 0x10000000, so e2 is -36 and the value is 2^28 x 2^-36 = 1/256.
    for (++i; ch(i) == '0'; ++i, --rp) gotdig = true;
  }
  for (;; ++i) {
    // The first point records how many digits precede it; a second one ends the number.
    if (ch(i) == '.') {
      if (gotrad) break;
      rp = dc;
      gotrad = true;
      continue;
    }
    const unsigned d = digit_value(ch(i));
    if (d >= 16) break;
    gotdig = true;
    // Digits 1 to 8 fill `x`. Digits 9 to 29 go to `y` as a fraction of the last unit of `x`. Of
    // the later ones only the first nonzero digit matters: it adds half a unit of the last scale,
    // enough to break a rounding tie.
    if (dc < 8) {
      x = x * 16 + d;
    } else if (dc < kLongDoubleDigits / 4 + 1) {
      y += d * (scale /= 16);
    } else if (d && !gottail) {
      y += 0.5 * scale;
      gottail = true;
    }
    ++dc;
  }
  if (!gotdig) return {sign * __float128{0}, at - 1, false};  // the "0" alone
  // Without a point the radix position is after the last digit. This must come before the padding
  // below, which raises `dc` for short numbers.
  if (!gotrad) rp = dc;
  while (dc < 8) x *= 16, ++dc;
  HexFloat h;
  h.end = i;
  // The 'p' is consumed only when at least one digit follows its optional sign. Otherwise `h.end`
  // stays on the 'p', which parse_c_float uses to set scan_refused.
  if ((ch(i) | 0x20) == 'p') {
    size_t j = i + 1;
    const bool minus = ch(j) == '-';
    if (ch(j) == '+' || ch(j) == '-') ++j;
    if (is_digit(ch(j))) {
      // musl's scanexp: exact up to LLONG_MAX / 100, the rest skipped.
      int64_t e = 0;
      for (; is_digit(ch(j)) && e < INT64_MAX / 100; ++j) e = 10 * e + (ch(j) - '0');
      while (is_digit(ch(j))) ++j;
      e2 = minus ? -e : e;
      h.end = j;
    }
  }
  // Every hex digit is worth four bits, and `x` is read as a 32-bit integer, hence the -32. For
  // "0x1.8", x = 0x18000000 and rp = 1, so e2 = -28 and the value is 1.5.
  e2 += 4 * rp - 32;
  if (!x) {
    h.value = sign * __float128{0};
    return h;
  }
  // Set ahead of the two early returns, which both report a range error. The normal path
  // overwrites it after rounding.
  h.erange = true;
  if (e2 > -emin) {
    h.value = sign * std::numeric_limits<double>::infinity();
    return h;
  }
  if (e2 < emin - 2 * kLongDoubleDigits) {
    h.value = sign * __float128{0};
    return h;
  }
  // Shifts left until the top bit of `x` is set, carrying the leading bit of `y` into `x`. The
  // value (x + y) x 2^e2 is unchanged, and the precision arithmetic below depends on this
  // position.
  while (x < 0x80000000) {
    if (y >= 0.5) {
      x += x + 1;
      y += y - 1;
    } else {
      x += x;
      y += y;
    }
    --e2;
  }
  // Near the bottom of the range fewer bits remain. For 2^-1074 as a double, x = 0x80000000 and e2
  // = -1105, which leaves 32 - 1105 + 1074 = 1 bit.
  if (bits > 32 + e2 - emin) bits = static_cast<int>(std::max<int64_t>(32 + e2 - emin, 0));
  // Adding this power of two pushes the bits below the target precision out of the 113-bit sum.
  // For a double it is 2^91, whose last place is 2^-21, exactly the 53rd bit of a normalised `x`.
  const __float128 bias = bits < kLongDoubleDigits ? sign * power_of_two(32 + kLongDoubleDigits - bits - 1) : 0;
  // When fewer than 32 bits are kept, the rounding falls inside `x`. A nonzero tail is folded into
  // its lowest bit, so a value just above a tie is not taken for the tie itself.
  if (bits < 32 && y != 0 && !(x & 1)) ++x, y = 0;
  // The additions must run in this order, and taking the bias away afterwards leaves the rounded
  // value.
  y = bias + sign * static_cast<__float128>(x) + sign * y;
  y -= bias;
  h.erange = y == 0;
  h.value = y * power_of_two(e2);
  return h;
}

// ---- Handler bodies ------------------------------------------------------------------

Result<uint64_t> integer_body(Interpreter& interp, bool is_signed) {
  const uint64_t string = arg_u64(interp, 0), end = arg_u64(interp, 1);
  const uint32_t base = arg_u32(interp, 2);
  auto& memory = interp.machine.memory;
  // The base is read as unsigned, so a negative one is also refused here. The end pointer then
  // gets the start of the string, and the text is not read at all.
  if (base == 1 || base > 36) {
    QV_TRY(set_errno(interp, kEinval));
    if (end) QV_TRY(write_guest_u64(memory, end, string));
    return 0;
  }
  const auto text = QV_TRY(guest_cstr_view(memory, string, kCStringBound));
  const CInteger n = parse_c_integer(text, base);
  // Written before the range checks, so it is set for overflowing text too. Without digits
  // `consumed` is 0 and the guest gets back its original pointer.
  if (end) QV_TRY(write_guest_u64(memory, end, string + n.consumed));
  if (n.consumed == 0) return 0;
  // The scanner is exact to 128 bits, so a number can be free of `overflow` and still need more
  // than 64.
  const bool fits = !n.overflow && n.magnitude >> 64 == 0;
  const auto low = static_cast<uint64_t>(n.magnitude);
  if (is_signed) {
    // The negative limit is one larger in magnitude. "-9223372036854775808" is returned without an
    // error, while one further below gives the same value with ERANGE.
    const uint64_t limit = n.negative ? 0x8000000000000000 : 0x7fffffffffffffff;
    if (fits && low <= limit) return n.negative ? 0 - low : low;
    QV_TRY(set_errno(interp, kErange));
    return limit;
  }
  // A minus sign negates modulo 2^64, so "-1" gives all ones without an error. Only a magnitude of
  // 2^64 or more sets ERANGE.
  if (fits) return n.negative ? 0 - low : low;
  QV_TRY(set_errno(interp, kErange));
  return ~uint64_t{0};
}

Result<uint64_t> strtol_body(Interpreter& interp) { return integer_body(interp, true); }
Result<uint64_t> strtoul_body(Interpreter& interp) { return integer_body(interp, false); }

Result<uint64_t> atoi_body(Interpreter& interp) {
  const auto text = QV_TRY(guest_cstr_view(interp.machine.memory, arg_u64(interp, 0), kCStringBound));
  size_t i = 0;
  while (i < text.size() && is_c_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  u128 value = 0;
  const u128 all = ~u128{0};
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const unsigned d = text[i] - '0';
    // The value sticks at all ones once 128 bits are exceeded, because the check is made before
    // the multiplication and keeps failing from then on.
    value = value > (all - d) / 10 ? all : value * 10 + d;
  }
  // Only the low 32 bits are returned and errno is left alone: "4294967297" gives 1. Text without
  // digits gives 0.
  auto low = static_cast<uint32_t>(value);
  if (negative) low = 0 - low;
  return low;
}

Result<HleResult::Ok> float_body(Interpreter& interp, bool single, bool with_end) {
  // For atof the second argument register is not read, since the guest passes no end pointer and
  // the register may hold anything.
  const uint64_t string = arg_u64(interp, 0), end = with_end ? arg_u64(interp, 1) : 0;
  const auto text = QV_TRY(guest_cstr_view(interp.machine.memory, string, kCStringBound));
  const CFloat f = parse_c_float(text, single);
  if (end) QV_TRY(write_guest_u64(interp.machine.memory, end, string + f.consumed));
  if (single) {
    // Only the flag of the requested type counts: "1e300" is in range for strtod but out of range
    // for strtof.
    if (f.erange_single) QV_TRY(set_errno(interp, kErange));
    return float_result(interp, f.single);
  }
  if (f.erange_double) QV_TRY(set_errno(interp, kErange));
  return double_result(interp, f.value);
}

Result<HleResult::Ok> strtod_body(Interpreter& interp) { return float_body(interp, false, true); }
Result<HleResult::Ok> strtof_body(Interpreter& interp) { return float_body(interp, true, true); }
Result<HleResult::Ok> atof_body(Interpreter& interp) { return float_body(interp, false, false); }

Result<uint64_t> rand_body(Interpreter& interp) {
  // The seed is a single entry shared by all guest threads. A missing entry starts at zero, so the
  // first call leaves 1 in it and returns 0.
  auto& seed = host(interp).values["rand_seed"];
  seed = seed * 0x5851F42D4C957F2D + 1;
  // Keeps the top 31 bits, so the result is never negative as a guest int.
  return seed >> 33;
}

// Unreadable text becomes an empty string, so the assertion failure is still reported with its
// remaining parts.
std::string assertion_text(const Interpreter& interp, uint64_t address) {
  auto read = read_guest_cstr(interp.machine.memory, address, kAssertTextBound);
  return read ? fs::shown(utf8_lossy(*read)) : std::string{};
}

Result<uint64_t> assert_fail_body(Interpreter& interp) {
  return fail("the game failed an assertion: `{}` at {}:{} in {}", assertion_text(interp, arg_u64(interp, 0)),
              assertion_text(interp, arg_u64(interp, 1)), arg_u32(interp, 2), assertion_text(interp, arg_u64(interp, 3)));
}

Result<uint64_t> setlocale_body(Interpreter& interp) {
  // A null name only asks for the current locale and skips the check. An empty name is accepted
  // too; any other unsupported name returns null to the guest.
  if (const uint64_t name = arg_u64(interp, 1)) {
    const auto text = QV_TRY(guest_cstr_view(interp.machine.memory, name, kCStringBound));
    if (!text.empty() && text != "C" && text != "POSIX") return 0;
  }
  auto& values = host(interp).values;
  // Every successful call returns the same address, so the arena is used only once. The address is
  // remembered after the string has been written, so a failed write leaves no entry behind.
  if (auto found = values.find("locale_c"); found != values.end()) return found->second;
  const uint64_t block = QV_TRY(interp.machine.arena.alloc(8, 8));
  static constexpr uint8_t kC[8] = {'C', 0};
  QV_TRY(write_guest_bytes(interp.machine.memory, block, kC));
  values["locale_c"] = block;
  return block;
}

Result<uint64_t> fesetround_body(Interpreter& interp) {
  const uint32_t mode = arg_u32(interp, 0);
  // Stops with an error instead of returning a failure status, so the guest cannot carry on under
  // a mode that is not applied. On AArch64, 0x400000 (upward) is refused this way.
  if (mode & ~uint32_t{0x07000000}) return fail("fesetround(0x{:x}): only round-to-nearest is modelled", mode);
  return 0;
}

Result<uint64_t> fesetenv_body(Interpreter& interp) {
  const uint64_t env = arg_u64(interp, 0);
  // All ones is musl's FE_DFL_ENV, a marker and not an address, so it must be handled before the
  // read below.
  if (env == ~uint64_t{0}) return 0;
  const uint32_t fpcr = QV_TRY(read_guest_word(interp.machine.memory, env));
  // Bits 22 and 23 of FPCR hold the AArch64 rounding mode, and 0 is round to nearest. The other
  // bits are not looked at.
  if (const uint32_t mode = fpcr >> 22 & 3)
    return fail("fesetenv selects rounding mode {}, and only round-to-nearest is modelled", mode);
  return 0;
}

}  // namespace

// ---- Shared operations ------------------------------------------------------------------

Result<uint64_t> errno_word_address(Interpreter& interp) {
  auto& values = host(interp).values;
  // The key carries the thread id, so threads do not see each other's errno. The address must stay
  // the same for a thread, because the guest may keep the pointer.
  const std::string key = fmt::format("errno:{:x}", host(interp).current_thread);
  if (auto found = values.find(key); found != values.end()) return found->second;
  const uint64_t word = QV_TRY(interp.machine.arena.alloc(16, 16));
  QV_TRY(write_guest_u32(interp.machine.memory, word, 0));
  values.emplace(key, word);
  return word;
}

Result<void> set_errno(Interpreter& interp, uint32_t code) {
  // This may be the thread's first use of errno, in which case the word is allocated here and that
  // can fail.
  const uint64_t word = QV_TRY(errno_word_address(interp));
  return write_guest_u32(interp.machine.memory, word, code);
}

CInteger parse_c_integer(std::string_view s, unsigned base) {
  CInteger n;
  size_t i = 0;
  while (i < s.size() && is_c_space(s[i])) ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) n.negative = s[i++] == '-';
  // The prefix counts only when a hex digit follows it. "0xg" is therefore read as the number 0
  // with one character consumed, leaving the 'x' unread.
  if ((base == 0 || base == 16) && s.size() - i >= 3 && s[i] == '0' && (s[i + 1] | 0x20) == 'x' &&
      digit_value(s[i + 2]) < 16) {
    base = 16;
    i += 2;
  } else if (base == 0) {
    // The leading zero of an octal number is not skipped, so "0" alone still counts as one digit.
    base = i < s.size() && s[i] == '0' ? 8 : 10;
  }
  const u128 all = ~u128{0};
  size_t digits = 0;
  for (; i < s.size(); ++i, ++digits) {
    const unsigned d = digit_value(s[i]);
    if (d >= base || d >= 36) break;
    // Digits after an overflow are still walked over, so `consumed` covers the whole number as
    // strtol's end pointer requires.
    if (n.overflow) continue;
    // Tests for room before multiplying, since the 128-bit product itself would wrap unnoticed.
    if (n.magnitude > (all - d) / base) {
      n.magnitude = all;
      n.overflow = true;
    } else {
      n.magnitude = n.magnitude * base + d;
    }
  }
  // A fresh result also drops the sign, and the white space passed so far is not counted as
  // consumed.
  if (digits == 0) return {};
  n.consumed = i;
  return n;
}

CFloat parse_c_float(std::string_view s, bool want_single) {
  CFloat f;
  size_t i = 0;
  while (i < s.size() && is_c_space(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const auto sign = [&](double v) { return negative ? -v : v; };
  if (starts_with_nocase(s, i, "inf")) {
    const bool whole = starts_with_nocase(s, i, "infinity");
    f.consumed = i + (whole ? 8 : 3);
    // "infi" is the start of "infinity" that does not complete: strtod takes the first three
    // letters, but a scanf conversion fails.
    f.scan_refused = !whole && starts_with_nocase(s, i, "infi");
    f.value = sign(std::numeric_limits<double>::infinity());
    f.single = static_cast<float>(f.value);
    return f;
  }
  if (starts_with_nocase(s, i, "nan")) {
    f.consumed = i + 3;
    // nan(n-char-sequence): taken whole when the parenthesis closes.
    if (f.consumed < s.size() && s[f.consumed] == '(') {
      size_t j = f.consumed + 1;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
      // "nan(ab)" consumes seven characters. "nan(ab" consumes only three and is refused for
      // scanf.
      if (j < s.size() && s[j] == ')') f.consumed = j + 1;
      else f.scan_refused = true;
    }
    // The bits are written directly to fix the quiet NaN and its sign; the characters in the
    // parentheses do not affect them.
    f.value = std::bit_cast<double>(uint64_t{0x7ff8000000000000} | (negative ? uint64_t{1} << 63 : 0));
    f.single = std::bit_cast<float>(uint32_t{0x7fc00000} | (negative ? uint32_t{1} << 31 : 0));
    return f;
  }
  if (s.size() - i >= 2 && s[i] == '0' && (s[i + 1] | 0x20) == 'x') {
    f.hexadecimal = true;
    const int sign_factor = negative ? -1 : 1;
    // The target is given by its 53 bits of precision and its smallest subnormal, 2^-1074. The
    // float call below uses 24 bits and 2^-149.
    const HexFloat d = hex_float(s, i + 2, 53, -1074, sign_factor);
    f.value = static_cast<double>(d.value);
    f.erange_double = d.erange;
    f.consumed = d.end;
    // An end at i + 1 means no digit followed the "0x", so only the "0" was consumed. A 'p' at the
    // end is an exponent without digits.
    f.scan_refused = d.end == i + 1 || (d.end < s.size() && (s[d.end] | 0x20) == 'p');
    if (want_single) {
      const HexFloat h = hex_float(s, i + 2, 24, -149, sign_factor);
      f.single = static_cast<float>(h.value);
      f.erange_single = h.erange;
    }
    return f;
  }
  const size_t start = i;
  // Counts digits on both sides of the point, so "5." and ".5" are numbers and "." is not.
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return {};
  // The exponent is taken only when it has a digit: "1e+" consumes one character and leaves "e+"
  // unread.
  if (i < s.size() && (s[i] | 0x20) == 'e') {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    const size_t exponent_start = j;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    if (j > exponent_start) i = j;
  }
  // The sign is left out because convert_decimal expects unsigned text. It is applied to the
  // result, which keeps the sign of "-0".
  const std::string_view text = s.substr(start, i - start);
  f.consumed = i;
  f.scan_refused = i < s.size() && (s[i] | 0x20) == 'e';
  f.value = sign(convert_decimal<double>(text, f.erange_double));
  if (want_single) f.single = static_cast<float>(sign(convert_decimal<float>(text, f.erange_single)));
  return f;
}

// ---- Rows -------------------------------------------------------------------------------

namespace {

void toupper(HleResult& r, Interpreter& interp) {
  const uint32_t c = arg_u32(interp, 0);
  // Codes below 97 wrap to large unsigned values, so one comparison tests both ends of a to z.
  // EOF, 0xffffffff here, passes through unchanged.
  r = HleResult::Ok{c - 97 <= 25 ? c - 32 : c};
}
void tolower(HleResult& r, Interpreter& interp) {
  const uint32_t c = arg_u32(interp, 0);
  r = HleResult::Ok{c - 65 <= 25 ? c + 32 : c};
}
void islower(HleResult& r, Interpreter& interp) { r = HleResult::Ok{arg_u64(interp, 0) - 97 < 26 ? 1u : 0u}; }
void isspace(HleResult& r, Interpreter& interp) {
  const uint32_t c = arg_u32(interp, 0);
  r = HleResult::Ok{c == 32 || (c >= 9 && c <= 13) ? 1u : 0u};
}
void abs(HleResult& r, Interpreter& interp) {
  const uint32_t v = arg_u32(interp, 0);
  // Negating as unsigned avoids signed overflow: 0x80000000 maps to itself.
  r = HleResult::Ok{static_cast<int32_t>(v) < 0 ? uint32_t{0} - v : v};
}

constexpr std::string_view kCLocale = "C locale";
constexpr std::string_view kUnsignedParse = "C semantics: negation wraps, saturation with ERANGE";
// Functions returning a Result are wrapped by hle_handler, while the plain ones fill the HleResult
// themselves. strtoul and strtoull share a body because the guest's long is 64 bits wide.
constexpr HleTableRow kNumberRows[] = {
    {"__errno_location", hle_handler<errno_word_address>, "a per-thread errno word"},
    {"toupper", toupper, kCLocale},
    {"tolower", tolower, kCLocale},
    {"islower", islower, kCLocale},
    {"isspace", isspace, kCLocale},
    {"abs", abs, "standard C, abs(INT_MIN) wraps as musl does"},
    {"strtol", hle_handler<strtol_body>, "C semantics: base prefixes, saturation with ERANGE"},
    {"strtoul", hle_handler<strtoul_body>, kUnsignedParse},
    {"strtoull", hle_handler<strtoul_body>, kUnsignedParse},
    {"atoi", hle_handler<atoi_body>, "strtol without error reporting"},
    {"strtod", hle_handler<strtod_body>, "decimal, inf and nan; correctly rounded"},
    {"strtof", hle_handler<strtof_body>, "decimal, inf and nan; ERANGE on overflow"},
    {"atof", hle_handler<atof_body>, "strtod without an end pointer"},
    {"rand", hle_handler<rand_body>, "musl's 64-bit LCG"},
    {"__assert_fail", hle_handler<assert_fail_body>, "a failed assertion stops the run with its text"},
    {"setlocale", hle_handler<setlocale_body>, "only the C locale exists"},
    {"fegetenv", hle_zero_u64_at_x0, "default environment: round to nearest, no traps"},
    {"fesetenv", hle_handler<fesetenv_body>, "accepted for round-to-nearest"},
    {"fesetround", hle_handler<fesetround_body>, "accepted for round-to-nearest"},
};

}  // namespace

}  // namespace qv::boot::libc

namespace qv::boot {

void register_numbers(HleRegistry& registry) { registry_add_rows(registry, libc::kNumberRows); }

}  // namespace qv::boot
