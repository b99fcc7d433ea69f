// Windows-only process facts: how PATH and PATHEXT are searched.
#include "qv-platform/process.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

using qv::test::TempDir;
using qv::test::write_file;

TEST(FindProgram, SearchesThePathListWithExtensions) {
  TempDir dir;
  std::filesystem::create_directory(dir / "a");
  std::filesystem::create_directory(dir / "b");
  write_file(dir / "a" / "tool.txt", "not a program");
  write_file(dir / "b" / "tool.cmd", "@echo tool\r\n");
  // PATHEXT decides: a/tool.txt is passed over, b/tool.cmd is found; empty entries are skipped.
  const auto list = ";;" + (dir / "a").string() + ";\"" + (dir / "b").string() + "\"";
  auto found = qv::platform::find_program("tool", list);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_TRUE(std::filesystem::equivalent(*found, dir / "b" / "tool.cmd"));
  EXPECT_FALSE(qv::platform::find_program("tool", ";;"));
  auto shell = qv::platform::find_program("cmd");
  ASSERT_TRUE(shell) << shell.error().text();
  EXPECT_TRUE(shell->is_absolute());
  EXPECT_EQ(shell->filename(), "cmd.exe");
}

}  // namespace
