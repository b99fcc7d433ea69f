// printf and scanf of the guest C library. Floating-point conversions take
// their digits from std::to_chars with a precision, which rounds the exact
// binary value once (ties to even) as musl's printf does; digits past what a
// double can hold are zeros and are counted rather than computed. Output the
// guest buffer cannot hold is counted, not kept.

#include "qv-boot/crt/printf.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "qv-boot/crt/libc.h"
#include "qv-boot/crt/numbers.h"
#include "qv-boot/hle/abi.h"

namespace qv::boot::libc {

using lift::Interpreter;

// ---- Arguments ---------------------------------------------------------------------------

VarArgs VarArgs::registers(const Interpreter& interp, unsigned first_general) {
  return {Form::Registers, first_general, 0, interp.cpu.sp, 0};
}

Result<uint64_t> next_vararg(Interpreter& interp, VarArgs& args, ArgKind kind) {
  auto& memory = interp.machine.memory;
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

// Digits a double can have: 767 significant, 1074 after the point.
constexpr uint64_t kMaxSignificant = 800;
constexpr uint64_t kMaxFraction = 1100;

// |value| in fixed notation with `precision` digits after the point.
Field fixed_field(double value, uint64_t precision) {
  std::array<char, 1500> buf;
  const uint64_t computed = std::min(precision, kMaxFraction);
  const auto end = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed,
                                 static_cast<int>(computed)).ptr;
  return {std::string(buf.data(), end), precision - computed, {}};
}

// |value| as d.ddd with `precision` digits, and the exponent part (e+XX).
Field scientific_field(double value, uint64_t precision, int* exponent = nullptr) {
  std::array<char, 900> buf;
  const uint64_t computed = std::min(precision, kMaxSignificant);
  const auto end = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific,
                                 static_cast<int>(computed)).ptr;
  const std::string_view text(buf.data(), end - buf.data());
  const size_t e = text.find('e');
  if (exponent) std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), *exponent);
  return {std::string(text.substr(0, e)), precision - computed, std::string(text.substr(e))};
}

Result<void> format_float(FormatOutput& out, const Conversion& c, char conversion, uint64_t bits) {
  if (c.length == Length::LongDouble) return fail("printf of long double is not implemented");
  const double value = std::bit_cast<double>(bits);
  const bool upper = conversion == 'E' || conversion == 'F' || conversion == 'G';
  const char lower = static_cast<char>(conversion | 0x20);
  std::string prefix;
  if (std::signbit(value) && !std::isnan(value)) prefix = "-";
  else if (c.plus) prefix = "+";
  else if (c.space) prefix = " ";
  const double magnitude = std::fabs(value);
  Field field;
  if (!std::isfinite(value)) {
    field.head = prefix + (std::isnan(value) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf"));
    pad_field(out, field, c.width, c.left, false, 0);
    return {};
  }
  uint64_t precision = c.precision < 0 ? 6 : static_cast<uint64_t>(c.precision);
  if (lower == 'f') {
    field = fixed_field(magnitude, precision);
    if (c.alt && precision == 0) field.head += '.';
  } else if (lower == 'e') {
    field = scientific_field(magnitude, precision);
    if (c.alt && precision == 0) field.head += '.';
  } else {
    if (precision == 0) precision = 1;
    int x = 0;
    scientific_field(magnitude, precision - 1, &x);
    const bool fixed = static_cast<int64_t>(precision) > x && x >= -4;
    field = fixed ? fixed_field(magnitude, precision - 1 - x) : scientific_field(magnitude, precision - 1);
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
  return {};
}

// Decimal digits of a width or precision; INT_MAX and beyond is an overflow.
int64_t read_number(std::string_view format, size_t& i) {
  int64_t n = 0;
  for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) n = std::min<int64_t>(n * 10 + (format[i] - '0'), kIntMax + 1);
  return n;
}

}  // namespace

Result<void> printf_core(Interpreter& interp, std::string_view format, VarArgs& args, FormatOutput& out) {
  auto& memory = interp.machine.memory;
  size_t i = 0;
  while (i < format.size()) {
    const size_t percent = format.find('%', i);
    out.append(format.substr(i, percent == std::string_view::npos ? std::string_view::npos : percent - i));
    if (percent == std::string_view::npos) break;
    i = percent + 1;
    Conversion c;
    bool star_width = false;
    for (; i < format.size(); ++i) {
      const char f = format[i];
      if (f == ' ') c.space = true;
      else if (f == '#') c.alt = true;
      else if (f == '+') c.plus = true;
      else if (f == '-') c.left = true;
      else if (f == '0') c.zero = true;
      else if (f == '*') {
        const auto w = static_cast<int32_t>(QV_TRY(next_vararg(interp, args, ArgKind::Integer)));
        if (w < 0) c.left = true;
        c.width = w < 0 ? 0 - static_cast<int64_t>(w) : w;
        star_width = true;
      } else break;
    }
    if (!star_width) {
      const int64_t w = read_number(format, i);
      if (w > kIntMax) {
        out.overflow = true;
        return {};
      }
      c.width = static_cast<uint64_t>(w);
    }
    if (c.width > kIntMax) {  // -INT_MIN from a * argument
      out.overflow = true;
      return {};
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      if (i < format.size() && format[i] == '*') {
        ++i;
        const auto p = static_cast<int32_t>(QV_TRY(next_vararg(interp, args, ArgKind::Integer)));
        c.precision = p < 0 ? -1 : p;
      } else {
        c.precision = read_number(format, i);
        if (c.precision > kIntMax) {
          out.overflow = true;
          return {};
        }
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
    if (i >= format.size()) break;  // the format ends inside a conversion
    const char conversion = format[i++];
    switch (conversion) {
      case '%': out.append("%"); break;
      case 'c': {
        const uint64_t v = QV_TRY(next_vararg(interp, args, ArgKind::Integer));
        pad_field(out, {std::string(1, static_cast<char>(v)), 0, {}}, c.width, c.left, false, 0);
        break;
      }
      case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': {
        Conversion integer = c;
        if (integer.length == Length::LongDouble) integer.length = Length::Long;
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
      case 's': {
        const uint64_t address = QV_TRY(next_vararg(interp, args, ArgKind::Integer));
        std::string_view text = "(null)";
        if (address) {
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
      case 'e': case 'f': case 'g': case 'E': case 'F': case 'G':
        QV_TRY(format_float(out, c, conversion, QV_TRY(next_vararg(interp, args, ArgKind::Floating))));
        break;
      default: return fail("printf conversion %{} is not implemented", conversion);
    }
    if (out.count > static_cast<uint64_t>(kIntMax)) {
      out.overflow = true;
      return {};
    }
  }
  if (out.count > static_cast<uint64_t>(kIntMax)) out.overflow = true;
  return {};
}

namespace {

// Writes the kept output and its terminator; the result is the full length,
// or -1 with errno EOVERFLOW (and an empty string) when it passed INT_MAX.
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
  auto& values = interp.host.values;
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

Result<uint64_t> sscanf_body(Interpreter& interp) {
  auto& memory = interp.machine.memory;
  // Stores may land on the input or the format, so both are copied first.
  const std::string input(QV_TRY(guest_cstr_view(memory, arg_u64(interp, 0), kCStringBound)));
  const std::string format(QV_TRY(guest_cstr_view(memory, arg_u64(interp, 1), kCStringBound)));
  VarArgs args = VarArgs::registers(interp, 2);
  size_t pos = 0, i = 0;
  uint32_t assigned = 0;
  bool consumed_by_conversion = false;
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
      if (pos >= input.size() || input[pos] != static_cast<char>(f)) break;
      ++pos;
      i += f == '%' ? 2 : 1;
      continue;
    }
    ++i;
    bool suppress = false;
    if (i < format.size() && format[i] == '*') suppress = true, ++i;
    uint64_t width = 0;
    for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i)
      width = std::min<uint64_t>(width * 10 + (format[i] - '0'), UINT32_MAX);
    unsigned size = 4;
    bool wide = false, long_double = false;
    while (i < format.size()) {
      const char l = format[i];
      if (l == 'h') size = (i + 1 < format.size() && format[i + 1] == 'h') ? (++i, 1) : 2;
      else if (l == 'l' || l == 'j' || l == 'z' || l == 't') {
        size = 8;
        wide = true;
        if (l == 'l' && i + 1 < format.size() && format[i + 1] == 'l') ++i;
      } else if (l == 'L') {
        size = 8;
        long_double = true;
      } else break;
      ++i;
    }
    if (i >= format.size()) break;
    const char conversion = format[i++];
    if (conversion != '[' && conversion != 'c' && conversion != 'n') skip_space();
    const std::string_view rest = std::string_view(input).substr(pos);
    const std::string_view field = width ? rest.substr(0, width) : rest;
    const auto target = [&]() -> Result<uint64_t> { return next_vararg(interp, args, ArgKind::Integer); };
    bool stop = false;
    switch (conversion) {
      case 'd': case 'u': case 'i': case 'o': case 'x': case 'X': {
        const unsigned base = conversion == 'i' ? 0 : conversion == 'o' ? 8 : conversion == 'x' || conversion == 'X' ? 16 : 10;
        const CInteger n = parse_c_integer(field, base);
        if (n.consumed == 0) {
          stop = true;
          break;
        }
        pos += n.consumed;
        consumed_by_conversion = true;
        if (suppress) break;
        const auto low = static_cast<uint64_t>(n.magnitude);
        QV_TRY(store_bytes(interp, QV_TRY(target()), n.negative ? 0 - low : low, size));
        ++assigned;
        break;
      }
      case 'e': case 'f': case 'g': case 'E': case 'G': case 'a': {
        const CFloat x = parse_c_float(field, !wide);
        if (x.hexadecimal) return fail("sscanf of a hexadecimal float is not implemented");
        if (x.consumed == 0) {
          stop = true;
          break;
        }
        pos += x.consumed;
        consumed_by_conversion = true;
        if (suppress) break;
        // L stores a float too: the guest's long double is not modelled.
        (void)long_double;
        const uint64_t address = QV_TRY(target());
        if (wide) QV_TRY(store_bytes(interp, address, std::bit_cast<uint64_t>(x.value), 8));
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
        consumed_by_conversion = true;
        if (suppress) break;
        QV_TRY(store_text(interp, QV_TRY(target()), field.substr(0, n), true));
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
        consumed_by_conversion = true;
        if (suppress) break;
        QV_TRY(store_text(interp, QV_TRY(target()), rest.substr(0, n), false));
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
        consumed_by_conversion = true;
        if (suppress) break;
        QV_TRY(store_text(interp, QV_TRY(target()), field.substr(0, n), true));
        ++assigned;
        break;
      }
      case 'n':
        if (!suppress) QV_TRY(store_bytes(interp, QV_TRY(target()), pos, 4));
        break;
      default: return fail("sscanf conversion %{} is not implemented", conversion);
    }
    if (stop) break;
  }
  if (assigned == 0 && !consumed_by_conversion && pos >= input.size()) return c_int_result(-1).value;
  return assigned;
}

}  // namespace

void sprintf(HleResult& r, Interpreter& i) { hle_handler<sprintf_body>(r, i); }
void snprintf(HleResult& r, Interpreter& i) { hle_handler<snprintf_body>(r, i); }
void vsnprintf(HleResult& r, Interpreter& i) { hle_handler<vsnprintf_body>(r, i); }
void sscanf(HleResult& r, Interpreter& i) { hle_handler<sscanf_body>(r, i); }

}  // namespace qv::boot::libc
