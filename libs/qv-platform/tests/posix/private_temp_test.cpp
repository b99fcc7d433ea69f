/*
 * Checks that private_temp_folder gives the user a folder nobody else can enter, and that it steps
 * aside when the expected name is already occupied by something unsuitable. Each case runs under a
 * TempRoot, which has to exist before anything is planted or asked for, because it redirects
 * TMPDIR. The result is then judged from the file system by only_mine.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qv-platform/environment.h"
#include "qv-platform/system.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// TMPDIR pointed at a test folder for the life of the object.
struct TempRoot {
  qv::test::TempDir dir;
  // Read while the members are initialised, before the constructor body replaces TMPDIR, so it
  // holds the value to put back.
  std::optional<std::string> saved = qv::platform::env_text("TMPDIR");
  TempRoot() { qv::platform::set_env_text("TMPDIR", dir.path().string()); }
  ~TempRoot() { qv::platform::set_env_text("TMPDIR", saved); }
  fs::path named() const { return dir / fmt::format("Tarnwick-{}", ::getuid()); }
};

// lstat does not follow links, so a link to a private folder fails here. The mask wants no group
// or other bits: 0700 passes, 0755 leaves 055 and fails.
bool only_mine(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

TEST(PrivateTempFolder, MadeForThisUserAloneAndFoundAgain) {
  TempRoot root;
  auto first = qv::platform::private_temp_folder("Tarnwick");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, root.named());
  EXPECT_TRUE(only_mine(*first));
  EXPECT_EQ(qv::platform::private_temp_folder("Tarnwick").value(), *first);
}

TEST(PrivateTempFolder, ANamePlantedByAnyoneElseIsNotTaken) {
  struct Case {
    const char* what;
    void (*plant)(const fs::path& named, const fs::path& elsewhere);
  };
  const Case cases[] = {
      {"a folder open to others", [](const fs::path& n, const fs::path&) {
         fs::create_directory(n);
         // Set separately because the umask cuts down the mode a new folder gets.
         fs::permissions(n, fs::perms::all);
       }},
      {"a link to another folder", [](const fs::path& n, const fs::path& e) { fs::create_directory_symlink(e, n); }},
      {"a file", [](const fs::path& n, const fs::path&) { std::fclose(std::fopen(n.c_str(), "w")); }},
  };
  for (const auto& c : cases) {
    TempRoot root;
    const fs::path elsewhere = root.dir / "elsewhere";
    fs::create_directory(elsewhere);
    // Private itself, so the link case can only be turned down for being a link.
    fs::permissions(elsewhere, fs::perms::owner_all);
    c.plant(root.named(), elsewhere);
    auto got = qv::platform::private_temp_folder("Tarnwick");
    ASSERT_TRUE(got) << c.what << ": " << got.error().text();
    EXPECT_NE(*got, root.named()) << c.what;
    EXPECT_TRUE(got->filename().string().starts_with(root.named().filename().string() + "-")) << c.what;
    EXPECT_TRUE(only_mine(*got)) << c.what;
    EXPECT_TRUE(fs::is_empty(elsewhere)) << c.what;
  }
}

}  // namespace
