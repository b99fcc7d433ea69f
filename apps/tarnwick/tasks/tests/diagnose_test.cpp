/*
 * Checks how the text of a log is turned into what the user is told: which lines count as errors,
 * which lines are quoted around a failure, which known causes are recognised, and the report and
 * exit code made from a whole log. Most tests are tables of input and expected text, and a failed
 * case prints its input. The last test puts a task log's header before each body and also goes
 * through files on disk.
 */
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
  // Case and leading spaces do not matter. The word counts at the start of a line or as "error:"
  // further in, but not in passing, as in "3 errors". A line starting with "--" is a status line
  // even when it contains "error:".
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
  // The excerpt starts at the first error line and a later error does not restart it. In the
  // fourth case the carriage return and the two blank lines go, "  l1  " loses only its trailing
  // spaces, and the excerpt ends at l4, before l5. A status line ends it early, indented or not.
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
  // The folder name is matched with its case, unlike the cache file's name below.
  EXPECT_FALSE(is_half_fetched_dependency("_DEPS"));
  EXPECT_TRUE(is_unusable_cmake_cache("Error: CMAKECACHE.TXT in the way"));
  EXPECT_TRUE(is_unusable_cmake_cache("ninja: error: manifest 'build.ninja' still dirty after 100 tries"));
  EXPECT_TRUE(is_foreign_cmake_cache("CMake Error: The current CMakeCache.txt directory is different"));
  // The file name alone does not make a cache foreign; the message about a different directory
  // does.
  EXPECT_FALSE(is_foreign_cmake_cache("cmakecache.txt"));
  EXPECT_FALSE(is_unusable_cmake_cache(""));
}

TEST(Diagnose, Report) {
  EXPECT_EQ(verify_log_report(""),
            "0 lines\n\nno error line in this log: either it finished, or the step was stopped before it printed "
            "anything\n\nno automatic repair matches this log\n");
  // The empty line at the end is counted, which makes four, but the last line quoted is the last
  // one with text. The repair comes from the "_deps" path on the second line, not from the error
  // itself.
  EXPECT_EQ(verify_log_report("configuring\nsee build/_deps/x\nerror: it broke\n\n"),
            "4 lines\n\nfirst error:\nerror: it broke\n\nlast line: error: it broke\n\nrepair:\n"
            "- a fetched graphics dependency is half written; the launcher clears _deps and fetches again\n");
}

// A task's own failure line is the error it reports: a decode that failed,
// a cancelled build. The header (down to its empty line) is never quoted.
TEST(Diagnose, ATaskLogThatFailedReadsAsFailed) {
  // Ends with the empty line that closes a header, so a body can be appended directly.
  constexpr std::string_view kHeader =
      "Tarnwick 0.1.40 (abc)\nDecoding the main module: 2026-01-01 10.00.00 UTC\nos: linux x86_64\nexe: /t\n"
      "cwd: /w\nargs: \n\n";
  struct Case {
    std::string body;
    std::string failure;  // the excerpt; empty for none
  };
  // Up to six lines before the failure line are quoted with it: in the second case 2 to 7 are kept
  // and 1 is left out. Blank lines are dropped, as the first case shows, and nothing after the
  // failure line is quoted.
  const Case cases[] = {
      {"(Active) Decode\nmain: module='m' rude=True\n  text   FAILED: boom\n\nfailed: decoding failed; the log has "
       "the bridge's own message\n",
       "(Active) Decode\nmain: module='m' rude=True\n  text   FAILED: boom\nfailed: decoding failed; the log has the "
       "bridge's own message"},
      {"1\n2\n3\n4\n5\n6\n7\nfailed: cancelled\n", "2\n3\n4\n5\n6\n7\nfailed: cancelled"},
      {"failed: cancelled  \nmore after it\n", "failed: cancelled"},
      {"(Done) 12 checks\n", ""},
  };
  for (const auto& c : cases) {
    const std::string log = std::string(kHeader) + c.body;
    EXPECT_EQ(task_failure_excerpt(log).value_or(""), c.failure) << c.body;
  }
  // Everything before the first empty line is header, so this "failed:" does not count.
  EXPECT_EQ(task_failure_excerpt("failed: a header line is no failure\n\n"), std::nullopt);
  // No line of this log is an error line, so the report must take its failure from the task's own
  // "failed:" line and must not claim that nothing went wrong.
  const std::string report = verify_log_report(std::string(kHeader) + cases[1].body);
  EXPECT_NE(report.find("\nthe task failed:\n2\n3\n4\n5\n6\n7\nfailed: cancelled\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("no error line"), std::string::npos) << report;

  // The switch: exit 0 for a failed log, 3 for a finished one.
  qv::test::TempDir dir;
  qv::test::write_file(dir / "failed.log", std::string(kHeader) + cases[0].body);
  qv::test::write_file(dir / "done.log", std::string(kHeader) + cases[3].body);
  EXPECT_EQ(verify_log(dir / "failed.log"), 0);
  EXPECT_EQ(verify_log(dir / "done.log"), 3);
}

}  // namespace
