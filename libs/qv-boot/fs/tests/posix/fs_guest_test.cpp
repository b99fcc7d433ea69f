// nn::fs through real guest code and the real registry: a guest program
// mounts save, creates, writes, reads back and lists; the host folder then
// holds the same names, sizes and bytes, and the folder around it is untouched.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "tests/support/guest/guest_run.h"
#include "tests/support/temp_dir.h"

namespace qv::boot {
namespace {

// Runs a small guest program against a save folder on the host, then judges it by what the host
// can see. The source below binds each nn::fs call to its mangled symbol, creates a folder and two
// files, writes one of them and lists the result. Once the run has ended, the test reads the same
// folder back with the C++ library and again with python3, and checks the neighbouring files, the
// stop reason and one line of the host log.
constexpr std::string_view kFsSource = R"(
typedef unsigned long u64;
extern int mount_save(const char*, const void*) __asm__("_ZN2nn2fs13MountSaveDataEPKcRKNS_7account3UidE");
extern int create_file(const char*, long) __asm__("_ZN2nn2fs10CreateFileEPKcl");
extern int create_dir(const char*) __asm__("_ZN2nn2fs15CreateDirectoryEPKc");
extern int open_file(u64*, const char*, int) __asm__("_ZN2nn2fs8OpenFileEPNS0_10FileHandleEPKci");
extern int write_file(u64, long, const void*, u64, const void*) __asm__("_ZN2nn2fs9WriteFileENS0_10FileHandleElPKvmRKNS0_11WriteOptionE");
extern int read_file(u64*, u64, long, void*, u64) __asm__("_ZN2nn2fs8ReadFileEPmNS0_10FileHandleElPvm");
extern int read_exact(u64, long, void*, u64) __asm__("_ZN2nn2fs8ReadFileENS0_10FileHandleElPvm");
extern int close_file(u64) __asm__("_ZN2nn2fs9CloseFileENS0_10FileHandleE");
extern int open_dir(u64*, const char*, int) __asm__("_ZN2nn2fs13OpenDirectoryEPNS0_15DirectoryHandleEPKci");
extern int read_dir(long*, void*, u64, long) __asm__("_ZN2nn2fs13ReadDirectoryEPlPNS0_14DirectoryEntryENS0_15DirectoryHandleEl");

static const char text[] = "hello, save";
static unsigned char entries[4 * 0x310];
static char back[32];
static long results[16];

long nnMain(void) {
  static const u64 user[2] = {1, 2};
  static const int option = 0;
  u64 file = 0, dir = 0, got = 0;
  long count = 0;
  results[0] = mount_save("save", user);
  results[1] = create_dir("save:/slots");
  results[2] = create_file("save:/slots/b.bin", 0);
  results[3] = open_file(&file, "save:/slots/b.bin", 1 | 2 | 4);
  results[4] = write_file(file, 0, text, sizeof text - 1, &option);
  results[5] = read_file(&got, file, 0, back, sizeof back);
  results[6] = (long)got;
  results[7] = read_exact(file, 0, back, sizeof text);
  results[8] = close_file(file);
  results[9] = create_file("save:/slots/A.txt", 5);
  results[10] = create_file("save:/slots/A.txt", 5);
  results[11] = open_dir(&dir, "save:/slots", 3);
  results[12] = read_dir(&count, entries, dir, 4);
  results[13] = count;
  results[14] = (long)file;
  results[15] = (long)dir;
  return 0;
}
)";

TEST(FsGuest, SaveRoundTripMatchesTheHostFolder) {
  if (!testing::guest_tools_available()) GTEST_SKIP() << "clang-14, ld.lld-14 or llvm-readelf-14 missing";
  const auto program = testing::GuestProgram::load("fs-guest", kFsSource);
  ASSERT_TRUE(program) << program.error().text();
  qv::test::TempDir dir;
  // This sits beside the save folder, not in it, so a guest write that landed one level too high
  // would show in its bytes or in the list of names below.
  qv::test::write_file(dir / "sentinel.txt", "SENTINEL");
  auto options = program->options("nnMain");
  ASSERT_TRUE(options) << options.error().text();
  options->step_budget = 5'000'000;
  // The folder is not created here. The final list of names expects it, so it has to come into
  // being during the run.
  options->save_dir = dir / "save";
  auto report = program->run(*options);
  ASSERT_TRUE(report) << report.error().text();
  // The guest writes `sizeof text - 1` = 11 bytes, leaving out the terminating NUL. The file was
  // created with size 0, so the write has to grow it, which is why the open mode includes 4.
  EXPECT_EQ(qv::test::read_file_text(dir / "save" / "slots" / "b.bin"), "hello, save");
  // Created with size 5 and never written. The guest creates it a second time under the same name,
  // and that must not change its size.
  EXPECT_EQ(std::filesystem::file_size(dir / "save" / "slots" / "A.txt"), 5u);
  EXPECT_EQ(qv::test::read_file_text(dir / "sentinel.txt"), "SENTINEL");
  std::vector<std::string> around;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) around.push_back(entry.path().filename());
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::ranges::sort(around);
  EXPECT_EQ(around, (std::vector<std::string>{"save", "sentinel.txt"}));
  EXPECT_EQ(report->stop, Stop(stops::EntryReturned{})) << stop_reason_text(report->stop);
  // A second reader of the host folder: python3 lists names, sizes and bytes.
  const std::string command = fmt::format(
      "python3 -c \"import os,sys; d=sys.argv[1]; print(';'.join(n+':'+str(os.path.getsize(os.path.join(d,n)))+':'+"
      "open(os.path.join(d,n),'rb').read().hex() for n in sorted(os.listdir(d))))\" '{}'",
      (dir / "save" / "slots").string());
  // popen starts a shell, so it can succeed even when python3 is absent. That case shows up
  // further down as zero bytes read.
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char listed[512] = {};
  // Reading at most 511 bytes into the zeroed array keeps a terminating NUL, which the std::string
  // built from it relies on.
  const size_t got = fread(listed, 1, sizeof listed - 1, pipe);
  pclose(pipe);
  ASSERT_GT(got, 0u) << "python3 missing";
  // Python sorts by code point, so `A.txt` comes before `b.bin`. The five zero bytes are the
  // unwritten content of A.txt, the eleven hex pairs spell "hello, save", and print adds the
  // newline.
  EXPECT_EQ(std::string(listed), "A.txt:5:0000000000;b.bin:11:68656c6c6f2c2073617665\n");
  const std::string log = fmt::format("{}", fmt::join(report->host_log, "\n"));
  // The size is the one at open time, before the write, hence 0 bytes. Mode 7 is the guest's 1 | 2
  // | 4.
  EXPECT_NE(log.find("fs: open save:/slots/b.bin (0 bytes, mode 7)"), std::string::npos) << log;
}

}  // namespace
}  // namespace qv::boot
