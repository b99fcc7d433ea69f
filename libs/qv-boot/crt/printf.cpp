// printf and scanf of the guest C library. Floating-point conversions take
// their digits from std::to_chars with a precision, which rounds the exact
// binary value once (ties to even) as musl's printf does; digits past what a
// double can hold are zeros and are counted rather than computed. The guest's
// long double is IEEE binary128, which the host cannot format: its digits come
// from an exact decimal expansion, rounded the same way. Output the guest
// buffer cannot hold is counted, not kept.
//
// Sections: arguments, output, fields and integers, floating point (decimal,
// hexadecimal), printf_core, the snprintf family, sscanf.

#include "qv-boot/crt/printf.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "qv-boot/crt/error_texts.h"
#include "qv-boot/crt/libc.h"
#include "qv-boot/crt/numbers.h"
#include "qv-boot/hle/abi.h"
#include "qv-boot/hle/host_state.h"

namespace qv::boot::libc {

using lift::Interpreter;

// ---- Arguments ---------------------------------------------------------------------------

VarArgs VarArgs::registers(const Interpreter& interp, unsigned first_general) {
  return {Form::Registers, first_general, 0, interp.cpu.sp, 0};
}

Result<uint64_t> next_vararg(Interpreter& interp, VarArgs& args, ArgKind kind) {
  auto& memory = interp.machine.memory;
  if (args.form == VarArgs::Form::Positions) return static_cast<uint64_t>(args.positions[args.pick]);
  if (args.form == VarArgs::Form::Registers) {
    if (kind == ArgKind::Integer && args.next_general < 8) return interp.cpu.x[args.next_general++];
    if (kind == ArgKind::Floating && args.next_vector < 8) return interp.cpu.v[args.next_vector++][0];
    const uint64_t value = QV_TRY(read_guest_u64(memory, args.stack));
    args.stack += 8;
    return value;
  }
  // __stack at 0, __gr_top at 8, __vr_top at 16, __gr_offs at 24, __vr_offs at 28.
  const uint64_t record = args.list;
  const bool integer = kind == ArgKind::Integer;
  const uint64_t offs_at = record + (integer ? 24 : 28);
  const auto offs = static_cast<int32_t>(QV_TRY(read_guest_word(memory, offs_at)));
  if (offs < 0) {
    const uint64_t top = QV_TRY(read_guest_u64(memory, record + (integer ? 8 : 16)));
    const uint64_t value = QV_TRY(read_guest_u64(memory, top + static_cast<int64_t>(offs)));
    QV_TRY(write_guest_u32(memory, offs_at, static_cast<uint32_t>(offs + (integer ? 8 : 16))));
    return value;
  }
  const uint64_t stack = QV_TRY(read_guest_u64(memory, record));
  const uint64_t value = QV_TRY(read_guest_u64(memory, stack));
  QV_TRY(write_guest_u64(memory, record, stack + 8));
  return value;
}

namespace {

using u128 = unsigned __int128;

u128 join(uint64_t low, uint64_t high) { return static_cast<u128>(high) << 64 | low; }

// A long double argument: a whole q register, or 16 bytes at a 16-aligned stack slot.
Result<u128> next_long_double(Interpreter& interp, VarArgs& args) {
  auto& memory = interp.machine.memory;
  const auto stack_slot = [&](uint64_t at) -> Result<u128> {
    const uint64_t low = QV_TRY(read_guest_u64(memory, at));
    return join(low, QV_TRY(read_guest_u64(memory, at + 8)));
  };
  if (args.form == VarArgs::Form::Positions) return args.positions[args.pick];
  if (args.form == VarArgs::Form::Registers) {
    if (args.next_vector < 8) {
      const auto& q = interp.cpu.v[args.next_vector++];
      return join(q[0], q[1]);
    }
    args.stack = (args.stack + 15) & ~uint64_t{15};
    const u128 value = QV_TRY(stack_slot(args.stack));
    args.stack += 16;
    return value;
  }
  const uint64_t record = args.list;
  const auto offs = static_cast<int32_t>(QV_TRY(read_guest_word(memory, record + 28)));
  if (offs < 0) {
    const uint64_t top = QV_TRY(read_guest_u64(memory, record + 16));
    const u128 value = QV_TRY(stack_slot(top + static_cast<int64_t>(offs)));
    QV_TRY(write_guest_u32(memory, record + 28, static_cast<uint32_t>(offs + 16)));
    return value;
  }
  const uint64_t stack = (QV_TRY(read_guest_u64(memory, record)) + 15) & ~uint64_t{15};
  const u128 value = QV_TRY(stack_slot(stack));
  QV_TRY(write_guest_u64(memory, record, stack + 16));
  return value;
}

}  // namespace

// ---- Output ---------------------------------------------------------------------------------

void FormatOutput::append(std::string_view text) {
  if (bytes.size() < keep) bytes.append(text.substr(0, std::min<uint64_t>(text.size(), keep - bytes.size())));
  count += text.size();
}

void FormatOutput::fill(char c, uint64_t n) {
  if (bytes.size() < keep) bytes.append(std::min<uint64_t>(n, keep - bytes.size()), c);
  count += n;
}

namespace {

constexpr int64_t kIntMax = 0x7fffffff;

// A converted field: head, then `zeros` zero digits, then tail. Long
// precisions become zeros that are counted, never spelled out.
struct Field {
  std::string head;
  uint64_t zeros = 0;
  std::string tail;
  uint64_t size() const { return head.size() + zeros + tail.size(); }
};

void pad_field(FormatOutput& out, const Field& field, uint64_t width, bool left, bool zero, size_t prefix_length) {
  const uint64_t pad = field.size() >= width ? 0 : width - field.size();
  const auto body = [&](size_t from) {
    out.append(std::string_view(field.head).substr(from));
    out.fill('0', field.zeros);
    out.append(field.tail);
  };
  if (pad == 0) {
    body(0);
  } else if (left) {
    body(0);
    out.fill(' ', pad);
  } else if (zero) {
    out.append(std::string_view(field.head).substr(0, prefix_length));
    out.fill('0', pad);
    body(prefix_length);
  } else {
    out.fill(' ', pad);
    body(0);
  }
}

enum class Length { Int, Char, Short, Long, LongDouble };

struct Conversion {
  bool space = false, alt = false, plus = false, left = false, zero = false;
  uint64_t width = 0;
  int64_t precision = -1;  // none
  Length length = Length::Int;
};

std::string digits_of(uint64_t value, unsigned base, bool upper) {
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char buf[64];
  char* end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = set[value % base];
    value /= base;
  } while (value);
  return std::string(p, end);
}

void format_integer(FormatOutput& out, const Conversion& c, char conversion, uint64_t raw) {
  const unsigned bits = c.length == Length::Char ? 8 : c.length == Length::Short ? 16 : c.length == Length::Int ? 32 : 64;
  const uint64_t mask = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  const bool is_signed = conversion == 'd' || conversion == 'i';
  uint64_t magnitude = raw & mask;
  std::string prefix;
  if (is_signed) {
    const int64_t value = bits == 64 ? static_cast<int64_t>(raw) : static_cast<int64_t>(raw << (64 - bits)) >> (64 - bits);
    magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    if (value < 0) prefix = "-";
    else if (c.plus) prefix = "+";
    else if (c.space) prefix = " ";
  }
  const unsigned base = conversion == 'o' ? 8 : conversion == 'x' || conversion == 'X' ? 16 : 10;
  std::string digits = c.precision == 0 && magnitude == 0 ? std::string{} : digits_of(magnitude, base, conversion == 'X');
  Field field;
  if (c.precision > 0 && static_cast<uint64_t>(c.precision) > digits.size()) field.zeros = c.precision - digits.size();
  if (c.alt && base == 16 && magnitude != 0) prefix = conversion == 'X' ? "0X" : "0x";
  if (c.alt && base == 8 && field.zeros == 0 && (digits.empty() || digits[0] != '0')) digits.insert(0, "0");
  field.head = prefix;
  field.tail = std::move(digits);
  // Leading zeros of the precision sit between the prefix and the digits.
  pad_field(out, field, c.width, c.left, c.zero && c.precision < 0 && !c.left, prefix.size());
}

// ---- Floating point ---------------------------------------------------------------------

// Digits a double can have: 767 significant, 1074 after the point.
constexpr uint64_t kMaxSignificant = 800;
constexpr uint64_t kMaxFraction = 1100;

// A decimal number's significant digits D (no leading or trailing zeros) and
// exponent E, the value being 0.D x 10^E; D is empty for zero.
struct Decimal {
  std::string digits;
  int64_t exponent = 0;
};

// The exact decimal value of mantissa * 2^exponent: the binary fraction
// times 5^-exponent, or the integer shifted, spelled in base 10^9 limbs.
Decimal exact_decimal(u128 mantissa, int exponent) {
  if (mantissa == 0) return {};
  std::vector<uint32_t> n;  // little-endian base 2^32
  for (; mantissa; mantissa >>= 32) n.push_back(static_cast<uint32_t>(mantissa));
  const auto multiply = [&](uint32_t factor) {
    uint64_t carry = 0;
    for (auto& limb : n) {
      carry += uint64_t{limb} * factor;
      limb = static_cast<uint32_t>(carry);
      carry >>= 32;
    }
    if (carry) n.push_back(static_cast<uint32_t>(carry));
  };
  if (exponent >= 0) {
    for (int left = exponent; left > 0; left -= 31) multiply(uint32_t{1} << std::min(left, 31));
  } else {
    for (int left = -exponent; left > 0; left -= 13) {
      uint32_t power = 1;
      for (int k = 0; k < std::min(left, 13); ++k) power *= 5;
      multiply(power);
    }
  }
  std::string digits;
  while (!n.empty()) {
    uint64_t rest = 0;
    for (size_t i = n.size(); i-- > 0;) {
      rest = rest << 32 | n[i];
      n[i] = static_cast<uint32_t>(rest / 1'000'000'000);
      rest %= 1'000'000'000;
    }
    while (!n.empty() && n.back() == 0) n.pop_back();
    for (int k = 0; k < 9; ++k, rest /= 10) digits += static_cast<char>('0' + rest % 10);
  }
  while (digits.back() == '0') digits.pop_back();  // leading zeros of the top limb
  std::reverse(digits.begin(), digits.end());
  Decimal d{std::move(digits), 0};
  d.exponent = static_cast<int64_t>(d.digits.size()) + std::min(exponent, 0);
  while (d.digits.back() == '0') d.digits.pop_back();
  return d;
}

// `d` rounded to `keep` significant digits, ties to even.
Decimal round_decimal(Decimal d, int64_t keep) {
  if (keep >= static_cast<int64_t>(d.digits.size())) return d;
  if (keep < 0) return {};
  const char next = d.digits[keep];
  const bool odd = keep > 0 && (d.digits[keep - 1] - '0') % 2 == 1;
  const bool up = next > '5' || (next == '5' && (keep + 1 < static_cast<int64_t>(d.digits.size()) || odd));
  d.digits.resize(keep);
  if (up) {
    while (!d.digits.empty() && d.digits.back() == '9') d.digits.pop_back();
    if (d.digits.empty()) {
      d.digits = "1";
      ++d.exponent;
    } else {
      ++d.digits.back();
    }
  }
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  if (d.digits.empty()) return {};
  return d;
}

// A float argument: a double, or the guest's binary128 long double, whose
// magnitude is mantissa * 2^exponent.
struct FloatValue {
  bool negative = false, nan = false, infinite = false;
  bool quad = false;
  double magnitude = 0;  // a double's |value|
  u128 mantissa = 0;
  int exponent = 0;
  unsigned fraction_bits = 52;
  Decimal exact;  // a long double's digits

  static FloatValue of_double(uint64_t bits) {
    FloatValue v;
    const double value = std::bit_cast<double>(bits);
    v.negative = std::signbit(value);
    v.nan = std::isnan(value);
    v.infinite = std::isinf(value);
    v.magnitude = std::fabs(value);
    const unsigned field = bits >> 52 & 0x7ff;
    v.mantissa = (bits & ((uint64_t{1} << 52) - 1)) | (field ? uint64_t{1} << 52 : 0);
    v.exponent = (field ? static_cast<int>(field) : 1) - 1075;
    return v;
  }
  static FloatValue of_quad(u128 bits) {
    FloatValue v;
    v.quad = true;
    v.fraction_bits = 112;
    v.negative = bits >> 127;
    const unsigned field = static_cast<unsigned>(bits >> 112) & 0x7fff;
    const u128 fraction = bits & ((u128{1} << 112) - 1);
    v.nan = field == 0x7fff && fraction;
    v.infinite = field == 0x7fff && !fraction;
    v.mantissa = fraction | (field ? u128{1} << 112 : 0);
    v.exponent = (field ? static_cast<int>(field) : 1) - 16383 - 112;
    if (field != 0x7fff) v.exact = exact_decimal(v.mantissa, v.exponent);
    return v;
  }
};

// |value| in fixed notation with `precision` digits after the point.
Field fixed_field(const FloatValue& v, uint64_t precision) {
  if (!v.quad) {
    std::array<char, 1500> buf;
    const uint64_t computed = std::min(precision, kMaxFraction);
    const auto end = std::to_chars(buf.data(), buf.data() + buf.size(), v.magnitude, std::chars_format::fixed,
                                   static_cast<int>(computed)).ptr;
    return {std::string(buf.data(), end), precision - computed, {}};
  }
  const Decimal r = round_decimal(v.exact, v.exact.exponent + static_cast<int64_t>(precision));
  const auto digit = [&](int64_t i) { return i >= 0 && i < static_cast<int64_t>(r.digits.size()) ? r.digits[i] : '0'; };
  Field field;
  if (r.exponent <= 0) field.head = "0";
  for (int64_t i = 0; i < r.exponent; ++i) field.head += digit(i);
  if (precision == 0) return field;
  field.head += '.';
  // Fraction digit j (from 1) is digit E - 1 + j; past the last one, only zeros.
  const int64_t known = static_cast<int64_t>(r.digits.size()) - r.exponent;
  const uint64_t computed = known <= 0 ? 0 : std::min<uint64_t>(precision, known);
  for (uint64_t j = 1; j <= computed; ++j) field.head += digit(r.exponent - 1 + static_cast<int64_t>(j));
  field.zeros = precision - computed;
  return field;
}

std::string exponent_text(int x) { return fmt::format("e{}{:02}", x < 0 ? '-' : '+', x < 0 ? -x : x); }

// |value| as d.ddd with `precision` digits, and the exponent part (e+XX).
Field scientific_field(const FloatValue& v, uint64_t precision, int* exponent = nullptr) {
  if (!v.quad) {
    std::array<char, 900> buf;
    const uint64_t computed = std::min(precision, kMaxSignificant);
    const auto end = std::to_chars(buf.data(), buf.data() + buf.size(), v.magnitude, std::chars_format::scientific,
                                   static_cast<int>(computed)).ptr;
    const std::string_view text(buf.data(), end - buf.data());
    const size_t e = text.find('e');
    if (exponent) std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), *exponent);
    return {std::string(text.substr(0, e)), precision - computed, std::string(text.substr(e))};
  }
  const int64_t keep = precision >= uint64_t{INT64_MAX} ? INT64_MAX : static_cast<int64_t>(precision) + 1;
  const Decimal r = round_decimal(v.exact, keep);
  const int x = r.digits.empty() ? 0 : static_cast<int>(r.exponent - 1);
  if (exponent) *exponent = x;
  Field field;
  field.head = r.digits.empty() ? "0" : r.digits.substr(0, 1);
  const uint64_t known = r.digits.empty() ? 0 : r.digits.size() - 1;
  if (precision > 0) field.head += '.' + r.digits.substr(std::min<size_t>(1, r.digits.size()));
  field.zeros = precision > known ? precision - known : 0;
  field.tail = exponent_text(x);
  return field;
}

// Hexadecimal as musl prints it: the value normalised to 1.xxx (subnormals
// too), a precision rounding the digits ties to even (a carry shows as 2.),
// no rounding from a precision of 27 on, and trailing zero digits dropped.
Field hexadecimal_field(const FloatValue& v, int64_t precision, bool alt, bool upper, std::string_view prefix) {
  u128 m = v.mantissa;
  int e2 = 0;
  const unsigned bits = v.fraction_bits;  // 52 or 112: whole hexadecimal digits
  const unsigned digits = bits / 4;
  if (m) {
    int x = v.exponent;
    while (!(m >> bits)) m <<= 1, --x;
    e2 = x + static_cast<int>(bits);
  }
  if (precision >= 0 && precision < 27 && precision < static_cast<int64_t>(digits)) {
    const unsigned drop = 4 * (digits - static_cast<unsigned>(precision));
    const u128 rest = m & ((u128{1} << drop) - 1), half = u128{1} << (drop - 1);
    m >>= drop;
    if (rest > half || (rest == half && (m & 1))) ++m;
    m <<= drop;
  }
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string fraction;
  for (unsigned k = digits; k-- > 0;) fraction += set[static_cast<unsigned>(m >> (4 * k)) & 15];
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  Field field;
  field.head = fmt::format("{}{}{}", prefix, upper ? "0X" : "0x", set[static_cast<unsigned>(m >> bits)]);
  if (!fraction.empty() || precision > 0 || alt) field.head += '.';
  field.head += fraction;
  if (precision > static_cast<int64_t>(fraction.size())) field.zeros = precision - fraction.size();
  field.tail = fmt::format("{}{}{}", upper ? 'P' : 'p', e2 < 0 ? '-' : '+', e2 < 0 ? -e2 : e2);
  return field;
}

void format_float(FormatOutput& out, const Conversion& c, char conversion, const FloatValue& v) {
  const bool upper = conversion >= 'A' && conversion <= 'Z';
  const char lower = static_cast<char>(conversion | 0x20);
  std::string prefix;
  if (v.negative && !v.nan) prefix = "-";
  else if (c.plus) prefix = "+";
  else if (c.space) prefix = " ";
  Field field;
  if (v.nan || v.infinite) {
    field.head = prefix + (v.nan ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf"));
    pad_field(out, field, c.width, c.left, false, 0);
    return;
  }
  if (lower == 'a') {
    field = hexadecimal_field(v, c.precision, c.alt, upper, prefix);
    pad_field(out, field, c.width, c.left, c.zero && !c.left, prefix.size() + 2);
    return;
  }
  uint64_t precision = c.precision < 0 ? 6 : static_cast<uint64_t>(c.precision);
  if (lower == 'f') {
    field = fixed_field(v, precision);
    if (c.alt && precision == 0) field.head += '.';
  } else if (lower == 'e') {
    field = scientific_field(v, precision);
    if (c.alt && precision == 0) field.head += '.';
  } else {
    if (precision == 0) precision = 1;
    int x = 0;
    scientific_field(v, precision - 1, &x);
    const bool fixed = static_cast<int64_t>(precision) > x && x >= -4;
    field = fixed ? fixed_field(v, precision - 1 - x) : scientific_field(v, precision - 1);
    if (c.alt) {
      if (field.head.find('.') == std::string::npos) field.head += '.';
    } else {
      field.zeros = 0;  // trailing zeros of the mantissa
      if (field.head.find('.') != std::string::npos) {
        while (field.head.back() == '0') field.head.pop_back();
        if (field.head.back() == '.') field.head.pop_back();
      }
    }
  }
  if (upper) {
    for (auto& ch : field.head) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (auto& ch : field.tail) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  field.head.insert(0, prefix);
  pad_field(out, field, c.width, c.left, c.zero && !c.left, prefix.size());
}

// The C locale's wctomb: ASCII, and the byte-in-a-code-unit range
// 0xdf80-0xdfff that musl keeps for bytes that are not text.
bool c_locale_byte(uint32_t wide, std::string& text) {
  if (wide >= 0x80 && wide - 0xdf80 >= 0x80) return false;
  text += static_cast<char>(wide & 0xff);
  return true;
}

// %ls: the wide string's bytes up to the precision (whole characters only);
// false, with EILSEQ set in `out`, for a character the locale cannot spell.
Result<bool> format_wide_string(Interpreter& interp, FormatOutput& out, const Conversion& c, uint64_t address) {
  const uint64_t limit = c.precision < 0 ? uint64_t{kIntMax} : static_cast<uint64_t>(c.precision);
  std::string text;
  for (uint64_t at = address; text.size() < limit; at += 4) {
    const uint32_t wide = QV_TRY(read_guest_word(interp.machine.memory, at));
    if (wide == 0) break;
    if (!c_locale_byte(wide, text)) {
      out.refused = kEilseq;
      return false;
    }
  }
  pad_field(out, {text, 0, {}}, c.width, c.left, false, 0);
  return true;
}

// Decimal digits of a width or precision; INT_MAX and beyond is an overflow.
int64_t read_number(std::string_view format, size_t& i) {
  int64_t n = 0;
  for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) n = std::min<int64_t>(n * 10 + (format[i] - '0'), kIntMax + 1);
  return n;
}

// One conversion as written: flags, width, precision, length and the
// conversion byte, with the positions of %n$ and *n$ (one digit, as in musl).
struct Directive {
  Conversion c;
  int position = -1;
  unsigned star_widths = 0;  // * read as a flag: each takes an argument, the last one counts
  int width_position = -1;
  bool star_precision = false;
  int precision_position = -1;
  char conversion = 0;  // 0: the format ends inside the conversion
};

int position_at(std::string_view format, size_t& i) {
  if (i + 1 < format.size() && format[i] >= '0' && format[i] <= '9' && format[i + 1] == '$') {
    i += 2;
    return format[i - 2] - '0';
  }
  return -1;
}

// Parses the conversion after a '%'; false when a width or precision passes INT_MAX.
bool parse_directive(std::string_view format, size_t& i, Directive& item) {
  Conversion& c = item.c;
  item.position = position_at(format, i);
  for (; i < format.size(); ++i) {
    const char f = format[i];
    if (f == ' ') c.space = true;
    else if (f == '#') c.alt = true;
    else if (f == '+') c.plus = true;
    else if (f == '-') c.left = true;
    else if (f == '0') c.zero = true;
    else if (f == '*') {
      size_t at = i + 1;
      if (const int n = position_at(format, at); n >= 0) {
        item.width_position = n;
        i = at - 1;
      } else {
        ++item.star_widths;
      }
    } else break;
  }
  if (!item.star_widths && item.width_position < 0) {
    const int64_t w = read_number(format, i);
    if (w > kIntMax) return false;
    c.width = static_cast<uint64_t>(w);
  }
  if (i < format.size() && format[i] == '.') {
    ++i;
    if (i < format.size() && format[i] == '*') {
      ++i;
      item.precision_position = position_at(format, i);
      item.star_precision = item.precision_position < 0;
    } else {
      c.precision = read_number(format, i);
      if (c.precision > kIntMax) return false;
    }
  }
  if (i < format.size()) {
    const char l = format[i];
    if (l == 'h') {
      ++i;
      c.length = Length::Short;
      if (i < format.size() && format[i] == 'h') ++i, c.length = Length::Char;
    } else if (l == 'l') {
      ++i;
      c.length = Length::Long;
      if (i < format.size() && format[i] == 'l') ++i;
    } else if (l == 'j' || l == 'z' || l == 't' || l == 'q') {
      ++i;
      c.length = Length::Long;
    } else if (l == 'L') {
      ++i;
      c.length = Length::LongDouble;
    }
  }
  if (i < format.size()) item.conversion = format[i++];
  return true;
}

constexpr unsigned kMaxPosition = 9;

// What a position holds: the kind of argument and, for integers, the width
// and signedness it is extended from when read (musl reads each argument
// once, with the type of the last conversion naming it).
struct Position {
  enum class Kind : uint8_t { Unused, Integer, Double, LongDouble } kind = Kind::Unused;
  unsigned bits = 64;
  bool is_signed = false;
};

bool takes_no_argument(char conversion) { return conversion == '%' || conversion == 'm'; }
bool known_conversion(char conversion) {
  return conversion && std::string_view("%cCSdiuoxXpsneEfFgGaAm").find(conversion) != std::string_view::npos;
}

Position position_type(const Directive& item) {
  const char v = item.conversion;
  Position p;
  if (std::string_view("eEfFgGaA").find(v) != std::string_view::npos) {
    p.kind = item.c.length == Length::LongDouble ? Position::Kind::LongDouble : Position::Kind::Double;
    return p;
  }
  p.kind = Position::Kind::Integer;
  if (std::string_view("diuoxX").find(v) != std::string_view::npos) {
    const Length l = item.c.length;
    p.bits = l == Length::Char ? 8 : l == Length::Short ? 16 : l == Length::Int ? 32 : 64;
    p.is_signed = v == 'd' || v == 'i';
  } else if (v == 'c' && item.c.length != Length::Long) {
    p.bits = 32, p.is_signed = true;
  } else if (v == 'c' || v == 'C') {
    p.bits = 32;
  }
  return p;
}

// The first pass over a format with positions. False refuses the format
// (EINVAL, nothing written): a conversion musl does not know, a position
// left out below a used one (both refused by musl too), positions mixed with
// plain arguments, position 0, or one position read as an integer and as a
// floating-point number (where musl reads uninitialised memory). Otherwise
// the last conversion naming a position gives its type, as in musl.
bool plan_positions(std::string_view format, std::array<Position, kMaxPosition + 1>& positions, bool& overflow) {
  const auto use = [&](int n, Position p) {
    if (n <= 0) return false;
    Position& slot = positions[static_cast<unsigned>(n)];
    const auto floating = [](Position::Kind k) { return k == Position::Kind::Double || k == Position::Kind::LongDouble; };
    if (slot.kind != Position::Kind::Unused && slot.kind != p.kind && !(floating(slot.kind) && floating(p.kind)))
      return false;
    slot = p;
    return true;
  };
  for (size_t i = 0; (i = format.find('%', i)) != std::string_view::npos;) {
    ++i;
    if (i < format.size() && format[i] == '%') {
      ++i;
      continue;
    }
    Directive item;
    if (!parse_directive(format, i, item)) {
      overflow = true;
      return true;
    }
    if (!item.conversion) break;  // the output so far is the result
    if (!known_conversion(item.conversion) || item.star_widths || item.star_precision) return false;
    Position integer;
    integer.kind = Position::Kind::Integer;
    integer.bits = 32;
    integer.is_signed = true;
    if (item.width_position >= 0 && !use(item.width_position, integer)) return false;
    if (item.precision_position >= 0 && !use(item.precision_position, integer)) return false;
    if (takes_no_argument(item.conversion)) {
      if (item.position >= 0) return false;
    } else if (!use(item.position, position_type(item))) {
      return false;
    }
  }
  bool gap = false;
  for (unsigned n = 1; n <= kMaxPosition; ++n) {
    if (positions[n].kind == Position::Kind::Unused) gap = true;
    else if (gap) return false;
  }
  return true;
}

bool has_positions(std::string_view format) {
  for (size_t i = 0; (i = format.find('%', i)) != std::string_view::npos;) {
    ++i;
    if (i < format.size() && format[i] == '%') {
      ++i;
      continue;
    }
    Directive item;
    if (!parse_directive(format, i, item)) return false;
    if (item.position >= 0 || item.width_position >= 0 || item.precision_position >= 0) return true;
  }
  return false;
}

// Every argument in position order, each read once with its type.
Result<std::array<u128, kMaxPosition + 1>> read_positions(Interpreter& interp, VarArgs& args,
                                                         const std::array<Position, kMaxPosition + 1>& positions) {
  std::array<u128, kMaxPosition + 1> values{};
  for (unsigned n = 1; n <= kMaxPosition && positions[n].kind != Position::Kind::Unused; ++n) {
    const Position& p = positions[n];
    if (p.kind == Position::Kind::LongDouble) {
      values[n] = QV_TRY(next_long_double(interp, args));
    } else if (p.kind == Position::Kind::Double) {
      values[n] = QV_TRY(next_vararg(interp, args, ArgKind::Floating));
    } else {
      uint64_t v = QV_TRY(next_vararg(interp, args, ArgKind::Integer));
      if (p.bits < 64) {
        const unsigned drop = 64 - p.bits;
        v = p.is_signed ? static_cast<uint64_t>(static_cast<int64_t>(v << drop) >> drop) : v << drop >> drop;
      }
      values[n] = v;
    }
  }
  return values;
}

// The text %m prints: musl's message for the guest's errno.
Result<std::string_view> errno_text(Interpreter& interp) {
  const uint64_t word = QV_TRY(errno_word_address(interp));
  return error_message(QV_TRY(read_guest_word(interp.machine.memory, word)));
}

Result<void> format_conversions(Interpreter& interp, std::string_view format, VarArgs& args, FormatOutput& out,
                                const std::array<Position, kMaxPosition + 1>* positions) {
  auto& memory = interp.machine.memory;
  size_t i = 0;
  bool took_argument = false;
  const auto pick = [&](int n) {
    if (positions) args.pick = static_cast<unsigned>(n);
  };
  while (i < format.size()) {
    const size_t percent = format.find('%', i);
    out.append(format.substr(i, percent == std::string_view::npos ? std::string_view::npos : percent - i));
    if (percent == std::string_view::npos) break;
    i = percent + 1;
    Directive item;
    if (!parse_directive(format, i, item)) {
      out.overflow = true;
      return {};
    }
    Conversion& c = item.c;
    const auto star = [&]() -> Result<void> {
      const auto w = static_cast<int32_t>(QV_TRY(next_vararg(interp, args, ArgKind::Integer)));
      if (w < 0) c.left = true;
      c.width = w < 0 ? 0 - static_cast<int64_t>(w) : w;
      return {};
    };
    for (unsigned k = 0; k < item.star_widths; ++k) QV_TRY(star());
    if (item.width_position >= 0) {
      pick(item.width_position);
      QV_TRY(star());
    }
    if (c.width > kIntMax) {  // -INT_MIN from a * argument
      out.overflow = true;
      return {};
    }
    if (item.star_precision || item.precision_position >= 0) {
      pick(item.precision_position);
      const auto p = static_cast<int32_t>(QV_TRY(next_vararg(interp, args, ArgKind::Integer)));
      c.precision = p < 0 ? -1 : p;
    }
    if (!item.conversion) break;  // the format ends inside a conversion
    const char conversion = item.conversion;
    pick(item.position);
    const bool argument_before = took_argument;
    took_argument = took_argument || !takes_no_argument(conversion);
    switch (conversion) {
      case '%': out.append("%"); break;
      case 'c': case 'C': {
        const uint64_t v = QV_TRY(next_vararg(interp, args, ArgKind::Integer));
        if (conversion == 'c' && c.length != Length::Long) {
          pad_field(out, {std::string(1, static_cast<char>(v)), 0, {}}, c.width, c.left, false, 0);
          break;
        }
        // A wide character ends the string it would start, as in musl.
        const auto wide = static_cast<uint32_t>(v);
        std::string text;
        if (wide && !c_locale_byte(wide, text)) {
          out.refused = kEilseq;
          return {};
        }
        pad_field(out, {text, 0, {}}, c.width, c.left, false, 0);
        break;
      }
      case 'S':
        if (!QV_TRY(format_wide_string(interp, out, c, QV_TRY(next_vararg(interp, args, ArgKind::Integer))))) return {};
        break;
      case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': {
        Conversion integer = c;
        // A position's value was extended from its own type when it was read.
        if (integer.length == Length::LongDouble || positions) integer.length = Length::Long;
        format_integer(out, integer, conversion, QV_TRY(next_vararg(interp, args, ArgKind::Integer)));
        break;
      }
      case 'p': {
        Conversion pointer = c;
        pointer.length = Length::Long;
        pointer.alt = true;
        pointer.precision = std::max<int64_t>(c.precision, 16);
        format_integer(out, pointer, 'x', QV_TRY(next_vararg(interp, args, ArgKind::Integer)));
        break;
      }
      case 's': case 'm': {
        if (conversion == 's' && c.length == Length::Long) {
          if (!QV_TRY(format_wide_string(interp, out, c, QV_TRY(next_vararg(interp, args, ArgKind::Integer))))) return {};
          break;
        }
        std::string_view text;
        if (conversion == 'm') {
          text = QV_TRY(errno_text(interp));
        } else if (const uint64_t address = QV_TRY(next_vararg(interp, args, ArgKind::Integer)); !address) {
          text = "(null)";
        } else {
          text = c.precision >= 0 && static_cast<uint64_t>(c.precision) <= kCStringBound
                     ? QV_TRY(bounded_prefix(memory, address, static_cast<uint64_t>(c.precision)))
                     : QV_TRY(guest_cstr_view(memory, address, kCStringBound));
        }
        if (c.precision >= 0 && text.size() > static_cast<uint64_t>(c.precision)) text = text.substr(0, c.precision);
        // The view may be the guest's own bytes: pad before anything else writes.
        pad_field(out, {std::string(text), 0, {}}, c.width, c.left, false, 0);
        break;
      }
      case 'n': {
        const uint64_t target = QV_TRY(next_vararg(interp, args, ArgKind::Integer));
        const unsigned width = c.length == Length::Char ? 1 : c.length == Length::Short ? 2 : c.length == Length::Int ? 4 : 8;
        const auto bytes = std::bit_cast<std::array<uint8_t, 8>>(out.count);
        QV_TRY(write_guest_bytes(memory, target, std::span(bytes).first(width)));
        break;
      }
      case 'e': case 'f': case 'g': case 'a': case 'E': case 'F': case 'G': case 'A': {
        const bool quad = positions ? (*positions)[args.pick].kind == Position::Kind::LongDouble
                                    : c.length == Length::LongDouble;
        format_float(out, c, conversion,
                     quad ? FloatValue::of_quad(QV_TRY(next_long_double(interp, args)))
                          : FloatValue::of_double(QV_TRY(next_vararg(interp, args, ArgKind::Floating))));
        break;
      }
      default:
        // -1 with EINVAL. musl's checking pass stops at the first conversion
        // that takes an argument: a refusal before one writes nothing.
        out.refused = kEinval;
        if (!argument_before) out.bytes.clear(), out.count = 0;
        return {};
    }
    if (out.count > static_cast<uint64_t>(kIntMax)) {
      out.overflow = true;
      return {};
    }
  }
  if (out.count > static_cast<uint64_t>(kIntMax)) out.overflow = true;
  return {};
}

}  // namespace

Result<void> printf_core(Interpreter& interp, std::string_view format, VarArgs& args, FormatOutput& out) {
  if (!has_positions(format)) return format_conversions(interp, format, args, out, nullptr);
  std::array<Position, kMaxPosition + 1> positions{};
  if (!plan_positions(format, positions, out.overflow)) {
    out.refused = kEinval;
    return {};
  }
  if (out.overflow) return {};
  const auto values = QV_TRY(read_positions(interp, args, positions));
  VarArgs picked;
  picked.form = VarArgs::Form::Positions;
  picked.positions = values.data();
  return format_conversions(interp, format, picked, out, &positions);
}

namespace {

// Writes the kept output and its terminator; the result is the full length,
// or -1 with errno EOVERFLOW (and an empty string) when it passed INT_MAX, or
// -1 with the errno of a refused conversion after the output before it.
Result<uint64_t> store_formatted(Interpreter& interp, uint64_t buffer, bool bounded, uint64_t size, const FormatOutput& out) {
  auto& memory = interp.machine.memory;
  if (out.overflow) {
    // As musl, which checks the whole format before writing: an empty string.
    if (!bounded || size > 0) QV_TRY(write_guest_bytes(memory, buffer, std::array<uint8_t, 1>{0}));
    QV_TRY(set_errno(interp, kEoverflow));
    return c_int_result(-1).value;
  }
  if (!bounded || size > 0) {
    // Unbounded, the whole output must fit: the write text names its full length.
    const uint64_t n = bounded ? std::min<uint64_t>(out.bytes.size(), size - 1) : out.count;
    auto view = QV_TRY(guest_write_view(memory, buffer, n + 1));
    std::memcpy(view.data(), out.bytes.data(), std::min<uint64_t>(n, out.bytes.size()));
    view[n] = 0;
  }
  if (out.refused) {
    QV_TRY(set_errno(interp, out.refused));
    return c_int_result(-1).value;
  }
  return static_cast<uint32_t>(out.count);
}

// The bytes worth keeping: what the guest buffer can receive (sprintf's is
// bounded by guest memory itself).
uint64_t kept_bytes(const Interpreter& interp, uint64_t buffer, bool bounded, uint64_t size) {
  if (bounded) return size == 0 ? 0 : size - 1;
  const uint64_t memory = interp.machine.memory.size();
  return buffer < memory ? memory - buffer : 0;
}

Result<uint64_t> format_into(Interpreter& interp, uint64_t buffer, bool bounded, uint64_t size, uint64_t format_at,
                             VarArgs args) {
  const auto format = QV_TRY(guest_cstr_view(interp.machine.memory, format_at, kCStringBound));
  FormatOutput out;
  out.keep = kept_bytes(interp, buffer, bounded, size);
  // A %s or %n may name the destination: the format is copied before anything is written.
  const std::string format_copy(format);
  QV_TRY(printf_core(interp, format_copy, args, out));
  return store_formatted(interp, buffer, bounded, size, out);
}

Result<uint64_t> sprintf_body(Interpreter& interp) {
  return format_into(interp, arg_u64(interp, 0), false, 0, arg_u64(interp, 1), VarArgs::registers(interp, 2));
}

Result<uint64_t> snprintf_body(Interpreter& interp) {
  return format_into(interp, arg_u64(interp, 0), true, arg_u64(interp, 1), arg_u64(interp, 2),
                     VarArgs::registers(interp, 3));
}

Result<uint64_t> vsnprintf_body(Interpreter& interp) {
  auto& values = host(interp).values;
  uint64_t scratch = 0;
  if (auto found = values.find("va_scratch"); found != values.end()) {
    scratch = found->second;
  } else {
    scratch = QV_TRY(interp.machine.arena.alloc(32, 16));
    values["va_scratch"] = scratch;
  }
  std::array<uint8_t, 32> record;
  const auto in = QV_TRY(guest_read_view(interp.machine.memory, arg_u64(interp, 3), 32));
  std::memcpy(record.data(), in.data(), 32);
  QV_TRY(write_guest_bytes(interp.machine.memory, scratch, record));
  return format_into(interp, arg_u64(interp, 0), true, arg_u64(interp, 1), arg_u64(interp, 2), VarArgs::va_list(scratch));
}

// ---- sscanf ---------------------------------------------------------------------------------

bool scan_space(uint8_t c) { return c == ' ' || (c >= 9 && c <= 13); }

Result<void> store_bytes(Interpreter& interp, uint64_t target, uint64_t value, unsigned width) {
  const auto bytes = std::bit_cast<std::array<uint8_t, 8>>(value);
  return write_guest_bytes(interp.machine.memory, target, std::span(bytes).first(width));
}

Result<void> store_text(Interpreter& interp, uint64_t target, std::string_view text, bool terminate) {
  auto view = QV_TRY(guest_write_view(interp.machine.memory, target, text.size() + (terminate ? 1 : 0)));
  std::memmove(view.data(), text.data(), text.size());
  if (terminate) view[text.size()] = 0;
  return {};
}

// A wide store of narrow text (%ls, %lc, %l[): each byte as the C locale's
// wchar_t, bytes past ASCII as musl's 0xdf80-0xdfff code units.
Result<void> store_wide_text(Interpreter& interp, uint64_t target, std::string_view text, bool terminate) {
  std::string units;
  for (const char ch : text) {
    const auto b = static_cast<uint8_t>(ch);
    const uint32_t unit = b < 0x80 ? b : 0xdf00u | b;
    units.append(reinterpret_cast<const char*>(&unit), 4);
  }
  if (terminate) units.append(4, '\0');
  return write_guest_bytes(interp.machine.memory, target,
                           std::span(reinterpret_cast<const uint8_t*>(units.data()), units.size()));
}

Result<uint64_t> sscanf_body(Interpreter& interp) {
  auto& memory = interp.machine.memory;
  // Stores may land on the input or the format, so both are copied first.
  const std::string input(QV_TRY(guest_cstr_view(memory, arg_u64(interp, 0), kCStringBound)));
  const std::string format(QV_TRY(guest_cstr_view(memory, arg_u64(interp, 1), kCStringBound)));
  VarArgs args = VarArgs::registers(interp, 2);
  size_t pos = 0, i = 0;
  uint32_t assigned = 0;
  // musl answers -1 for an input or format failure before any assignment.
  bool failed_early = false;
  const auto skip_space = [&] {
    while (pos < input.size() && scan_space(input[pos])) ++pos;
  };
  while (i < format.size()) {
    const auto f = static_cast<uint8_t>(format[i]);
    if (scan_space(f)) {
      skip_space();
      ++i;
      continue;
    }
    if (f != '%' || (i + 1 < format.size() && format[i + 1] == '%')) {
      if (pos >= input.size()) {
        failed_early = true;
        break;
      }
      if (input[pos] != static_cast<char>(f)) break;
      ++pos;
      i += f == '%' ? 2 : 1;
      continue;
    }
    ++i;
    bool suppress = false;
    int position = -1;  // %n$: the n-th pointer argument (musl takes %0$ as the first)
    if (i < format.size() && format[i] == '*') suppress = true, ++i;
    else position = position_at(format, i);
    uint64_t width = 0;
    for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i)
      width = std::min<uint64_t>(width * 10 + (format[i] - '0'), UINT32_MAX);
    const bool allocate = i < format.size() && format[i] == 'm';
    if (allocate) ++i;
    // musl's sizes: hh, h, none, l (also z, t), ll (also j), L.
    enum class Size { Char, Short, Int, Long, LongLong, LongDouble } size = Size::Int;
    while (i < format.size()) {
      const char l = format[i];
      if (l == 'h') size = (i + 1 < format.size() && format[i + 1] == 'h') ? (++i, Size::Char) : Size::Short;
      else if (l == 'l') size = (i + 1 < format.size() && format[i + 1] == 'l') ? (++i, Size::LongLong) : Size::Long;
      else if (l == 'j') size = Size::LongLong;
      else if (l == 'z' || l == 't') size = Size::Long;
      else if (l == 'L') size = Size::LongDouble;
      else break;
      ++i;
    }
    // Integers and %n store by size (L as 64 bits); floats as double with a 64-bit length.
    const unsigned int_bytes = size == Size::Char ? 1 : size == Size::Short ? 2 : size == Size::Int ? 4 : 8;
    const bool double_store = size == Size::Long || size == Size::LongLong;
    bool wide = size == Size::Long;
    if (i >= format.size()) break;
    char conversion = format[i++];
    if (conversion == 'S' || conversion == 'C') conversion = static_cast<char>(conversion | 0x20), wide = true;
    if (std::string_view("diouxXpaeEfFgGAsc[n").find(conversion) == std::string_view::npos) {
      failed_early = true;
      break;
    }
    const auto target = [&]() -> Result<uint64_t> {
      if (position < 0) return next_vararg(interp, args, ArgKind::Integer);
      VarArgs from_start = VarArgs::registers(interp, 2);
      uint64_t address = 0;
      for (int k = 0; k < std::max(position, 1); ++k) address = QV_TRY(next_vararg(interp, from_start, ArgKind::Integer));
      return address;
    };
    if (conversion == 'n') {
      if (!suppress) QV_TRY(store_bytes(interp, QV_TRY(target()), pos, int_bytes));
      continue;
    }
    if (conversion != '[' && conversion != 'c') skip_space();
    if (pos >= input.size()) {
      failed_early = true;
      break;
    }
    if (allocate && !suppress) {
      // The string would go to memory the guest's own malloc hands out,
      // which the host cannot call: answered as musl answers a failed malloc.
      QV_TRY(set_errno(interp, kEnomem));
      failed_early = true;
      break;
    }
    const std::string_view rest = std::string_view(input).substr(pos);
    const std::string_view field = width ? rest.substr(0, width) : rest;
    const auto store_string = [&](std::string_view text, bool terminate) -> Result<void> {
      const uint64_t address = QV_TRY(target());
      return wide ? store_wide_text(interp, address, text, terminate) : store_text(interp, address, text, terminate);
    };
    bool stop = false;
    switch (conversion) {
      case 'd': case 'u': case 'i': case 'o': case 'x': case 'X': case 'p': {
        const unsigned base = conversion == 'i' ? 0 : conversion == 'o' ? 8 : conversion == 'd' || conversion == 'u' ? 10 : 16;
        const CInteger n = parse_c_integer(field, base);
        // A "0x" without a digit after it is read whole by scanf, which then fails.
        size_t after = 0;
        while (after < field.size() && (field[after] == '+' || field[after] == '-')) ++after;
        const bool bare_prefix = (base == 0 || base == 16) && n.consumed == after + 1 && after + 1 < field.size() &&
                                 field[after] == '0' && (field[after + 1] | 0x20) == 'x';
        if (n.consumed == 0 || bare_prefix) {
          stop = true;
          break;
        }
        pos += n.consumed;
        if (suppress) break;
        const auto low = static_cast<uint64_t>(n.magnitude);
        QV_TRY(store_bytes(interp, QV_TRY(target()), n.negative ? 0 - low : low, conversion == 'p' ? 8 : int_bytes));
        ++assigned;
        break;
      }
      case 'e': case 'f': case 'g': case 'E': case 'G': case 'a': case 'A': case 'F': {
        const CFloat x = parse_c_float(field, !double_store);
        if (x.consumed == 0 || x.scan_refused) {
          // musl's EINVAL: no number at all, or a partial "infinity" or "nan(".
          const size_t at = field.size() && (field[0] == '+' || field[0] == '-') ? 1 : 0;
          const char first = at < field.size() ? static_cast<char>(field[at] | 0x20) : 0;
          if (x.consumed == 0 || first == 'i' || first == 'n') QV_TRY(set_errno(interp, kEinval));
          stop = true;
          break;
        }
        pos += x.consumed;
        if (double_store ? x.erange_double : x.erange_single) QV_TRY(set_errno(interp, kErange));
        if (suppress) break;
        // L stores a float too: the guest's long double is not modelled.
        const uint64_t address = QV_TRY(target());
        if (double_store) QV_TRY(store_bytes(interp, address, std::bit_cast<uint64_t>(x.value), 8));
        else QV_TRY(store_bytes(interp, address, std::bit_cast<uint32_t>(x.single), 4));
        ++assigned;
        break;
      }
      case 's': {
        size_t n = 0;
        while (n < field.size() && !scan_space(field[n])) ++n;
        if (n == 0) {
          stop = true;
          break;
        }
        pos += n;
        if (suppress) break;
        QV_TRY(store_string(field.substr(0, n), true));
        ++assigned;
        break;
      }
      case 'c': {
        const uint64_t n = width ? width : 1;
        if (rest.size() < n) {
          stop = true;
          break;
        }
        pos += n;
        if (suppress) break;
        QV_TRY(store_string(rest.substr(0, n), false));
        ++assigned;
        break;
      }
      case '[': {
        std::array<bool, 256> member{};
        bool negate = false;
        if (i < format.size() && format[i] == '^') negate = true, ++i;
        // A leading ] or - is a member; a later - between two bytes is a range.
        if (i < format.size() && (format[i] == ']' || format[i] == '-')) member[static_cast<uint8_t>(format[i++])] = true;
        for (; i < format.size() && format[i] != ']'; ++i) {
          const auto a = static_cast<uint8_t>(format[i]);
          if (a == '-' && i + 1 < format.size() && format[i + 1] != ']' && member[static_cast<uint8_t>(format[i - 1])]) {
            const unsigned from = static_cast<uint8_t>(format[i - 1]), to = static_cast<uint8_t>(format[i + 1]);
            for (unsigned b = from; b <= to; ++b) member[b] = true;
            ++i;
            continue;
          }
          member[a] = true;
        }
        if (i < format.size()) ++i;  // the closing ]
        size_t n = 0;
        while (n < field.size() && member[static_cast<uint8_t>(field[n])] != negate) ++n;
        if (n == 0) {
          stop = true;
          break;
        }
        pos += n;
        if (suppress) break;
        QV_TRY(store_string(field.substr(0, n), true));
        ++assigned;
        break;
      }
    }
    if (stop) break;
  }
  if (assigned == 0 && failed_early) return c_int_result(-1).value;
  return assigned;
}

// ---- Rows -------------------------------------------------------------------------------

constexpr std::string_view kPrintf = "musl printf semantics, AAPCS64 varargs";
constexpr HleTableRow kPrintfRows[] = {
    {"sprintf", hle_handler<sprintf_body>, kPrintf},
    {"snprintf", hle_handler<snprintf_body>, kPrintf},
    {"vsnprintf", hle_handler<vsnprintf_body>, "musl printf semantics, AAPCS64 va_list"},
    {"sscanf", hle_handler<sscanf_body>, "integers, floats, strings, sets and %n"},
};

}  // namespace

}  // namespace qv::boot::libc

namespace qv::boot {

void register_printf(HleRegistry& registry) { registry_add_rows(registry, libc::kPrintfRows); }

}  // namespace qv::boot
