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

const Value* Value::find(std::string_view key) const {
  for (size_t i = members_.size(); i-- > 0;)
    if (members_[i].key == key) return &members_[i].value;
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
