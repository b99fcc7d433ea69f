// A value kept on a folder watch still sees, through the folder's
// signature, a change its watch missed: a system may tell of a change late
// or not at all (under Wine with its server busy, a write deep below a watch
// just set went untold for seconds).

#include "qv-platform/folder_watch.h"

#include <chrono>
#include <fstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A watch that tells of nothing after its first look, as one that lost a
// notification would, and a clock the test moves.
struct DeafWatch {
  DeafWatch() = default;
  explicit DeafWatch(const fs::path&) {}
  bool changed() { return std::exchange(first, false); }
  bool first = true;
};
struct TestClock {
  using time_point = std::chrono::steady_clock::time_point;
  static inline time_point at{};
  static time_point now() { return at; }
};

TEST(WatchedFolderValue, ASignatureCatchesWhatTheWatchMissedWithinItsInterval) {
  qv::test::TempDir tmp;
  const fs::path root = tmp / "save";
  put(root / "000" / "Auto", "one");
  int reads = 0;
  const auto read = [&](const fs::path& folder) {
    ++reads;
    std::ifstream in(folder / "000" / "Auto", std::ios::binary);
    return std::string{std::istreambuf_iterator<char>(in), {}};
  };
  qv::platform::WatchedFolderValue<std::string, DeafWatch, TestClock> value;
  EXPECT_EQ(value.get(root, read), "one");
  put(root / "000" / "Auto", "two, and longer");
  EXPECT_EQ(value.get(root, read), "one") << "kept between signatures";
  TestClock::at += qv::platform::kSignatureInterval;
  EXPECT_EQ(value.get(root, read), "two, and longer") << "the signature changed";
  TestClock::at += qv::platform::kSignatureInterval;
  EXPECT_EQ(value.get(root, read), "two, and longer");
  EXPECT_EQ(reads, 2) << "an unchanged signature reads nothing";
  // The signature covers names and types too, at any depth.
  put(root / "000" / "deeper" / "Manual0", "");
  TestClock::at += qv::platform::kSignatureInterval;
  (void)value.get(root, read);
  EXPECT_EQ(reads, 3) << "an empty file made deeper down";
}

}  // namespace

// A folder that is not there cannot be watched, and its watch says changed
// at every look: the value read of the missing folder is kept (each new
// read would wake the window for a frame), until the folder is made.
TEST(WatchedFolderValue, AMissingFolderIsReadOnceUntilItIsMade) {
  qv::test::TempDir tmp;
  const fs::path root = tmp / "mods";
  int reads = 0;
  const auto read = [&](const fs::path& folder) {
    ++reads;
    return fs::is_directory(folder);
  };
  qv::platform::WatchedFolderValue<bool> value;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(value.get(root, read));
  EXPECT_EQ(reads, 1);
  fs::create_directories(root);
  EXPECT_TRUE(value.get(root, read)) << "made: read at once";
  EXPECT_EQ(reads, 2);
  EXPECT_TRUE(value.get(root, read));
  EXPECT_EQ(reads, 2) << "watched from then on";
}
