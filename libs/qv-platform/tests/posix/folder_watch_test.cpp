// The folder watch over a real tree: every kind of change at any depth is
// seen once and then the watch is quiet again; reading and listing are no
// change; folders made, moved or reached through links stay watched.

#include "qv-platform/folder_watch.h"

#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qv::platform::FolderWatch;

void watch_put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Mods / A / romfs / Data / Map / a.bin and a sibling mod B with an exefs patch.
fs::path make_tree(const fs::path& root) {
  watch_put(root / "A" / "romfs" / "Data" / "Map" / "a.bin", "a");
  watch_put(root / "B" / "exefs" / "main.ips", "PATCHEOF");
  return root;
}

TEST(FolderWatch, SeesEachChangeBelowTheRootOnce) {
  using Step = std::function<void(const fs::path&)>;
  struct Case {
    const char* what;
    Step change;
    Step then = nullptr;  // a second change after the watch took in the first
  };
  const fs::path deep = fs::path("A") / "romfs" / "Data" / "Map";
  const Case cases[] = {
      {"a file made four levels down", [&](const fs::path& r) { watch_put(r / deep / "new.bin", "n"); }},
      {"a file written", [&](const fs::path& r) { std::ofstream(r / deep / "a.bin", std::ios::app) << "more"; }},
      {"a file's time set",
       [&](const fs::path& r) {
         fs::last_write_time(r / deep / "a.bin", fs::last_write_time(r / deep / "a.bin") + std::chrono::seconds(5));
       }},
      {"a file removed", [&](const fs::path& r) { fs::remove(r / deep / "a.bin"); }},
      {"a file renamed", [&](const fs::path& r) { fs::rename(r / deep / "a.bin", r / deep / "b.bin"); }},
      {"a file replaced through a rename", [&](const fs::path& r) {
         watch_put(r / "B" / "exefs" / "main.tmp", "PATCH1EOF");
         fs::rename(r / "B" / "exefs" / "main.tmp", r / "B" / "exefs" / "main.ips");
       }},
      {"a folder made, then a file in it", [&](const fs::path& r) { fs::create_directories(r / deep / "New"); },
       [&](const fs::path& r) { watch_put(r / deep / "New" / "x.bin", "x"); }},
      {"a mod switched off, then a file added in it", [&](const fs::path& r) { fs::rename(r / "A", r / "_A"); },
       [&](const fs::path& r) { watch_put(r / "_A" / "romfs" / "Data" / "Map" / "late.bin", "l"); }},
      {"a folder tree moved in, then a file deep in it",
       [&](const fs::path& r) {
         watch_put(r.parent_path() / "staging" / "C" / "romfs" / "x" / "y.bin", "y");
         fs::rename(r.parent_path() / "staging" / "C", r / "C");
       },
       [&](const fs::path& r) { watch_put(r / "C" / "romfs" / "x" / "z.bin", "z"); }},
      {"a folder removed", [&](const fs::path& r) { fs::remove_all(r / "A" / "romfs" / "Data"); }},
  };
  for (const Case& c : cases) {
    qv::test::TempDir tmp;
    const fs::path root = make_tree(tmp / "mods");
    FolderWatch watch(root);
    EXPECT_EQ(watch.root(), root);
    EXPECT_TRUE(watch.changed()) << c.what << ": the first look";
    EXPECT_FALSE(watch.changed()) << c.what << ": nothing yet";
    c.change(root);
    EXPECT_TRUE(watch.changed()) << c.what;
    EXPECT_FALSE(watch.changed()) << c.what << ": seen once";
    if (c.then) {
      c.then(root);
      EXPECT_TRUE(watch.changed()) << c.what << ": the second change";
      EXPECT_FALSE(watch.changed()) << c.what << ": the second change seen once";
    }
  }
}

// The listing the watch guards reads every manifest and lists every folder:
// if that counted, a cache would read the tree again every frame.
TEST(FolderWatch, ReadingAndListingAreNoChange) {
  qv::test::TempDir tmp;
  const fs::path root = make_tree(tmp / "mods");
  FolderWatch watch(root);
  ASSERT_TRUE(watch.changed());
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), {}};
    (void)fs::last_write_time(e.path());
  }
  EXPECT_FALSE(watch.changed());
}

// Changes outside the root, and beside it, are not its changes.
TEST(FolderWatch, QuietAboutItsNeighbours) {
  qv::test::TempDir tmp;
  const fs::path root = make_tree(tmp / "mods");
  FolderWatch watch(root);
  ASSERT_TRUE(watch.changed());
  watch_put(tmp / "mods-removed" / "A" / "x.bin", "x");
  watch_put(tmp / "config.json", "{}");
  EXPECT_FALSE(watch.changed());
}

// A root that is not there yet is looked at every time; once made it is watched.
TEST(FolderWatch, AMissingRootCountsAsChangedUntilItIsMade) {
  qv::test::TempDir tmp;
  const fs::path root = tmp / "play" / "mods";
  FolderWatch watch(root);
  EXPECT_TRUE(watch.changed());
  EXPECT_TRUE(watch.changed());
  fs::create_directories(root);
  EXPECT_TRUE(watch.changed()) << "made";
  EXPECT_FALSE(watch.changed());
  watch_put(root / "A" / "romfs" / "a.bin", "a");
  EXPECT_TRUE(watch.changed());
  EXPECT_FALSE(watch.changed());
  fs::remove_all(root);
  EXPECT_TRUE(watch.changed()) << "removed";
  EXPECT_TRUE(watch.changed()) << "still missing";
  fs::create_directories(root);
  EXPECT_TRUE(watch.changed()) << "made again";
  EXPECT_FALSE(watch.changed());
}

// The mod walks follow links to folders while they stay inside the root:
// what changes behind one is a change; a link back up the tree is watched
// once and the watch ends; a link out of the root (to the disk's root, or a
// neighbour) is not walked, and changes behind it are not the root's.
TEST(FolderWatch, FollowsLinksToFoldersOnceWhileTheyStayInside) {
  qv::test::TempDir tmp;
  const fs::path root = make_tree(tmp / "mods");
  fs::create_directory_symlink(root / "A" / "romfs", root / "B" / "shared");
  fs::create_directory_symlink(root, root / "A" / "loop");
  watch_put(tmp / "elsewhere" / "romfs" / "deep" / "a.bin", "a");
  fs::create_directory_symlink(tmp / "elsewhere", root / "Linked");
  fs::create_directory_symlink("/", root / "B" / "root");
  FolderWatch watch(root);
  ASSERT_TRUE(watch.changed());
  EXPECT_FALSE(watch.changed());
  watch_put(tmp / "elsewhere" / "romfs" / "deep" / "b.bin", "b");
  EXPECT_FALSE(watch.changed()) << "behind a link out of the root";
  fs::create_directories(root / "A" / "romfs" / "Data" / "Inner");
  EXPECT_TRUE(watch.changed());
  EXPECT_FALSE(watch.changed());
  watch_put(root / "B" / "shared" / "Data" / "Inner" / "c.bin", "c");
  EXPECT_TRUE(watch.changed()) << "written through a link inside the root";
  EXPECT_FALSE(watch.changed());
}

TEST(FolderWatch, MovedWatchKeepsWatching) {
  qv::test::TempDir tmp;
  const fs::path root = make_tree(tmp / "mods");
  FolderWatch first(root);
  ASSERT_TRUE(first.changed());
  FolderWatch watch = std::move(first);
  EXPECT_FALSE(watch.changed());
  watch_put(root / "B" / "exefs" / "more.ips", "PATCHEOF");
  EXPECT_TRUE(watch.changed());
}

}  // namespace
