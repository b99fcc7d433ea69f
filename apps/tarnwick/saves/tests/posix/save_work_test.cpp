// Save imports and loads on a worker: progress counted against the source's
// files, a cancel that leaves the current save as it was, and the outcome
// taken by the page once.

#include "tarnwick/saves/save_work.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tarnwick/saves/save_import.h"
#include "tarnwick/saves/saves_state.h"
#include "tarnwick/saves/tests/slot_fixture.h"
#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using qv::test::TempDir;
using qv::test::write_file;

constexpr uint64_t kWorkOwner = 0x0100ABCD12340000;

void slots(const fs::path& folder, int count, uint8_t fill) {
  for (int i = 0; i < count; ++i) write_file(folder / "000" / fmt::format("S{}", i), test::slot_bytes(qv::Bytes(300, fill)));
}

TEST(SaveWork, ACancelledCopyLeavesTheCurrentSaveAndNoStaging) {
  TempDir dir;
  const fs::path save_root = dir / "save";
  slots(save_user_dir(save_root), 2, 1);
  slots(dir / "source" / "account" / std::string(kSaveUserId), 10, 2);
  SaveWriteOptions options;
  uint64_t seen = 0;
  options.tick = [&](uint64_t copied) {
    seen = copied;
    return copied < 3;
  };
  auto done = install_save_tree(dir / "source", save_root, kWorkOwner, "1700000000", options);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), kCopyCancelled);
  EXPECT_EQ(seen, 3u);
  EXPECT_EQ(tree_file_stats(save_user_dir(save_root)).files, 2u);
  EXPECT_FALSE(fs::exists(save_root / "backups"));
  EXPECT_TRUE(fs::is_empty(save_staging_parent(save_root)));
}

TEST(SaveWork, AnImportOnItsWorkerReportsProgressAndItsOutcomeOnce) {
  TempDir dir;
  const fs::path save_root = dir / "save";
  slots(dir / "source" / "account" / std::string(kSaveUserId), 6, 2);
  SavesState state;
  state.work = start_save_import(dir / "source", save_root, kWorkOwner, "1700000000");
  EXPECT_TRUE(save_work_busy(state) || state.work->done());
  std::optional<std::pair<std::string, Tone>> outcome;
  for (int i = 0; i < 2000 && !outcome; ++i) {
    outcome = poll_save_work(state);
    if (!outcome) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->second, Tone::Success) << outcome->first;
  EXPECT_TRUE(outcome->first.starts_with("Imported 6 save files from ")) << outcome->first;
  EXPECT_FALSE(state.work);
  EXPECT_FALSE(poll_save_work(state));
  EXPECT_EQ(tree_file_stats(save_user_dir(save_root) / "000").files, 6u);

  // The worker's side of the shared state: counts, then a cancel it sees at its next file.
  SaveWork work("Importing the save");
  work.set_total(6);
  EXPECT_TRUE(work.tick(1));
  work.cancel();
  EXPECT_FALSE(work.tick(2));
  const SaveWork::Progress now = work.progress();
  EXPECT_EQ(now.copied, 2u);
  EXPECT_EQ(now.total, 6u);
  EXPECT_TRUE(now.cancelling);
}

}  // namespace
}  // namespace tarnwick
