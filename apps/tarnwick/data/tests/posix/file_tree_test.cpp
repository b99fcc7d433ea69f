// Folder walks and copies on trees python3 makes, checked with os.walk,
// stat and diff -r; links are passed over by walks and refused by copies.

#include "tarnwick/data/file_tree.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tarnwick/data/listings.h"
#include "tarnwick/data/tree_copy.h"
#include "tests/support/child_process.h"
#include "tests/support/command_output.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unreadable.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using qv::test::command_output;
using qv::test::TempDir;
using qv::test::write_file;

// A seeded tree of files, empty folders and deep paths, made by python3.
void python_tree(const fs::path& root, int files, int seed) {
  // The script goes beside the root, not inside it, so the walks and copies under test never meet
  // it as an extra file.
  const fs::path script = root.parent_path() / "make_tree.py";
  // The same seed gives the same tree. Each turn of the loop writes one file with its own number,
  // so the tree holds exactly as many files as asked for. Sizes run from 0 to 2999 bytes, so empty
  // files can occur. The random mtimes keep the newest file from simply being the last one
  // written, and empty/deeper adds folders that hold no file at all.
  write_file(script, R"(import os, random, sys
r = random.Random(int(sys.argv[3]))
root = sys.argv[1]
os.makedirs(root, exist_ok=True)
dirs = [root]
for i in range(int(sys.argv[2])):
    if r.random() < 0.2:
        d = os.path.join(r.choice(dirs), 'd%d' % i)
        os.makedirs(d, exist_ok=True)
        dirs.append(d)
    f = os.path.join(r.choice(dirs), 'f%d.bin' % i)
    open(f, 'wb').write(r.randbytes(r.randrange(0, 3000)))
    os.utime(f, ns=(0, r.randrange(10**18, 2 * 10**18)))
os.makedirs(os.path.join(root, 'empty', 'deeper'), exist_ok=True)
print('ok')
)");
  // "ok" is printed last, so a script that dies halfway is caught here. A failed ASSERT leaves
  // only this helper; the test that called it runs on.
  ASSERT_EQ(command_output(fmt::format("python3 '{}' '{}' {} {}", script.string(), root.string(), files, seed)), "ok\n");
}

// os.walk's count of files and newest mtime in 100-ns ticks since 1601, links not followed.
std::string python_stats(const fs::path& root) {
  // os.walk puts links to folders among the folders and does not enter them, but lists links to
  // files with the files, hence the islink check. The division drops what is below 100 ns: an
  // mtime of 10^18 ns becomes 10^16 + 116444736000000000 = 126444736000000000. A tree without
  // files prints "0 None".
  return command_output(fmt::format(
      "python3 -c \"import os,sys\nn=0;t=None\nfor d,ds,fs in os.walk(sys.argv[1]):\n for f in fs:\n  p=os.path.join(d,f)\n  "
      "if os.path.islink(p): continue\n  n+=1;m=os.stat(p).st_mtime_ns//100+116444736000000000\n  t=m if t is None or "
      "m>t else t\nprint(n,t)\" '{}'",
      root.string()));
}

TEST(SaveTree, StatsAndListingMatchOsWalk) {
  QV_NEEDS_POSIX_TOOLS();
  TempDir dir;
  python_tree(dir / "tree", 300, 5);
  const TreeStats stats = tree_file_stats(dir / "tree");
  // An absent newest time is written as "None" to match python's print, so one comparison covers
  // both the count and the time.
  EXPECT_EQ(fmt::format("{} {}\n", stats.files, stats.newest ? fmt::format("{}", *stats.newest) : "None"),
            python_stats(dir / "tree"));
  const auto files = list_tree_files(dir / "tree");
  EXPECT_EQ(files.size(), stats.files);
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end()));
  // fs::path orders by component, so python has to sort on the split path: as plain strings
  // "a-b/f" comes before "a/f", by components after it. The doubled backslash reaches python as an
  // escape inside its own string, while the single ones are real line breaks between statements.
  const std::string sorted_by_python = command_output(fmt::format(
      "python3 -c \"import os,sys\nps=[os.path.join(d,f) for d,ds,fs in os.walk(sys.argv[1]) for f in fs]\nps.sort(key=lambda "
      "p: p.split('/'))\nprint('\\n'.join(ps))\" '{}'",
      (dir / "tree").string()));
  std::string ours;
  for (const auto& f : files) ours += f.string() + "\n";
  EXPECT_EQ(ours, sorted_by_python);

  // A root that is a file or missing, and a tree of empty folders: nothing.
  write_file(dir / "file", "x");
  fs::create_directories(dir / "hollow" / "a" / "b");
  for (const fs::path& root : {dir / "file", dir / "missing", dir / "hollow"}) {
    EXPECT_EQ(tree_file_stats(root).files, 0u) << root;
    // No files means no newest time at all, not a time of zero.
    EXPECT_FALSE(tree_file_stats(root).newest) << root;
    EXPECT_TRUE(list_tree_files(root).empty()) << root;
  }
}

TEST(SaveTree, LinksBelowTheRootArePassedOverAndTheRootMayBeOne) {
  TempDir dir;
  write_file(dir / "tree" / "a" / "one", "1");
  write_file(dir / "outside" / "secret", "2");
  // This link leads back to the root, so a walk that followed it would meet a/one again and again.
  // The next two lead out of the tree, one to a folder and one to a file.
  fs::create_directory_symlink(dir / "tree", dir / "tree" / "a" / "loop");
  fs::create_directory_symlink(dir / "outside", dir / "tree" / "escape");
  fs::create_symlink(dir / "outside" / "secret", dir / "tree" / "file-link");
  fs::create_directory_symlink(dir / "tree", dir / "root-link");
  for (const fs::path& root : {dir / "tree", dir / "root-link"}) {
    EXPECT_EQ(tree_file_stats(root).files, 1u) << root;
    // The paths start with the root as the caller spelled it: through root-link they read
    // root-link/a/one and are not resolved to tree/a/one.
    EXPECT_EQ(list_tree_files(root), std::vector<fs::path>{root / "a" / "one"});
  }
  auto copied = copy_dir_tree(dir / "tree", dir / "copy");
  ASSERT_FALSE(copied);
  EXPECT_TRUE(copied.error().text().starts_with("copying ")) << copied.error().text();
  // Of the three links the error names a/loop, the first in path order, together with the target
  // stored in the link.
  EXPECT_EQ(copied.error().text(), fmt::format("copying {}: it is a link to {}, which is not copied",
                                               (dir / "tree" / "a" / "loop").string(), (dir / "tree").string()));
  EXPECT_FALSE(fs::exists(dir / "copy"));  // the walk saw the link before anything was made
}

// A copy that cannot finish, because a folder it walked became unreadable or
// a folder or file was swapped for a link after the walk saw it, fails and
// removes what it made; a file of the destination it did not make stays.
TEST(SaveTree, ACopyThatCannotFinishFailsAndLeavesNothing) {
  TempDir dir;
  struct Case {
    const char* name;
    // Done after the first file is copied; gives the path the error names.
    fs::path (*change)(const fs::path& src, const fs::path& elsewhere);
    const char* error;  // the start of the error, {} the path
    // Set where the case depends on permission bits, which do not stop root; such a copy has to
    // run as an ordinary user.
    bool unprivileged;
  };
  const Case cases[] = {
      {"a folder made unreadable",
       [](const fs::path& src, const fs::path&) {
         ::chmod((src / "b").c_str(), 0);
         // Mode 0 on b also blocks every lookup below it, and the error is expected to name
         // b/deep, not b itself.
         return src / "b" / "deep";
       },
       "reading {}: ", true},
      {"a folder swapped for a link",
       [](const fs::path& src, const fs::path& elsewhere) {
         // The link leads to a folder with the same file names as b. A copy that followed it would
         // find all it expects and succeed with the wrong contents, so only noticing the swap can
         // make it fail.
         fs::rename(src / "b", src / "b-old");
         fs::create_directory_symlink(elsewhere, src / "b");
         return src / "b";
       },
       "copying {}: it changed while it was copied", false},
      {"a file swapped for a link",
       [](const fs::path& src, const fs::path& elsewhere) {
         fs::remove(src / "b" / "f3");
         fs::create_symlink(elsewhere / "f3", src / "b" / "f3");
         return src / "b" / "f3";
       },
       "copying {}: it changed while it was copied", false},
  };
  for (const Case& c : cases) {
    for (const bool dest_exists : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, destination {}", c.name, dest_exists ? "holding a file" : "new"));
      TempDir run;
      // The destination lies two new folders deep, so a clean-up that removed only "copy" and left
      // "dst" behind would show.
      const fs::path src = run / "src", dst = run / "dst" / "copy", elsewhere = run / "private";
      write_file(src / "a" / "f1", "1");
      write_file(src / "a" / "f2", "2");
      write_file(src / "b" / "f3", "3");
      write_file(src / "b" / "deep" / "f4", "4");
      write_file(elsewhere / "f3", "private");
      write_file(elsewhere / "deep" / "f4", "private");
      if (dest_exists) write_file(dst / "mine", "kept");
      // The outcome is returned as a number so that the same lambda serves the plain and the
      // unprivileged run: 0 is the expected failure, 10 a copy that succeeded, 11 a wrong error
      // text, which is printed.
      const auto copy = [&] {
        fs::path named;
        auto r = copy_dir_tree(src, dst, [&](uint64_t copied) {
          // The change strikes when one of the four files is copied: the walk has already seen the
          // tree as it was, and something made by the copy is there to be removed.
          if (copied == 1) named = c.change(src, elsewhere);
          return true;
        });
        if (r) return 10;
        // The pattern comes from the table at run time, so fmt cannot check it while compiling and
        // needs fmt::runtime.
        if (!r.error().text().starts_with(fmt::format(fmt::runtime(c.error), named.string()))) {
          std::fprintf(stderr, "%s\n", r.error().text().c_str());
          return 11;
        }
        return 0;
      };
      const int code = c.unprivileged ? qv::test::run_unprivileged(run.path(), copy) : copy();
      if (code == qv::test::kNotUnprivileged) GTEST_SKIP() << "no user that permission bits stop could be had";
      EXPECT_EQ(code, 0);
      if (dest_exists) {
        EXPECT_EQ(list_tree_files(dst), std::vector<fs::path>{dst / "mine"});
        EXPECT_EQ(tree_file_stats(dst).files, 1u);
        // list_tree_files reports files only, so an empty folder left behind would pass the check
        // above; counting the direct entries finds it.
        EXPECT_EQ(std::distance(fs::directory_iterator(dst), fs::directory_iterator()), 1);  // nor a folder it made
      } else {
        EXPECT_FALSE(fs::exists(run / "dst"));
      }
      ::chmod((src / "b").c_str(), 0755);
    }
  }
}

// A folder the launcher may not read (left by another user, or damaged) is
// passed over; the files beside it still count.
TEST(SaveTree, UnreadableFoldersArePassedOver) {
  qv::test::TempDir dir;
  const fs::path root = dir / "profile";
  qv::test::write_file(root / "a" / "hidden", "x");
  qv::test::write_file(root / "b" / "0000", "x");
  qv::test::write_file(root / "z", "x");
  ::chmod((root / "a").c_str(), 0);
  // Locals end in reverse order: lowered goes first, then this puts the mode back, and only then
  // does dir remove the tree, which needs to get into a. It also runs when the test is skipped.
  struct Restore {
    fs::path a;
    ~Restore() { ::chmod(a.c_str(), 0755); }
  } restore{root / "a"};
  qv::test::WithoutFileOverride lowered;
  if (!qv::test::WithoutFileOverride::bites(root / "a")) GTEST_SKIP() << "permission bits do not hold here";
  // The two are b/0000 and z. The unreadable folder sorts before both, so a walk that stopped at
  // it would report none.
  EXPECT_EQ(tree_file_stats(root).files, 2u);
  EXPECT_EQ(list_tree_files(root), (std::vector<fs::path>{root / "b" / "0000", root / "z"}));
}

TEST(SaveTree, CopiesMatchDiffAndRefuseADestinationInsideTheSource) {
  QV_NEEDS_POSIX_TOOLS();
  TempDir dir;
  python_tree(dir / "src", 200, 9);
  auto n = copy_dir_tree(dir / "src", dir / "dst" / "deep");
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, tree_file_stats(dir / "src").files);
  // diff prints nothing for equal trees and reports a folder found on one side only, so a bare
  // "same" also shows that the empty folders were copied.
  EXPECT_EQ(command_output(fmt::format("diff -r '{}' '{}' && echo same", (dir / "src").string(), (dir / "dst" / "deep").string())),
            "same\n");
  // Into a destination holding files: same names replaced, others kept.
  write_file(dir / "dst2" / "f0.bin", "old");
  write_file(dir / "dst2" / "mine", "kept");
  ASSERT_TRUE(copy_dir_tree(dir / "src", dir / "dst2"));
  EXPECT_EQ(qv::test::read_file_text(dir / "dst2" / "mine"), "kept");
  // This relies on seed 9 placing f0.bin directly in src. With another seed it may land in a
  // subfolder, and the "old" file would rightly stay.
  EXPECT_EQ(qv::test::read_file_text(dir / "dst2" / "f0.bin"), qv::test::read_file_text(dir / "src" / "f0.bin"));
  // An empty source makes the destination.
  fs::create_directories(dir / "void");
  // A source without files is a success with a count of 0, not an error.
  EXPECT_EQ(*copy_dir_tree(dir / "void", dir / "made"), 0u);
  EXPECT_TRUE(fs::is_directory(dir / "made"));
  // Inside its source, also through a link to it: refused before anything is made.
  fs::create_directory_symlink(dir / "src", dir / "src-link");
  // src-link/x does not lie below src as text, only once the link is resolved, so comparing the
  // spelled paths would miss it. The error still shows the destination as it was given.
  for (const fs::path& dest : {dir / "src" / "inner", dir / "src", dir / "src-link" / "x"}) {
    auto r = copy_dir_tree(dir / "src", dest);
    ASSERT_FALSE(r) << dest;
    EXPECT_EQ(r.error().text(), fmt::format("copying {} to {}: the destination lies inside the source",
                                            (dir / "src").string(), dest.string()));
  }
  EXPECT_FALSE(fs::exists(dir / "src" / "inner"));
  // The error texts of the steps.
  write_file(dir / "blocker", "file");
  EXPECT_TRUE(copy_dir_tree(dir / "src", dir / "blocker" / "x").error().text().starts_with(
      fmt::format("creating {}: ", (dir / "blocker" / "x").string())));
  // A missing source is an error for a copy, while the walks treat a missing root as an empty
  // tree.
  EXPECT_TRUE(copy_dir_tree(dir / "nope", dir / "d3").error().text().starts_with(fmt::format("reading {}: ", (dir / "nope").string())));
  // A file where a folder of the source goes.
  write_file(dir / "dst4" / "empty", "file in the way");
  // python_tree always makes a folder named empty, so the copy needs a folder where this file
  // stands. It must fail, not replace the file.
  auto blocked = copy_dir_tree(dir / "src", dir / "dst4");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().text().starts_with(fmt::format("creating {}: ", (dir / "dst4" / "empty").string())));
}

TEST(SaveTree, ACopyCutByTheFileSizeLimitLeavesTheOldFileWhole) {
  QV_NEEDS_POSIX_TOOLS();
  TempDir dir;
  write_file(dir / "src" / "big", std::string(200000, 'n'));
  write_file(dir / "dst" / "big", "the old file");
  // The limit is set in a child so that it does not bind the test process. At 100000 bytes it cuts
  // the 200000-byte file halfway, and the result comes back as the exit code.
  const int code = qv::test::run_in_child({.file_size = 100000}, [&] {
    auto r = copy_dir_tree(dir / "src", dir / "dst");
    if (r) return 10;
    const std::string want = fmt::format("copying {} to {}: ", (dir / "src" / "big").string(), (dir / "dst" / "big").string());
    return r.error().text().starts_with(want) ? 0 : 11;
  });
  EXPECT_EQ(code, 0);
  // The old contents survive only if the new ones are written elsewhere first and take the name
  // once they are complete.
  EXPECT_EQ(qv::test::read_file_text(dir / "dst" / "big"), "the old file");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir / "dst")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"big"});  // no temporary stays
}

TEST(SaveTree, SlotFilesLeaveOutMarkersMetaAndFolders) {
  TempDir dir;
  write_file(dir / "s" / "A", "a");
  write_file(dir / "s" / "B.meta", "m");
  write_file(dir / "s" / ".tarnwick-empty", "Tarnwick empty profile\n");
  write_file(dir / "s" / "sub" / "C", "c");
  auto n = copy_slot_files(dir / "s", dir / "d");
  ASSERT_TRUE(n);
  // Only A counts of the four files. sub/C is left out because slots are copied without their
  // subfolders, unlike in copy_dir_tree.
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(list_tree_files(dir / "d"), std::vector<fs::path>{dir / "d" / "A"});
}

TEST(SaveTree, PathsCompareComponentByComponent) {
  struct Case {
    const char *inner, *outer;
    bool within;
  };
  // A path counts as within itself, and a trailing slash on either side changes nothing. /a/bc
  // shares the text /a/b, but its second component differs, so a plain prefix test would get it
  // wrong.
  const Case cases[] = {
      {"/a/b/c", "/a/b", true}, {"/a/b", "/a/b", true},   {"/a/bc", "/a/b", false},
      {"/a", "/a/b", false},    {"/a/b/", "/a/b", true},  {"/a/b", "/a/b/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(path_within(c.inner, c.outer), c.within) << c.inner << " in " << c.outer;
  EXPECT_TRUE(same_path("/a/b", "/a/b"));
  EXPECT_FALSE(same_path("/a/b", "/a/bc"));
}

}  // namespace
}  // namespace tarnwick
