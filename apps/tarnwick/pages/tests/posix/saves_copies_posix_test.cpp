// What the manage-saves modal and the "Save data" card copy, checked with the
// system's own tools: cmp for restored slots, diff -r for imported trees,
// python3's os.utime for which emulator save is newest.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tarnwick/pages/tests/saves_data_host.h"
#include "tarnwick/pages/tests/saves_manage_host.h"
#include "tarnwick/data/file_tree.h"
#include "tests/support/command_output.h"
#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using qv::test::command_output;
using qv::test::write_file;

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

bool same_bytes(const fs::path& a, const fs::path& b) {
  return command_output(fmt::format("cmp -s {} {} && echo same", q(a), q(b))) == "same\n";
}
// diff -r's output, with "same" when it found nothing and ended with 0.
std::string tree_diff(const fs::path& a, const fs::path& b) {
  return command_output(fmt::format("diff -r {} {} 2>&1 && echo same", q(a), q(b)));
}
// One python3 for all: os.utime of each (path, seconds since 1970).
void set_mtimes(const std::vector<std::pair<fs::path, int64_t>>& times) {
  std::string args;
  for (const auto& [p, seconds] : times) args += fmt::format(" {} {}", q(p), seconds);
  command_output("python3 -c 'import os,sys; a=sys.argv[1:]; [os.utime(a[i], (int(a[i+1]),) * 2) for i in "
                 "range(0, len(a), 2)]'" + args);
}

TEST(SavesCopiesPosix, RestoresWalkBackAndForth) {
  QV_NEEDS_POSIX_TOOLS();
  test::ManageHost m;
  const fs::path s = m.slot("S", 0xA1);
  write_file(m.profile() / "S.bak", test::slot_bytes(qv::Bytes(400, 0xB2)));
  qv::test::TempDir kept;
  fs::copy_file(s, kept / "A");
  fs::copy_file(m.profile() / "S.bak", kept / "B");
  m.open();
  struct Step {
    const char* status;
    const char* slot_holds;
    const char* copy;  // the copy made of the replaced content
    const char* copy_holds;
  };
  const Step steps[] = {
      {"Restored S.bak; the copy it replaced is S.bak1", "B", "S.bak1", "A"},
      {"Restored S.bak1; the copy it replaced is S.bak2", "A", "S.bak2", "B"},
      {"Restored S.bak2; the copy it replaced is S.bak3", "B", "S.bak3", "A"},
  };
  for (const Step& step : steps) {
    m.click("Restore");
    EXPECT_EQ(m.status(), step.status);
    EXPECT_TRUE(same_bytes(s, kept / step.slot_holds)) << step.status;
    EXPECT_TRUE(same_bytes(m.profile() / step.copy, kept / step.copy_holds)) << step.status;
  }
  EXPECT_TRUE(same_bytes(m.profile() / "S.bak", kept / "B"));  // copies are never rewritten
}

TEST(SavesCopiesPosix, ImportsEqualTheirSourcesAndKeepThePreviousSave) {
  QV_NEEDS_POSIX_TOOLS();
  test::DataCardHost c;
  const fs::path eden = c.emulator_save(c.roaming(), "eden", fs::path("0000000000000000") / "U1", "save01", 1);
  const fs::path lichii = c.emulator_save(c.roaming(), "lichii", "U2", "save02", 2);
  write_file(lichii / "000" / "sub" / "autosave", "deeper");
  const fs::path yuzu = c.emulator_save(c.local(), "yuzu", fs::path("0000000000000000") / "U3", "save03", 3);
  // Folder times say nothing: the files' times, set by python3, pick the newest.
  set_mtimes({{eden / "000" / "save01", 1'600'000'000},
              {lichii / "000" / "save02", 1'650'000'000},
              {lichii / "000" / "sub" / "autosave", 1'640'000'000},
              {yuzu / "000" / "save03", 1'500'000'000}});
  c.current_save("old");
  qv::test::TempDir previous;
  ASSERT_TRUE(copy_dir_tree(c.account(), previous / "first"));
  c.h.frame();

  c.click("Import newest");
  ASSERT_TRUE(c.toast);
  EXPECT_EQ(c.toast->second, Tone::Success) << c.toast->first;
  EXPECT_EQ(tree_diff(lichii, c.account()), "same\n");
  EXPECT_EQ(tree_diff(previous / "first", c.root / "backups" / "1700000000"), "same\n");

  // The row of yuzu's save, the last in the list (oldest).
  ASSERT_TRUE(copy_dir_tree(c.account(), previous / "second"));
  c.toast.reset();
  c.click("Import", 2);
  ASSERT_TRUE(c.toast);
  EXPECT_EQ(c.toast->first.substr(0, 22), "Imported 1 save files ");
  EXPECT_EQ(tree_diff(yuzu, c.account()), "same\n");
  EXPECT_EQ(tree_diff(previous / "second", c.root / "backups" / "1700000001"), "same\n");

  // Any folder, chosen in the folder dialog.
  const fs::path portable = c.h.env.root() / "portable" / "0100ABCD12340000";
  write_file(portable / "000" / "manual01", test::slot_bytes(qv::Bytes(100, 7)));
  ASSERT_TRUE(copy_dir_tree(c.account(), previous / "third"));
  c.h.stand_in("zenity", portable.string() + "\n");
  c.toast.reset();
  c.click("Import from folder…");
  ASSERT_TRUE(c.toast);
  EXPECT_EQ(c.toast->second, Tone::Success) << c.toast->first;
  EXPECT_EQ(tree_diff(portable, c.account()), "same\n");
  EXPECT_EQ(tree_diff(previous / "third", c.root / "backups" / "1700000002"), "same\n");

  // And out again: the export equals the current save.
  const fs::path out = c.h.env.root() / "out";
  fs::create_directories(out);
  c.h.stand_in("zenity", out.string() + "\n");
  c.click("Export…");
  EXPECT_EQ(tree_diff(c.account(), out / "0100ABCD12340000"), "same\n");
}

}  // namespace
}  // namespace tarnwick
