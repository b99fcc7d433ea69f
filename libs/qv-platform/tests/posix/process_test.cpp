// POSIX-only process facts: how PATH is searched.
#include "qv-platform/process.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

using qv::test::TempDir;

TEST(FindProgram, SearchesThePathList) {
  TempDir dir;
  std::filesystem::create_directory(dir / "a");
  std::filesystem::create_directory(dir / "b");
  for (auto sub : {"a", "b"}) std::ofstream(dir / sub / "tool") << "#!/bin/sh\n";
  std::filesystem::permissions(dir / "b" / "tool", std::filesystem::perms::owner_all);
  // a/tool is not executable and is passed over; empty entries are never the current folder.
  const auto list = "::" + (dir / "a").string() + ":" + (dir / "b").string();
  auto found = qv::platform::find_program("tool", list);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(*found, dir / "b" / "tool");
  EXPECT_FALSE(qv::platform::find_program("tool", "::"));
  auto sh = qv::platform::find_program("sh");
  ASSERT_TRUE(sh) << sh.error().text();
  EXPECT_TRUE(sh->is_absolute());
}

}  // namespace
