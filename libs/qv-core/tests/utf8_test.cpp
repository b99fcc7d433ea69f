/*
 * Pins the UTF-8 helpers to exact bytes, using small tables of well-formed and broken input. The
 * broken rows fix where one ill-formed sequence ends and the next begins, which decides how many
 * U+FFFD the lossy decode writes.
 */
#include "qv-core/utf8.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf8, ValidationAndLossyDecode) {
  struct Case {
    std::string_view input;
    bool valid;
    std::string_view lossy;
  };
  // Literals such as "a\xFF" "b" are split because a hex escape would take the following b as
  // another digit. ED does not accept A0 as its second byte, so ED, A0 and 80 are three separate
  // errors, whereas E2 82 is a good start cut short and counts once.
  const Case cases[] = {
      {"plain", true, "plain"},
      {"h\xC3\xA9llo", true, "h\xC3\xA9llo"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
      {"\xC3", false, "\xEF\xBF\xBD"},                          // truncated
      {"\xE2\x82", false, "\xEF\xBF\xBD"},                      // one maximal subpart
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qv::utf8_valid(c.input), c.valid) << c.input;
    EXPECT_EQ(qv::utf8_lossy(c.input), c.lossy) << c.input;
  }
}

TEST(Utf8, SequenceLengthAtTheStart) {
  struct Case {
    std::string_view input;
    size_t length;
  };
  // Only the first sequence is measured, so the bad byte after "a" does not matter.
  const Case cases[] = {
      {"", 0},
      {"a\xFF", 1},
      {"\xC3\xA9x", 2},
      {"\xE2\x82\xAC", 3},
      {"\xF0\x9F\x98\x80", 4},
      {"\xC3", 0},              // cut short
      {"\xE2\x82" "a", 0},      // continuation missing
      {"\xC0\xAF", 0},          // overlong
      {"\xE0\x80\x80", 0},      // overlong three-byte form
      {"\xED\xA0\x80", 0},      // surrogate
      {"\xF4\x90\x80\x80", 0},  // past U+10FFFF
      {"\x80", 0},              // lone continuation byte
  };
  for (const auto& c : cases) EXPECT_EQ(qv::utf8_sequence_length(c.input), c.length) << c.input;
}

TEST(Utf8, CutsAtCodePoints) {
  // Five code points of 1, 2, 3, 4 and 1 bytes, so cutting by bytes instead of code points would
  // show up at once.
  std::string_view s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";
  EXPECT_EQ(qv::utf8_length(s), 5u);
  EXPECT_EQ(qv::utf8_truncate(s, 0), "");
  EXPECT_EQ(qv::utf8_truncate(s, 2), "a\xC3\xA9");
  EXPECT_EQ(qv::utf8_truncate(s, 4), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(qv::utf8_truncate(s, 99), s);
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(qv::trim_whitespace("  \t\nname\r\n"), "name");
  // U+00A0 and U+3000 lead and U+2028 trails; the space inside stays.
  EXPECT_EQ(qv::trim_whitespace("\xC2\xA0\xE3\x80\x80name two\xE2\x80\xA8"), "name two");
  EXPECT_EQ(qv::trim_whitespace("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is not White_Space
  EXPECT_EQ(qv::trim_whitespace("   "), "");
  std::string out;
  qv::utf8_append(out, 0x1F600);
  qv::utf8_append(out, 0xE9);
  EXPECT_EQ(out, "\xF0\x9F\x98\x80\xC3\xA9");
}

}  // namespace
