/*
 * Checks the decimal readers against a table where an empty optional means refused. The whole text
 * must be a number, so a stray space, a suffix or an overflow such as 1e999 gives no value.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "qv-core/format.h"

namespace {

TEST(ParseDecimal, AcceptsPlainDecimalsOnly) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  const Case cases[] = {
      {"1", 1.0},       {"-1.5", -1.5},    {"+2", 2.0},      {".5", 0.5},       {"5.", 5.0},
      {"3e-2", 0.03},   {"1E3", 1000.0},   {"-0", -0.0},     {"0.15", 0.15},    {"007", 7.0},
      {"", {}},         {"+", {}},         {"-", {}},        {".", {}},         {"e5", {}},
      {"1e", {}},       {"1e+", {}},       {"1,5", {}},      {"0x10", {}},      {"inf", {}},
      {"-inf", {}},     {"nan", {}},       {"infinity", {}}, {" 1", {}},        {"1 ", {}},
      {"1.2.3", {}},    {"++1", {}},       {"1e999", {}},    {"1.5f", {}},      {"\xd9\xa1", {}},
  };
  for (const auto& c : cases) {
    const auto got = qv::parse_decimal(c.text);
    EXPECT_EQ(got, c.value) << c.text;
    // -0.0 equals 0.0, so only the sign bit shows that `-0` kept its sign.
    if (got && c.value) {
      EXPECT_EQ(std::signbit(*got), std::signbit(*c.value)) << c.text;
    }
  }
  // Rounded once, to the nearest f32: not through a double.
  EXPECT_EQ(qv::parse_decimal_f32("0.1"), 0.1f);
  // This is 1 + 2^-24, halfway between two f32 values, plus a trace. A double would lose the
  // trace, and the tie would then round to 1.0.
  EXPECT_EQ(qv::parse_decimal_f32("1.00000005960464477539062500000001"), 1.0000001f);
  EXPECT_EQ(qv::parse_decimal_f32("1e39"), std::nullopt);  // beyond f32
  EXPECT_EQ(qv::parse_decimal_f32("-0.45"), -0.45f);
}

}  // namespace
