#pragma once
// The dump form of values: every field by name, four spaces a level, for
// people to read (the settings dump of report bundles). `dump` overloads
// mirror the writer's, so a record's fields are dumped by their types.

#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace qv::json {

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

}  // namespace qv::json
