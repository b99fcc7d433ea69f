// Logs of gigabytes (a game that logs every frame for a week): the reports'
// texts read a bounded head and tail of them, never the whole (a 3 GiB log
// once took 297 s and 12.6 GB), and still show their last lines.

#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "tarnwick/diagnostics/crash.h"
#include "tests/support/child_process.h"
#include "tests/support/launcher_env.h"
#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// A sparse file of `size` bytes with `head` first and `tail` last.
void huge_text(const fs::path& path, uint64_t size, std::string_view head, std::string_view tail) {
  qv::test::write_file(path, head);
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size - tail.size())), 0);
  std::FILE* f = std::fopen(path.c_str(), "ab");
  ASSERT_NE(f, nullptr);
  std::fwrite(tail.data(), 1, tail.size(), f);
  std::fclose(f);
}

TEST(HugeLog, ReportsReadABoundedHeadAndTail) {
  test::LauncherEnv env;
  const fs::path data = env.per_user();
  // Valid text throughout: the holes read as NUL characters.
  huge_text(data / "logs" / "engine-1.log", 3ull << 30, "starting\n", "\nlast task line\n");
  huge_text(data / "play" / "ravk.log", 3ull << 30, "boot\n", "\nlast game line\n");
  const int code = qv::test::run_in_child({.address_space = 2ull << 30}, [&] {
    const std::string text = append_build_tools_report();
    if (text.find("== last log: engine-1.log ==") == std::string::npos || text.find("last task line") == std::string::npos)
      return std::fprintf(stderr, "%s\n", text.substr(0, 2000).c_str()), 10;
    if (text.find("== game log: ravk.log ==") == std::string::npos || text.find("last game line") == std::string::npos)
      return std::fprintf(stderr, "%s\n", text.substr(0, 2000).c_str()), 11;
    const uint64_t grown = qv::test::child_peak_growth();
    std::fprintf(stderr, "peak grew by %llu KB\n", static_cast<unsigned long long>(grown >> 10));
    return grown < (64ull << 20) ? 0 : 12;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace tarnwick
