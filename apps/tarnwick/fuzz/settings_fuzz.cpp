// libFuzzer target: one input is parsed as JSON and, when it parses, written
// back in both layouts, which must parse to the same tree; then it is read as
// config.json, and a record it gives must come back unchanged through its
// compact and its file text. A difference aborts (a finding).
// QV_FUZZ_SEEDS=DIR writes seeds (the default config.json and a few values) into DIR first.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qv-core/json.h"
#include "tarnwick/settings/settings_file.h"
#include "tests/support/fuzz_io.h"

namespace {

namespace json = qv::json;

void write_value(json::Writer& w, const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: w.null(); break;
    case json::Kind::Bool: w.boolean(v.as_bool()); break;
    case json::Kind::UInt: w.uint(v.as_uint()); break;
    case json::Kind::NegInt: w.sint(v.as_negint()); break;
    case json::Kind::Float: w.f64(v.as_double()); break;
    case json::Kind::String: w.string(v.str()); break;
    case json::Kind::Array:
      w.begin_array();
      for (const auto& item : v.items()) write_value(w, item);
      w.end_array();
      break;
    case json::Kind::Object:
      w.begin_object();
      for (const auto& m : v.members()) {
        w.key(m.key);
        write_value(w, m.value);
      }
      w.end_object();
      break;
  }
}

qv::Result<std::string> text_of(const json::Value& v, json::Layout layout) {
  json::Writer w(layout);
  write_value(w, v);
  return std::move(w).finish();
}

bool same_text(const qv::Result<std::string>& got, const std::string& want) { return got && *got == want; }

// Parse, write, parse again: the compact texts of both trees agree, and the
// indented text reads back to the same tree.
void check_json(std::string_view input) {
  auto first = json::parse(input);
  if (!first) return;
  auto compact = text_of(*first, json::Layout::compact);
  if (!compact) return;  // a number beyond a double's range has no JSON form
  auto again = json::parse(*compact);
  if (!again || !same_text(text_of(*again, json::Layout::compact), *compact)) std::abort();
  auto indented = text_of(*again, json::Layout::indented);
  if (!indented) std::abort();
  auto from_indented = json::parse(*indented);
  if (!from_indented || !same_text(text_of(*from_indented, json::Layout::compact), *compact)) std::abort();
  (void)tarnwick::read_slot_names(*first);
}

// A record read from config.json survives its own texts.
void check_config(std::string_view input) {
  auto config = tarnwick::config_from_json(input);
  if (!config) return;
  (void)tarnwick::config_dump(*config);
  auto compact = tarnwick::config_to_json(*config);
  if (!compact) std::abort();
  auto file = tarnwick::config_to_file_json(*config);
  if (!file) std::abort();
  for (const std::string* text : {&*compact, &*file}) {
    auto back = tarnwick::config_from_json(*text);
    if (!back || !same_text(tarnwick::config_to_json(*back), *compact)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const auto dir = qv::fuzz::seed_dir();
  if (dir.empty()) return 0;
  auto file = tarnwick::config_to_file_json(tarnwick::default_config());
  if (file) qv::fuzz::write_bytes(dir / "config.json", qv::fuzz::text_bytes(*file));
  auto compact = tarnwick::config_to_json(tarnwick::default_config());
  if (compact) qv::fuzz::write_bytes(dir / "compact.json", qv::fuzz::text_bytes(*compact));
  const std::string_view values[] = {
      R"({"a": [1, -2, 3.5e-7, 1e300, true, false, null], "b": {"c": "\u00e9\n\ud83d\ude00"}})",
      R"([[[[{"k": "v", "k": "w"}]]]])",
      R"({"slot_names": {"profile": {"1": "first"}}})",
      "  -0.0  ",
  };
  int n = 0;
  for (auto v : values) qv::fuzz::write_bytes(dir / ("value" + std::to_string(n++) + ".json"), qv::fuzz::text_bytes(v));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_json(input);
  check_config(input);
  return 0;
}
