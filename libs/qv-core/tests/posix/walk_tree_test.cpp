// The one tree walk against what mod managers, unpackers and damaged disks
// leave: loops of folder links, folders that cannot be read, and trees deeper
// than any path may be long.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qv-core/files.h"
#include "tests/support/deep_tree.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unreadable.h"

namespace {

namespace fs = std::filesystem;
using qv::test::write_file;

std::vector<std::string> walked(const fs::path& root, const qv::WalkOptions& options, qv::Result<void>* result = nullptr) {
  std::vector<std::string> seen;
  auto r = qv::walk_tree(root, options, [&](const qv::WalkEntry& e) {
    std::string shown = e.relative.generic_string();
    if (e.link) shown += "@";
    if (e.type == fs::file_type::directory) shown += "/";
    if (e.type == fs::file_type::unknown) shown += "?";
    seen.push_back(shown);
    return qv::WalkStep::Continue;
  });
  if (result) *result = std::move(r);
  else EXPECT_TRUE(r) << r.error().text();
  return seen;
}

// Two links back to the root and two to one outside folder: without a record
// of the folders entered, the walk doubles at every level and never ends.
TEST(WalkTree, FollowedLinksEnterEachFolderOnce) {
  qv::test::TempDir dir;
  const fs::path mods = dir / "mods";
  write_file(mods / "A" / "romfs" / "a.bin", "a");
  write_file(dir / "outside" / "b.bin", "b");
  fs::create_directory_symlink(mods, mods / "A" / "back1");
  fs::create_directory_symlink(mods, mods / "A" / "back2");
  fs::create_directory_symlink(dir / "outside", mods / "A" / "out1");
  fs::create_directory_symlink(dir / "outside", mods / "A" / "out2");
  fs::create_symlink(dir / "nowhere", mods / "A" / "dangling");

  qv::WalkOptions follow;
  follow.follow_links = true;
  EXPECT_EQ(walked(mods, follow),
            (std::vector<std::string>{"A/", "A/back1@/", "A/back2@/", "A/dangling@", "A/out1@/", "A/out1/b.bin", "A/out2@/",
                                      "A/romfs/", "A/romfs/a.bin"}));
  // Not following, every link is one entry and nothing behind it.
  EXPECT_EQ(walked(mods, {}), (std::vector<std::string>{"A/", "A/back1@", "A/back2@", "A/dangling@", "A/out1@", "A/out2@",
                                                        "A/romfs/", "A/romfs/a.bin"}));
}

TEST(WalkTree, BoundsEndTheWalkWithTheirOwnText) {
  qv::test::TempDir dir;
  write_file(dir / "t" / "a" / "b" / "c" / "d" / "f.bin", "x");
  for (int i = 0; i < 6; ++i) write_file(dir / "t" / ("file" + std::to_string(i)), "x");
  struct Case {
    size_t depth;
    uint64_t entries;
    const char* text;
    size_t visited;
  };
  const Case cases[] = {
      {3, 1000, "holds folders nested more than 3 deep; the walk stopped at a/b/c", 3},
      {4, 1000, "holds folders nested more than 4 deep; the walk stopped at a/b/c/d", 4},
      {5, 1000, nullptr, 11},
      {16, 4, "holds more than 4 files and folders; the walk stopped there", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    qv::WalkOptions options;
    options.max_depth = c.depth;
    options.max_entries = c.entries;
    qv::Result<void> result;
    EXPECT_EQ(walked(dir / "t", options, &result).size(), c.visited);
    if (!c.text) {
      EXPECT_TRUE(result) << result.error().text();
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), (dir / "t").string() + " " + c.text);
    EXPECT_EQ(result.error().kind(), qv::ErrorKind::TooLarge);
  }
}

// A folder the walk may not list, and one whose entries it may not look at,
// are passed over; the rest of the tree is still walked.
TEST(WalkTree, PassesOverWhatItCannotRead) {
  qv::test::TempDir dir;
  const fs::path root = dir / "save";
  write_file(root / "a" / "hidden.bin", "x");
  write_file(root / "b" / "seen.bin", "x");
  write_file(root / "c" / "unlooked.bin", "x");
  write_file(root / "z.bin", "x");
  ::chmod((root / "a").c_str(), 0);
  ::chmod((root / "c").c_str(), 0444);  // listed, but nothing in it can be looked at
  struct Restore {
    fs::path a, c;
    ~Restore() {
      ::chmod(a.c_str(), 0755);
      ::chmod(c.c_str(), 0755);
    }
  } restore{root / "a", root / "c"};
  qv::test::WithoutFileOverride lowered;
  if (!qv::test::WithoutFileOverride::bites(root / "a")) GTEST_SKIP() << "permission bits do not hold here";

  qv::WalkOptions skip;
  skip.skip_unreadable = true;
  EXPECT_EQ(walked(root, skip), (std::vector<std::string>{"a/", "b/", "b/seen.bin", "c/", "c/unlooked.bin?", "z.bin"}));
  qv::Result<void> strict;
  walked(root, {}, &strict);
  ASSERT_FALSE(strict);
  EXPECT_NE(strict.error().text().find("listing " + (root / "a").string()), std::string::npos) << strict.error().text();
}

// Far deeper than a path may be long (five times PATH_MAX), as an unpack of a
// hostile archive leaves it. Deeper still costs the file system itself time:
// removing a 100,000-deep chain takes minutes here even for rm.
TEST(RemoveTree, RemovesATreeOfAnyDepth) {
  qv::test::TempDir dir;
  const fs::path top = dir / "unpack";
  fs::create_directory(top);
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  constexpr int kDepth = 2'000;
  const std::string name(9, 'd');
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0) << i;
    if (i % 100 == 0) {
      const int file = ::openat(fd, "f", O_WRONLY | O_CREAT, 0644);
      ::close(file);
      ::symlinkat("/", fd, "root");  // removed as a link, never followed
    }
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
    ASSERT_GE(fd, 0) << i;
  }
  ::close(fd);
  write_file(dir / "keep", "x");

  auto removed = qv::remove_tree(top);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_FALSE(fs::exists(fs::symlink_status(top)));
  EXPECT_TRUE(fs::exists(dir / "keep"));
  qv::test::remove_deep(top);  // were it left, the folder's own cleanup could not
}

}  // namespace
