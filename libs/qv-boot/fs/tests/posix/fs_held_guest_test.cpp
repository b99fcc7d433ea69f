// An open guest file is a held host file. A guest opens a save file; another
// thread then swaps a link to a file outside the save folder in under the
// file's name (and, in a second run, under its folder's name), and the guest
// writes, resizes and reads through its handle: nothing lands outside, the
// guest's bytes are in the file it opened. New opens and the handlers that
// change the folder refuse a link planted inside the save folder too.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "qv-boot/hle/abi.h"
#include "tests/support/guest/guest_run.h"
#include "tests/support/temp_dir.h"

namespace qv::boot {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kHeldSource = R"(
typedef unsigned long u64;
extern int mount_save(const char*, const void*) __asm__("_ZN2nn2fs13MountSaveDataEPKcRKNS_7account3UidE");
extern int open_file(u64*, const char*, int) __asm__("_ZN2nn2fs8OpenFileEPNS0_10FileHandleEPKci");
extern int write_file(u64, long, const void*, u64, const void*) __asm__("_ZN2nn2fs9WriteFileENS0_10FileHandleElPKvmRKNS0_11WriteOptionE");
extern int set_size(u64, long) __asm__("_ZN2nn2fs11SetFileSizeENS0_10FileHandleEl");
extern int file_size(long*, u64) __asm__("_ZN2nn2fs11GetFileSizeEPlNS0_10FileHandleE");
extern int read_file(u64*, u64, long, void*, u64) __asm__("_ZN2nn2fs8ReadFileEPmNS0_10FileHandleElPvm");
extern int close_file(u64) __asm__("_ZN2nn2fs9CloseFileENS0_10FileHandleE");
extern void swap_in_link(void);
extern void host_answer(long what, long value);

static const char pwned[] = "PWNED-BY-GUEST";
static char back[32];

static const char* const paths[] = {"save:/slot.bin", "save:/slots/slot.bin"};

long held(long which) {
  const char* path = paths[which];
  static const u64 user[2] = {1, 2};
  static const int option = 0;
  u64 file = 0, got = 0;
  long size = -1;
  mount_save("save", user);
  host_answer(0, open_file(&file, path, 1 | 2 | 4));
  swap_in_link();
  host_answer(1, write_file(file, 0, pwned, sizeof pwned - 1, &option));
  host_answer(2, set_size(file, 20));
  host_answer(3, file_size(&size, file));
  host_answer(4, size);
  host_answer(5, read_file(&got, file, 0, back, 5));
  host_answer(6, (long)got);
  host_answer(7, back[0]);
  return close_file(file);
}
)";

struct Answers {
  std::vector<long> values;
};
Answers g_answers;
stdfs::path g_swapped, g_target;  // the name swapped for a link, and where the link points

Result<uint64_t> host_answer(lift::Interpreter& interp) {
  g_answers.values.push_back(static_cast<long>(arg_u64(interp, 1)));
  return 0;
}

// Another thread moves the name aside and plants the link, as another process could.
Result<uint64_t> swap_in_link(lift::Interpreter&) {
  std::thread([] {
    stdfs::rename(g_swapped, g_swapped.string() + ".moved");
    stdfs::create_symlink(g_target, g_swapped);
  }).join();
  return 0;
}

// Every entry below `root` with its bytes; links as their targets' names.
std::map<std::string, std::string> listing(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    const auto rel = stdfs::relative(it->path(), root).string();
    if (it->is_symlink()) out[rel] = "-> " + stdfs::read_symlink(it->path()).string();
    else if (it->is_regular_file()) out[rel] = qv::test::read_file_text(it->path());
    else out[rel] = "folder";
  }
  return out;
}

TEST(FsHeldGuest, LinkSwappedInAfterOpenFileCannotRedirectTheHandle) {
  if (!testing::guest_tools_available()) GTEST_SKIP() << testing::kGuestToolsMissing;
  auto program = testing::GuestProgram::load("fs-held", kHeldSource);
  ASSERT_TRUE(program) << program.error().text();
  program->serve("host_answer", hle_handler<host_answer>, "test answers");
  program->serve("swap_in_link", hle_handler<swap_in_link>, "plants a link under an open file's name");

  struct Swap {
    const char* what;
    const char* swapped;     // below the save folder
    const char* link_to;     // below the outside folder
    const char* held_file;   // where the guest's bytes must be, below the save folder
  };
  const Swap swaps[] = {
      {"the file's name", "slot.bin", "target.bin", "slot.bin.moved"},
      {"its folder's name", "slots", "", "slots.moved/slot.bin"},
  };
  for (size_t which = 0; which < std::size(swaps); ++which) {
    const Swap& s = swaps[which];
    SCOPED_TRACE(s.what);
    qv::test::TempDir dir;
    const stdfs::path save = dir / "save";
    stdfs::create_directories(save / "slots");
    qv::test::write_file(save / "slot.bin", "original");
    qv::test::write_file(save / "slots" / "slot.bin", "original");
    stdfs::create_directories(dir / "outside");
    qv::test::write_file(dir / "outside" / "target.bin", "OUTSIDE");
    qv::test::write_file(dir / "outside" / "slot.bin", "OUTSIDE");
    const auto outside_before = listing(dir / "outside");
    g_swapped = save / s.swapped;
    g_target = dir / "outside" / s.link_to;
    g_answers = {};

    auto options = program->options("held");
    ASSERT_TRUE(options) << options.error().text();
    options->step_budget = 1'000'000;
    options->save_dir = save;
    options->initial_x0 = which;
    auto report = program->run(*options);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_TRUE(testing::entry_returned(*report)) << testing::stop_text(*report);

    // Every call succeeded on the file the guest opened: 20 bytes after the resize, "PWNED" read back.
    EXPECT_EQ(g_answers.values, (std::vector<long>{0, 0, 0, 0, 20, 0, 5, 'P'}));
    EXPECT_EQ(listing(dir / "outside"), outside_before);
    const std::string expected = std::string("PWNED-BY-GUEST") + std::string(6, '\0');
    EXPECT_EQ(qv::test::read_file_text(save / s.held_file), expected);
  }
}

// Links planted inside the save folder, even ones that stay in it, are never
// passed by the handlers that open or change files: the folder is unchanged.
TEST(FsHeldGuest, HandlersThatChangeTheFolderRefuseLinksInIt) {
  if (!testing::guest_tools_available()) GTEST_SKIP() << testing::kGuestToolsMissing;
  constexpr std::string_view kChanges = R"(
typedef unsigned long u64;
extern int mount_save(const char*, const void*) __asm__("_ZN2nn2fs13MountSaveDataEPKcRKNS_7account3UidE");
extern int open_file(u64*, const char*, int) __asm__("_ZN2nn2fs8OpenFileEPNS0_10FileHandleEPKci");
extern int create_file(const char*, long) __asm__("_ZN2nn2fs10CreateFileEPKcl");
extern int create_dir(const char*) __asm__("_ZN2nn2fs15CreateDirectoryEPKc");
extern int delete_file(const char*) __asm__("_ZN2nn2fs10DeleteFileEPKc");
long probe(long n) {
  static const u64 user[2] = {1, 2};
  u64 h = 0;
  mount_save("save", user);
  switch (n) {
    case 0: return open_file(&h, "save:/to_inner/a.bin", 1);
    case 1: return open_file(&h, "save:/inner_file", 2);
    case 2: return create_file("save:/to_inner/new.bin", 4);
    case 3: return create_dir("save:/to_inner/new");
    case 4: return delete_file("save:/to_inner/a.bin");
    default: return delete_file("save:/inner_file");
  }
}
)";
  const auto program = testing::GuestProgram::load("fs-held-links", kChanges);
  ASSERT_TRUE(program) << program.error().text();
  qv::test::TempDir dir;
  const stdfs::path save = dir / "save";
  stdfs::create_directories(save / "inner");
  qv::test::write_file(save / "inner" / "a.bin", "A");
  stdfs::create_symlink(save / "inner", save / "to_inner");
  stdfs::create_symlink(save / "inner" / "a.bin", save / "inner_file");
  const auto before = listing(dir.path());
  const char* const paths[] = {"save:/to_inner/a.bin", "save:/inner_file",   "save:/to_inner/new.bin",
                               "save:/to_inner/new",   "save:/to_inner/a.bin", "save:/inner_file"};
  for (size_t n = 0; n < std::size(paths); ++n) {
    SCOPED_TRACE(n);
    auto options = program->options("probe");
    ASSERT_TRUE(options) << options.error().text();
    options->step_budget = 1'000'000;
    options->save_dir = save;
    options->initial_x0 = n;
    auto report = program->run(*options);
    ASSERT_TRUE(report) << report.error().text();
    if (n == 5) {  // a link is not a file to delete: ResultPathNotFound, the link stays
      EXPECT_TRUE(testing::entry_returned(*report)) << testing::stop_text(*report);
      continue;
    }
    const auto* fault = testing::host_fault(*report);
    ASSERT_NE(fault, nullptr) << testing::stop_text(*report);
    EXPECT_EQ(fault->message, fmt::format("fs path `{}` climbs out of its mount", paths[n]));
  }
  EXPECT_EQ(listing(dir.path()), before);
}

// A stdio stream holds its file from fopen on, as OpenFile does: a link
// swapped in before the first fread is never read through.
TEST(FsHeldGuest, StreamReadsTheFileItOpened) {
  if (!testing::guest_tools_available()) GTEST_SKIP() << testing::kGuestToolsMissing;
  constexpr std::string_view kStream = R"(
typedef unsigned long u64;
typedef struct FILE FILE;
extern int mount_save(const char*, const void*) __asm__("_ZN2nn2fs13MountSaveDataEPKcRKNS_7account3UidE");
extern FILE* fopen(const char*, const char*);
extern u64 fread(void*, u64, u64, FILE*);
extern int fseek(FILE*, long, int);
extern long ftell(FILE*);
extern int fclose(FILE*);
extern void swap_in_link(void);
extern void host_answer(long what, long value);
static char back[16];
long stream(long unused) {
  static const u64 user[2] = {1, 2};
  mount_save("save", user);
  FILE* f = fopen("save:/slot.bin", "rb");
  if (!f) return -1;
  swap_in_link();
  host_answer(0, (long)fread(back, 1, sizeof back, f));
  for (int i = 0; i < 8; ++i) host_answer(1, back[i]);
  fseek(f, 0, 2);
  host_answer(2, ftell(f));
  return fclose(f);
}
)";
  auto program = testing::GuestProgram::load("fs-held-stream", kStream);
  ASSERT_TRUE(program) << program.error().text();
  program->serve("host_answer", hle_handler<host_answer>, "test answers");
  program->serve("swap_in_link", hle_handler<swap_in_link>, "plants a link under an open file's name");
  qv::test::TempDir dir;
  const stdfs::path save = dir / "save";
  stdfs::create_directories(save);
  qv::test::write_file(save / "slot.bin", "original");
  stdfs::create_directories(dir / "outside");
  qv::test::write_file(dir / "outside" / "target.bin", "OUTSIDE-AND-LONGER");
  g_swapped = save / "slot.bin";
  g_target = dir / "outside" / "target.bin";
  g_answers = {};
  auto options = program->options("stream");
  ASSERT_TRUE(options) << options.error().text();
  options->step_budget = 1'000'000;
  options->save_dir = save;
  auto report = program->run(*options);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_TRUE(testing::entry_returned(*report)) << testing::stop_text(*report);
  // The count read, its eight bytes, then the length SEEK_END found: all of the file opened.
  ASSERT_EQ(g_answers.values.size(), 10u);
  EXPECT_EQ(g_answers.values[0], 8);
  EXPECT_EQ(std::string(g_answers.values.begin() + 1, g_answers.values.begin() + 9), "original");
  EXPECT_EQ(g_answers.values[9], 8);
}

}  // namespace
}  // namespace qv::boot
