/*
 * Turns JSON text into a tree of values, and values into C++ types. The parser is recursive
 * descent over one pointer that moves forward through the text, with line and column kept beside
 * it so that an error can name its place. Elements of arrays and objects still open wait on shared
 * stacks and move into the tree when their bracket closes. The typed readers then check a value's
 * kind and range before they convert it, and report a mismatch at that value's position.
 */
#include "qv-core/json_reader.h"

// Sections: parser (the grammar, with line and column kept as it goes), typed
// readers (scalars, integers by range, string maps), variants.

#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <iterator>

#include "qv-core/utf8.h"

namespace qv::json {

// ---------------------------------------------------------------- parser

class Parser {
 public:
  // Only pointers into the text are kept, so the text must outlive the parser.
  explicit Parser(std::string_view text)
      : p_(text.data()), end_(text.data() + text.size()), line_start_(text.data()) {}

  // Empty or all-blank text is not a special case here: value() meets the end and reports it.
  Result<Value> document() {
    Value root;
    skip_ws();
    QV_TRY(value(root));
    skip_ws();
    if (p_ != end_) return err(here(), "trailing characters");
    return root;
  }

 private:
  static std::unexpected<Error> err(Pos at, std::string_view message) {
    return std::unexpected(error_at(at, message));
  }
  // Counts from the start of the current line, so `at` must lie on that line. Callers that pass
  // something other than p_ have crossed no newline in between.
  Pos pos_of(const char* at) const { return Pos{line_, static_cast<uint32_t>(at - line_start_ + 1)}; }
  Pos here() const { return pos_of(p_); }

  void skip_ws() {
    while (p_ != end_) {
      char c = *p_;
      if (c == ' ' || c == '\t' || c == '\r') {
        ++p_;
      } else if (c == '\n') {
        ++p_;
        // Only here does the parser step over a newline, because strings refuse raw control
        // characters; this keeps the line count right. A CR does not start a line, so CR LF counts
        // once.
        ++line_;
        line_start_ = p_;
      } else {
        break;
      }
    }
  }

  // Expects white space to be skipped already and leaves p_ just past the value. What follows the
  // value is for the caller to check.
  Result<void> value(Value& out) {
    if (p_ == end_) return err(here(), "EOF while parsing a value");
    out.pos_ = here();
    switch (*p_) {
      case 'n': return literal("null", Kind::Null, false, out);
      case 't': return literal("true", Kind::Bool, true, out);
      case 'f': return literal("false", Kind::Bool, false, out);
      case '"': {
        QV_TRY(string(text_));
        // An empty string is held as a null pointer, which saves an allocation. The kind is set
        // after the pointer, so it never says String before the pointer is in place.
        out.num_.str = text_.empty() ? nullptr : new std::string(text_);
        out.kind_ = Kind::String;
        return {};
      }
      case '[': return array(out);
      case '{': return object(out);
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return number(out);
        return err(here(), "expected value");
    }
  }

  Result<void> literal(std::string_view word, Kind kind, bool b, Value& out) {
    size_t left = static_cast<size_t>(end_ - p_);
    // Only the word itself is compared. In "nullx" the x is left over, and the caller rejects it
    // as a trailing character or a missing comma.
    if (left >= word.size() && std::memcmp(p_, word.data(), word.size()) == 0) {
      p_ += word.size();
      out.kind_ = kind;
      out.bool_ = b;
      return {};
    }
    // Text that ends inside the word, such as "tru", is reported as cut short at its end; "trux"
    // is reported as a wrong value at its start.
    if (left < word.size() && std::memcmp(p_, word.data(), left) == 0)
      return err(pos_of(end_), "EOF while parsing a value");
    return err(here(), "expected value");
  }

  // Moves the entries from `mark` on into a vector of their exact size.
  template <typename T>
  static std::vector<T> take_from(std::deque<T>& stack, size_t mark) {
    const auto first = stack.begin() + static_cast<ptrdiff_t>(mark);
    std::vector<T> out(std::make_move_iterator(first), std::make_move_iterator(stack.end()));
    // Drops the moved-out shells, so the enclosing array or object finds its own entries on top
    // again.
    stack.resize(mark);
    return out;
  }

  Result<void> enter(Pos at) {
    // Bounds the recursion through value(), and so the use of the call stack: level 128 passes,
    // level 129 fails. A failure leaves depth_ raised, which does no harm because the whole parse
    // ends with it.
    if (++depth_ > kMaxDepth) return err(at, "recursion limit exceeded");
    return {};
  }

  Result<void> array(Value& out) {
    QV_TRY(enter(here()));
    ++p_;
    skip_ws();
    if (p_ == end_) return err(here(), "EOF while parsing a list");
    // The index where this array's own elements start. In [1,[2,3]] the outer mark is 0 and the
    // inner one 2, since the 1 and the slot for the inner array come first. Closing the inner
    // array takes two entries and shrinks the stack back to 2.
    const size_t mark = items_.size();
    if (*p_ != ']') {
      for (;;) {
        // The new slot is filled by reference while nested values push and pop behind it. A deque
        // keeps that reference valid, but a vector could move its elements while growing.
        QV_TRY(value(items_.emplace_back()));
        skip_ws();
        if (p_ == end_) return err(here(), "EOF while parsing a list");
        if (*p_ == ']') break;
        if (*p_ != ',') return err(here(), "expected `,` or `]`");
        ++p_;
        skip_ws();
        if (p_ == end_) return err(here(), "EOF while parsing a value");
        if (*p_ == ']') return err(here(), "trailing comma");
      }
    }
    // p_ is still on the closing bracket, so the position stored with the elements is the
    // bracket's.
    out.num_.array = new ArrayBody{take_from(items_, mark), here()};
    out.kind_ = Kind::Array;
    ++p_;
    --depth_;
    return {};
  }

  Result<void> object(Value& out) {
    QV_TRY(enter(here()));
    ++p_;
    skip_ws();
    if (p_ == end_) return err(here(), "EOF while parsing an object");
    const size_t mark = members_.size();
    if (*p_ != '}') {
      for (;;) {
        // Reading *p_ is fine on each pass: the end of the text was ruled out before the loop and
        // again after each comma.
        if (*p_ != '"') return err(here(), "key must be a string");
        Member& m = members_.emplace_back();
        m.key_pos = here();
        QV_TRY(string(text_));
        // The key must be copied out before the value is parsed, because a string inside the value
        // overwrites text_.
        m.key = text_;
        skip_ws();
        if (p_ == end_) return err(here(), "EOF while parsing an object");
        if (*p_ != ':') return err(here(), "expected `:`");
        ++p_;
        skip_ws();
        QV_TRY(value(m.value));
        skip_ws();
        if (p_ == end_) return err(here(), "EOF while parsing an object");
        if (*p_ == '}') break;
        if (*p_ != ',') return err(here(), "expected `,` or `}`");
        ++p_;
        skip_ws();
        if (p_ == end_) return err(here(), "EOF while parsing a value");
        if (*p_ == '}') return err(here(), "trailing comma");
      }
    }
    // Members keep the order of the text, and repeated keys are not merged at this stage.
    out.num_.object = new ObjectBody{take_from(members_, mark), here()};
    out.kind_ = Kind::Object;
    ++p_;
    --depth_;
    return {};
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u"; p_ is on the first.
  Result<uint32_t> hex4() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return err(here(), "EOF while parsing a string");
      int d = hex_digit(*p_);
      if (d < 0) return err(here(), "invalid escape");
      v = v * 16 + static_cast<uint32_t>(d);
      ++p_;
    }
    return v;
  }

  Result<void> escape(std::string& out) {
    // p_ is just past the backslash.
    if (p_ == end_) return err(here(), "EOF while parsing a string");
    char c = *p_;
    switch (c) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        ++p_;
        Pos at = here();
        uint32_t cp = QV_TRY(hex4());
        // A low surrogate cannot come first; it has meaning only as the second half of a pair.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return err(at, "lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (p_ == end_) return err(here(), "EOF while parsing a string");
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return err(here(), "unexpected end of hex escape");
          p_ += 2;
          Pos low_at = here();
          uint32_t low = QV_TRY(hex4());
          if (low < 0xDC00 || low > 0xDFFF) return err(low_at, "lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        utf8_append(out, cp);
        // hex4 has already moved past its digits, so this case must skip the step over a
        // one-letter escape below.
        return {};
      }
      default: return err(here(), "invalid escape");
    }
    ++p_;
    return {};
  }

  // Reads into `out` from empty (the parser's scratch text, reused so each
  // string is stored once at its own size).
  Result<void> string(std::string& out) {
    out.clear();
    ++p_;  // opening quote
    for (;;) {
      const char* run = p_;
      while (p_ != end_) {
        auto c = static_cast<unsigned char>(*p_);
        // Plain ASCII is gathered into a run and appended in one go; a quote, backslash, control
        // character or non-ASCII byte ends the run.
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      out.append(run, p_);
      if (p_ == end_) return err(here(), "EOF while parsing a string");
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return {};
      }
      if (c == '\\') {
        ++p_;
        QV_TRY(escape(out));
      } else if (c < 0x20) {
        return err(here(), "control character (\\u0000-\\u001F) found while parsing a string");
      } else {
        size_t n = utf8_sequence_length(std::string_view(p_, static_cast<size_t>(end_ - p_)));
        if (n == 0) return err(here(), "invalid unicode code point");
        // The whole sequence is copied at once, so its later bytes are not looked at on their own.
        out.append(p_, n);
        p_ += n;
      }
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // Digits after a '.', 'e', 'E' or exponent sign: at least one is required.
  Result<void> required_digits() {
    if (p_ == end_) return err(here(), "EOF while parsing a value");
    if (!digit(*p_)) return err(here(), "invalid number");
    while (p_ != end_ && digit(*p_)) ++p_;
    return {};
  }

  // Checks the JSON grammar by hand before converting, since from_chars alone would take forms
  // that JSON forbids, such as "01" or "1.".
  Result<void> number(Value& out) {
    const char* start = p_;
    bool neg = *p_ == '-';
    if (neg) ++p_;
    if (p_ == end_) return err(here(), "EOF while parsing a value");
    const char* int_start = p_;
    if (*p_ == '0') {
      ++p_;
      // A leading zero must stand alone: "0" and "0.5" pass, "01" does not.
      if (p_ != end_ && digit(*p_)) return err(here(), "invalid number");
    } else if (digit(*p_)) {
      while (p_ != end_ && digit(*p_)) ++p_;
    } else {
      return err(here(), "invalid number");
    }
    const char* int_end = p_;
    bool is_float = false;
    if (p_ != end_ && *p_ == '.') {
      is_float = true;
      ++p_;
      QV_TRY(required_digits());
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      QV_TRY(required_digits());
    }
    if (!is_float) {
      uint64_t mag = 0;
      // The digits are read without their sign, so that the full unsigned 64-bit range fits.
      auto r = std::from_chars(int_start, int_end, mag);
      if (r.ec == std::errc()) {
        if (!neg) {
          out.kind_ = Kind::UInt;
          out.num_.u = mag;
          return {};
        }
        if (mag <= (uint64_t{1} << 63)) {
          out.kind_ = Kind::NegInt;
          // The magnitude 2^63 belongs to the smallest int64_t, but has no positive int64_t to
          // negate, so it is set directly. "-0" also comes through here and becomes a NegInt of 0.
          out.num_.i = mag == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
          return {};
        }
      }
      // Too large for 64 bits: kept as a float, as JSON readers commonly do.
    }
    double d = 0.0;
    auto r = std::from_chars(start, p_, d);
    // from_chars gives this one code for both too large and too small. Too large is an error,
    // while too small, such as "-1e-400", becomes a zero that keeps its sign.
    if (r.ec == std::errc::result_out_of_range) {
      if (overflows(int_start, p_)) return err(pos_of(start), "number out of range");
      d = neg ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != p_) {
      return err(pos_of(start), "invalid number");
    }
    out.kind_ = Kind::Float;
    out.num_.f = d;
    return {};
  }

  // Whether a number too large or too small for a double is too large:
  // the decimal exponent of its first significant digit decides.
  static bool overflows(const char* p, const char* end) {
    int64_t point = 0;  // digits before the decimal point, counted from the first significant one
    bool seen_nonzero = false, after_point = false;
    int64_t lead_zeros_after_point = 0;
    for (; p != end && *p != 'e' && *p != 'E'; ++p) {
      if (*p == '.') {
        after_point = true;
        continue;
      }
      if (!seen_nonzero && *p == '0') {
        if (after_point) ++lead_zeros_after_point;
        continue;
      }
      seen_nonzero = true;
      if (!after_point) ++point;
    }
    if (!seen_nonzero) return false;
    int64_t exp = 0;
    if (p != end) {
      ++p;
      bool eneg = *p == '-';
      if (*p == '+' || *p == '-') ++p;
      // The cap keeps a very long exponent from overflowing the sum, and is still far beyond any
      // exponent of a double.
      for (; p != end; ++p) exp = std::min<int64_t>(exp * 10 + (*p - '0'), int64_t{1} << 40);
      if (eneg) exp = -exp;
    }
    // "0.001e400" gives -2 + 400 = 398, too large; "123e-400" gives 3 - 400 = -397, too small.
    // Zero is enough as the dividing line, because only numbers already outside a double's range
    // get here.
    int64_t magnitude = (point > 0 ? point : -lead_zeros_after_point) + exp;
    return magnitude > 0;
  }

  const char* p_;
  const char* end_;
  const char* line_start_;
  uint32_t line_ = 1;
  int depth_ = 0;
  // The elements and members of the open arrays and objects, innermost last:
  // each is moved into a body of its exact size when its bracket closes.
  // Blocks, not one buffer, so growing never holds two copies.
  std::deque<Value> items_;
  std::deque<Member> members_;
  // Holds the latest string only until the next one is read.
  std::string text_;
};

Result<Value> parse(std::string_view text) { return Parser(text).document(); }

// ---------------------------------------------------------------- typed readers

Result<void> read(const Value& v, std::string& out) {
  if (v.kind() != Kind::String) return invalid_type(v, "a string");
  out = v.str();
  return {};
}

Result<void> read(const Value& v, bool& out) {
  if (v.kind() != Kind::Bool) return invalid_type(v, "a boolean");
  out = v.as_bool();
  return {};
}

// The number goes through double and is then rounded to f32. `out` is written after the range
// check, so a refused value leaves it unchanged.
Result<void> read(const Value& v, float& out) {
  if (!v.is_number()) return invalid_type(v, "f32");
  double d = v.as_double();
  auto f = static_cast<float>(d);
  // A value past f32's range would become infinity, which no JSON text can hold.
  if (!std::isfinite(f)) return invalid_value(v, "f32");
  out = f;
  return {};
}

Result<void> read(const Value& v, double& out) {
  if (!v.is_number()) return invalid_type(v, "f64");
  out = v.as_double();
  return {};
}

namespace detail {

// A Float is refused by type even when it is whole, such as 1.0. An integer too large for 64 bits
// was stored as a Float by the parser, so it is refused the same way.
Result<uint64_t> read_unsigned(const Value& v, uint64_t max, std::string_view name) {
  if (v.kind() == Kind::UInt) {
    if (v.as_uint() > max) return invalid_value(v, name);
    return v.as_uint();
  }
  if (v.kind() == Kind::NegInt) {
    // "-0" is stored as a NegInt of 0 and is a valid unsigned zero; other negative numbers are out
    // of range.
    if (v.as_negint() != 0) return invalid_value(v, name);
    return 0;
  }
  return invalid_type(v, name);
}

Result<int64_t> read_signed(const Value& v, int64_t min, int64_t max, std::string_view name) {
  if (v.kind() == Kind::UInt) {
    // Compared as unsigned, before the cast, so that a value above the int64_t range cannot turn
    // negative and slip through. `max` must not be negative.
    if (v.as_uint() > static_cast<uint64_t>(max)) return invalid_value(v, name);
    return static_cast<int64_t>(v.as_uint());
  }
  if (v.kind() == Kind::NegInt) {
    if (v.as_negint() < min) return invalid_value(v, name);
    return v.as_negint();
  }
  return invalid_type(v, name);
}

}  // namespace detail

Result<StringMap> read_string_map(const Value& v) {
  if (v.kind() != Kind::Object) return invalid_type(v, "a map");
  StringMap map;
  for (const Member& m : v.members()) {
    // The error points at the member's value, not at the object around it.
    if (m.value.kind() != Kind::String) return invalid_type(m.value, "a string");
    map.insert_or_assign(m.key, m.value.str());
  }
  return map;
}

Result<void> read(const Value& v, StringMap& out) {
  // The map is built aside and assigned only on success, so a failure leaves `out` as it was.
  out = QV_TRY(read_string_map(v));
  return {};
}

// Words the list by its length: "expected `a`", "expected `a` or `b`", or "expected one of `a`,
// `b`, `c`".
static std::string expected_variants(std::span<const Variant> variants) {
  std::string out;
  if (variants.size() == 1) return fmt::format("expected `{}`", variants[0].key);
  if (variants.size() == 2) return fmt::format("expected `{}` or `{}`", variants[0].key, variants[1].key);
  out = "expected one of ";
  for (size_t i = 0; i < variants.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", variants[i].key);
  }
  return out;
}

Result<int> read_variant(const Value& v, std::span<const Variant> variants) {
  const std::string* key = nullptr;
  Pos at = v.pos();
  if (v.kind() == Kind::String) {
    // Points into `v` rather than copying; `v` outlives this call.
    key = &v.str();
  } else if (v.kind() == Kind::Object && v.members().size() == 1) {
    const Member& m = v.members()[0];
    if (!m.value.is_null()) return invalid_type(m.value, "unit variant");
    key = &m.key;
    // In the object form an unknown variant is reported at the key, not at the opening brace.
    at = m.key_pos;
  } else {
    return invalid_type(v, "variant identifier");
  }
  for (const Variant& var : variants)
    if (var.key == *key) return var.value;
  // The table is searched in order, so the first of two equal keys would win; the list of keys is
  // built only on failure.
  return fail_at(at, "unknown variant `{}`, {}", *key, expected_variants(variants));
}

}  // namespace qv::json
