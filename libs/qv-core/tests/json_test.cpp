/*
 * Pins what the JSON parser, the typed readers and the writer accept and produce, down to the
 * wording and position in error messages. The table tests render either the value read or the
 * error message as text, so one column of expected strings covers both outcomes. Several write
 * tests feed their output back through the parser, which ties the two halves together. The last
 * test builds random documents from a fixed seed, damages copies of them, and compares accept or
 * reject with python3, pairing documents and verdicts by their order in two files.
 */
#include "qv-core/json.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

namespace json = qv::json;

namespace {

// Gives "accepted" on success, so a text that parses against expectation shows up as a plain
// string mismatch, and error() is read only where there is one.
std::string parse_error(std::string_view text) {
  auto r = json::parse(text);
  return r ? std::string("accepted") : r.error().message();
}

TEST(JsonParse, SyntaxErrorsNameTheCauseAndPosition) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Lines and columns count from 1. Input that ends too soon is reported one past its last
  // character: `[1` has two, so column 3. A misspelt word is reported at its start (`trUe`, column
  // 1), a cut-off one as EOF (`tru`, column 4). A trailing comma is reported at the closing
  // bracket after it, and a number out of range at its first character.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"  \n ", "EOF while parsing a value at line 2 column 2"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 6"},
      {"{", "EOF while parsing an object at line 1 column 2"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 7"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 8"},
      {"[", "EOF while parsing a list at line 1 column 2"},
      {"[1", "EOF while parsing a list at line 1 column 3"},
      {"[1,", "EOF while parsing a value at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 5"},
      {"\"a\\", "EOF while parsing a string at line 1 column 4"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 6"},
      {"tru", "EOF while parsing a value at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"nope", "expected value at line 1 column 1"},
      {"trUe", "expected value at line 1 column 1"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,\n}", "trailing comma at line 2 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 4"},
      {"[1e]", "invalid number at line 1 column 4"},
      {"[1e400]", "number out of range at line 1 column 2"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 4"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text;
}

TEST(JsonParse, NestingIsLimitedTo128) {
  std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(json::parse(ok));
  // The 129th bracket is the one refused, at its own position, hence column 129.
  std::string deep = std::string(129, '[') + std::string(129, ']');
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 129");
  std::string objects;
  // `{"a":` is five characters, so 128 of them end at column 640 and the 129th brace stands at
  // 641. Nothing is closed here: the limit has to be reported before the end of the input is
  // reached.
  for (int i = 0; i < 129; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 641");
}

TEST(JsonParse, ValuesKeepTheirKindsAndPositions) {
  // The line breaks and indents in this text fix the positions checked below, and the member order
  // fixes the indexes, so an edit here moves both.
  auto v = json::parse("{\n  \"u\": 18446744073709551615,\n  \"n\": -9223372036854775808,\n"
                       "  \"f\": 60.0, \"e\": 6e1, \"big\": 18446744073709551616, \"tiny\": 1e-400,\n"
                       "  \"s\": \"\\u00e9\\ud83d\\ude00\\/\", \"a\": [null, true], \"u\": 1\n}");
  ASSERT_TRUE(v) << v.error().message();
  auto m = v->members();
  ASSERT_EQ(m.size(), 9u);
  EXPECT_EQ(m[0].value.kind(), json::Kind::UInt);
  EXPECT_EQ(m[0].value.as_uint(), UINT64_MAX);
  EXPECT_EQ(m[0].key_pos, (json::Pos{2, 3}));
  // The key with its quotes takes columns 3 to 5, the colon 6 and the space 7, which leaves the
  // value at 8.
  EXPECT_EQ(m[0].value.pos(), (json::Pos{2, 8}));
  EXPECT_EQ(m[1].value.kind(), json::Kind::NegInt);
  EXPECT_EQ(m[1].value.as_negint(), INT64_MIN);
  // Spelling decides the kind: 60.0 and 6e1 are whole numbers, yet the point or the exponent makes
  // them Float.
  EXPECT_EQ(m[2].value.kind(), json::Kind::Float);
  EXPECT_EQ(m[3].value.kind(), json::Kind::Float);
  EXPECT_EQ(m[4].value.kind(), json::Kind::Float);  // beyond 64 bits
  EXPECT_EQ(m[4].value.as_double(), 18446744073709551616.0);
  EXPECT_EQ(m[5].value.as_double(), 0.0);  // underflow is zero, not an error
  EXPECT_EQ(m[6].value.str(), "\xc3\xa9\xf0\x9f\x98\x80/");
  EXPECT_EQ(m[7].value.items().size(), 2u);
  EXPECT_EQ(v->find("u")->as_uint(), 1u);  // repeats are kept; find gives the last
  // For an object, end() is the position of the closing brace itself, not one past it.
  EXPECT_EQ(v->end(), (json::Pos{6, 1}));
}

TEST(JsonRead, TypedReadersAreStrict) {
  struct Case {
    std::string_view text;
    std::string_view result;  // value read, or the error
  };
  auto u32_of = [](std::string_view t) {
    // x starts at 7, which no case expects, so a reader that reports success without storing
    // anything is noticed. The parse result is dereferenced unchecked: texts in this table must be
    // valid JSON.
    uint32_t x = 7;
    auto r = json::read(*json::parse(t), x);
    return r ? std::to_string(x) : r.error().message();
  };
  // An integer outside the range is an invalid value, but a float is an invalid type even when it
  // is whole. Messages print the parsed value, not the source text, so `6e1` is quoted as `60.0`.
  const Case u32_cases[] = {
      {"4294967295", "4294967295"},
      {"0", "0"},
      {"-0", "0"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 1"},
      {"-1", "invalid value: integer `-1`, expected u32 at line 1 column 1"},
      {"60.0", "invalid type: floating point `60.0`, expected u32 at line 1 column 1"},
      {"6e1", "invalid type: floating point `60.0`, expected u32 at line 1 column 1"},
      {"\"60\"", "invalid type: string \"60\", expected u32 at line 1 column 1"},
      {"null", "invalid type: null, expected u32 at line 1 column 1"},
      {"true", "invalid type: boolean `true`, expected u32 at line 1 column 1"},
      {"[]", "invalid type: sequence, expected u32 at line 1 column 1"},
      {"{}", "invalid type: map, expected u32 at line 1 column 1"},
  };
  for (const auto& c : u32_cases) EXPECT_EQ(u32_of(c.text), c.result) << c.text;

  uint8_t step = 0;
  EXPECT_EQ(json::read(*json::parse("256"), step).error().message(),
            "invalid value: integer `256`, expected u8 at line 1 column 1");
  uint64_t big = 0;
  ASSERT_TRUE(json::read(*json::parse("18446744073709551615"), big));
  EXPECT_EQ(big, UINT64_MAX);
  // One above UINT64_MAX is already a Float when it leaves the parser, so the complaint is about
  // the type, unlike 4294967296 for a u32, which is still an integer.
  EXPECT_EQ(json::read(*json::parse("18446744073709551616"), big).error().message(),
            "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 1");

  // A float field takes integers too. 1e39 fits a double but exceeds the largest f32, about
  // 3.4e38, and is refused instead of becoming infinity.
  float f = 0;
  ASSERT_TRUE(json::read(*json::parse("1"), f));
  EXPECT_EQ(f, 1.0f);
  ASSERT_TRUE(json::read(*json::parse("0.1"), f));
  EXPECT_EQ(f, 0.1f);
  EXPECT_EQ(json::read(*json::parse("1e39"), f).error().message(),
            "invalid value: floating point `1e+39`, expected f32 at line 1 column 1");
  std::string s;
  EXPECT_EQ(json::read(*json::parse("1"), s).error().message(),
            "invalid type: integer `1`, expected a string at line 1 column 1");
  // Kinds are not converted: 1 does not stand for true, just as it did not become a string above.
  bool b = false;
  EXPECT_EQ(json::read(*json::parse("1"), b).error().message(),
            "invalid type: integer `1`, expected a boolean at line 1 column 1");
}

TEST(JsonRead, StringMaps) {
  struct Case {
    std::string_view text;
    std::string_view result;  // the map written compactly, or the error
  };
  // A repeated key keeps its last value. Keys come out in byte order, so `B` (0x42) precedes `a`
  // (0x61), and `ab` falls between `a` and `b`. A value of the wrong type is reported at its own
  // position, column 14 in the last case.
  const Case cases[] = {
      {"{}", "{}"},
      {"{\"x\":\"1\",\"x\":\"2\"}", "{\"x\":\"2\"}"},
      {"{\"b\":\"1\",\"a\":\"2\",\"B\":\"3\",\"ab\":\"4\"}", "{\"B\":\"3\",\"a\":\"2\",\"ab\":\"4\",\"b\":\"1\"}"},
      {"null", "invalid type: null, expected a map at line 1 column 1"},
      {"[]", "invalid type: sequence, expected a map at line 1 column 1"},
      {"\"x\"", "invalid type: string \"x\", expected a map at line 1 column 1"},
      {"{\"a\":\"1\",\"b\":2}", "invalid type: integer `2`, expected a string at line 1 column 14"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    auto m = json::read_string_map(*v);
    std::string got;
    if (m) {
      // Writing the map back out lets one string comparison cover both its entries and their
      // order.
      json::Writer w;
      json::write_string_map(w, *m);
      got = w.text();
    } else {
      got = m.error().message();
    }
    EXPECT_EQ(got, c.result) << c.text;
  }
}

TEST(JsonRead, Variants) {
  // Each entry pairs a name with the number read_variant returns for it. The list length changes
  // the message: two names are joined with `or`, three follow `one of`.
  constexpr json::Variant kModes[] = {{"standard", 0}, {"advanced", 1}};
  constexpr json::Variant kThree[] = {{"a", 0}, {"b", 1}, {"c", 2}};
  struct Case {
    std::string_view text;
    std::span<const json::Variant> variants;
    std::string_view result;
  };
  // A variant is a bare string, or an object with the name as its key and null as its value. A
  // payload of 1 fails at the payload, so `{"a":1}` gives column 6. Names are case-sensitive.
  const Case cases[] = {
      {"\"advanced\"", kModes, "1"},
      {"{\"advanced\":null}", kModes, "1"},
      {"\"Advanced\"", kModes, "unknown variant `Advanced`, expected `standard` or `advanced` at line 1 column 1"},
      {"\"d\"", kThree, "unknown variant `d`, expected one of `a`, `b`, `c` at line 1 column 1"},
      {"{\"a\":1}", kThree, "invalid type: integer `1`, expected unit variant at line 1 column 6"},
      {"{}", kThree, "invalid type: map, expected variant identifier at line 1 column 1"},
      {"0", kThree, "invalid type: integer `0`, expected variant identifier at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = json::read_variant(*json::parse(c.text), c.variants);
    EXPECT_EQ(r ? std::to_string(*r) : r.error().message(), c.result) << c.text;
  }
}

TEST(JsonWrite, FloatsAreShortestAndKeepAPoint) {
  struct Case {
    float value;
    std::string_view text;
  };
  // The digits are the fewest that still read back as the same float, so the smallest subnormal,
  // 1.4e-45, becomes 1e-45. The table also pins the change of notation: 1e12 and 0.000001 are
  // written out, 1.5e13 and 1e-7 are not. The kept `.0` makes a whole number parse as Float again
  // rather than as an integer.
  const Case f32_cases[] = {
      {1.0f, "1.0"},       {0.85f, "0.85"},        {0.15f, "0.15"},         {50.0f, "50.0"},
      {0.000001f, "0.000001"}, {1e-7f, "1e-7"},    {1.5e13f, "1.5e+13"},    {1e12f, "1000000000000.0"},
      {0.0f, "0.0"},       {-0.0f, "-0.0"},        {-2.5f, "-2.5"},         {0.1f, "0.1"},
      {16777216.0f, "16777216.0"}, {3.4028235e38f, "3.4028235e+38"}, {1.4e-45f, "1e-45"},
      {0.00001234f, "0.00001234"}, {123456.79f, "123456.79"},
  };
  for (const auto& c : f32_cases) EXPECT_EQ(json::float_text(c.value), c.text) << c.text;
  // f64 values are written as f64: 0.1 stays 0.1, not the f32 neighbour's digits.
  EXPECT_EQ(json::float_text(0.1), "0.1");
  EXPECT_EQ(json::float_text(static_cast<double>(0.1f)), "0.10000000149011612");
  EXPECT_EQ(json::float_text(1e300), "1e+300");
  // This is the double next above 0.3, so all 17 digits are needed to tell the two apart.
  EXPECT_EQ(json::float_text(0.30000000000000004), "0.30000000000000004");
}

TEST(JsonWrite, FloatTextReadsBackToTheSameBits) {
  std::mt19937 rng(12345);
  for (int i = 0; i < 200000; ++i) {
    // Random bit patterns reach every exponent, subnormals included, where random values from a
    // range would hardly touch the extremes. The fixed seed makes a failure repeat.
    uint32_t bits = rng();
    float f;
    std::memcpy(&f, &bits, 4);
    if (!std::isfinite(f)) continue;
    std::string t = json::float_text(f);
    float back = 0;
    // from_chars reads the text without the JSON parser, so an error in float_text cannot be
    // cancelled by a matching one there. Bits are compared because == takes -0.0 for 0.0.
    auto r = std::from_chars(t.data(), t.data() + t.size(), back);
    ASSERT_EQ(r.ec, std::errc()) << t;
    uint32_t back_bits;
    std::memcpy(&back_bits, &back, 4);
    ASSERT_EQ(back_bits, bits) << t;
    // Through the JSON reader as well, as an f32 field reads it.
    float via = 0;
    ASSERT_TRUE(json::read(*json::parse(t), via)) << t;
    ASSERT_EQ(std::memcmp(&via, &f, 4), 0) << t;
  }
  for (int i = 0; i < 100000; ++i) {
    uint64_t bits = (uint64_t{rng()} << 32) | rng();
    double d;
    std::memcpy(&d, &bits, 8);
    if (!std::isfinite(d)) continue;
    std::string t = json::float_text(d);
    auto v = json::parse(t);
    ASSERT_TRUE(v) << t;
    ASSERT_EQ(v->as_double(), d) << t;
  }
}

TEST(JsonWrite, EscapesOnlyWhatJsonRequires) {
  std::string out;
  // The backslash followed by the letter n sits next to a real newline: the first must become
  // `\\n`, the second `\n`. The space before `C:` is needed, since C is a hex digit and would
  // otherwise be read as part of the `\x97` escape.
  constexpr std::string_view kText = "q\"b\\n\n\t\r\b\f\x01\x1f\x7f/\xc3\x97 C:\\Games";
  json::append_quoted(out, kText);
  EXPECT_EQ(out, "\"q\\\"b\\\\n\\n\\t\\r\\b\\f\\u0001\\u001f\x7f/\xc3\x97 C:\\\\Games\"");
  std::string nul;
  // The explicit length is what gets the zero byte in; built from the pointer alone, the view
  // would be empty.
  json::append_quoted(nul, std::string_view("\0", 1));
  EXPECT_EQ(nul, "\"\\u0000\"");
  auto back = json::parse(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->str(), kText);
}

// The caller gives only structure and values, with each key followed by exactly one value and each
// begin matched by its end. Commas, colons and line breaks are left to the Writer, so the same
// calls serve both layouts.
void write_sample(json::Writer& w) {
  w.begin_object();
  w.key("a");
  w.uint(1);
  w.key("list");
  w.begin_array();
  w.string("x");
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.sint(-3);
  w.end_array();
  w.key("map");
  json::write_string_map(w, json::StringMap{{"k", "v"}});
  w.key("empty");
  json::write_string_map(w, {});
  w.key("f");
  w.f32(0.5f);
  w.key("n");
  w.null();
  w.end_object();
}

TEST(JsonWrite, CompactAndIndentedLayouts) {
  json::Writer compact;
  write_sample(compact);
  EXPECT_EQ(compact.text(), R"({"a":1,"list":["x",{},[],-3],"map":{"k":"v"},"empty":{},"f":0.5,"n":null})");
  json::Writer indented(json::Layout::indented);
  write_sample(indented);
  // Each level indents by two spaces, but empty objects and arrays stay closed on one line, and no
  // newline follows the last brace.
  EXPECT_EQ(indented.text(),
            "{\n"
            "  \"a\": 1,\n"
            "  \"list\": [\n"
            "    \"x\",\n"
            "    {},\n"
            "    [],\n"
            "    -3\n"
            "  ],\n"
            "  \"map\": {\n"
            "    \"k\": \"v\"\n"
            "  },\n"
            "  \"empty\": {},\n"
            "  \"f\": 0.5,\n"
            "  \"n\": null\n"
            "}");
  EXPECT_EQ(json::write_text(std::vector<std::string>{}, json::Layout::indented).value(), "[]");
}

TEST(JsonWrite, NonFiniteFloatsFailTheText) {
  json::Writer w;
  w.begin_array();
  w.f32(std::numeric_limits<float>::infinity());
  w.end_array();
  // f32() reports nothing at the call. The failure is kept while the array is closed normally, and
  // comes out here in place of the text.
  auto r = std::move(w).finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the number inf has no JSON form");
}

// ---- Differential check against python3's json module, within JSON's grammar. ----

// Random documents inside the grammar both readers share: no NaN/Infinity
// (python-only extensions), no lone surrogates (python accepts them), no
// numbers that overflow a double (python gives inf), nesting well below 128.
class DocGen {
 public:
  explicit DocGen(uint32_t seed) : rng_(seed) {}

  std::string document() {
    std::string out;
    ws(out);
    value(out, 0);
    ws(out);
    return out;
  }

  // Works on its own copy and makes one to three edits. The result may still be valid JSON, for
  // instance when one digit replaces another, so nothing may assume that a mutated document is
  // rejected.
  std::string mutate(std::string doc) {
    static constexpr std::string_view kChars = "{}[],:\"\\ \n0123456789-+.eEtrufalsn\x01\xc3\x80\xff";
    int edits = 1 + static_cast<int>(rng_() % 3);
    for (int i = 0; i < edits; ++i) {
      // The position may equal the size: an insert then appends, while the erase, the replacement
      // and the cut change nothing.
      size_t at = doc.empty() ? 0 : rng_() % (doc.size() + 1);
      switch (rng_() % 4) {
        case 0:
          if (at < doc.size()) doc.erase(at, 1);
          break;
        case 1: doc.insert(at, 1, kChars[rng_() % kChars.size()]); break;
        case 2:
          if (at < doc.size()) doc[at] = kChars[rng_() % kChars.size()];
          break;
        default: doc.resize(at); break;
      }
    }
    return doc;
  }

 private:
  // n must not be zero. Plain modulo on mt19937 gives the same sequence with every standard
  // library, which the standard distributions do not promise.
  uint32_t pick(uint32_t n) { return rng_() % n; }

  void ws(std::string& out) {
    static constexpr std::string_view kWs = " \t\n\r";
    while (pick(4) == 0) out += kWs[pick(4)];
  }

  void string(std::string& out) {
    out += '"';
    int n = static_cast<int>(pick(6));
    for (int i = 0; i < n; ++i) {
      switch (pick(8)) {
        case 0: out += "\\n"; break;
        case 1: out += "\\u00e9"; break;
        case 2: out += "\\ud83d\\ude00"; break;
        case 3: out += "\xc3\x97"; break;
        case 4: out += "\\\""; break;
        case 5: out += "\\/"; break;
        default: out += static_cast<char>('a' + pick(26));
      }
    }
    out += '"';
  }

  // The whole part is a lone 0 or starts with 1 to 9, so no leading zero arises. It can reach 20
  // digits, enough to pass 64 bits. With exponents up to 199 the largest value stays below 1e219,
  // well inside a double.
  void number(std::string& out) {
    if (pick(3) == 0) out += '-';
    if (pick(4) == 0) {
      out += '0';
    } else {
      out += static_cast<char>('1' + pick(9));
      int n = static_cast<int>(pick(20));
      for (int i = 0; i < n; ++i) out += static_cast<char>('0' + pick(10));
    }
    if (pick(3) == 0) {
      out += '.';
      int n = 1 + static_cast<int>(pick(5));
      for (int i = 0; i < n; ++i) out += static_cast<char>('0' + pick(10));
    }
    if (pick(4) == 0) {
      out += "eE"[pick(2)];
      if (pick(2)) out += "+-"[pick(2)];
      out += std::to_string(pick(200));
    }
  }

  void value(std::string& out, int depth) {
    // Past depth 6 only the five scalar cases can be drawn, which ends the recursion: containers
    // start at depths 0 to 6, so they nest at most seven deep.
    uint32_t k = depth > 6 ? pick(5) : pick(7);
    switch (k) {
      case 0: out += "null"; break;
      case 1: out += pick(2) ? "true" : "false"; break;
      case 2: number(out); break;
      case 3:
      case 4: string(out); break;
      case 5: {
        out += '[';
        int n = static_cast<int>(pick(4));
        for (int i = 0; i < n; ++i) {
          if (i) out += ',';
          ws(out);
          value(out, depth + 1);
          ws(out);
        }
        out += ']';
        break;
      }
      default: {
        out += '{';
        int n = static_cast<int>(pick(4));
        for (int i = 0; i < n; ++i) {
          if (i) out += ',';
          ws(out);
          string(out);
          ws(out);
          out += ':';
          ws(out);
          value(out, depth + 1);
          ws(out);
        }
        out += '}';
      }
    }
  }

  // One stream feeds both document() and mutate(), so an added or removed draw changes everything
  // generated after it.
  std::mt19937 rng_;
};

TEST(JsonDifferential, AcceptsAndRejectsLikePython) {
  if (std::system("python3 -c 'import json' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not available";
  DocGen gen(20240611);
  std::vector<std::string> docs;
  for (int i = 0; i < 1500; ++i) {
    std::string d = gen.document();
    docs.push_back(d);
    docs.push_back(gen.mutate(d));
    docs.push_back(gen.mutate(d));
  }
  // Python's reader accepts a few texts outside JSON's grammar; keep the
  // mutations inside it.
  std::erase_if(docs, [](const std::string& d) {
    // The filter has to run before the file is written, because verdicts are matched to documents
    // by position alone.
    return d.find("NaN") != std::string::npos || d.find("Infinity") != std::string::npos;
  });

  auto dir = std::filesystem::path(QV_BINARY_DIR) / "json_differential";
  std::filesystem::create_directories(dir);
  {
    // Hex keeps each document on one line although it may hold newlines or broken UTF-8. An empty
    // document becomes an empty line and still gets its verdict. The enclosing block closes the
    // stream, so the data is on disk before python reads it.
    std::ofstream in(dir / "docs.hex");
    static constexpr char kHex[] = "0123456789abcdef";
    for (const auto& d : docs) {
      // The bytes are taken as unsigned: a negative char would give a negative index after the
      // shift.
      for (unsigned char c : d) in << kHex[c >> 4] << kHex[c & 15];
      in << '\n';
    }
  }
  // Decoding happens inside the try, so invalid UTF-8 counts as a rejection, as it does in our
  // parser. Each input line prints exactly one verdict.
  std::string script =
      "import json,sys\n"
      "for line in open(sys.argv[1]):\n"
      "    b = bytes.fromhex(line.strip())\n"
      "    try:\n"
      "        json.loads(b.decode('utf-8'))\n"
      "        print(1)\n"
      "    except Exception:\n"
      "        print(0)\n";
  {
    std::ofstream py(dir / "check.py");
    py << script;
  }
  std::string cmd = fmt::format("python3 '{}' '{}' > '{}'", (dir / "check.py").string(), (dir / "docs.hex").string(),
                                (dir / "verdicts.txt").string());
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream verdicts(dir / "verdicts.txt");
  size_t accepted = 0, agree = 0;
  for (const auto& d : docs) {
    int python = -1;
    // Read before the skip below, or every later document would be paired with the wrong verdict.
    // If the lines run out, python stays -1 and the test stops.
    verdicts >> python;
    ASSERT_NE(python, -1);
    auto ours = json::parse(d);
    // An overflowing number is out of our range but inf to python; neither is in the shared grammar.
    // Likewise a lone surrogate escape: python keeps it, UTF-8 text cannot hold it.
    if (!ours && (ours.error().message().starts_with("number out of range") ||
                  ours.error().message().find("surrogate") != std::string::npos ||
                  ours.error().message().starts_with("unexpected end of hex escape")))
      continue;
    EXPECT_EQ(static_cast<bool>(ours), python == 1) << d << "\n" << (ours ? "" : ours.error().message());
    accepted += python == 1;
    // Counts every document compared, also one whose check above failed; the skipped ones are left
    // out.
    ++agree;
  }
  // Both kinds of document occur in numbers.
  EXPECT_GT(accepted, agree / 4);
  // Guards against a one-sided sample: with 4000 documents compared, accepted must lie between
  // 1000 and 3500, both exclusive.
  EXPECT_LT(accepted, agree * 3 / 4 + agree / 8);
}

}  // namespace
