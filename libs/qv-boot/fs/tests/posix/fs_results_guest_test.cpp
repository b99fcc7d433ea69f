// nn::fs file results from real guest code, one case per run on a fresh save
// folder holding f.bin = "abcdef": exact reads at the length and one over,
// writes inside, past the end without AllowAppend and with it (zero-filled
// growth), 0x402 and 0x202, handle numbers, resizing, and the host bytes after.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tests/support/guest/guest_run.h"
#include "tests/support/temp_dir.h"

namespace qv::boot {
namespace {

namespace stdfs = std::filesystem;
using namespace std::string_literals;

// Runs one numbered file operation per guest run and checks both its outcome and the bytes left in
// f.bin. The test passes the case number in x0, `step` switches on it, and `run` hands the
// returned value to host_result, which logs it in hex. A case that faults never gets that far, so
// its expected text is matched against the stop reason instead. Rows of the table and cases of the
// switch are paired by position alone, so a new one must be added to both at the same place.
constexpr std::string_view kFsResultsSource = R"(
typedef unsigned long u64;
extern int mount_save(const char*, const void*) __asm__("_ZN2nn2fs13MountSaveDataEPKcRKNS_7account3UidE");
extern int create_file(const char*, long) __asm__("_ZN2nn2fs10CreateFileEPKcl");
extern int open_file(u64*, const char*, int) __asm__("_ZN2nn2fs8OpenFileEPNS0_10FileHandleEPKci");
extern int write_file(u64, long, const void*, u64, const void*) __asm__("_ZN2nn2fs9WriteFileENS0_10FileHandleElPKvmRKNS0_11WriteOptionE");
extern int read_file(u64*, u64, long, void*, u64) __asm__("_ZN2nn2fs8ReadFileEPmNS0_10FileHandleElPvm");
extern int read_exact(u64, long, void*, u64) __asm__("_ZN2nn2fs8ReadFileENS0_10FileHandleElPvm");
extern int set_size(u64, long) __asm__("_ZN2nn2fs11SetFileSizeENS0_10FileHandleEl");
extern int get_size(long*, u64) __asm__("_ZN2nn2fs11GetFileSizeEPlNS0_10FileHandleE");
extern void host_result(long);

static const int no_flush = 0;
static char buffer[16];

static long step(long n) {
  static const u64 user[2] = {1, 2};
  u64 h = 0, h2 = 0, got = 99;
  long size = -1;
  int rc;
  mount_save("save", user);
  switch (n) {
    case 0: open_file(&h, "save:/f.bin", 1); return read_exact(h, 0, buffer, 6);
    case 1: open_file(&h, "save:/f.bin", 1); return read_exact(h, 0, buffer, 7);
    case 2: open_file(&h, "save:/f.bin", 1); return read_exact(h, 6, buffer, 0);
    case 3: open_file(&h, "save:/f.bin", 1); rc = read_file(&got, h, 4, buffer, 8); return rc ? rc : (long)got;
    case 4: open_file(&h, "save:/f.bin", 1); rc = read_file(&got, h, 10, buffer, 8); return rc ? rc : (long)got;
    case 5: open_file(&h, "save:/f.bin", 2); return write_file(h, 4, "XY", 2, &no_flush);
    case 6: open_file(&h, "save:/f.bin", 2); return write_file(h, 5, "XY", 2, &no_flush);
    case 7: open_file(&h, "save:/f.bin", 2 | 4); return write_file(h, 8, "XY", 2, &no_flush);
    case 8: open_file(&h, "save:/f.bin", 1); return write_file(h, 0, "XY", 2, &no_flush);
    case 9: return create_file("save:/f.bin", 0);
    case 10: return open_file(&h, "save:/none.bin", 1);
    case 11: rc = create_file("save:/new.bin", 3); open_file(&h, "save:/new.bin", 1); get_size(&size, h); return rc ? rc : size;
    case 12: open_file(&h, "save:/f.bin", 1); open_file(&h2, "save:/f.bin", 1); return (long)(h2 - h) << 40 | (long)h;
    case 13: open_file(&h, "save:/f.bin", 2); set_size(h, 2); get_size(&size, h); return size;
    case 14: open_file(&h, "save:/f.bin", 2); set_size(h, 9); get_size(&size, h); return size;
    default: return read_exact(0xF5000000AAul, 0, buffer, 1);
  }
}

void run(long n) { host_result(step(n)); }
)";

// Logs the value as hex with a prefix, so 0 becomes `result 0x0`. The table's strings must use the
// same form, because the log is searched for a whole equal line.
void record_result(HleResult& r, lift::Interpreter& interp) {
  host(interp).host_log.push_back(fmt::format("result {:#x}", interp.cpu.x[0]));
  r = HleResult::Ok{0};
}

// `expect` is also a format string: a `{}` in it is replaced by the host path of f.bin, which is
// known only once the temporary folder exists.
struct ResultCase {
  const char* what;
  std::string expect;  // "result 0x.." or the stop text
  std::string after;   // f.bin's bytes afterwards
};

TEST(FsResultsGuest, FileResultsTable) {
  if (!testing::guest_tools_available()) GTEST_SKIP() << "clang-14, ld.lld-14 or llvm-readelf-14 missing";
  auto program = testing::GuestProgram::load("fs-results", kFsResultsSource);
  ASSERT_TRUE(program) << program.error().text();
  program->serve("host_result", record_result, "logs the result");
  auto run = program->options("run");
  ASSERT_TRUE(run) << run.error().text();
  run->step_budget = 1'000'000;

  const std::string kept = "abcdef";
  // The counted read at offset 4 finds 2 of the 8 bytes asked for. The appending write at offset 8
  // leaves two zero bytes after the original six, then XY, ten bytes in all. The handle row packs
  // two facts into one number: the first handle is 0xf500000001, and the second is one higher,
  // which adds 1 << 40 and gives 0x1f500000001. Strings with embedded zeros need the `s` suffix,
  // since a plain literal would be cut at the first NUL.
  const ResultCase cases[] = {
      {"exact read of the whole file", "result 0x0", kept},
      {"exact read one past the end", "result 0x177a02", kept},
      {"exact read of nothing at the end", "result 0x0", kept},
      {"counted read across the end", "result 0x2", kept},
      {"counted read past the end", "result 0x0", kept},
      {"write inside", "result 0x0", "abcdXY"},
      {"write past the end without AllowAppend", "writing {}: write past the end without AllowAppend", kept},
      {"write past the end with AllowAppend", "result 0x0", "abcdef\0\0XY"s},
      {"write through a read-only handle", "WriteFile on {} opened without write access", kept},
      {"create over a file", "result 0x402", kept},
      {"open a missing file", "result 0x202", kept},
      {"create zero-filled, then its size", "result 0x3", kept},
      {"handle numbers", "result 0x1f500000001", kept},
      {"shrink", "result 0x2", "ab"},
      {"grow", "result 0x9", "abcdef\0\0\0"s},
      {"a handle never opened", "fs file handle 0xf5000000aa is not open", kept},
  };
  for (size_t n = 0; n < std::size(cases); ++n) {
    const auto& c = cases[n];
    SCOPED_TRACE(c.what);
    // A new folder for every case keeps one case's writes from reaching the next.
    qv::test::TempDir dir;
    const stdfs::path save = dir / "save";
    qv::test::write_file(save / "f.bin", kept);
    // The shared options are copied, so the argument and save folder set for one case do not carry
    // over.
    RunOptions options = *run;
    // Becomes the argument `n` of the guest's `run`. The last index, 15, has no label of its own
    // and takes the default branch.
    options.initial_x0 = n;
    options.save_dir = save;
    auto report = program->run(options);
    ASSERT_TRUE(report) << report.error().text();
    // The pattern comes from the table at run time, so fmt::runtime is needed to get past the
    // compile-time format check. Rows without `{}` come out unchanged.
    const std::string expect = fmt::format(fmt::runtime(c.expect), (save / "f.bin").string());
    // The prefix tells the two kinds of row apart: a logged result goes with a normal return, and
    // other text is the message of a host fault.
    if (expect.starts_with("result ")) {
      EXPECT_EQ(report->stop, Stop(stops::EntryReturned{})) << stop_reason_text(report->stop);
      EXPECT_NE(std::ranges::find(report->host_log, expect), report->host_log.end())
          << fmt::format("{}", fmt::join(report->host_log, "\n"));
    } else {
      const auto* fault = std::get_if<stops::HostFault>(&report->stop);
      ASSERT_NE(fault, nullptr) << stop_reason_text(report->stop);
      EXPECT_EQ(fault->message, expect);
    }
    // Checked for faulting cases as well. The refused write at offset 5 would have fitted its
    // first byte, yet the file must still read "abcdef", so a refusal may not leave a partial
    // write behind.
    EXPECT_EQ(qv::test::read_file_text(save / "f.bin"), c.after);
  }
}

}  // namespace
}  // namespace qv::boot
