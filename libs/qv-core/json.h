#pragma once
// The one JSON layer of the system: a strict reader into a small document
// tree, typed field readers that report errors with line and column, and a
// writer with a compact and an indented layout.
//
// Reading is two steps: `parse` checks the grammar and builds the tree
// (objects keep their members in file order, repeats included), then the
// typed `read` overloads and `read_record` turn it into records. Errors of
// both steps read "<message> at line L column C" (columns count bytes from 1).

#include <array>
#include <bitset>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "qv-core/error.h"

namespace qv::json {

// Objects and arrays nested deeper than this fail with "recursion limit exceeded".
inline constexpr int kMaxDepth = 128;

struct Pos {
  uint32_t line = 1;
  uint32_t column = 1;
  bool operator==(const Pos&) const = default;
};

// Integers without fraction or exponent stay integers: non-negative ones that
// fit 64 bits are `UInt`, negative ones that fit are `NegInt`; every other
// number is a `Float` (a 64-bit double).
enum class Kind : uint8_t { Null, Bool, UInt, NegInt, Float, String, Array, Object };

struct Member;

class Value {
 public:
  Value() = default;

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_number() const { return kind_ == Kind::UInt || kind_ == Kind::NegInt || kind_ == Kind::Float; }
  bool is_integer() const { return kind_ == Kind::UInt || kind_ == Kind::NegInt; }

  bool as_bool() const { return bool_; }
  uint64_t as_uint() const { return num_.u; }       // Kind::UInt
  int64_t as_negint() const { return num_.i; }      // Kind::NegInt
  double as_double() const;                         // any number
  const std::string& str() const { return str_; }   // Kind::String
  std::span<const Value> items() const { return items_; }      // Kind::Array
  std::span<const Member> members() const { return members_; } // Kind::Object
  // The last member with this key, or null when there is none.
  const Value* find(std::string_view key) const;

  // Where the value starts, and for arrays and objects where their closing bracket is.
  Pos pos() const { return pos_; }
  Pos end() const { return end_; }

 private:
  friend class Parser;
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  Pos pos_, end_;
  union {
    uint64_t u;
    int64_t i;
    double f;
  } num_{0};
  std::string str_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

struct Member {
  std::string key;
  Pos key_pos;
  Value value;
};

// Parses one whole JSON text: white space (space, tab, LF, CR) may surround
// the root value, anything else after it fails with "trailing characters".
Result<Value> parse(std::string_view text);

// An error at a position of the text: "<message> at line L column C".
Error error_at(Pos pos, std::string_view message);
template <typename... Args>
std::unexpected<Error> fail_at(Pos pos, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(error_at(pos, fmt::format(f, std::forward<Args>(args)...)));
}

// What a value is, as the type errors name it: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& v);
// "invalid type: <describe(v)>, expected <expected>" at the value.
std::unexpected<Error> invalid_type(const Value& v, std::string_view expected);
// "invalid value: <describe(v)>, expected <expected>" at the value.
std::unexpected<Error> invalid_value(const Value& v, std::string_view expected);

// ---- Typed readers. Each reads `v` into `out` or fails at the value. ----

Result<void> read(const Value& v, std::string& out);
Result<void> read(const Value& v, bool& out);
Result<void> read(const Value& v, float& out);  // any number, rounded to f32; beyond f32's range fails
Result<void> read(const Value& v, double& out);

namespace detail {
Result<void> read_unsigned(const Value& v, uint64_t max, std::string_view name, uint64_t& out);
Result<void> read_signed(const Value& v, int64_t min, int64_t max, std::string_view name, int64_t& out);
template <typename T>
constexpr std::string_view int_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}
}  // namespace detail

// Integers take a JSON integer within the type's range: out of range is an
// invalid value, a fraction or exponent an invalid type.
template <typename T>
  requires(std::integral<T> && !std::same_as<T, bool>)
Result<void> read(const Value& v, T& out) {
  if constexpr (std::is_unsigned_v<T>) {
    uint64_t x = 0;
    QV_TRY(detail::read_unsigned(v, std::numeric_limits<T>::max(), detail::int_name<T>(), x));
    out = static_cast<T>(x);
  } else {
    int64_t x = 0;
    QV_TRY(detail::read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                               detail::int_name<T>(), x));
    out = static_cast<T>(x);
  }
  return {};
}

// A list takes a JSON array; elements are default-constructed, then read.
template <typename T>
Result<void> read(const Value& v, std::vector<T>& out) {
  if (v.kind() != Kind::Array) return invalid_type(v, "a sequence");
  out.clear();
  out.reserve(v.items().size());
  for (const Value& item : v.items()) {
    T elem{};
    QV_TRY(read(item, elem));
    out.push_back(std::move(elem));
  }
  return {};
}

// A nullable value: `null` is none, anything else is read as T.
template <typename T>
Result<void> read(const Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  QV_TRY(read(v, inner));
  out = std::move(inner);
  return {};
}

// A map from text to text, kept in ascending byte order of its keys.
using StringMap = std::map<std::string, std::string, std::less<>>;

// An object whose member values are all strings; a repeated key keeps its last value.
Result<StringMap> read_string_map(const Value& v);
Result<void> read(const Value& v, StringMap& out);

// A map from text to T read from an object; a repeated key keeps its last value.
template <typename T>
Result<void> read(const Value& v, std::map<std::string, T, std::less<>>& out) {
  if (v.kind() != Kind::Object) return invalid_type(v, "a map");
  out.clear();
  for (const Member& m : v.members()) {
    T inner{};
    QV_TRY(read(m.value, inner));
    out.insert_or_assign(m.key, std::move(inner));
  }
  return {};
}

// ---- Enumerations stored as texts. ----

struct Variant {
  std::string_view key;
  int value;
};

// Reads a unit enumeration value: a string holding one of the keys, or an
// object whose one member has such a key and `null` as its value. An unknown
// text fails with "unknown variant `x`, expected ..." listing the keys in
// table order. Returns the variant's value.
Result<int> read_variant(const Value& v, std::span<const Variant> variants);

// ---- Writer. ----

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

// ---- Dump: every field by name, four spaces a level, for people to read. ----

class Dumper {
 public:
  // Record: "Name {", one "field: value," line per field, "}".
  void begin_record(std::string_view name);
  void field(std::string_view name);  // starts the line of a field
  void end_field();                   // "," after its value
  void end_record();
  // List or map: "[" or "{", one element per line each ending in ",", then the
  // closing bracket; an empty one prints "[]" or "{}".
  void begin_list(char open, bool empty);
  void element();
  void end_element() { end_field(); }
  void end_list(char close, bool empty);
  // Optional: "None", or "Some(" with the value one level deeper, then ")".
  void none() { out_ += "None"; }
  void begin_some();
  void end_some();

  void raw(std::string_view text) { out_ += text; }
  void quoted(std::string_view text);  // with ", \ and control characters escaped

  std::string take() && { return std::move(out_); }

 private:
  void line();
  std::string out_;
  int depth_ = 0;
};

void dump(Dumper& d, const std::string& s);
void dump(Dumper& d, bool b);
void dump(Dumper& d, float x);
void dump(Dumper& d, double x);
template <typename T>
  requires(std::integral<T> && !std::same_as<T, bool>)
void dump(Dumper& d, T n) {
  d.raw(fmt::format("{}", n));
}
template <typename T>
void dump(Dumper& d, const std::vector<T>& list) {
  d.begin_list('[', list.empty());
  for (const T& item : list) {
    d.element();
    dump(d, item);
    d.end_element();
  }
  d.end_list(']', list.empty());
}
template <typename T>
void dump(Dumper& d, const std::optional<T>& v) {
  if (!v) return d.none();
  d.begin_some();
  dump(d, *v);
  d.end_some();
}
template <typename T>
void dump(Dumper& d, const std::map<std::string, T, std::less<>>& map) {
  d.begin_list('{', map.empty());
  for (const auto& [k, v] : map) {
    d.element();
    d.quoted(k);
    d.raw(": ");
    dump(d, v);
    d.end_element();
  }
  d.end_list('}', map.empty());
}

// ---- Records: one table of fields gives the reader, the writer and the dump. ----

template <typename R>
struct Field {
  std::string_view key;
  Result<void> (*read)(const Value&, R&);
  void (*write)(Writer&, const R&);
  void (*dump)(Dumper&, const R&);
};

namespace detail {
template <typename M>
struct member_traits;
template <typename C, typename T>
struct member_traits<T C::*> {
  using owner = C;
  using type = T;
};
}  // namespace detail

// `field<&Hud::fps>("fps")`: a field read, written and dumped by its type's overloads.
template <auto M>
constexpr Field<typename detail::member_traits<decltype(M)>::owner> field(std::string_view key) {
  using R = typename detail::member_traits<decltype(M)>::owner;
  return Field<R>{
      key,
      [](const Value& v, R& r) -> Result<void> { return read(v, r.*M); },
      [](Writer& w, const R& r) { write(w, r.*M); },
      [](Dumper& d, const R& r) { dump(d, r.*M); },
  };
}

template <typename R>
struct Record {
  // The reader marks the keys it has seen in 64 bits: a longer table does not build.
  template <size_t N>
  constexpr Record(std::string_view name, const Field<R> (&fields)[N], bool all_required = false)
      : name(name), fields(fields), all_required(all_required) {
    static_assert(N <= 64, "a record has at most 64 fields");
  }

  std::string_view name;              // "Graphics": the dump's type name; errors say "struct Graphics"
  std::span<const Field<R>> fields;   // declared order
  bool all_required = false;          // every key must be present (no default)
};

// Reads a record in object or array form into `out`, which the caller has
// set to the record's default. Object form: exact keys, a repeated known key
// fails with "duplicate field `k`", unknown members are skipped, missing keys
// keep the default (or fail with "missing field `k`" when all are required).
// Array form: elements in declared order; a short array keeps the defaults
// (or fails with "invalid length"), an extra element is "trailing characters".
template <typename R>
Result<void> read_record(const Value& v, const Record<R>& rec, R& out) {
  const auto& fields = rec.fields;
  if (v.kind() == Kind::Object) {
    std::bitset<64> seen;
    for (const Member& m : v.members()) {
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != m.key) continue;
        if (seen[i]) return fail_at(m.key_pos, "duplicate field `{}`", m.key);
        seen[i] = true;
        QV_TRY(fields[i].read(m.value, out));
        break;
      }
    }
    if (rec.all_required) {
      for (size_t i = 0; i < fields.size(); ++i)
        if (!seen[i]) return fail_at(v.end(), "missing field `{}`", fields[i].key);
    }
    return {};
  }
  if (v.kind() == Kind::Array) {
    auto items = v.items();
    if (rec.all_required && items.size() < fields.size())
      return fail_at(v.end(), "invalid length {}, expected struct {} with {} elements", items.size(), rec.name,
                     fields.size());
    for (size_t i = 0; i < items.size(); ++i) {
      if (i >= fields.size()) return fail_at(items[i].pos(), "trailing characters");
      QV_TRY(fields[i].read(items[i], out));
    }
    return {};
  }
  return invalid_type(v, fmt::format("struct {}", rec.name));
}

template <typename R>
void write_record(Writer& w, const Record<R>& rec, const R& r) {
  w.begin_object();
  for (const Field<R>& f : rec.fields) {
    w.key(f.key);
    f.write(w, r);
  }
  w.end_object();
}

template <typename R>
void dump_record(Dumper& d, const Record<R>& rec, const R& r) {
  d.begin_record(rec.name);
  for (const Field<R>& f : rec.fields) {
    d.field(f.key);
    f.dump(d, r);
    d.end_field();
  }
  d.end_record();
}

// Parses `text` and reads it as T (through T's `read` overload).
template <typename T>
Result<T> read_text(std::string_view text) {
  Value v = QV_TRY(parse(text));
  T out{};
  QV_TRY(read(v, out));
  return out;
}

// Writes `value` through T's `write` overload in the given layout.
template <typename T>
Result<std::string> write_text(const T& value, Layout layout = Layout::compact) {
  Writer w(layout);
  write(w, value);
  return std::move(w).finish();
}

}  // namespace qv::json
