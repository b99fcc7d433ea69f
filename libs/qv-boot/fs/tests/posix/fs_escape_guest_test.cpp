// Every path a guest could use to leave its save mount, through every handler
// that takes a path, from real guest code: each stops the run with its exact
// text, and the folder around the mount (sentinels, link targets) is unchanged.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "tests/support/guest/guest_run.h"
#include "tests/support/temp_dir.h"

namespace qv::boot {
namespace {

namespace stdfs = std::filesystem;

// A path as the guest passes it, and the exact message the run must stop with, the same for all
// handlers.
struct Escape {
  std::string path;
  std::string text;
};

// The position in this list is the guest's path index. The to_dir, to_file and dangling paths
// count as escapes only because the test puts links with those names in the save folder.
std::vector<Escape> escapes() {
  // The message repeats the path as the guest wrote it, backslashes and trailing dots included.
  auto climbs = [](std::string p) { return Escape{p, "fs path `" + p + "` climbs out of its mount"}; };
  auto drive = [](std::string p) { return Escape{p, "fs path `" + p + "` has a drive component"}; };
  // Some refusals are stricter than the final location needs: save:/a/../b would end inside the
  // mount. The mixed-separator path would reach the sentinel beside it, and 256 letters are one
  // past the name limit.
  return {climbs("save:/.."),
          climbs("save:/a/../b"),
          climbs("save:..\\x"),
          climbs("save:/a."),
          climbs("save:/.. /x"),
          climbs("save:/..."),
          climbs("save:/CON"),
          climbs("save:/nul.txt"),
          climbs("save:/x/COM1"),
          climbs("save:/to_dir/sentinel.txt"),
          climbs("save:/to_dir/new.bin"),
          climbs("save:/to_file"),
          climbs("save:/dangling"),
          climbs("save:\\inner/..\\..\\sentinel.txt"),
          drive("save:/C:/x"),
          drive("save:/x:y"),
          drive("save:\\\\?\\C:\\x"),
          {"/etc/x", "fs path `/etc/x` has no mount name"},
          {"save:/" + std::string(256, 'n'), "fs path `save:/" + std::string(256, 'n') + "` has a name longer than 255 bytes"},
          {"C:/x", "fs path `C:/x` uses mount `C`, which is not mounted"}};
}

// The guest: probe(n) calls handler n % 8 on path n / 8 of a table built from escapes().
std::string guest_source() {
  std::string table;
  for (const auto& e : escapes()) {
    table += "  \"";
    // Escaping each byte carries backslashes into the guest's C source unchanged. A hex escape
    // runs on through following hex digits, but here the next character is always a backslash or
    // the closing quote. The unsigned type keeps bytes above 0x7f from printing as negative.
    for (unsigned char c : e.path) table += fmt::format("\\x{:02x}", c);
    table += "\",\n";
  }
  // The asm labels let plain C call the mangled C++ names. The probe mounts save first, so that
  // save: paths get past the mount lookup, and its case numbers must keep the order of the test's
  // handlers array.
  return R"(
typedef unsigned long u64;
extern int mount_save(const char*, const void*) __asm__("_ZN2nn2fs13MountSaveDataEPKcRKNS_7account3UidE");
extern int entry_type(unsigned*, const char*) __asm__("_ZN2nn2fs12GetEntryTypeEPNS0_18DirectoryEntryTypeEPKc");
extern int open_file(u64*, const char*, int) __asm__("_ZN2nn2fs8OpenFileEPNS0_10FileHandleEPKci");
extern int create_file(const char*, long) __asm__("_ZN2nn2fs10CreateFileEPKcl");
extern int create_dir(const char*) __asm__("_ZN2nn2fs15CreateDirectoryEPKc");
extern int delete_file(const char*) __asm__("_ZN2nn2fs10DeleteFileEPKc");
extern int open_dir(u64*, const char*, int) __asm__("_ZN2nn2fs13OpenDirectoryEPNS0_15DirectoryHandleEPKci");
static const char* const paths[] = {
)" + table + R"(};
long probe(long n) {
  static const u64 user[2] = {1, 2};
  const char* p = paths[n / 8];
  u64 h = 0;
  unsigned t = 0;
  mount_save("save", user);
  switch (n % 8) {
    case 0: return entry_type(&t, p);
    case 1: return open_file(&h, p, 1);
    case 2: return open_file(&h, p, 2 | 4);
    case 3: return create_file(p, 16);
    case 4: return create_dir(p);
    case 5: return delete_file(p);
    default: return open_dir(&h, p, 3);
  }
}
)";
}

// Every file below `root` with its bytes (links as their targets' names).
std::map<std::string, std::string> snapshot(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  // By default this iterator doesn't descend into linked folders, so the walk stays below root.
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    const auto rel = stdfs::relative(it->path(), root).string();
    // Links are tested first because is_regular_file follows them and would take a link to a file
    // for the file itself.
    if (it->is_symlink()) out[rel] = "-> " + stdfs::read_symlink(it->path()).string();
    else if (it->is_regular_file()) out[rel] = qv::test::read_file_text(it->path());
    else out[rel] = "folder";
  }
  return out;
}

TEST(FsEscapeGuest, EveryHandlerRefusesEveryEscape) {
  if (!testing::guest_tools_available()) GTEST_SKIP() << "clang-14, ld.lld-14 or llvm-readelf-14 missing";
  const auto program = testing::GuestProgram::load("fs-escape", guest_source());
  ASSERT_TRUE(program) << program.error().text();
  auto probe = program->options("probe");
  ASSERT_TRUE(probe) << probe.error().text();
  // Limits each run, as the options are copied for each case.
  probe->step_budget = 1'000'000;

  qv::test::TempDir dir;
  // One level below the temporary folder, so a path that climbs one step lands where the snapshot
  // looks.
  const stdfs::path save = dir / "save";
  stdfs::create_directories(save / "inner");
  qv::test::write_file(dir / "sentinel.txt", "SENTINEL");
  stdfs::create_directories(dir / "outside");
  qv::test::write_file(dir / "outside" / "sentinel.txt", "OUTSIDE");
  stdfs::create_symlink(dir / "outside", save / "to_dir");
  stdfs::create_symlink(dir / "sentinel.txt", save / "to_file");
  // The target doesn't exist, so a create that followed this link would make a new file outside
  // the mount.
  stdfs::create_symlink(dir / "nowhere", save / "dangling");
  // Taken once the links and sentinels are in place and before the first run.
  const auto before = snapshot(dir.path());

  // The index is the guest's switch case, so a new handler needs the same position in both.
  const char* const handlers[] = {"GetEntryType", "OpenFile (read)", "OpenFile (write)", "CreateFile",
                                  "CreateDirectory", "DeleteFile", "OpenDirectory"};
  const auto cases = escapes();
  for (size_t p = 0; p < cases.size(); ++p)
    for (size_t h = 0; h < std::size(handlers); ++h) {
      SCOPED_TRACE(fmt::format("{} on {}", handlers[h], cases[p].path));
      RunOptions options = *probe;
      // x0 carries the probe's first argument. For path 2 and handler 3 it is 19, which the guest
      // splits into 19 / 8 = 2 and 19 % 8 = 3.
      options.initial_x0 = p * 8 + h;
      options.save_dir = save;
      auto report = program->run(options);
      ASSERT_TRUE(report) << report.error().text();
      // Null when the run ended in some other way, such as the guest returning normally; the
      // assertion then prints the actual reason and ends the test.
      const auto* fault = std::get_if<stops::HostFault>(&report->stop);
      ASSERT_NE(fault, nullptr) << stop_reason_text(report->stop);
      EXPECT_EQ(fault->message, cases[p].text);
    }
  // A single comparison after all the runs: a refusal must also leave nothing created, deleted or
  // changed.
  EXPECT_EQ(snapshot(dir.path()), before);
}

}  // namespace
}  // namespace qv::boot
