/*
 * Copies, moves and frees JSON values, gives typed access to their content and words the errors
 * about them. The kind tag says which union member is in use, so it is tested before a body
 * pointer is followed. A string, array or object owns its body: copying clones the whole tree
 * below it, while moving hands the pointer over and leaves the source null. The error helpers join
 * the text from `describe` with the value's start position.
 */
#include "qv-core/json_value.h"

#include "qv-core/json_writer.h"

namespace qv::json {

double Value::as_double() const {
  switch (kind_) {
    case Kind::UInt: return static_cast<double>(num_.u);
    case Kind::NegInt: return static_cast<double>(num_.i);
    case Kind::Float: return num_.f;
    default: return 0.0;
  }
}

// The initialiser list copies the union as it is, pointer included; the switch then puts a clone
// in its place, or two values would delete the same body.
Value::Value(const Value& other) : pos_(other.pos_), num_(other.num_), kind_(other.kind_), bool_(other.bool_) {
  switch (kind_) {
    case Kind::String: num_.str = other.num_.str ? new std::string(*other.num_.str) : nullptr; break;
    case Kind::Array: num_.array = new ArrayBody(*other.num_.array); break;
    case Kind::Object: num_.object = new ObjectBody(*other.num_.object); break;
    default: break;
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // Copying first leaves this value intact if an allocation throws, and lets `other` sit inside
    // the tree being replaced.
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    release();
    pos_ = other.pos_;
    num_ = other.num_;
    kind_ = other.kind_;
    bool_ = other.bool_;
    // The tag alone gives up ownership: the source's union still holds the pointer, but `release`
    // deletes nothing for a null value.
    other.kind_ = Kind::Null;
  }
  return *this;
}

void Value::release() noexcept {
  switch (kind_) {
    case Kind::String: delete num_.str; break;
    case Kind::Array: delete num_.array; break;
    case Kind::Object: delete num_.object; break;
    default: break;
  }
  kind_ = Kind::Null;
}

const std::string& Value::str() const {
  static const std::string empty;
  return kind_ == Kind::String && num_.str ? *num_.str : empty;
}

std::span<const Value> Value::items() const {
  if (kind_ != Kind::Array) return {};
  return num_.array->items;
}

std::span<const Member> Value::members() const {
  if (kind_ != Kind::Object) return {};
  return num_.object->members;
}

Pos Value::end() const {
  if (kind_ == Kind::Array) return num_.array->end;
  if (kind_ == Kind::Object) return num_.object->end;
  return Pos{};
}

// Searching from the back lets the last duplicate win: in {"a":1,"a":2} the key a finds 2.
const Value* Value::find(std::string_view key) const {
  const auto all = members();
  for (size_t i = all.size(); i-- > 0;)
    if (all[i].key == key) return &all[i].value;
  return nullptr;
}

Error error_at(Pos pos, std::string_view message) {
  return Error(fmt::format("{} at line {} column {}", message, pos.line, pos.column));
}

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::UInt: return fmt::format("integer `{}`", v.as_uint());
    case Kind::NegInt: return fmt::format("integer `{}`", v.as_negint());
    case Kind::Float: return fmt::format("floating point `{}`", float_text(v.as_double()));
    case Kind::String: {
      std::string out = "string ";
      append_quoted(out, v.str());
      return out;
    }
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

std::unexpected<Error> invalid_type(const Value& v, std::string_view expected) {
  return fail_at(v.pos(), "invalid type: {}, expected {}", describe(v), expected);
}

std::unexpected<Error> invalid_value(const Value& v, std::string_view expected) {
  return fail_at(v.pos(), "invalid value: {}, expected {}", describe(v), expected);
}

}  // namespace qv::json
