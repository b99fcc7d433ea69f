// The JSON tree costs memory in proportion to the text: a long array of
// small values, parsed in a child, may grow the child's peak resident size by
// at most 40 times the text (a full value per element once took 95 times it
// for zeros, 63 for empty arrays).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "qv-core/json_reader.h"
#include "tests/support/child_process.h"

namespace {

TEST(JsonMemory, LongArraysOfSmallValuesCostAFewTimesTheirText) {
  struct Case {
    const char* what;
    const char* element;
    size_t count;
    qv::json::Kind kind;
  };
  // 2 MB of text each.
  const Case cases[] = {
      {"zeros", "0", 1'000'000, qv::json::Kind::UInt},
      {"empty strings", "\"\"", 666'666, qv::json::Kind::String},
      {"empty arrays", "[]", 666'666, qv::json::Kind::Array},
      {"empty objects", "{}", 666'666, qv::json::Kind::Object},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = "[";
    text.reserve(c.count * (std::char_traits<char>::length(c.element) + 1) + 2);
    for (size_t i = 0; i < c.count; ++i) (text += i ? "," : "") += c.element;
    text += "]";
    const int code = qv::test::run_in_child({}, [&] {
      auto v = qv::json::parse(text);
      if (!v) return std::fprintf(stderr, "%s\n", v.error().text().c_str()), 10;
      if (v->items().size() != c.count || v->items().back().kind() != c.kind) return 11;
      const uint64_t grown = qv::test::child_peak_growth();
      std::fprintf(stderr, "%s: peak grew by %llu KB for %zu KB of text\n", c.what,
                   static_cast<unsigned long long>(grown >> 10), text.size() >> 10);
      return grown <= 40 * text.size() ? 0 : 12;
    });
    EXPECT_EQ(code, 0);
  }
}

}  // namespace
