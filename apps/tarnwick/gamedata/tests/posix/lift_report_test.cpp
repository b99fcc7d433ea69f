// The lift report's JSON text as python3 writes the same value, with the
// coverage as a float and null where it is not a finite number.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "apps/tarnwick/gamedata/tests/posix/python_json.h"
#include "tarnwick/gamedata/lift_report.h"

namespace {

using namespace tarnwick;

// Writes one lift report for each pairing of a coverage value with empty or filled limitations,
// checks the coverage line and the ending of each text directly, then passes the collected texts
// to python3 in one call.
TEST(LiftReportText, CoverageAndLimitationsAsPythonWritesThem) {
  if (!test::python3_available()) GTEST_SKIP() << "python3 is not installed";
  struct Case {
    double coverage;
    const char* written;
  };
  const Case cases[] = {
      {0.5, "0.5"},
      {1.0, "1.0"},
      {0.0, "0.0"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  std::vector<std::string> texts;
  for (const bool notes : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", c.coverage, notes));
      qv::lift::LiftReport r;
      // The quotes inside the name make the writer escape them, which the comparison with python3
      // then covers.
      r.module = "main \"x\"";
      r.text_bytes = 400;
      r.decode_coverage = c.coverage;
      if (notes) r.limitations = {"one", "two"};
      auto text = write_lift_report(r);
      ASSERT_TRUE(text) << text.error().text();
      texts.push_back(*text);
      // The newline, indent and comma are part of the search, so 1.0 written as "1" would not
      // match.
      EXPECT_NE(text->find(fmt::format("\n  \"decode_coverage\": {},\n", c.written)), std::string::npos) << *text;
      EXPECT_TRUE(text->ends_with(notes ? "\n  \"limitations\": [\n    \"one\",\n    \"two\"\n  ]\n}"
                                        : "\n  \"limitations\": []\n}"))
          << *text;
    }
  }
  // One call for the twelve texts starts python3 once instead of once per case.
  EXPECT_EQ(test::python_pretty(texts), texts);
}

}  // namespace
