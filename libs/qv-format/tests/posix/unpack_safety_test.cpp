// Unpacking under hostile conditions: links planted in the destination, a
// full disk, a file-size limit, a FIFO or a folder in place of the package.
#include <sys/stat.h>

#include <map>

#include <gtest/gtest.h>

#include "qv-format/nsp.h"
#include "tests/support/child_process.h"
#include "tests/support/error_text.h"
#include "tests/support/package_writer.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Every entry below `root` with its contents ("@target" for a link, "/" for a folder).
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), root).generic_string();
    if (it->is_symlink()) out[rel] = "@" + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) out[rel] = "/";
    else out[rel] = qv::test::read_file_text(it->path());
  }
  return out;
}

struct Game {
  qv::test::TempDir dir;
  fs::path package = dir / "game.nsp";
  fs::path out = dir / "out";
  fs::path outside = dir / "outside";
  Game() {
    qv::test::write_file(package, qv::test::build_nsp(qv::test::sample_game_ncas()));
    // What a planted link points at: a folder holding a file under every name the unpack writes.
    for (const char* name : {"keep.txt", "main", "x.bin", "control.nacp", "a.txt"})
      qv::test::write_file(outside / name, std::string("outside ") + name);
    qv::test::write_file(dir / "outside-file", "outside file");
  }
  qv::Result<qv::format::UnpackSummary> unpack() const {
    auto nsp = qv::format::NspPackage::open(package);
    if (!nsp) return std::unexpected(nsp.error());
    return nsp->unpack(out, {});
  }
};

TEST(UnpackLinks, ALinkAnywhereInTheDestinationIsRefusedAndNamed) {
  struct Case {
    const char* at;    // below the destination
    bool folder_link;  // to the outside folder, else to the outside file
  };
  const Case cases[] = {
      {"romfs", true},        {"romfs/Data", true},        {"romfs/Data/Sound", true},
      {"romfs/top.bin", false}, {"romfs/Data/a.txt", false}, {"exefs", true},
      {"exefs/main", false},  {"data", true},              {"data/control", true},
      {"data/control/control.nacp", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    Game g;
    const fs::path link = g.out / c.at;
    fs::create_directories(link.parent_path());
    if (c.folder_link) fs::create_directory_symlink(g.outside, link);
    else fs::create_symlink(g.dir / "outside-file", link);
    const auto outside_before = snapshot(g.outside);
    const auto r = g.unpack();
    ASSERT_FALSE(r);
    EXPECT_EQ(qv::test::error_text(r), link.string() + " is a link; unpacked files are never written through links");
    EXPECT_EQ(snapshot(g.outside), outside_before);
    EXPECT_EQ(qv::test::read_file_text(g.dir / "outside-file"), "outside file");
    EXPECT_TRUE(fs::is_symlink(link));
  }
}

TEST(UnpackLinks, TheDestinationItselfMayBeALink) {
  Game g;
  fs::create_directory(g.dir / "real");
  fs::create_directory_symlink(g.dir / "real", g.out);
  const auto r = g.unpack();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(qv::test::read_file_text(g.dir / "real" / "romfs" / "Data" / "a.txt"), "hello");
  EXPECT_TRUE(fs::exists(g.dir / "real" / "data" / "control" / "control.nacp"));
}

// In the child: no file under a final name is short, no temporary stays, and
// the text names the file that did not fit. Returns the child's exit code.
int check_failed_unpack(const Game& g, const char* what) {
  const std::map<std::string, uint64_t> sizes = {
      {"exefs/main", 5000},        {"exefs/main.npdm", 300},          {"exefs/rtld", 0x1000},
      {"romfs/top.bin", 777},      {"romfs/Data/Sound/x.bin", 20000}, {"romfs/Data/a.txt", 5},
      {"romfs/Data/empty.bin", 0}, {"data/control/control.nacp", 0x4000}};
  const auto r = g.unpack();
  if (r) return std::fprintf(stderr, "%s: the unpack succeeded\n", what), 10;
  const std::string want = "writing " + (g.out / "romfs" / "Data" / "Sound" / "x.bin").string() + ": ";
  if (!qv::test::error_text(r).starts_with(want))
    return std::fprintf(stderr, "%s: %s\n", what, qv::test::error_text(r).c_str()), 11;
  for (auto it = fs::recursive_directory_iterator(g.out); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    const auto rel = fs::relative(it->path(), g.out).generic_string();
    if (!sizes.contains(rel) || it->file_size() != sizes.at(rel))
      return std::fprintf(stderr, "%s: %s is left with %ju bytes\n", what, rel.c_str(), uintmax_t{it->file_size()}), 12;
  }
  return fs::exists(g.out / "romfs" / "Data" / "Sound" / "x.bin") ? 13 : 0;
}

TEST(UnpackLimits, AFullDiskOrAFileSizeLimitLeavesNoShortFileAndNamesTheFile) {
  // 12,000 bytes: the ExeFS and the small files fit, Data/Sound/x.bin (20,000) does not.
  struct Case {
    const char* what;
    bool full_disk;
  };
  for (const Case& c : {Case{"file-size limit", false}, Case{"full disk", true}}) {
    Game g;
    const int code = qv::test::run_in_child({.file_size = c.full_disk ? 0 : 12000u}, [&] {
      if (c.full_disk) {
        fs::create_directory(g.out);
        // tmpfs counts whole 4 KiB pages: the ExeFS takes four of six, x.bin would need five.
        if (!qv::test::mount_small_tmpfs(g.out.c_str(), 24 * 1024)) return qv::test::kChildCannotSetUp;
      }
      return check_failed_unpack(g, c.what);
    });
    if (code == qv::test::kChildCannotSetUp) {
      std::printf("%s: no mount namespace here, not tried\n", c.what);
      continue;
    }
    EXPECT_EQ(code, 0) << c.what;
  }
}

TEST(UnpackInputs, AFifoOrAFolderInPlaceOfThePackageFailsAtOnce) {
  qv::test::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo.nsp").c_str(), 0600), 0);
  fs::create_directory(dir / "folder.nsp");
  struct Case {
    const char* name;
    const char* text;
  };
  const Case cases[] = {{"fifo.nsp", "is a FIFO, not a regular file"}, {"folder.nsp", "Is a directory"}};
  for (const auto& c : cases) {
    auto r = qv::format::NspPackage::open(dir / c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().text().find(c.text), std::string::npos) << r.error().text();
    EXPECT_NE(r.error().text().find("opening " + (dir / c.name).string()), std::string::npos) << r.error().text();
  }
}

}  // namespace
