#pragma once
// Reading JSON: `parse` checks the grammar and builds the tree (objects keep
// their members in file order, repeats included), then the typed `read`
// overloads turn values into C++ values, failing at the value they reject.
// Records (json_records.h) build on these overloads.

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
#include "qv-core/json_value.h"

namespace qv::json {

// Objects and arrays nested deeper than this fail with "recursion limit exceeded".
inline constexpr int kMaxDepth = 128;

// Parses one whole JSON text: white space (space, tab, LF, CR) may surround
// the root value, anything else after it fails with "trailing characters".
Result<Value> parse(std::string_view text);

// ---- Typed readers. Each reads `v` into `out` or fails at the value. ----

Result<void> read(const Value& v, std::string& out);
Result<void> read(const Value& v, bool& out);
Result<void> read(const Value& v, float& out);  // any number, rounded to f32; beyond f32's range fails
Result<void> read(const Value& v, double& out);

namespace detail {
Result<uint64_t> read_unsigned(const Value& v, uint64_t max, std::string_view name);
Result<int64_t> read_signed(const Value& v, int64_t min, int64_t max, std::string_view name);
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
    out = static_cast<T>(QV_TRY(detail::read_unsigned(v, std::numeric_limits<T>::max(), detail::int_name<T>())));
  } else {
    out = static_cast<T>(QV_TRY(detail::read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                                    detail::int_name<T>())));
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

// Parses `text` and reads it as T (through T's `read` overload).
template <typename T>
Result<T> read_text(std::string_view text) {
  Value v = QV_TRY(parse(text));
  T out{};
  QV_TRY(read(v, out));
  return out;
}

}  // namespace qv::json
