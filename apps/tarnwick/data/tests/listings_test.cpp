/*
 * Checks the functions that pick certain entries out of a folder: logs, presets, site files,
 * subfolders and version folders. Each is called with a FolderListing that it moves forward, and
 * gives the next match or nothing at the end. The drain helper runs one to its end, and results
 * are sorted before comparison because the order of a folder listing is not fixed.
 */
#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "tarnwick/data/listings.h"
#include "tarnwick/mods/hook_sites.h"
#include "tarnwick/toolchain/toolchain.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;
using qv::test::TempDir;
using qv::test::write_file;
namespace fs = std::filesystem;

template <typename T, typename Next>
std::vector<T> drain(const fs::path& folder, Next next) {
  // One listing serves the whole loop: the position is kept in it, so a new one for each call
  // would return the first match forever.
  FolderListing listing(folder);
  std::vector<T> out;
  while (auto item = next(listing)) out.push_back(*item);
  return out;
}

std::vector<std::string> names(std::vector<fs::path> paths) {
  std::vector<std::string> out;
  for (auto& p : paths) out.push_back(p.filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The last dot decides. A name whose only dot comes first has no extension, while a trailing dot
// gives an empty one, which is not the same as none.
TEST(Listings, FileExtension) {
  EXPECT_EQ(file_extension("a.log"), "log");
  EXPECT_EQ(file_extension("my.preset.ini"), "ini");
  EXPECT_EQ(file_extension(".log"), std::nullopt);
  EXPECT_EQ(file_extension(".."), std::nullopt);
  EXPECT_EQ(file_extension("noext"), std::nullopt);
  EXPECT_EQ(file_extension("trailing."), "");
}

TEST(Listings, LogFilesAndTheNewest) {
  TempDir dir;
  write_file(dir / "a.log", "");
  write_file(dir / "b.LOG", "");
  write_file(dir / ".log", "");
  fs::create_directories(dir / "x.log");  // a folder with the extension counts
  fs::create_directories(dir / "..x");
  std::vector<fs::path> logs;
  for (auto& l : drain<LogFile>(dir.path(), next_log_file)) logs.push_back(l.path);
  // The match on "log" is case-sensitive, which leaves out b.LOG, and .log has no extension at
  // all.
  EXPECT_EQ(names(logs), (std::vector<std::string>{"a.log", "x.log"}));

  TempDir timed;
  const auto t = fs::file_time_type::clock::now();
  for (const char* n : {"old.log", "new1.log", "new2.log"}) write_file(timed / n, "");
  fs::last_write_time(timed / "old.log", t - std::chrono::hours(1));
  fs::last_write_time(timed / "new1.log", t);
  fs::last_write_time(timed / "new2.log", t);
  FolderListing listing(timed.path());
  auto first = next_log_file(listing);
  ASSERT_TRUE(first);
  // The first file has already been taken from the listing, so it is handed over as the one to
  // beat while the rest is read on from there.
  LogFile best = newest_log_file(*first, listing);
  // Equal times: the one listed later wins. Find which of the two that is.
  std::vector<std::string> order;
  for (auto& l : drain<LogFile>(timed.path(), next_log_file)) order.push_back(l.path.filename().string());
  std::erase(order, "old.log");
  EXPECT_EQ(best.path.filename().string(), order.back());
  // old.log is an hour back, so half an hour separates it clearly from the two new files, whatever
  // the file system rounds off.
  EXPECT_GT(best.time, file_time_ticks(t - std::chrono::minutes(30)));
}

TEST(Listings, PresetsSitesAndSubfolders) {
  TempDir dir;
  write_file(dir / "Default.INI", "");
  write_file(dir / "my.preset.ini", "");
  write_file(dir / "notes.txt", "");
  write_file(dir / "a.sites", "");
  write_file(dir / "b.SITES", "");
  fs::create_directories(dir / "folder.sites");
  fs::create_directories(dir / "sub");
  auto presets = drain<std::string>(dir.path(), next_preset_file);
  std::sort(presets.begin(), presets.end());
  // Presets match in any letter case and lose only their last extension: my.preset.ini becomes
  // my.preset.
  EXPECT_EQ(presets, (std::vector<std::string>{"Default", "my.preset"}));
  EXPECT_EQ(names(drain<fs::path>(dir.path(), collect_mod_site_files)), (std::vector<std::string>{"a.sites", "b.SITES"}));
  EXPECT_EQ(names(drain<fs::path>(dir.path(), next_subfolder)), (std::vector<std::string>{"folder.sites", "sub"}));
  EXPECT_FALSE(is_sites_file(dir / "missing.sites"));
}

TEST(Listings, VersionFolders) {
  TempDir dir;
  // Only names made of numbers and dots survive, so "latest" drops out, and so does the file below
  // despite its fitting name.
  for (const char* n : {"10.0.22621.0", "10", "11.0.1", "3.25.1", "latest"}) fs::create_directories(dir / n);
  write_file(dir / "10.0.19041.0", "a file");
  std::vector<std::string> all, sdk;
  for (auto& v : drain<VersionFolder>(dir.path(), collect_version_folders)) all.push_back(v.name);
  for (auto& v : drain<VersionFolder>(dir.path(), collect_sdk_version_folders)) sdk.push_back(v.name);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"10", "10.0.22621.0", "11.0.1", "3.25.1"}));
  // The SDK variant is stricter: of the four version folders, 10, 11.0.1 and 3.25.1 are left out.
  EXPECT_EQ(sdk, (std::vector<std::string>{"10.0.22621.0"}));

  // Missing and empty folders give nothing.
  EXPECT_TRUE(drain<fs::path>(dir / "missing", next_subfolder).empty());
  EXPECT_TRUE(drain<fs::path>(dir / "10", next_subfolder).empty());
}

}  // namespace
