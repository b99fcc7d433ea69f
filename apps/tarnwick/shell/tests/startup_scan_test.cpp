// The start-up scan for a build kept by another copy of the launcher, over
// trees of launcher copies with their build times set by touch and read back
// by python3; and the build stamp, checked with configparser and sha256sum.

#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "qv-core/bytes.h"
#include "qv-platform/dir_links.h"
#include "tarnwick/shell/startup_scan.h"
#include "tests/support/command_output.h"
#include "tests/support/engine_stand_in.h"
#include "tests/support/folder_links.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;
using qv::test::command_output;

void touch(const fs::path& p, std::string_view when) {
  ASSERT_EQ(std::system(fmt::format("touch -d '{}' '{}'", when, p.string()).c_str()), 0);
}

// Seconds since 1970 of the file's last write, as python3 reads it.
long long python_mtime(const fs::path& p) {
  return std::stoll(command_output(fmt::format("python3 -c \"import os; print(int(os.stat(r'{}').st_mtime))\"", p.string())));
}

// Beside root/launcher: copies with a built engine each.
struct Copies {
  qv::test::TempDir root;
  fs::path launcher = root / "launcher";
  Copies() { fs::create_directories(launcher); }
  fs::path engine_of(std::string_view copy) const { return root / copy / "engine" / "ravk-recomp"; }
  fs::path add(std::string_view copy, std::string_view built_at) {
    const fs::path engine = test::make_stand_in_engine(engine_of(copy), {.built = true});
    touch(built_game_exe_path(engine), built_at);
    return engine;
  }
  ReuseScanPlaces places() const { return {launcher, launcher / "data", root / "appdata" / "Tarnwick", std::nullopt}; }
  void name_in_engine_txt(const fs::path& data, std::string_view text) const {
    qv::test::write_file(data / "engine.txt", text);
  }
};

TEST(ReuseOffer, NewestBuildWinsAndCarriesItsTime) {
  QV_NEEDS_POSIX_TOOLS();
  Copies c;
  c.add("copy-a", "2026-01-01 10:00:00");
  const fs::path newest = c.add("copy-b", "2026-03-01 10:00:00");
  c.add("copy-c", "2026-02-01 10:00:00");
  fs::create_directories(c.root / "launcher-old" / "data");  // a copy without a build changes nothing
  const auto offer = find_reuse_offer(Config{}, c.places());
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->engine, newest);
  EXPECT_EQ(offer->location, path_display(newest));
  ASSERT_TRUE(offer->built_at);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(offer->built_at->time_since_epoch()).count();
  EXPECT_EQ(secs, python_mtime(built_game_exe_path(newest)));
}

TEST(ReuseOffer, EqualTimesKeepTheFirstFoundAndOneEngineCountsOnce) {
  QV_NEEDS_POSIX_TOOLS();
  Copies c;
  const fs::path a = c.add("copy-a", "2026-01-01 10:00:00");
  const fs::path b = c.add("copy-b", "2026-01-01 10:00:00");
  // engine.txt candidates come before the sibling engines: copy-b through
  // APPDATA is found first, and again as a sibling, where it counts no more.
  c.name_in_engine_txt(c.root / "appdata" / "Tarnwick", "  " + b.string() + "\n");
  auto offer = find_reuse_offer(Config{}, c.places());
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->engine, b);
  // The same through the launcher's own data folder, named by another path of the same folder.
  fs::remove(c.root / "appdata" / "Tarnwick" / "engine.txt");
  c.name_in_engine_txt(c.launcher / "data", (c.root / "copy-a" / "engine" / "." / "ravk-recomp").string());
  offer = find_reuse_offer(Config{}, c.places());
  ASSERT_TRUE(offer);
  EXPECT_EQ(fs::canonical(offer->engine), fs::canonical(a));
}

TEST(ReuseOffer, WhatIsNoCandidate) {
  Copies c;
  const fs::path own = test::make_stand_in_engine(c.launcher / "engine" / "ravk-recomp");
  ReuseScanPlaces places = c.places();
  places.current_engine = own;

  // A sibling that is a link to a copy elsewhere.
  qv::test::TempDir elsewhere;
  const fs::path far = test::make_stand_in_engine(elsewhere / "copy" / "engine" / "ravk-recomp", {.built = true});
  if (qv::test::folder_links_work()) {
    ASSERT_TRUE(qv::platform::create_dir_link(elsewhere / "copy", c.root / "linked"));
    EXPECT_FALSE(find_reuse_offer(Config{}, places)) << "a linked sibling";
  }
  // engine.txt naming a relative folder, a folder without game-build, an engine whose ravk.exe is a folder.
  const fs::path no_build = c.root / "plain";
  fs::create_directories(no_build);
  const fs::path dir_exe = test::make_stand_in_engine(elsewhere / "dir-exe");
  fs::create_directories(built_game_exe_path(dir_exe));
  for (const std::string& named : {std::string("copy/engine/ravk-recomp"), no_build.string(), dir_exe.string()}) {
    c.name_in_engine_txt(c.launcher / "data", named);
    EXPECT_FALSE(find_reuse_offer(Config{}, places)) << named;
  }
  // ... and one whose ravk.exe is a link to a file.
  if (qv::test::folder_links_work()) {
    const fs::path link_exe = test::make_stand_in_engine(elsewhere / "link-exe");
    fs::create_directories(built_game_exe_path(link_exe).parent_path());
    fs::create_symlink(built_game_exe_path(far), built_game_exe_path(link_exe));
    c.name_in_engine_txt(c.launcher / "data", link_exe.string());
    EXPECT_FALSE(find_reuse_offer(Config{}, places)) << "ravk.exe a link";
  }
  // The same engine as this one, and then this one with its own game: no offer.
  c.name_in_engine_txt(c.launcher / "data", far.string());
  EXPECT_TRUE(find_reuse_offer(Config{}, places));
  qv::test::write_file(built_game_exe_path(own), "built here");
  EXPECT_FALSE(find_reuse_offer(Config{}, places));
}

TEST(ReuseOffer, ADismissedBuildMeansNoOffer) {
  QV_NEEDS_POSIX_TOOLS();
  Copies c;
  c.add("copy-a", "2026-01-01 10:00:00");
  const fs::path newest = c.add("copy-b", "2026-02-01 10:00:00");
  Config config;
  config.reuse_dismissed = {"/somewhere/else", newest.string()};
  EXPECT_FALSE(find_reuse_offer(config, c.places())) << "not even the older copy";
}

// --- the build stamp

constexpr std::string_view kIni =
    "[ravk]\n"
    "output = 1080p\n"
    "[engine]\n"
    "  built_by = 0.1.38\n"
    "built_by_x = keep\r\n"
    "carried_by = 0.1.30\n"
    "[other]\n"
    "built_by = someone\n"
    "last = line";

struct Stamp {
  qv::test::TempDir dir;
  fs::path ini = dir / "ravk.ini";
  fs::path exe = dir / "ravk.exe";
  Stamp(std::string_view ini_time, std::string_view exe_time, std::string_view text = kIni) {
    qv::test::write_file(ini, text);
    qv::test::write_file(exe, "game");
    touch(ini, ini_time);
    touch(exe, exe_time);
  }
  std::string python(std::string_view code) const {
    return command_output(fmt::format(
        "python3 -c \"import configparser; c = configparser.RawConfigParser(strict=False); c.read(r'{}'); {}\"",
        ini.string(), code));
  }
};

TEST(BuiltByStamp, ARebuildStampsThisReleaseOnEngineBuiltByAlone) {
  QV_NEEDS_POSIX_TOOLS();
  Stamp s("2026-01-01 10:00:00", "2026-01-02 10:00:00");
  refresh_built_by(s.ini, s.exe);
  EXPECT_EQ(s.python("print(c['engine']['built_by'])"), "0.1.40\n");
  EXPECT_EQ(s.python("print(c['engine']['built_by_x'], c['engine']['carried_by'], c['other']['built_by'], "
                     "c['ravk']['output'], c['other']['last'])"),
            "keep 0.1.30 someone 1080p line\n");
  // Every line ends in CR LF, the last one too, with no empty line added.
  EXPECT_EQ(command_output(fmt::format(
                "python3 -c \"d = open(r'{}', 'rb').read(); ls = d.split(b'\\n'); "
                "print(d.endswith(b'\\r\\n'), all(l.endswith(b'\\r') for l in ls[:-1]), ls[-1] == b'', len(ls) - 1)\"",
                s.ini.string())),
            "True True True 9\n");
}

TEST(BuiltByStamp, NothingChangesWithoutARebuildOrAStamp) {
  QV_NEEDS_POSIX_TOOLS();
  struct Case {
    const char* name;
    std::string_view ini_time, exe_time, text;
  } const cases[] = {
      {"ini newer than the game", "2026-01-02 10:00:00", "2026-01-01 10:00:00", kIni},
      {"equal times", "2026-01-02 10:00:00", "2026-01-02 10:00:00", kIni},
      {"no engine.built_by", "2026-01-01 10:00:00", "2026-01-02 10:00:00", "[engine]\nbuilt_by_x = 1\n[other]\nbuilt_by = 2\n"},
  };
  for (const Case& c : cases) {
    Stamp s(c.ini_time, c.exe_time, c.text);
    const std::string before = command_output("sha256sum '" + s.ini.string() + "' | cut -d' ' -f1");
    refresh_built_by(s.ini, s.exe);
    EXPECT_EQ(command_output("sha256sum '" + s.ini.string() + "' | cut -d' ' -f1"), before) << c.name;
  }
  Stamp missing("2026-01-01 10:00:00", "2026-01-02 10:00:00");
  fs::remove(missing.exe);
  refresh_built_by(missing.ini, missing.exe);
  EXPECT_EQ(qv::read_text_file(missing.ini).value_or(""), kIni);
}

}  // namespace
