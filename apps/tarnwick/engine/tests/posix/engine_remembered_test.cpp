// locate_engine remembers its choice in engine.txt and asks on every frame of
// some pages: the file is written when the choice changes, never again for
// the same folder, whatever its name holds.

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "qv-platform/environment.h"
#include "tarnwick/data/engine_folder.h"
#include "tests/support/engine_stand_in.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
using tarnwick::test::LauncherEnv;
using tarnwick::test::make_stand_in_engine;
using qv::test::read_file_text;
namespace fs = std::filesystem;

ino_t remembered_inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(LocateEngine, WritesEngineTxtOnlyWhenTheChoiceChanges) {
  const char* names[] = {"engine", "engine ends in a blank ", "engine ends in a line feed\n"};
  for (const char* name : names) {
    LauncherEnv env;
    const fs::path engine = make_stand_in_engine(env.root() / name, {});
    qv::platform::set_env_text("QV_ENGINE", engine.string());
    const fs::path txt = env.per_user() / "engine.txt";
    ASSERT_EQ(locate_engine(), engine) << name;
    EXPECT_EQ(read_file_text(txt), engine.string()) << name;
    // write_file_atomic renames a new file in: the same inode means no write.
    const ino_t first = remembered_inode_of(txt);
    ASSERT_NE(first, 0u) << name;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(locate_engine(), engine) << name;
    EXPECT_EQ(remembered_inode_of(txt), first) << name << ": written again for the same folder";

    const fs::path other = make_stand_in_engine(env.root() / "other", {});
    qv::platform::set_env_text("QV_ENGINE", other.string());
    ASSERT_EQ(locate_engine(), other) << name;
    EXPECT_EQ(read_file_text(txt), other.string()) << name << ": a new choice is remembered";
  }
}

}  // namespace
