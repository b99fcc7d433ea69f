// The folder listing: kinds and sizes without following links, nothing for
// "." and "..", the system's text for a folder that is not there.

#include "qv-platform/folder_listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "tests/support/temp_dir.h"

namespace qv::platform {
namespace {

namespace stdfs = std::filesystem;

// The tree goes one level deeper than the listing should: "deeper" and "inner.txt" lie inside
// "sub", so either name in the result would mean that the listing had descended.
TEST(FolderListing, KindsAndSizes) {
  qv::test::TempDir dir;
  qv::test::write_file(dir / "a.bin", "abc");
  qv::test::write_file(dir / "empty", "");
  stdfs::create_directories(dir / "sub" / "deeper");
  qv::test::write_file(dir / "sub" / "inner.txt", "not listed");
  // Keying by name makes the comparison independent of the order in which the system returns
  // entries. Folders and links are expected with size 0.
  std::map<std::string, std::pair<EntryKind, uint64_t>> expected{
      {"a.bin", {EntryKind::File, 3}}, {"empty", {EntryKind::File, 0}}, {"sub", {EntryKind::Folder, 0}}};
#if !defined(_WIN32)
  // A followed link would show up as a File of 3 bytes or as a Folder. The dangling one must still
  // be listed, though its target does not exist.
  stdfs::create_symlink(dir / "a.bin", dir / "to_file");
  stdfs::create_directory_symlink(dir / "sub", dir / "to_sub");
  stdfs::create_symlink(dir / "nowhere", dir / "dangling");
  expected.insert({{"to_file", {EntryKind::Link, 0}}, {"to_sub", {EntryKind::Link, 0}}, {"dangling", {EntryKind::Link, 0}}});
#endif
  auto listed = list_folder(dir.path());
  ASSERT_TRUE(listed) << listed.error().text();
  std::map<std::string, std::pair<EntryKind, uint64_t>> got;
  for (const auto& e : *listed) got[e.name.string()] = {e.kind, e.size};
  EXPECT_EQ(got, expected);

  auto folder = OpenFolder::open(dir.path());
  ASSERT_TRUE(folder) << folder.error().text();
  // Sizes are asked by name within the folder already opened, and only a regular file has one.
  EXPECT_EQ(folder->regular_file_size("a.bin"), 3u);
  qv::test::write_file(dir / "a.bin", "abcdefg");
  EXPECT_EQ(folder->regular_file_size("a.bin"), 7u);  // asked afresh each time
  EXPECT_EQ(folder->regular_file_size("sub"), std::nullopt);
  EXPECT_EQ(folder->regular_file_size("missing"), std::nullopt);
#if !defined(_WIN32)
  // The target holds 7 bytes by now, but the link itself is not a regular file.
  EXPECT_EQ(folder->regular_file_size("to_file"), std::nullopt);
#endif
}

TEST(FolderListing, EmptyAndMissingFolders) {
  qv::test::TempDir dir;
  stdfs::create_directories(dir / "empty");
  // An empty folder is a success with no entries, unlike a missing one, which is an error.
  auto empty = list_folder(dir / "empty");
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->empty());
  auto missing = list_folder(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Os);
  EXPECT_FALSE(OpenFolder::open(dir / "missing"));
  // A path that exists but names a file fails in the same way as a missing folder.
  qv::test::write_file(dir / "file", "x");
  EXPECT_FALSE(list_folder(dir / "file"));
  EXPECT_FALSE(OpenFolder::open(dir / "file"));
}

}  // namespace
}  // namespace qv::platform
