// resolve_fs_path on a save mount in a temporary folder with sentinel files
// beside it: every escape gets its exact text, links planted in the save
// folder may not lead out, a linked save root is allowed.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "qv-boot/fs/fs.h"
#include "qv-boot/hle/host_state.h"
#include "tests/support/error_text.h"
#include "tests/support/temp_dir.h"

namespace qv::boot::fs {
namespace {

namespace stdfs = std::filesystem;

// Feeds a table of guest paths to resolve_fs_path and compares either the host path or the exact
// error text. Each row names a path and its expected outcome; `host` matters only for rows that
// succeed, where an empty string means the mount's root. The first test builds a save folder with
// links leading in, out and nowhere, and the second makes the save root itself a link.
struct PathCase {
  const char* guest;
  std::string expect;  // "<ok>" with `host` below the root, else the stop text
  const char* host = "";
};

TEST(FsPaths, EscapesAndJoins) {
  qv::test::TempDir dir;
  const auto save = dir / "save";
  stdfs::create_directories(save / "inner");
  qv::test::write_file(dir / "sentinel.txt", "SENTINEL");
  stdfs::create_directories(dir / "outside");
  stdfs::create_symlink(dir / "outside", save / "to_dir");
  stdfs::create_symlink(dir / "sentinel.txt", save / "to_file");
  stdfs::create_symlink(save / "inner", save / "to_inner");
  // The target does not exist, but it would lie outside the save folder, so the link is refused
  // like the ones that lead to something real.
  stdfs::create_symlink(dir / "nowhere", save / "dangling");
  std::map<std::string, FsMount> mounts{{"save", {save, true}}};

  // One text covers more than `..`: the table also expects it for names ending in a dot or a
  // space, for device names such as CON or nul.txt, and for links that lead out.
  auto climbs = [](std::string p) { return "fs path `" + p + "` climbs out of its mount"; };
  auto drive = [](std::string p) { return "fs path `" + p + "` has a drive component"; };
  const std::string longest(255, 'n');
  const std::string at_longest = "save:/" + longest;
  const std::string too_long = "save:/a/" + std::string(256, 'n');
  // The rows keep raw pointers into the strings above, which must therefore outlive the table. 255
  // bytes is the longest name accepted and 256 the first refused. `C:/x` counts as an unmounted
  // mount named C, while a colon after the mount name is a drive component. In the last row the
  // newline comes back escaped as `\x0a` in the message.
  const PathCase cases[] = {
      {at_longest.c_str(), "<ok>", longest.c_str()},
      {too_long.c_str(), "fs path `" + too_long + "` has a name longer than 255 bytes"},
      {"save:/a/./b", "<ok>", "a/b"},
      {"save:a\\b//c", "<ok>", "a/b/c"},
      {"save:/", "<ok>", ""},
      {"save:", "<ok>", ""},
      {"save:/inner/x", "<ok>", "inner/x"},
      {"save:/to_inner/x", "<ok>", "to_inner/x"},
      {"save:/...x", "<ok>", "...x"},
      {"save:/..", climbs("save:/..")},
      {"save:/a/../b", climbs("save:/a/../b")},
      {"save:..\\x", climbs("save:..\\x")},
      {"save:/a.", climbs("save:/a.")},
      {"save:/.. /x", climbs("save:/.. /x")},
      {"save:/...", climbs("save:/...")},
      {"save:/CON", climbs("save:/CON")},
      {"save:/nul.txt", climbs("save:/nul.txt")},
      {"save:/x/COM1", climbs("save:/x/COM1")},
      {"save:/to_dir/sentinel.txt", climbs("save:/to_dir/sentinel.txt")},
      {"save:/to_dir", climbs("save:/to_dir")},
      {"save:/to_file", climbs("save:/to_file")},
      {"save:/dangling", climbs("save:/dangling")},
      {"save:/to_dir/new/deeper", climbs("save:/to_dir/new/deeper")},
      {"save:/C:/x", drive("save:/C:/x")},
      {"save:/x:y", drive("save:/x:y")},
      {"save:\\\\?\\C:\\x", drive("save:\\\\?\\C:\\x")},
      {"save:a:b", drive("save:a:b")},
      {"/etc/x", "fs path `/etc/x` has no mount name"},
      {"C:/x", "fs path `C:/x` uses mount `C`, which is not mounted"},
      {"Save:/x", "fs path `Save:/x` uses mount `Save`, which is not mounted"},
      {"save:/a\nb/..", climbs("save:/a\\x0ab/..")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.guest);
    auto r = resolve_fs_path(mounts, c.guest);
    // error_text gives "<ok>" for a success, so one comparison serves both kinds of row.
    ASSERT_EQ(qv::test::error_text(r), c.expect);
    if (r) {
      // Joining an empty path would add a trailing separator and compare unequal to `save`, so the
      // root is handled apart. Links that stay inside are not replaced by their targets:
      // `to_inner/x` remains `to_inner/x`.
      EXPECT_EQ(r->host, std::string(c.host).empty() ? save : save / c.host);
      EXPECT_TRUE(r->writable);
    }
  }
}

TEST(FsPaths, LinkedSaveRootIsAllowed) {
  qv::test::TempDir dir;
  stdfs::create_directories(dir / "real_save" / "a");
  stdfs::create_symlink(dir / "real_save", dir / "save");
  std::map<std::string, FsMount> mounts{{"save", {dir / "save", true}}};
  auto r = resolve_fs_path(mounts, "save:/a/b.bin");
  ASSERT_TRUE(r) << qv::test::error_text(r);
  // The result keeps the name of the link, not `real_save`, and b.bin need not exist for its path
  // to resolve.
  EXPECT_EQ(r->host, dir / "save" / "a" / "b.bin");
}

}  // namespace
}  // namespace qv::boot::fs
