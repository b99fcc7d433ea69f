// File opening and safe writes against what a hostile folder can hold: FIFOs,
// devices, folders and links where files are expected.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "qv-core/bytes.h"
#include "qv-core/files.h"
#include "tests/support/deep_tree.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(FileOpen, RefusesWhatIsNotARegularFileAtOnce) {
  qv::test::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // nobody writes: a blocking open would hang
  fs::create_directory(dir / "folder");
  struct Case {
    fs::path path;
    const char* text;  // the innermost message
  };
  const Case cases[] = {
      {dir / "fifo", "is a FIFO, not a regular file"},
      {"/dev/null", "is a device, not a regular file"},
      {dir / "folder", "Is a directory"},
  };
  for (const auto& c : cases) {
    auto f = qv::File::open(c.path);
    ASSERT_FALSE(f) << c.path;
    EXPECT_EQ(f.error().outer(), "opening " + c.path.string());
    EXPECT_NE(f.error().message().find(c.text), std::string::npos) << f.error().text();
    EXPECT_FALSE(qv::read_text_file(c.path)) << c.path;
  }
  // A link to a regular file is still read: only what it names counts.
  qv::test::write_file(dir / "real", "text");
  fs::create_symlink(dir / "real", dir / "link");
  EXPECT_EQ(qv::read_text_file(dir / "link").value_or("?"), "text");
}

// Below a root nothing is followed: a link at any piece is refused (it may
// have been swapped in after its target was checked), and so is what is no
// regular file, without blocking; a path that climbs out is refused unopened.
TEST(FileOpenBelow, FollowsNoLinkBelowTheRoot) {
  qv::test::TempDir dir;
  const fs::path root = dir / "root";
  qv::test::write_file(root / "a" / "file", "text");
  qv::test::write_file(dir / "outside", "outside");
  fs::create_directory_symlink(root / "a", root / "alias");
  fs::create_symlink(root / "a" / "file", root / "a" / "link");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string relative;
    std::string text;  // in the message; empty: it opens
  };
  const std::vector<Case> cases = {
      {"a/file", ""},
      {"./a/./file", ""},
      {"alias/file", (root / "alias").string() + " is a link, not followed"},
      {"a/link", (root / "a" / "link").string() + " is a link, not followed"},
      {"fifo", "is a FIFO, not a regular file"},
      {"a", "Is a directory"},
      {"../outside", "is not below"},
      {"a/../../outside", "is not below"},
      {(dir / "outside").string(), "is not below"},
      {"", "is not below"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    auto f = qv::File::open_below(root, c.relative);
    if (c.text.empty()) {
      ASSERT_TRUE(f) << f.error().text();
      EXPECT_EQ(f->size(), 4u);
      EXPECT_EQ(f->path(), root / c.relative);
      continue;
    }
    ASSERT_FALSE(f);
    EXPECT_NE(f.error().text().find(c.text), std::string::npos) << f.error().text();
  }
}

TEST(SafeWrite, LinksAtTheTemporaryOrTheTargetNeverLeadOutside) {
  struct Case {
    const char* what;
    const char* link;  // planted in the folder, pointing at the outside file
  };
  const Case cases[] = {
      {"a link at the old fixed temporary name", "config.json.tmp"},
      {"a link as the target itself", "config.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qv::test::TempDir dir;
    qv::test::write_file(dir / "outside", "outside");
    fs::create_directory(dir / "data");
    fs::create_symlink(dir / "outside", dir / "data" / c.link);
    ASSERT_TRUE(qv::write_file_atomic(dir / "data" / "config.json", std::string_view("new")));
    EXPECT_EQ(qv::test::read_file_text(dir / "outside"), "outside");
    EXPECT_EQ(fs::symlink_status(dir / "data" / "config.json").type(), fs::file_type::regular);
    EXPECT_EQ(qv::test::read_file_text(dir / "data" / "config.json"), "new");
  }
}

TEST(SafeWrite, FailuresRemoveTheTemporaryAndCloseIt) {
  qv::test::TempDir dir;
  qv::test::write_file(dir / "config.json", "old");
  fs::create_directories(dir / "folder" / "config.json" / "inside");  // a rename over it fails
  auto open_descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  const auto before = open_descriptors();
  for (int i = 0; i < 20; ++i) {
    auto r = qv::write_file_atomic(dir / "folder" / "config.json", std::string_view("new"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("replacing " + (dir / "folder" / "config.json").string()));
  }
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "folder"), fs::directory_iterator()), 1);
}

TEST(OutputTree, FilesAppearOnlyWhenCommittedAndTreesMayBeDeeperThanAPath) {
  qv::test::TempDir dir;
  auto tree = qv::OutputTree::open(dir / "out");
  ASSERT_TRUE(tree) << tree.error().text();
  {
    auto f = tree->create_file("a/b/c.bin");
    ASSERT_TRUE(f) << f.error().text();
    ASSERT_TRUE(f->write_all(qv::ByteSpan(reinterpret_cast<const uint8_t*>("abc"), 3)));
    EXPECT_FALSE(fs::exists(dir / "out" / "a" / "b" / "c.bin"));
    // Dropped without a commit: nothing stays.
  }
  EXPECT_TRUE(fs::is_empty(dir / "out" / "a" / "b"));
  // Far deeper than PATH_MAX: only a walk by handles gets there.
  std::string deep;
  for (int i = 0; i < 120; ++i) deep += std::string(40, static_cast<char>('a' + i % 26)) + "/";
  for (const std::string& name : {deep + "x", deep + "y", std::string("a/z"), deep + "q/w"}) {
    auto f = tree->create_file(name);
    ASSERT_TRUE(f) << f.error().text();
    ASSERT_TRUE(f->write_all(qv::ByteSpan(reinterpret_cast<const uint8_t*>(name.data()), 1)));
    ASSERT_TRUE(f->commit());
  }
  EXPECT_EQ(qv::test::read_file_text(dir / "out" / "a" / "z"), "a");
  EXPECT_EQ(qv::test::read_below(dir / "out", deep + "x").value_or("?"), "a");
  EXPECT_EQ(qv::test::read_below(dir / "out", deep + "q/w").value_or("?"), "a");
  qv::test::remove_deep(dir / "out");
}

// Every name that stands in a folder tree, temporaries included.
std::vector<std::string> names_below(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (!e.is_directory()) out.push_back(e.path().lexically_relative(root).string());
  std::sort(out.begin(), out.end());
  return out;
}

bool stage(qv::OutputTree& tree, const std::string& name, std::string_view text) {
  auto f = tree.create_file(name);
  return f && f->write_all(qv::ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size())) &&
         tree.stage(std::move(*f));
}

TEST(OutputTree, StagedFilesAppearTogetherAtPublishOrNotAtAll) {
  qv::test::TempDir dir;
  {
    auto tree = qv::OutputTree::open(dir / "out");
    ASSERT_TRUE(tree) << tree.error().text();
    for (const std::string name : {"a/one", "b/c/two", "a/three"}) ASSERT_TRUE(stage(*tree, name, name));
    // Only temporaries until the publish.
    for (const std::string& name : names_below(dir / "out")) EXPECT_TRUE(name.ends_with(".qvtmp")) << name;
    EXPECT_EQ(names_below(dir / "out").size(), 3u);
    ASSERT_TRUE(tree->publish());
    EXPECT_EQ(names_below(dir / "out"), (std::vector<std::string>{"a/one", "a/three", "b/c/two"}));
    EXPECT_EQ(qv::test::read_file_text(dir / "out" / "b" / "c" / "two"), "b/c/two");
    EXPECT_TRUE(tree->publish());  // nothing staged: nothing to do
  }
  {
    // A tree dropped before its publish leaves nothing behind.
    auto tree = qv::OutputTree::open(dir / "dropped");
    ASSERT_TRUE(tree);
    ASSERT_TRUE(stage(*tree, "x/y", "y"));
  }
  EXPECT_EQ(names_below(dir / "dropped"), std::vector<std::string>{});
  {
    // A link planted under a final name meanwhile is refused, and what was not yet renamed goes.
    auto tree = qv::OutputTree::open(dir / "planted");
    ASSERT_TRUE(tree);
    for (const std::string name : {"k/1", "k/2", "k/3"}) ASSERT_TRUE(stage(*tree, name, name));
    qv::test::write_file(dir / "elsewhere", "keep");
    fs::create_symlink(dir / "elsewhere", dir / "planted" / "k" / "2");
    const auto published = tree->publish();
    ASSERT_FALSE(published);
    EXPECT_NE(published.error().text().find("k/2"), std::string::npos) << published.error().text();
    EXPECT_EQ(names_below(dir / "planted"), (std::vector<std::string>{"k/1", "k/2"}));
    EXPECT_TRUE(fs::is_symlink(dir / "planted" / "k" / "2"));
    EXPECT_EQ(qv::test::read_file_text(dir / "elsewhere"), "keep");
  }
}

}  // namespace
