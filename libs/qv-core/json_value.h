#pragma once
// The JSON document tree: values with their kinds and positions in the text,
// and the positioned errors every step of the JSON layer reports
// ("<message> at line L column C", columns counting bytes from 1).

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/error.h"

namespace qv::json {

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
struct ArrayBody;
struct ObjectBody;

// A value is 24 bytes whatever its kind: numbers and booleans sit inline,
// strings, arrays and objects in a body of their own (none for an empty
// string), so a long array of small values costs a small multiple of its text.
class Value {
 public:
  Value() = default;
  Value(const Value& other);
  Value(Value&& other) noexcept : pos_(other.pos_), num_(other.num_), kind_(other.kind_), bool_(other.bool_) {
    other.kind_ = Kind::Null;
  }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() { release(); }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_number() const { return kind_ == Kind::UInt || kind_ == Kind::NegInt || kind_ == Kind::Float; }
  bool is_integer() const { return kind_ == Kind::UInt || kind_ == Kind::NegInt; }

  bool as_bool() const { return bool_; }
  uint64_t as_uint() const { return num_.u; }       // Kind::UInt
  int64_t as_negint() const { return num_.i; }      // Kind::NegInt
  double as_double() const;                         // any number
  const std::string& str() const;                   // Kind::String
  std::span<const Value> items() const;             // Kind::Array
  std::span<const Member> members() const;          // Kind::Object
  // The last member with this key, or null when there is none.
  const Value* find(std::string_view key) const;

  // Where the value starts, and for arrays and objects where their closing bracket is.
  Pos pos() const { return pos_; }
  Pos end() const;

 private:
  friend class Parser;
  void release() noexcept;

  Pos pos_;
  union {
    uint64_t u;
    int64_t i;
    double f;
    std::string* str;  // null for the empty string
    ArrayBody* array;
    ObjectBody* object;
  } num_{0};
  Kind kind_ = Kind::Null;
  bool bool_ = false;
};

struct Member {
  std::string key;
  Pos key_pos;
  Value value;
};

struct ArrayBody {
  std::vector<Value> items;
  Pos end;
};

struct ObjectBody {
  std::vector<Member> members;
  Pos end;
};

// A map from text to text, kept in ascending byte order of its keys: the
// shape of the launcher's name tables, read and written by the JSON layer.
using StringMap = std::map<std::string, std::string, std::less<>>;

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

}  // namespace qv::json
