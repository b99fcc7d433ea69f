// config.json under pressure: two launchers saving at once, a full disk or a
// file-size limit, a folder that cannot be written, and a FIFO or a folder
// where the file should be.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tarnwick/settings/settings.h"
#include "tarnwick/settings/settings_file.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unreadable.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;

Config config_named(char who) {
  Config c = default_config();
  c.theme = who == 'a' ? Theme::Ember : Theme::Frost;
  c.paths.game_root = std::string(20000, who);  // a file of several pages, so a torn write would show
  return c;
}

size_t entries_in(const fs::path& dir) { return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator())); }

TEST(ConfigRace, TwoWritersAndAReaderNeverSeeATornFile) {
  qv::test::TempDir dir;
  ASSERT_TRUE(save_config(config_named('a'), dir.path()));
  const Config a = config_named('a'), b = config_named('b');
  std::vector<pid_t> writers;
  for (char who : {'a', 'b'}) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const Config mine = config_named(who);
      int failures = 0;
      for (int i = 0; i < 150; ++i) failures += save_config(mine, dir.path()) ? 0 : 1;
      ::_exit(failures == 0 ? 0 : 1);
    }
    writers.push_back(pid);
  }
  // The third party reads as the launcher does at start: a torn file would be
  // rejected, moved aside and replaced by the defaults.
  int reads = 0, bad = 0;
  for (bool running = true; running;) {
    running = false;
    for (pid_t w : writers)
      if (::waitpid(w, nullptr, WNOHANG) == 0) running = true;
    auto loaded = load_config(dir.path());
    ++reads;
    if (loaded.warning || !(loaded.config == a || loaded.config == b)) ++bad;
    ASSERT_FALSE(loaded.warning) << *loaded.warning;
  }
  int status = 0;
  for (pid_t w : writers) {
    ::waitpid(w, &status, 0);
  }
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
  EXPECT_GT(reads, 1);
  EXPECT_EQ(entries_in(dir.path()), 1u);  // config.json alone: no temporary left
}

TEST(ConfigSave, AFullDiskOrAFileSizeLimitKeepsTheOldFileAndNoTemporary) {
  struct Case {
    const char* what;
    bool full_disk;
    const char* os_text;
  };
  const Case cases[] = {{"file-size limit", false, "File too large"}, {"full disk", true, "No space left on device"}};
  for (const auto& c : cases) {
    qv::test::TempDir dir;
    const int code = qv::test::run_in_child({.file_size = c.full_disk ? 0 : 8192u}, [&] {
      if (c.full_disk) {
        if (!qv::test::mount_small_tmpfs(dir.path().c_str(), 16 * 1024)) return qv::test::kChildCannotSetUp;
        // Fill most of it so the old file fits and the new one does not.
        qv::test::write_file(dir / "ballast", std::string(8192, 'x'));
      }
      Config small = default_config();
      if (!save_config(small, dir.path())) return 10;
      const std::string old = qv::test::read_file_text(dir / "config.json");
      auto r = save_config(config_named('a'), dir.path());  // 20 KB: past the limit
      if (r) return 11;
      const std::string want = "writing " + (dir / "config.json.tmp").string();
      if (!r.error().text().starts_with(want) || r.error().text().find(c.os_text) == std::string::npos)
        return std::fprintf(stderr, "%s: %s\n", c.what, r.error().text().c_str()), 12;
      if (qv::test::read_file_text(dir / "config.json") != old) return 13;
      if (entries_in(dir.path()) != (c.full_disk ? 2u : 1u)) return 14;  // config.json (and the ballast)
      return 0;
    });
    if (code == qv::test::kChildCannotSetUp) {
      std::printf("%s: no mount namespace here, not tried\n", c.what);
      continue;
    }
    EXPECT_EQ(code, 0) << c.what;
  }
}

TEST(ConfigSave, ReadOnlyFolder) {
  qv::test::TempDir root;
  const fs::path dir = root / "read_only";
  qv::test::write_file(dir / "config.json", "old");
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  // As root the child becomes a user the folder's mode stops.
  const int code = qv::test::run_unprivileged(dir, [&] {
    if (std::ofstream(dir / "probe")) return qv::test::kNotUnprivileged;  // rights past the mode: not tried
    auto r = save_config(Config{}, dir);
    if (r) return 10;
    // The temporary's name carries the process and a random part.
    const std::string& text = r.error().text();
    if (!text.starts_with("writing " + (dir / "config.json.tmp.").string()) ||
        !text.ends_with(".qvtmp: Permission denied (os error 13)"))
      return std::fprintf(stderr, "%s\n", text.c_str()), 11;
    if (r.error().kind() != qv::ErrorKind::Os) return 12;
    return 0;
  });
  fs::permissions(dir, fs::perms::owner_all);
  if (code == qv::test::kNotUnprivileged) GTEST_SKIP() << "no user that permission bits stop could be had";
  EXPECT_EQ(code, 0);
  EXPECT_EQ(qv::test::read_file_text(dir / "config.json"), "old");
  EXPECT_EQ(entries_in(dir), 1u);  // no temporary left
}

TEST(ConfigLoad, AFifoOrAFolderAsConfigJsonIsMovedAsideAtOnce) {
  struct Case {
    const char* what;
    bool fifo;
  };
  for (const Case& c : {Case{"FIFO", true}, Case{"folder", false}}) {
    SCOPED_TRACE(c.what);
    qv::test::TempDir dir;
    if (c.fifo) ASSERT_EQ(::mkfifo((dir / "config.json").c_str(), 0600), 0);  // a blocking open would hang here
    else fs::create_directories(dir / "config.json" / "inside");
    auto loaded = load_config(dir.path());
    ASSERT_TRUE(loaded.warning);
    EXPECT_TRUE(loaded.warning->starts_with("config.json could not be opened: ")) << *loaded.warning;
    EXPECT_EQ(loaded.config, default_config());
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "config.json")));
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir / "config.json.bad")));
    // The next save puts a real file in place.
    ASSERT_TRUE(save_config(config_named('b'), dir.path()));
    EXPECT_EQ(load_config(dir.path()).config, config_named('b'));
  }
}

}  // namespace
