/*
 * Builds JSON text in one string, placing commas, line breaks and indentation as values arrive.
 * `stack_` holds a level per open object or array, which remembers whether a comma is due. Values
 * pass through `before_value`, which adds the separator unless `key` has just done so. Callers
 * must therefore write a key before each value in an object and match each begin with its end. A
 * number that is not finite does not stop the writing; its error waits until `finish`.
 */
#include "qv-core/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace qv::json {

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Start of the pending stretch that needs no escape, copied in one go. For a"b the quote at
  // index 1 flushes a, sets `run` to 2 and adds the escape; the append after the loop brings b.
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Unsigned, so that UTF-8 bytes from 0x80 up pass through; as negative chars they would fail
    // the 0x20 test.
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

// Writes the text of a finite value into `buf` (at least 48 bytes); returns its length.
template <typename F>
static size_t float_chars(char* buf, F x) {
  // Scientific form gives the shortest digits, which are then laid out anew: 1234.5 arrives as
  // 1.2345e+03, so digits 12345 and exponent 3.
  char sci[48];
  auto r = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
  // sci is [-]d[.ddd]e(+|-)XX: split into sign, digits and decimal exponent.
  const char* p = sci;
  const char* end = r.ptr;
  char* o = buf;
  if (*p == '-') *o++ = *p++;
  char digits[40];
  size_t n = 0;
  for (; p != end && *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  int exp = 0;
  ++p;  // 'e'
  bool eneg = *p == '-';
  ++p;
  for (; p != end; ++p) exp = exp * 10 + (*p - '0');
  if (eneg) exp = -exp;
  // The sign is already copied, so negative zero comes out as -0.0.
  if (n == 1 && digits[0] == '0') {
    std::memcpy(o, "0.0", 3);
    return static_cast<size_t>(o + 3 - buf);
  }
  if (exp >= -6 && exp <= 12) {
    if (exp >= 0) {
      // Digits before the point, padded with zeros where they run out: 1.5e+06 has `whole` 7 and
      // becomes 1500000.0.
      size_t whole = static_cast<size_t>(exp) + 1;
      for (size_t i = 0; i < whole; ++i) *o++ = i < n ? digits[i] : '0';
      *o++ = '.';
      if (n > whole) {
        for (size_t i = whole; i < n; ++i) *o++ = digits[i];
      } else {
        *o++ = '0';
      }
    } else {
      *o++ = '0';
      *o++ = '.';
      // For 1.23e-03 two zeros follow the point, giving 0.00123.
      for (int i = 0; i < -exp - 1; ++i) *o++ = '0';
      for (size_t i = 0; i < n; ++i) *o++ = digits[i];
    }
  } else {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      for (size_t i = 1; i < n; ++i) *o++ = digits[i];
    }
    *o++ = 'e';
    *o++ = exp < 0 ? '-' : '+';
    // Rewriting the exponent drops its zero padding: 1e-07 becomes 1e-7.
    auto er = std::to_chars(o, o + 8, exp < 0 ? -exp : exp);
    o = er.ptr;
  }
  return static_cast<size_t>(o - buf);
}

// Kept apart from the double form because widening adds digits: 0.1f gives 0.1 here, but
// 0.10000000149011612 as a double.
std::string float_text(float x) {
  char buf[64];
  return std::string(buf, float_chars(buf, x));
}

std::string float_text(double x) {
  char buf[64];
  return std::string(buf, float_chars(buf, x));
}

void Writer::newline_indent(size_t depth) {
  out_ += '\n';
  out_.append(depth * static_cast<size_t>(indent_), ' ');
}

// A value after a key needs no separator, and neither does one at the top level, where no level is
// open.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (top.has_members) out_ += ',';
  top.has_members = true;
  if (layout_ == Layout::indented) newline_indent(stack_.size());
}

// Needs an open object, since it reads the top of the stack unchecked.
void Writer::key(std::string_view k) {
  Level& top = stack_.back();
  if (top.has_members) out_ += ',';
  top.has_members = true;
  if (layout_ == Layout::indented) newline_indent(stack_.size());
  append_quoted(out_, k);
  out_ += layout_ == Layout::indented ? ": " : ":";
  after_key_ = true;
}

void Writer::begin_object() {
  // Must run before the push: the comma and indentation belong to the enclosing level.
  before_value();
  out_ += '{';
  stack_.push_back(Level{false});
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  stack_.push_back(Level{false});
}

void Writer::end_object() {
  bool had = stack_.back().has_members;
  stack_.pop_back();
  // Popped first, so the bracket lines up with the line that opened the object; an empty object
  // stays {} in both layouts.
  if (had && layout_ == Layout::indented) newline_indent(stack_.size());
  out_ += '}';
}

void Writer::end_array() {
  bool had = stack_.back().has_members;
  stack_.pop_back();
  if (had && layout_ == Layout::indented) newline_indent(stack_.size());
  out_ += ']';
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
}

void Writer::uint(uint64_t n) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
}

void Writer::sint(int64_t n) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
}

void Writer::non_finite(double x) {
  // Keeps the first error only; the null holds the number's place, so `text` stays well formed.
  if (!error_) error_ = Error(fmt::format("the number {} has no JSON form", x));
  out_ += "null";
}

void Writer::f32(float x) {
  before_value();
  if (!std::isfinite(x)) return non_finite(x);
  char buf[64];
  out_.append(buf, float_chars(buf, x));
}

void Writer::f64(double x) {
  before_value();
  if (!std::isfinite(x)) return non_finite(x);
  char buf[64];
  out_.append(buf, float_chars(buf, x));
}

Result<std::string> Writer::finish() && {
  if (error_) return std::unexpected(std::move(*error_));
  return std::move(out_);
}

void write(Writer& w, const std::string& s) { w.string(s); }
void write(Writer& w, std::string_view s) { w.string(s); }
void write(Writer& w, bool b) { w.boolean(b); }
void write(Writer& w, float x) { w.f32(x); }
void write(Writer& w, double x) { w.f64(x); }

}  // namespace qv::json
