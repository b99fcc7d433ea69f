/*
 * Turns numbers and bytes into text and back. The parsers accept a text only when std::from_chars
 * reads it to its last character, and give nullopt otherwise, so a bad tail is not dropped
 * unnoticed. Decimal numbers first pass a grammar check of their own. The letter-case helpers
 * change ASCII letters only, which leaves UTF-8 sequences whole.
 */
#include "qv-core/format.h"

#include <charconv>

namespace qv {

std::string hex_string(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::optional<Bytes> parse_hex_bytes(std::string_view text) {
  // Two characters make one byte, so an odd length cannot be read; empty text gives empty bytes,
  // not nullopt.
  if (text.size() % 2) return std::nullopt;
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    auto [p, ec] = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, out[i], 16);
    // The end check catches a pair whose first digit alone is good: "1g" reads as 1 without an
    // error code but stops before the g.
    if (ec != std::errc() || p != text.data() + 2 * i + 2) return std::nullopt;
  }
  return out;
}

std::optional<uint64_t> parse_u64(std::string_view text) {
  int base = 10;
  // A bare "0x" is too short to lose its prefix, so it is read as decimal, stops at the x and
  // gives nullopt.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

namespace {

// The text after an optional sign when it is digits with an optional point
// and an optional exponent, at least one digit before the exponent.
std::optional<std::string_view> decimal_body(std::string_view text, bool& negative) {
  negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    // The sign is taken off because from_chars refuses a leading '+'. A second sign then fails
    // below for want of a digit.
    text.remove_prefix(1);
  }
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0, digits = 0;
  while (i < text.size() && digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && digit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const size_t exp_start = i;
    while (i < text.size() && digit(text[i])) ++i;
    // An exponent mark needs digits after it: "1e" and "1e+" are refused.
    if (i == exp_start) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  return text;
}

template <typename T>
std::optional<T> parse_decimal_as(std::string_view text) {
  bool negative = false;
  auto body = decimal_body(text, negative);
  if (!body) return std::nullopt;
  T v{};
  // from_chars reads in the "C" locale and rounds once; the grammar above has
  // already kept out what it would take beyond ours (inf, nan).
  auto [p, ec] = std::from_chars(body->data(), body->data() + body->size(), v, std::chars_format::general);
  if (ec != std::errc() || p != body->data() + body->size()) return std::nullopt;
  return negative ? -v : v;
}

}  // namespace

std::optional<double> parse_decimal(std::string_view text) { return parse_decimal_as<double>(text); }
std::optional<float> parse_decimal_f32(std::string_view text) { return parse_decimal_as<float>(text); }

std::string with_thousands(uint64_t v) {
  std::string digits = fmt::format("{}", v);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // 1234567 has seven digits, so commas go before index 1 and index 4, where six and three
    // digits remain. The test on i keeps 123456 from starting with a comma.
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string human_bytes(uint64_t v) {
  if (v < 1024) return fmt::format("{} bytes", v);
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double x = static_cast<double>(v) / 1024.0;
  int unit = 0;
  // A value that one decimal would round up to 1024 is shown in the next unit: never "1024.0 KiB".
  while (x >= 1023.95 && unit < 5) {
    // 1048575 bytes are about 1023.999 KiB, so they go one step further and print as "1.0 MiB".
    x /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", x, kUnits[unit]);
}

namespace {
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = fold(c);
  return out;
}

std::string ascii_uppercase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace qv
