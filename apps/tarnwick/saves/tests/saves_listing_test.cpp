// The Saves page's listing kept between frames: each kind of change below
// the save root shows at the next look, at any depth, and the listing equals
// one read afresh.

#include "tarnwick/saves/saves_listing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "tarnwick/saves/tests/slot_fixture.h"
#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using qv::test::write_file;

std::string describe(const SavesListing& l) {
  std::string out;
  for (const SaveProfile& p : l.profiles) out += fmt::format("p:{}:{} ", p.name, p.files);
  for (const SaveProfile& b : l.backups) out += fmt::format("b:{}:{} ", b.name, b.files);
  for (const SlotFile& s : l.current_slots) out += fmt::format("s:{}:{} ", s.path.filename().string(), s.size);
  return out + fmt::format("files:{}", l.current_files);
}

TEST(SavesListing, EveryChangeBelowTheRootShowsAtTheNextLook) {
  qv::test::TempDir dir;
  const fs::path root = dir / "save";
  const qv::Bytes slot = test::slot_bytes(qv::Bytes(400, 1));
  write_file(root / "profiles" / "Main" / "000" / "Auto", slot);
  write_file(root / "backups" / "1700000000-profile-Old" / "000" / "Auto", slot);
  SavesListingCache cache;
  EXPECT_EQ(describe(cache.get(root)), describe(read_saves_listing(root)));

  const struct {
    const char* what;
    std::function<void()> change;
  } changes[] = {
      {"a slot deep in a profile", [&] { write_file(root / "profiles" / "Main" / "000" / "Manual0", slot); }},
      {"a new profile", [&] { write_file(root / "profiles" / "Second" / "Auto", slot); }},
      {"a profile removed", [&] { fs::remove_all(root / "profiles" / "Second"); }},
      {"a profile moved to backups", [&] { write_file(root / "backups" / "1700000001-profile-Main" / "Auto", slot); }},
      {"the current save", [&] { write_file(save_user_dir(root) / "000" / "Auto", slot); }},
      {"a slot grown", [&] { write_file(save_user_dir(root) / "000" / "Auto", test::slot_bytes(qv::Bytes(900, 2))); }},
  };
  for (const auto& c : changes) {
    const std::string before = describe(cache.get(root));
    c.change();
    const std::string fresh = describe(read_saves_listing(root));
    ASSERT_NE(fresh, before) << c.what;
    // The system may tell of a change a moment later (Windows' notifications).
    std::string seen;
    for (int i = 0; i < 200 && (seen = describe(cache.get(root))) != fresh; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(seen, fresh) << c.what;
  }

  // Dropped by hand: read again although nothing told of a change.
  const SavesListing& kept = cache.get(root);
  EXPECT_EQ(describe(kept), describe(read_saves_listing(root)));
  cache.invalidate();
  EXPECT_EQ(describe(cache.get(root)), describe(read_saves_listing(root)));
  // Another root is another listing.
  const fs::path other = dir / "other";
  write_file(other / "profiles" / "X" / "Auto", slot);
  EXPECT_EQ(describe(cache.get(other)), describe(read_saves_listing(other)));
}

}  // namespace
}  // namespace tarnwick
