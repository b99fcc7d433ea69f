/*
 * Checks the ini editor as a pure text function, then the snapshot functions against real files in
 * a folder tree that each test gets from its own LauncherEnv. The snapshot calls take no folder
 * argument, so the environment has to exist before the first of them. Files are written below the
 * per-user folder, a snapshot or a guarded ini edit is made, and the result is read back from
 * disk. The pruning tests plant folders with chosen names, since the name decides which snapshot
 * goes.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "tarnwick/data/snapshots.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
using tarnwick::test::LauncherEnv;
using qv::test::read_file_text;
using qv::test::write_file;
namespace fs = std::filesystem;

TEST(IniKey, EditsKeepEveryOtherLine) {
  struct Case {
    const char* name;
    const char* before;
    const char* section;
    const char* key;
    const char* after;
  };
  // Expected texts also fix the line format: "[FPS]\r\nShow=0" becomes "[FPS]\nshow = 1\n", so the
  // header is matched without regard to case, the key takes the caller's spelling, CRLF turns into
  // LF and a missing final newline is added.
  const Case cases[] = {
      {"empty file", "", "fps", "show", "[fps]\nshow = 1\n"},
      {"header case kept, key replaced", "[FPS]\r\nShow=0", "fps", "show", "[FPS]\nshow = 1\n"},
      {"key appended before the next section", "[fps]\nother=2\n[display]\nshow=0\n", "fps", "show",
       "[fps]\nother=2\nshow = 1\n[display]\nshow=0\n"},
      {"first occurrence of the section only", "[fps]\na=1\n[x]\n[fps]\nshow=0\n", "fps", "show",
       "[fps]\na=1\nshow = 1\n[x]\n[fps]\nshow=0\n"},
      {"only the first matching key", "[fps]\nshow=0\nshow=5\n", "fps", "show", "[fps]\nshow = 1\nshow=5\n"},
      {"keys above any header never match", "show=0\n[other]\n", "fps", "show", "show=0\n[other]\n[fps]\nshow = 1\n"},
      {"brackets stripped for the comparison", " [[fps]] \n", "fps", "show", " [[fps]] \nshow = 1\n"},
      {"a key is only the part before =", "[fps]\nshowing = 3\n", "fps", "show", "[fps]\nshowing = 3\nshow = 1\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(set_ini_key_text(c.before, c.section, c.key, "1"), c.after) << c.name;
}

TEST(Snapshots, TakeListPruneAndTheFiveMinuteWindow) {
  LauncherEnv env;
  EXPECT_EQ(take_snapshot("manual"), std::nullopt);  // nothing to copy
  // The exists test must come first: is_empty throws on a missing path. Either no folder or an
  // empty one passes.
  EXPECT_FALSE(fs::exists(env.per_user() / "snapshots") && !fs::is_empty(env.per_user() / "snapshots"));

  write_file(env.per_user() / "config.json", "{\"a\":1}");
  write_file(env.per_user() / "play" / "ravk.ini", "[fps]\nshow=0\n");
  auto taken = take_snapshot("manual");
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->filename().string().ends_with("-manual"));
  EXPECT_EQ(read_file_text(*taken / "config.json"), "{\"a\":1}");
  EXPECT_EQ(read_file_text(*taken / "ravk.ini"), "[fps]\nshow=0\n");
  EXPECT_FALSE(fs::exists(*taken / "controls.ini"));

  auto list = list_snapshots();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].path, *taken);
  EXPECT_TRUE(list[0].modified.has_value());
  std::vector<std::string> files = list[0].files;
  // Sorted here so that the check doesn't depend on the order in which the files are listed.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"config.json", "ravk.ini"}));

  // The manual snapshot holds back the automatic one; the edit still happens.
  const fs::path ini = env.per_user() / "play" / "ravk.ini";
  ASSERT_TRUE(snapshot_before_engine_settings(ini, "fps", "show", "1"));
  EXPECT_EQ(read_file_text(ini), "[fps]\nshow = 1\n");
  // Still one: the manual snapshot was taken moments ago, inside the window.
  EXPECT_EQ(list_snapshots().size(), 1u);

  // 20 there and one more taken: the one whose name sorts last goes.
  fs::remove_all(env.per_user() / "snapshots");
  // 102 to 120 are 19 names of equal width, so text order is number order; "0-old" makes 20 and
  // sorts below them all.
  for (int i = 0; i < 19; ++i) fs::create_directories(env.per_user() / "snapshots" / fmt::format("{}-manual", 102 + i));
  fs::create_directories(env.per_user() / "snapshots" / "0-old");
  ASSERT_TRUE(take_snapshot("manual"));
  list = list_snapshots();
  EXPECT_EQ(list.size(), 20u);
  EXPECT_FALSE(fs::exists(env.per_user() / "snapshots" / "0-old"));
  EXPECT_TRUE(fs::exists(env.per_user() / "snapshots" / "102-manual"));
  // Strictly greater: newest name first, and no name twice.
  for (size_t i = 1; i < list.size(); ++i) EXPECT_GT(list[i - 1].name, list[i].name);
}

TEST(Snapshots, PruningLeavesForeignFoldersAndLinksAlone) {
  LauncherEnv env;
  write_file(env.per_user() / "config.json", "{}");
  const fs::path snaps = env.per_user() / "snapshots";
  // 500 to 519 fill the limit of 20, so the snapshot taken below forces a prune. The notes folder
  // and the link sort lower than these and would go first if the name's order alone decided.
  for (int i = 0; i < 20; ++i) fs::create_directories(snaps / fmt::format("5{:02}-manual", i));
  fs::create_directories(snaps / "0 my notes");  // not of the snapshot form
  write_file(env.root() / "outside" / "keep.txt", "keep");
#if !defined(_WIN32)
  fs::create_directory_symlink(env.root() / "outside", snaps / "1-linked");
#endif
  ASSERT_TRUE(take_snapshot("manual"));
  EXPECT_TRUE(fs::exists(snaps / "0 my notes"));
  // The file sits in the link's target, so a removal that followed the link would delete it.
  EXPECT_EQ(read_file_text(env.root() / "outside" / "keep.txt"), "keep");
}

TEST(Snapshots, RefusedLabelsAndIniTexts) {
  LauncherEnv env;
  // With something to copy, a nullopt below can only come from the label.
  write_file(env.per_user() / "config.json", "{}");
  for (const char* label : {"", "..", "a/b", "a\\b", "x\ny", "c:d"}) {
    EXPECT_EQ(take_snapshot(label), std::nullopt) << label;
  }
  // A refused label leaves no trace: not even the parent folder is made.
  EXPECT_FALSE(fs::exists(env.per_user() / "snapshots"));

  const fs::path ini = env.per_user() / "play" / "controls.ini";
  write_file(ini, "[pad]\nkeep=1\n");
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  };
  // Each row spoils one part; the first would otherwise smuggle in a second header through the
  // value's line break.
  const Case refused[] = {{"pad", "a", "1\n[evil]"}, {"pad", "a\rb", "1"}, {"pa]d", "a", "1"}, {"pad", "a=b", "1"}};
  for (const auto& c : refused) {
    auto r = snapshot_before_engine_settings(ini, c.section, c.key, c.value);
    EXPECT_FALSE(r) << c.section << "." << c.key;
  }
  EXPECT_EQ(read_file_text(ini), "[pad]\nkeep=1\n");

  // A file that is not text is refused rather than replaced by one key.
  write_file(ini, std::string("[pad]\nname=\xff\n"));
  // The byte 0xff never occurs in valid UTF-8.
  auto r = snapshot_before_engine_settings(ini, "pad", "deadzone", "8");
  ASSERT_FALSE(r);
  EXPECT_EQ(read_file_text(ini), std::string("[pad]\nname=\xff\n"));

  // A missing file in an existing folder is created; a missing folder is a write failure.
  ASSERT_TRUE(snapshot_before_engine_settings(env.per_user() / "play" / "new.ini", "pad", "deadzone", "8"));
  EXPECT_EQ(read_file_text(env.per_user() / "play" / "new.ini"), "[pad]\ndeadzone = 8\n");
  auto w = snapshot_before_engine_settings(env.root() / "no" / "such.ini", "pad", "a", "1");
  ASSERT_FALSE(w);
  // Only the start is compared, as the reason after the path is the system's wording.
  EXPECT_TRUE(w.error().text().starts_with("writing " + (env.root() / "no" / "such.ini").string() + ": "))
      << w.error().text();
}

}  // namespace
