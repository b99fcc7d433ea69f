// A real junction for a folder cmd.exe would split, made by the file system
// call and removed as a link only.

#include <gtest/gtest.h>

#include "qv-platform/dir_links.h"
#include "qv-platform/system.h"
#include "tarnwick/engine/cmd_safe_path.h"
#include "tests/support/folder_links.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;
using qv::platform::PathKind;
using qv::platform::entry_kind;

TEST(CmdSafePath, AJunctionLeadsToTheFolderAndGoesAwayAlone) {
  qv::test::TempDir dir;
  const fs::path game = dir.path() / fs::path(u8"Spiel & \u00c4rger (2)");
  qv::test::write_file(game / "main.bin", "module");
  auto resolved = qv::platform::resolved_path(game);
  ASSERT_TRUE(resolved) << resolved.error().text();
  const fs::path target(L"\\\\?\\" + resolved->native());
  const fs::path temp = fs::temp_directory_path();

  if (!qv::test::folder_links_work()) {
    // Where no junction is made (wine 8), every try is refused: the failure
    // text, and no name left taken.
    auto safe = cmd_safe_path(game);
    ASSERT_FALSE(safe);
    EXPECT_TRUE(safe.error().text().starts_with("the project is in a folder whose path contains '&':"))
        << safe.error().text();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(entry_kind(temp / cmd_junction_name(target, i)), PathKind::Missing) << i;
    GTEST_SKIP() << "this system makes no junctions";
  }

  const fs::path expected = temp / cmd_junction_name(target, 0);
  {
    auto safe = cmd_safe_path(game);
    ASSERT_TRUE(safe) << safe.error().text();
    EXPECT_EQ(safe->path(), expected);
    EXPECT_EQ(entry_kind(expected), PathKind::Link);
    EXPECT_EQ(qv::test::read_file_text(expected / "main.bin"), "module");
    EXPECT_EQ(cmd_special_char(safe->path()), std::nullopt);
  }
  EXPECT_EQ(entry_kind(expected), PathKind::Missing);
  EXPECT_EQ(qv::test::read_file_text(game / "main.bin"), "module");
}

}  // namespace
