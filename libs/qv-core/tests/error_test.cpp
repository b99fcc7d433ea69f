/*
 * Checks how an error gathers context on its way up and keeps its kind. Three helpers form the
 * chain: outer calls doubled, which calls parse_positive, and each caller adds one line to a
 * failure. System errors are checked for the shape of their text, since the wording varies.
 */
#include "qv-core/error.h"
#include "qv-core/utf8.h"

#include <gtest/gtest.h>

namespace {

qv::Result<int> parse_positive(int v) {
  if (v <= 0) return qv::fail("{} is not positive", v);
  return v;
}

qv::Result<int> doubled(int v) {
  // On failure this returns from doubled at once with the context added; on success it yields the
  // plain int.
  int x = QV_TRY_CONTEXT(parse_positive(v), "checking {}", "input");
  return 2 * x;
}

qv::Result<int> outer(int v) {
  int x = QV_TRY(qv::context(doubled(v), "opening {}", "game.nsp"));
  return x + 1;
}

TEST(Error, ContextReadsOuterFirst) {
  auto r = outer(-3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "-3 is not positive");
  EXPECT_EQ(r.error().outer(), "opening game.nsp");
  EXPECT_EQ(r.error().text(), "opening game.nsp: checking input: -3 is not positive");
  EXPECT_EQ(r.error().lines(), "opening game.nsp\nchecking input\n-3 is not positive");
  EXPECT_EQ(fmt::format("{}", r.error()), r.error().text());
}

TEST(Error, TryPassesValuesThrough) {
  auto r = outer(4);
  ASSERT_TRUE(r);
  // 4 is doubled to 8, then outer adds 1.
  EXPECT_EQ(*r, 9);
}

TEST(Error, KindsAreKept) {
  auto c = qv::Error::cancelled("the unpack was cancelled").context("unpacking");
  EXPECT_TRUE(c.is_cancelled());
  // Code 2 means a missing file on both POSIX systems and Windows.
  auto os = qv::Error::os(2);
  EXPECT_EQ(os.kind(), qv::ErrorKind::Os);
  EXPECT_EQ(os.os_code(), 2);
  // The system's own text, then the code.
  EXPECT_TRUE(os.message().ends_with(" (os error 2)")) << os.message();
  EXPECT_GT(os.message().size(), std::string_view(" (os error 2)").size() + 3);
  // One line of valid text: the system's line break and final stop are gone.
  EXPECT_EQ(os.message().find_first_of("\r\n"), std::string::npos) << os.message();
  EXPECT_FALSE(os.message().ends_with(". (os error 2)")) << os.message();
  EXPECT_TRUE(qv::utf8_valid(os.message()));
}

}  // namespace
