#include <gtest/gtest.h>

#include "tarnwick/tasks/diagnose.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;
using qv::test::TempDir;
using qv::test::write_file;
namespace fs = std::filesystem;

TEST(Diagnose, ErrorLines) {
  struct Case {
    const char* line;
    bool error;
  };
  const Case cases[] = {
      {"error: no such file", true},
      {"Errors were found", true},  // starts with the word, plural included
      {"  ERROR C2065 undeclared", true},
      {"main.c:3:5: error: expected ';'", true},
      {"CMake Error at CMakeLists.txt:4 (project):", true},
      {"fatal error C1083: cannot open", true},
      {"'nmake' is not recognized as an internal or external command,", true},
      {"pwsh : The term 'x' is not recognized as the name of a cmdlet", true},
      {"-- error: this is a status line", false},
      {"   -- Configuring incomplete, errors occurred!", false},
      {"Build finished with 3 errors", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_error_line(c.line), c.error) << c.line;
}

TEST(Diagnose, Excerpts) {
  struct Case {
    const char* text;
    std::optional<std::string> excerpt;
  };
  const Case cases[] = {
      {"all good\nbuilt\n", std::nullopt},
      {"", std::nullopt},
      {"a\nb\n  error: last line  ", "error: last line"},
      {"x\n error: one\r\n\n\n  l1  \nl2\nl3\nl4\nl5\n", "error: one\n  l1\nl2\nl3\nl4"},
      {"error: first\n-- status\nmore\n", "error: first"},
      {"error: a\n  -- indented status\n", "error: a"},
      {"error: a\nb\nerror: second\n", "error: a\nb\nerror: second"},
  };
  for (const auto& c : cases) EXPECT_EQ(first_error_excerpt(c.text), c.excerpt) << c.text;
}

TEST(Diagnose, KnownCauses) {
  EXPECT_TRUE(is_half_fetched_dependency("build/_deps/imgui-src"));
  EXPECT_FALSE(is_half_fetched_dependency("_DEPS"));
  EXPECT_TRUE(is_unusable_cmake_cache("Error: CMAKECACHE.TXT in the way"));
  EXPECT_TRUE(is_unusable_cmake_cache("ninja: error: manifest 'build.ninja' still dirty after 100 tries"));
  EXPECT_TRUE(is_foreign_cmake_cache("CMake Error: The current CMakeCache.txt directory is different"));
  EXPECT_FALSE(is_foreign_cmake_cache("cmakecache.txt"));
  EXPECT_FALSE(is_unusable_cmake_cache(""));
}

TEST(Diagnose, Report) {
  EXPECT_EQ(verify_log_report(""),
            "0 lines\n\nno error line in this log: either it finished, or the step was stopped before it printed "
            "anything\n\nno automatic repair matches this log\n");
  EXPECT_EQ(verify_log_report("configuring\nsee build/_deps/x\nerror: it broke\n\n"),
            "4 lines\n\nfirst error:\nerror: it broke\n\nlast line: error: it broke\n\nrepair:\n"
            "- a fetched graphics dependency is half written; the launcher clears _deps and fetches again\n");
}

}  // namespace
