// A data folder the launcher cannot write: read-only to a user that the
// permission bits stop, and a disk that is full (a tmpfs of 4 MiB in a mount
// namespace of the test's own). Each is named with the system's reason.

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tarnwick/data/data_folder.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unreadable.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using qv::test::TempDir;

// The problem the child found, written where the parent reads it.
int say(const fs::path& file, const std::optional<std::string>& problem) {
  std::ofstream(file) << problem.value_or("none");
  return 0;
}

TEST(DataFolder, AFolderThatCannotBeWrittenIsNamedWithTheReason) {
  TempDir dir;
  const fs::path data = dir / "data", said = dir / "said.txt";
  fs::create_directories(data);
  EXPECT_EQ(data_folder_write_problem(data / "new"), std::nullopt);  // made when missing
  EXPECT_TRUE(fs::is_empty(data / "new"));                            // and nothing left in it

  ::chmod(dir.path().c_str(), 0777);  // the child writes its answer here
  ::chmod(data.c_str(), 0555);
  const int code = qv::test::run_unprivileged(data, [&] {
    if (::access(data.c_str(), W_OK) == 0) return 1;
    return say(said, data_folder_write_problem(data));
  });
  ::chmod(data.c_str(), 0755);
  if (code == qv::test::kNotUnprivileged) GTEST_SKIP() << "no user that permission bits stop could be had";
  ASSERT_EQ(code, 0) << "the folder could still be written";
  EXPECT_EQ(qv::test::read_file_text(said), fmt::format("{}: Permission denied (os error 13)", data.string()));

  const int full = qv::test::run_in_child({}, [&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=4m") != 0)
      return 77;
    {
      std::ofstream fill(data / "filler", std::ios::binary);
      const std::string block(64 * 1024, 'f');
      for (int i = 0; i < 128 && fill.write(block.data(), static_cast<std::streamsize>(block.size())); ++i) {
      }
    }
    return say(said, data_folder_write_problem(data));
  });
  if (full == 77) GTEST_SKIP() << "no tmpfs could be mounted here (needs root in a mount namespace)";
  ASSERT_EQ(full, 0);
  EXPECT_EQ(qv::test::read_file_text(said), fmt::format("{}: No space left on device (os error 28)", data.string()));
}

}  // namespace
}  // namespace tarnwick
