// The folder watch when its root itself is renamed away and made again at
// the same path: the watch follows the path, not the folder that moved away,
// on every system.

#include "qv-platform/folder_watch.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qv::platform::FolderWatch;

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(FolderWatchRoot, ARenamedAndRemadeRootIsWatchedAtItsPath) {
  qv::test::TempDir tmp;
  const fs::path root = tmp / "play" / "mods";
  put(root / "A" / "romfs" / "a.bin", "a");
  FolderWatch watch(root);
  ASSERT_TRUE(watch.changed());
  EXPECT_FALSE(watch.changed());
  fs::rename(root, tmp / "play" / "mods-old");
  fs::create_directories(root);
  EXPECT_TRUE(watch.changed()) << "renamed away and made again";
  // Settle: a system may report the change more than once.
  for (int i = 0; i < 3 && watch.changed(); ++i) {
  }
  EXPECT_FALSE(watch.changed());
  put(root / "B" / "romfs" / "b.bin", "b");
  EXPECT_TRUE(watch.changed()) << "a change in the new folder";
  for (int i = 0; i < 3 && watch.changed(); ++i) {
  }
  put(tmp / "play" / "mods-old" / "C" / "c.bin", "c");
  EXPECT_FALSE(watch.changed()) << "the old folder is a neighbour now";
}

}  // namespace
