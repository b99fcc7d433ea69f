// The engine build's packed-file overlay on real .nup files, checked against
// the zstd tool.

#include <gtest/gtest.h>

#include "apps/tarnwick/engine/tests/posix/overlay_fixture.h"
#include "tarnwick/engine/romfs_overlay.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
using qv::test::read_file_text;
using qv::test::TempDir;

// Copies the lines out while the state's mutex is held, so the caller's vector stays valid after
// the lock is released. The tests compare whole vectors, so an extra log line fails as surely as a
// missing one.
std::vector<std::string> lines_of(const TaskCtx& ctx) {
  std::lock_guard lock(ctx.state->mutex);
  return ctx.state->state.lines;
}

TEST(RomfsOverlay, WritesThePackedFilesOnceAndAgainWhenThePackageChanges) {
  TempDir dir;
  const fs::path engine = dir / "engine";
  const fs::path nup = dir / "game.nup";
  const fs::path overlay = engine / "work" / "romfs-overlay";
  write_overlay_game(nup, 2);
  const auto expected = zstd_of_packed(nup, dir / "frame.zst");
  // The sum below reads two map entries through begin() and std::next, which would run past the
  // end of a shorter map, so the size is asserted first.
  ASSERT_EQ(expected.size(), 2u);
  const uint64_t bytes = expected.begin()->second.size() + std::next(expected.begin())->second.size();

  TaskCtx first = task_ctx(TaskKind::Engine);
  auto made = prepare_romfs_overlay(engine, nup, first);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(*made, overlay);
  EXPECT_EQ(overlay_files(overlay), expected);
  // The stamp joins the package path, the number of packed files and their total unpacked size.
  EXPECT_EQ(read_file_text(overlay / ".written"), fmt::format("{}|2 files|{} bytes", nup.string(), bytes));
  EXPECT_EQ(lines_of(first),
            (std::vector<std::string>{
                fmt::format("game files: 2 files of this package (0.0 GB) are packed with zstd, which the engine "
                            "cannot read in place, so those files are written once into {} and read from there; the "
                            "package is used as it is for everything else",
                            overlay.string()),
                "game files: 0 of 3 unpacked",
                fmt::format("game files: 2 packed files written (0.0 GB) to {}; the package supplies the rest",
                            overlay.string())}));

  // The same package again: the stamp matches and nothing is touched.
  const auto before = stamps(overlay);
  // A fresh context per call keeps the log lines of the runs apart.
  TaskCtx second = task_ctx(TaskKind::Engine);
  EXPECT_EQ(prepare_romfs_overlay(engine, nup, second), overlay);
  EXPECT_EQ(lines_of(second), std::vector<std::string>{fmt::format(
                                  "game files: 2 packed files; using the overlay already written in {}",
                                  overlay.string())});
  EXPECT_EQ(stamps(overlay), before);

  // Another package under the same path with one more packed file: written again.
  write_overlay_game(nup, 3);
  // The expected bytes have to be taken again here, after the package was rewritten.
  const auto grown = zstd_of_packed(nup, dir / "frame.zst");
  TaskCtx third = task_ctx(TaskKind::Engine);
  EXPECT_EQ(prepare_romfs_overlay(engine, nup, third), overlay);
  EXPECT_EQ(overlay_files(overlay), grown);
  EXPECT_TRUE(read_file_text(overlay / ".written").starts_with(fmt::format("{}|3 files|", nup.string())));
  // The stamp counts all 3 packed files, while this line counts the files this run wrote, which is
  // 1.
  EXPECT_TRUE(lines_of(third).back().starts_with("game files: 1 packed files written")) << lines_of(third).back();
}

TEST(RomfsOverlay, NothingToWriteGivesNoneAndLeavesNoTrace) {
  TempDir dir;
  const fs::path engine = dir / "engine";
  write_overlay_game(dir / "stored.nup", 0);
  fs::create_directories(dir / "romfs");
  qv::test::write_file(dir / "junk.nup", "not a container");
  fs::create_directory_symlink(dir / "romfs", dir / "romfs-link");
  // A package with nothing packed, a folder, a link to a folder, a file that is no container and a
  // missing path all have to give success with an empty optional, not an error. They share one
  // engine path, so a folder created for one source would also fail the sources after it.
  for (const char* source : {"stored.nup", "romfs", "romfs-link", "junk.nup", "missing.nup"}) {
    TaskCtx ctx = task_ctx(TaskKind::Engine);
    auto r = prepare_romfs_overlay(engine, dir / source, ctx);
    ASSERT_TRUE(r) << source << ": " << r.error().text();
    EXPECT_EQ(*r, std::nullopt) << source;
    EXPECT_TRUE(lines_of(ctx).empty()) << source;
    EXPECT_FALSE(fs::exists(engine)) << source;
  }
}

TEST(RomfsOverlay, AnOverlayFolderThatCannotBeMadeFailsWithItsPath) {
  TempDir dir;
  const fs::path nup = dir / "game.nup";
  write_overlay_game(nup, 1);
  // A plain file named "work" sits where a directory is needed, so creating romfs-overlay below it
  // fails with the system's "Not a directory".
  qv::test::write_file(dir / "engine" / "work", "a file where the folder goes");
  TaskCtx ctx = task_ctx(TaskKind::Engine);
  auto r = prepare_romfs_overlay(dir / "engine", nup, ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), fmt::format("creating {}: Not a directory", (dir / "engine" / "work" / "romfs-overlay").string()));
}

}  // namespace
