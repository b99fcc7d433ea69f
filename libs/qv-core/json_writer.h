#pragma once
// Writing JSON: a `Writer` with a compact and an indented layout, shortest
// round-trip floats for f32 and f64, and `write` overloads for the value
// types the readers take, so a record's fields are written by their types.

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "qv-core/error.h"
#include "qv-core/json_value.h"

namespace qv::json {

enum class Layout : uint8_t {
  compact,   // no white space outside strings
  indented,  // one member per line, `indent` spaces a level, "key": value
};

class Writer {
 public:
  explicit Writer(Layout layout = Layout::compact, int indent = 2) : layout_(layout), indent_(indent) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next object member.
  void key(std::string_view k);

  void null();
  void boolean(bool b);
  void string(std::string_view s);
  void uint(uint64_t n);
  void sint(int64_t n);
  // Shortest text that reads back to the same f32 / f64; a whole value keeps ".0".
  // A value that is not finite has no JSON form and makes `finish` fail.
  void f32(float x);
  void f64(double x);

  Layout layout() const { return layout_; }
  // The text so far (whatever the error state).
  const std::string& text() const { return out_; }
  // The finished text, or the first error met while writing.
  Result<std::string> finish() &&;

 private:
  void before_value();
  void newline_indent(size_t depth);
  void non_finite(double x);

  struct Level {
    bool has_members;
  };
  std::string out_;
  std::vector<Level> stack_;
  Layout layout_;
  int indent_;
  bool after_key_ = false;
  std::optional<Error> error_;
};

// Appends `s` as a JSON string: only the quote, the backslash and U+0000 to
// U+001F are escaped (\b \t \n \f \r, others as \u00XX lower-case).
void append_quoted(std::string& out, std::string_view s);
// The shortest round-trip decimal of a finite value: plain notation when the
// first significant digit lies between the 10^-6 and the 10^12 place (a
// whole value keeping ".0"), else "d.ddde+X"/"de-X". Not for NaN or infinity.
std::string float_text(float x);
std::string float_text(double x);

void write(Writer& w, const std::string& s);
void write(Writer& w, std::string_view s);
void write(Writer& w, bool b);
void write(Writer& w, float x);
void write(Writer& w, double x);
template <typename T>
  requires(std::integral<T> && !std::same_as<T, bool>)
void write(Writer& w, T n) {
  if constexpr (std::is_unsigned_v<T>)
    w.uint(n);
  else
    w.sint(n);
}
template <typename T>
void write(Writer& w, const std::vector<T>& list) {
  w.begin_array();
  for (const T& item : list) write(w, item);
  w.end_array();
}
template <typename T>
void write(Writer& w, const std::optional<T>& v) {
  if (v)
    write(w, *v);
  else
    w.null();
}
template <typename T>
void write(Writer& w, const std::map<std::string, T, std::less<>>& map) {
  w.begin_object();
  for (const auto& [k, v] : map) {
    w.key(k);
    write(w, v);
  }
  w.end_object();
}

// The shared shapes of the launcher's files. The layout is the writer's: the
// _pretty forms are the same operations, named for callers holding an
// indented writer (the caller has written the key; depth is left as found).
inline void write_string_map(Writer& w, const StringMap& map) { write(w, map); }
inline void write_string_list(Writer& w, const std::vector<std::string>& list) { write(w, list); }
inline void write_string_map_pretty(Writer& w, const StringMap& map) { write(w, map); }
inline void write_string_list_pretty(Writer& w, const std::vector<std::string>& list) { write(w, list); }

// Writes `value` through T's `write` overload in the given layout.
template <typename T>
Result<std::string> write_text(const T& value, Layout layout = Layout::compact) {
  Writer w(layout);
  write(w, value);
  return std::move(w).finish();
}

}  // namespace qv::json
