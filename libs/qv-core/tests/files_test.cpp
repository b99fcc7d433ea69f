/*
 * Checks the file operations that must not lose or overwrite data: atomic writes, exclusive
 * creation, renames that refuse a taken name, cleanup of stale temporaries, and tree walks and
 * removals that stay out of links. Each fixture test builds a small tree in its own folder, runs
 * one operation, then looks at both what changed and what had to stay. Tests that need symbolic
 * links skip themselves where the system does not allow them. The last test checks how untrusted
 * relative paths are joined to a root, and touches no files.
 */
#include "qv-core/files.h"

#include <chrono>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "qv-core/bytes.h"

namespace fs = std::filesystem;

namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name keeps the tests of this fixture apart; the removal below clears whatever an
    // aborted run left under the same name.
    root_ = fs::path(testing::TempDir()) / ("qv_files_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  static void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  fs::path root_;
};

TEST_F(FilesTest, AtomicWriteReplacesAndLeavesNoTemporary) {
  auto target = root_ / "config.json";
  put(target, "old");
  ASSERT_TRUE(qv::write_file_atomic(target, std::string_view("new contents")));
  EXPECT_EQ(*qv::read_text_file(target), "new contents");
  EXPECT_FALSE(fs::exists(root_ / "config.json.tmp"));
  // Counting the entries also catches a temporary left under some name other than config.json.tmp.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
  // A folder that cannot be written to fails with the path named, and keeps nothing behind.
  auto r = qv::write_file_atomic(root_ / "missing" / "x.json", std::string_view("x"));
  ASSERT_FALSE(r);
  // The temporary beside the target is what could not be created, so its path is the one in the
  // error.
  EXPECT_NE(r.error().text().find("x.json.tmp"), std::string::npos);
  EXPECT_EQ(r.error().kind(), qv::ErrorKind::Os);
}

TEST_F(FilesTest, ExclusiveCreateRefusesEveryNameThatIsTaken) {
  put(root_ / "file", "old");
  fs::create_directory(root_ / "folder");
  std::error_code ec;
  // The link's target does not exist. A create that followed the link would succeed and make
  // "nowhere", so the link's own name has to count as taken.
  fs::create_symlink(root_ / "nowhere", root_ / "dangling", ec);
  if (ec) GTEST_SKIP() << "symbolic links are not available here: " << ec.message();
  for (const char* name : {"file", "folder", "dangling"}) {
    SCOPED_TRACE(name);
    auto made = qv::create_exclusive(root_ / name);
    ASSERT_FALSE(made);
    EXPECT_TRUE(qv::already_exists(made.error())) << made.error().text();
  }
  EXPECT_EQ(*qv::read_text_file(root_ / "file"), "old");
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));  // the link was not followed
  auto missing = qv::create_exclusive(root_ / "missing" / "x");
  ASSERT_FALSE(missing);
  // A missing parent folder is a failure of another kind: a caller that answers a taken name by
  // trying the next one would never get anywhere here.
  EXPECT_FALSE(qv::already_exists(missing.error()));

  // A new name: written, flushed, then renamed only where nothing stands.
  auto made = qv::create_exclusive(root_ / "new");
  ASSERT_TRUE(made) << made.error().text();
  ASSERT_TRUE(made->write_all(std::span(reinterpret_cast<const uint8_t*>("abc"), 3)));
  ASSERT_TRUE(made->sync());
  // The refused rename must leave the open file under its old name and still usable, because the
  // next rename starts from it.
  auto taken = made->rename_no_replace(root_ / "file");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(qv::already_exists(taken.error())) << taken.error().text();
  ASSERT_TRUE(made->rename_no_replace(root_ / "published"));
  // The object follows its file, so path() gives the new name after a rename.
  EXPECT_EQ(made->path(), root_ / "published");
  ASSERT_TRUE(made->close());
  EXPECT_EQ(*qv::read_text_file(root_ / "published"), "abc");
  EXPECT_EQ(*qv::read_text_file(root_ / "file"), "old");
  EXPECT_FALSE(fs::exists(root_ / "new"));
}

TEST_F(FilesTest, StaleTemporaryCleanupRemovesOnlyOurPatternOfGoneWriters) {
  // No process has the id 4294967294; a temporary of ours that is being written names this process.
  const fs::path own = qv::temporary_path(root_ / "config.json.tmp");
  ASSERT_TRUE(qv::create_exclusive(own));
  // The form without the target's name, for names at the length limit.
  const fs::path own_beside = qv::temporary_path_beside(root_ / std::string(255, 'n'));
  EXPECT_EQ(own_beside.parent_path(), root_);
  EXPECT_LT(own_beside.filename().string().size(), 64u) << own_beside;
  ASSERT_TRUE(qv::create_exclusive(own_beside));
  put(root_ / "outside", "outside");
  struct Case {
    const char* name;
    const char* kind;  // "file", "folder" or "link" (to `outside`)
    bool removed;
  };
  // A name matches when it ends in a process id, a counter, eight lowercase hex digits and .qvtmp,
  // with or without a target's name in front. Matching is not enough: the link and the folder have
  // fitting names but must stay, since only regular files are removed.
  const Case cases[] = {
      {"config.json.tmp.4294967294-0-0123abcd.qvtmp", "file", true},
      {".unpack.4294967294-17-89abcdef.qvtmp", "file", true},
      {".4294967294-18-89abcdef.qvtmp", "file", true},
      {"a.4294967294-1-0123abcd.qvtmp", "link", false},
      {"b.4294967294-2-0123abcd.qvtmp", "folder", false},
      {"c.4294967294-3-0123abc.qvtmp", "file", false},   // seven hex digits
      {"d.4294967294-3-0123ABCD.qvtmp", "file", false},  // not our digits
      {"e.4294967294-0123abcd.qvtmp", "file", false},    // no counter
      {"notes.qvtmp", "file", false},
      {"config.json.tmp", "file", false},
      {"config.json.tmp.4294967294-0-0123abcd", "file", false},
  };
  for (const auto& c : cases) {
    const fs::path at = root_ / c.name;
    if (std::string_view(c.kind) == "folder") {
      fs::create_directory(at);
    } else if (std::string_view(c.kind) == "link") {
      std::error_code ec;
      fs::create_symlink(root_ / "outside", at, ec);
      if (ec) GTEST_SKIP() << "symbolic links are not available here: " << ec.message();
    } else {
      put(at, "x");
    }
  }
  auto removed = qv::remove_stale_temporaries(root_);
  ASSERT_TRUE(removed) << removed.error().text();
  // Just the first three cases; the two temporaries naming this running process are not counted.
  EXPECT_EQ(*removed, 3u);
  for (const auto& c : cases) {
    std::error_code ec;
    // symlink_status looks at the link itself, where exists would follow it and report on
    // "outside" instead.
    EXPECT_EQ(fs::symlink_status(root_ / c.name, ec).type() == fs::file_type::not_found, c.removed) << c.name;
  }
  EXPECT_TRUE(fs::exists(own)) << "a running writer's temporary stays";
  EXPECT_TRUE(fs::exists(own_beside)) << "a running writer's temporary stays";
  EXPECT_EQ(*qv::read_text_file(root_ / "outside"), "outside");
  // A failure would show up as 99, so a missing folder has to be a success with nothing removed.
  EXPECT_EQ(qv::remove_stale_temporaries(root_ / "missing").value_or(99), 0u);
}

TEST_F(FilesTest, RenameNeverReplaces) {
  put(root_ / "a", "A");
  put(root_ / "b", "B");
  EXPECT_FALSE(qv::rename_no_replace(root_ / "a", root_ / "b"));
  // Both files are read again, since a refused rename must harm neither the source nor the target.
  EXPECT_EQ(*qv::read_text_file(root_ / "a"), "A");
  EXPECT_EQ(*qv::read_text_file(root_ / "b"), "B");
  ASSERT_TRUE(qv::rename_no_replace(root_ / "a", root_ / "c"));
  EXPECT_FALSE(fs::exists(root_ / "a"));
  EXPECT_EQ(*qv::read_text_file(root_ / "c"), "A");
}

TEST_F(FilesTest, WalkAndRemoveDoNotFollowLinks) {
  auto outside = root_ / "outside";
  fs::create_directories(outside);
  put(outside / "keep.txt", "keep");
  auto tree = root_ / "tree";
  fs::create_directories(tree / "sub");
  put(tree / "sub" / "f.bin", "12345");
  put(tree / "a.txt", "a");
  std::error_code ec;
  fs::create_directory_symlink(outside, tree / "link", ec);
  if (ec) GTEST_SKIP() << "symbolic links are not available here: " << ec.message();

  std::vector<std::string> seen;
  ASSERT_TRUE(qv::walk_tree(tree, [&](const qv::WalkEntry& e) {
    // The @ marks links, so one comparison covers names, order and which entry is a link.
    seen.push_back(e.relative.generic_string() + (e.type == fs::file_type::symlink ? "@" : ""));
    if (e.relative == "sub/f.bin") {
      EXPECT_EQ(e.size, 5u);
    }
    return true;
  }));
  // Names come in sorted order and a folder comes before its contents. The link is listed, but
  // link/keep.txt is not, which shows that the walk did not enter it.
  EXPECT_EQ(seen, (std::vector<std::string>{"a.txt", "link@", "sub", "sub/f.bin"}));

  ASSERT_TRUE(qv::remove_tree(tree));
  EXPECT_FALSE(fs::exists(tree));
  // Removing the tree took away the link, not the folder it points to.
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(qv::remove_tree(tree));  // already gone is fine
}

// The time handed back with the size is the one the system keeps, to the
// nanosecond, before 1970 too; folders and links carry none.
TEST_F(FilesTest, WalkHandsBackEachFilesWriteTime) {
  auto tree = root_ / "times";
  // The last time is one nanosecond after a whole second before 1970: -31536000 s + 1 ns. Cutting
  // the fraction off toward zero would give -31535999 s, so a conversion that rounds the wrong way
  // shows.
  const struct {
    const char* name;
    std::chrono::nanoseconds since_1970;
  } files[] = {
      {"a.bin", std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(123'456'789)},
      {"deep/er/b.bin", std::chrono::seconds(86'400)},
      {"deep/c.bin", -std::chrono::seconds(86'400 * 365) + std::chrono::nanoseconds(1)},
  };
  for (const auto& f : files) {
    fs::create_directories((tree / f.name).parent_path());
    // Each file holds its own name, so its size is known from the path. The write has to come
    // before the time is set, as writing afterwards would change the time again.
    put(tree / f.name, f.name);
    fs::last_write_time(tree / f.name, std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::nanoseconds>(f.since_1970)));
  }
  std::map<std::string, fs::file_time_type> seen;
  ASSERT_TRUE(qv::walk_tree(tree, [&](const qv::WalkEntry& e) {
    if (e.type == fs::file_type::regular) {
      seen[e.relative.generic_string()] = e.write_time;
      EXPECT_EQ(e.size, e.relative.generic_string().size()) << e.relative;
    } else {
      EXPECT_EQ(e.write_time, fs::file_time_type{}) << e.relative;
    }
    return true;
  }));
  // Three files only: the folders "deep" and "deep/er" are visited too, but go to the other
  // branch.
  ASSERT_EQ(seen.size(), std::size(files));
  for (const auto& f : files) {
    EXPECT_EQ(seen[f.name], fs::last_write_time(tree / f.name)) << f.name;
#ifndef _WIN32  // setting a write time keeps only whole seconds after 1970 here
    EXPECT_EQ(std::chrono::file_clock::to_sys(seen[f.name]).time_since_epoch(), f.since_1970) << f.name;
#endif
  }
}

TEST(ResolveUnder, OneRuleWithThePackageNames) {
  const fs::path root = "/data/mods";
  struct Case {
    // A view with its own length can carry a zero byte. As a plain C string, "a\0b" would end
    // after the a and pass as a valid name.
    std::string_view input;
    const char* expected;  // nullptr: refused
  };
  // Both slashes separate parts, and empty or "." parts inside a path are dropped, though a
  // leading "./" is refused. Names special to Windows are refused on every platform: a colon, a
  // final dot or space, and CON even with an extension.
  const Case cases[] = {
      {"a/b.txt", "/data/mods/a/b.txt"},
      {"a\\b.txt", "/data/mods/a/b.txt"},
      {"a//b/./c", "/data/mods/a/b/c"},
      {"a/", "/data/mods/a"},
      {".hidden", "/data/mods/.hidden"},
      {"./a", nullptr},
      {"a/../b", nullptr},  // any "..", even one that stays inside
      {"../x", nullptr},
      {"/etc/passwd", nullptr},
      {"\\x", nullptr},
      {"C:x", nullptr},
      {"file:stream", nullptr},
      {std::string_view("a\0b", 3), nullptr},
      {"", nullptr},
      {".", nullptr},
      {"x.", nullptr},
      {"dir /x", nullptr},
      {"sub/CON.txt", nullptr},
  };
  for (const auto& c : cases) {
    auto r = qv::resolve_under(root, c.input);
    if (c.expected) {
      // An unexpected refusal shows up as a mismatch with "refused", so an empty result is never
      // dereferenced.
      EXPECT_EQ(r.value_or("refused"), fs::path(c.expected)) << c.input;
    } else {
      ASSERT_FALSE(r) << c.input;
      EXPECT_TRUE(r.error().text().starts_with("the path \"")) << r.error().text();
    }
  }
  EXPECT_EQ(qv::resolve_under(root, "x.").error().text(), "the path \"x.\" is not allowed: \"x.\" ends in a dot or a space");
}

}  // namespace
