/*
 * Pins down how version texts are read, ordered and picked out of a tool's output. The tests go
 * from comparing lists of numbers, through sorting installs by version and folder, to which texts
 * parse and which word of a line is taken as the version.
 */
#include <algorithm>
#include <compare>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarnwick/toolchain/toolchain.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;

TEST(ToolVersions, OrderIsByNumbersAndAPrefixIsSmaller) {
  using V = std::vector<uint32_t>;
  struct Case {
    V a, b;
    std::strong_ordering order;
  };
  // 4294967295 is the largest uint32_t, so a comparison done by subtraction could wrap and fail
  // that row. The empty list, which stands for an unreadable version, sorts below even {0}.
  const Case cases[] = {
      {{17, 9}, {17, 14}, std::strong_ordering::less},  // not as text
      {{10, 0, 22621}, {10, 0, 22621, 0}, std::strong_ordering::less},
      {{10, 0, 22621, 0}, {10, 0, 22621}, std::strong_ordering::greater},
      {{3, 25, 1}, {3, 25, 1}, std::strong_ordering::equal},
      {{4}, {3, 99, 99}, std::strong_ordering::greater},
      {{}, {0}, std::strong_ordering::less},
      {{4294967295u}, {1, 0}, std::strong_ordering::greater},
  };
  // The message shows the lengths of the two lists, which is enough to find the row.
  for (const auto& c : cases) EXPECT_TRUE(compare_tool_versions(c.a, c.b) == c.order) << c.a.size() << c.b.size();
}

TEST(ToolVersions, InstallsSortByVersionThenTextThenFolder) {
  struct Install {
    std::string version;
    fs::path folder;
  };
  // The two installs of 17.14.36301.6 tie on numbers and text, so their folders decide and C comes
  // before B. "preview" does not parse and lands below 16.11.5.
  std::vector<Install> installs = {
      {"17.9.34728.123", "C:/VS/A"}, {"", "C:/VS/NoVersion"}, {"17.14.36301.6", "C:/VS/B"},
      {"16.11.5", "C:/VS/Old"},      {"17.09.1", "C:/VS/Padded"}, {"17.9.1", "C:/VS/Plain"},
      {"17.14.36301.6", "C:/VS/C"},  {"preview", "C:/VS/Odd"},
  };
  std::sort(installs.begin(), installs.end(), [](const Install& x, const Install& y) {
    // The strict `> 0` gives false for equal installs, which std::sort requires of its comparison.
    return compare_tool_installs(x.version, x.folder, y.version, y.folder) > 0;  // greatest first
  });
  std::vector<std::string> order;
  for (const auto& i : installs) order.push_back(i.folder.filename().string());
  // 17.9.1 and 17.09.1 are the same numbers: the texts decide ("9" > "0").
  const std::vector<std::string> expected = {"C", "B", "A", "Plain", "Padded", "Old", "Odd", "NoVersion"};
  EXPECT_EQ(order, expected);
}

TEST(ToolVersions, ParseAndToken) {
  using V = std::vector<uint32_t>;
  struct Case {
    const char* text;
    std::optional<V> numbers;
  };
  // 4294967295 still fits a uint32_t and 4294967296 is one too many, so it is refused, not wrapped
  // to 0. One bad piece refuses the whole text: "3.25-rc1" does not become 3.25.
  const Case cases[] = {
      {"3.25.1", V{3, 25, 1}}, {"10.0.22621.0", V{10, 0, 22621, 0}}, {"17", V{17}}, {"+3.25", V{3, 25}},
      {"2.16.01", V{2, 16, 1}}, {"4294967295", V{4294967295u}}, {"4294967296", std::nullopt}, {"", std::nullopt},
      {"3.", std::nullopt}, {".5", std::nullopt}, {"3..5", std::nullopt}, {"3.25-rc1", std::nullopt},
      {"3 .25", std::nullopt}, {"+", std::nullopt}, {"-1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_tool_version(c.text), c.numbers) << c.text;

  struct Line {
    const char* line;
    std::optional<std::string> token;
  };
  // A bracket in front hides a version, while a "v" in front or a comma or dot behind does not. A
  // lone 3 is passed over because a token needs at least two numbers.
  const Line lines[] = {
      {"cmake version 3.29.2", "3.29.2"}, {"1.12.1", "1.12.1"}, {"tool v3.4, built", "3.4"},
      {"version (3.29.2)", std::nullopt}, {"only 3 here", std::nullopt}, {"ends 3.29.2.", "3.29.2"},
      {"  \t ", std::nullopt},
  };
  for (const auto& l : lines) EXPECT_EQ(version_token(l.line), l.token) << l.line;
}

}  // namespace
